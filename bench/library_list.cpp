// The whole-library list of an imported library, beside MPD's "listallinfo"
// on the same files, in the same run:
//
//   bench_library_list [runs] [tracks...]   (default 3 runs; 50000 and 100000 tracks)
//
// The player is <build>/kavro-player, or $KAVRO_PLAYER when set.
//
// For each size a tree of small tagged FLAC files (ten tracks an album, ten
// albums an artist; every file its own tags) is written once under
// $KAVRO_BENCH_DIR (default /tmp/kavro-bench)/list-<tracks>; delete it to make
// it again. Each run imports nothing: the library and MPD's database are
// made once per size, then every run starts both afresh, as a user starts
// the program:
//   ours: <build>/kavro-player --headless on the imported library; once it
//         answers, "library_all_tracks" over the bridge as the page sends it,
//         timed to the last byte of the reply (first after start-up, then
//         five more: the median of those is "repeated"), which is read as
//         MPD's answer is: off the socket, counted, not kept; the player's CPU
//         time (user + system) over the first call; its resident memory
//         before the list, after the last call and 10 s later.
//   MPD:  the daemon started on its database, then "listallinfo" on its
//         socket, timed to the closing "OK", the same way.
// Runs alternate which of the two goes first. Also per size: the no-change
// rescan of the tree (ours in this process, with the progress events
// written as for a page; MPD's "update --wait").
//
// Goals: list, first after start-up, <= 1.0x MPD at 100,000 and <= 1.5x at
// 50,000; repeated <= 1.0x MPD at 50,000; RSS 10 s after the list within
// 30 MB of the RSS before it; no-change rescan <= 1.0x MPD.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/mpd_peer.hpp"
#include "bench/player_process.hpp"
#include "bench/progress_sink.hpp"
#include "src/app/app_paths.hpp"
#include "src/library/library_db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kavro::library::LibraryDb;

constexpr int kRepeats = 5;
constexpr auto kSettle = std::chrono::seconds(10);

fs::path base_dir() {
  const char* env = std::getenv("KAVRO_BENCH_DIR");
  return fs::path(env && *env ? env : "/tmp/kavro-bench");
}

// $KAVRO_PLAYER, or the player built beside this benchmark.
fs::path player_path() {
  if (const char* env = std::getenv("KAVRO_PLAYER"); env && *env) return env;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- the tree -------------------------------------------------------------

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A FLAC file's STREAMINFO block and its audio frames, from a file ffmpeg
// wrote; each tree file is these with a comment block of its own between.
struct FlacParts {
  std::string streaminfo;  // the block's body
  std::string frames;
};

std::optional<FlacParts> flac_parts(const std::string& bytes) {
  if (bytes.size() < 8 || bytes.compare(0, 4, "fLaC") != 0) return std::nullopt;
  FlacParts parts;
  size_t at = 4;
  for (bool last = false; !last;) {
    if (at + 4 > bytes.size()) return std::nullopt;
    const auto h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    last = (h[0] & 0x80) != 0;
    const int type = h[0] & 0x7f;
    const size_t len = (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
    if (at + 4 + len > bytes.size()) return std::nullopt;
    if (type == 0) parts.streaminfo = bytes.substr(at + 4, len);
    at += 4 + len;
  }
  if (parts.streaminfo.size() != 34) return std::nullopt;
  parts.frames = bytes.substr(at);
  return parts;
}

std::string flac_with_tags(const FlacParts& parts, const std::vector<std::string>& tags) {
  std::string comment;
  const std::string vendor = "bench";
  put_le32(comment, static_cast<uint32_t>(vendor.size()));
  comment += vendor;
  put_le32(comment, static_cast<uint32_t>(tags.size()));
  for (const auto& t : tags) {
    put_le32(comment, static_cast<uint32_t>(t.size()));
    comment += t;
  }
  std::string out = "fLaC";
  out += static_cast<char>(0x00);  // STREAMINFO, more blocks follow
  out += static_cast<char>(0);
  out += static_cast<char>(0);
  out += static_cast<char>(34);
  out += parts.streaminfo;
  out += static_cast<char>(0x84);  // VORBIS_COMMENT, the last block
  out += static_cast<char>((comment.size() >> 16) & 0xff);
  out += static_cast<char>((comment.size() >> 8) & 0xff);
  out += static_cast<char>(comment.size() & 0xff);
  out += comment;
  out += parts.frames;
  return out;
}

bool ensure_tree(int tracks, const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return true;
  std::printf("writing %d files in %s (once)...\n", tracks, dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir / "tree");
  const fs::path source = dir / "source.flac";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=330:sample_rate=44100:d=0.5' -ac 2 "
      "-sample_fmt s16 -map_metadata -1 -c:a flac '" +
      source.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return false;
  }
  const auto parts = flac_parts(read_text(source));
  if (!parts) {
    std::fprintf(stderr, "cannot read %s\n", source.c_str());
    return false;
  }
  static const char* kGenres[] = {"Rock", "Jazz", "Folk", "Classical", "Electronic"};
  for (int i = 0; i < tracks; ++i) {
    const int artist = i / 100, album = (i / 10) % 10, track = i % 10 + 1;
    char folder[96], name[64];
    std::snprintf(folder, sizeof folder, "Artist %04d/Album %02d", artist, album);
    std::snprintf(name, sizeof name, "%02d Track %d.flac", track, track);
    const fs::path d = dir / "tree" / folder;
    if (track == 1) fs::create_directories(d);
    char album_title[64], artist_name[32];
    std::snprintf(album_title, sizeof album_title, "Album %02d by Artist %04d", album, artist);
    std::snprintf(artist_name, sizeof artist_name, "Artist %04d", artist);
    const std::vector<std::string> tags = {
        "TITLE=Track " + std::to_string(track) + " of " + album_title,
        std::string("ARTIST=") + artist_name,
        std::string("ALBUM=") + album_title,
        std::string("ALBUMARTIST=") + artist_name,
        "DATE=" + std::to_string(1960 + (artist + album) % 60),
        "TRACKNUMBER=" + std::to_string(track),
        std::string("GENRE=") + kGenres[(artist + track) % 5],
    };
    std::ofstream(d / name, std::ios::binary) << flac_with_tags(*parts, tags);
  }
  std::ofstream(dir / ".complete") << "ok\n";
  return true;
}

// ---- our player over the bridge ------------------------------------------

struct ListRun {
  double first_ms = 0, first_cpu_ms = 0;
  double repeated_ms = 0;  // median of the repeats
  double rss_before = 0, rss_after = 0, rss_settled = 0;
  size_t bytes = 0, rows = 0;
};

// The player started on `home`'s library, with a page connected once it
// answers.
class Player {
 public:
  explicit Player(const fs::path& home)
      : home_(home), process_(player_path(), home, home / "player.log") {}

  pid_t pid() const { return process_.pid; }

  bool connect() {
    const fs::path bridge_file = home_ / "run" / "kavro-player" / "bridge.json";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && process_.pid > 0) {
      if (::waitpid(process_.pid, nullptr, WNOHANG) == process_.pid) {
        process_.pid = -1;
        break;
      }
      std::error_code ec;
      if (fs::exists(bridge_file, ec)) {
        const auto j = nlohmann::json::parse(read_text(bridge_file), nullptr, false);
        if (j.is_object() && j.contains("port") && j.contains("token")) {
          try {
            page_ = std::make_unique<bench::LeanPage>(j["port"].get<int>(),
                                                      j["token"].get<std::string>());
            if (call("nowplaying_clear")) return true;
          } catch (const std::exception&) {
          }
          page_.reset();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "the player did not answer; see %s\n", (home_ / "player.log").c_str());
    return false;
  }

  // One command and its reply's figures, or none on failure.
  std::optional<bench::LeanPage::Reply> call(const std::string& cmd) {
    auto r = page_->call(cmd);
    if (!r.ok) {
      std::fprintf(stderr, "%s failed\n", cmd.c_str());
      return std::nullopt;
    }
    return r;
  }

 private:
  fs::path home_;
  bench::Process process_;
  std::unique_ptr<bench::LeanPage> page_;
};

std::optional<ListRun> ours(const fs::path& home, size_t tracks) {
  Player player(home);
  if (player.pid() <= 0 || !player.connect()) return std::nullopt;
  ListRun r;
  r.rss_before = bench::resident_mb_of(player.pid());
  const double cpu0 = bench::cpu_ms_of(player.pid());
  const auto t0 = Clock::now();
  auto first = player.call("library_all_tracks");
  r.first_ms = ms_since(t0);
  r.first_cpu_ms = bench::cpu_ms_of(player.pid()) - cpu0;
  if (!first) return std::nullopt;
  r.bytes = first->bytes;
  r.rows = first->rows;
  if (r.rows != tracks) {
    std::fprintf(stderr, "the list held %zu rows, not %zu\n", r.rows, tracks);
    return std::nullopt;
  }
  std::vector<double> again;
  for (int i = 0; i < kRepeats; ++i) {
    const auto t = Clock::now();
    if (!player.call("library_all_tracks")) return std::nullopt;
    again.push_back(ms_since(t));
  }
  r.repeated_ms = median(again);
  r.rss_after = bench::resident_mb_of(player.pid());
  std::this_thread::sleep_for(kSettle);
  r.rss_settled = bench::resident_mb_of(player.pid());
  return r;
}

std::optional<ListRun> mpd(const fs::path& tree, const fs::path& work) {
  bench::MpdPeer peer(tree, work, true);
  if (!peer.running()) return std::nullopt;
  ListRun r;
  r.rss_before = peer.rss_mb();
  const double cpu0 = peer.cpu_seconds();
  const auto t0 = Clock::now();
  auto first = peer.command("listallinfo");
  r.first_ms = ms_since(t0);
  r.first_cpu_ms = (peer.cpu_seconds() - cpu0) * 1000.0;
  if (!first) {
    std::fprintf(stderr, "MPD's listallinfo failed\n");
    return std::nullopt;
  }
  r.bytes = *first;
  std::vector<double> again;
  for (int i = 0; i < kRepeats; ++i) {
    const auto t = Clock::now();
    if (!peer.command("listallinfo")) return std::nullopt;
    again.push_back(ms_since(t));
  }
  r.repeated_ms = median(again);
  r.rss_after = peer.rss_mb();
  return r;
}

// ---- the no-change rescan --------------------------------------------------

double self_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  std::vector<double> first, first_cpu, repeated, rss_before, rss_after, rss_settled;
  std::vector<double> mpd_first, mpd_first_cpu, mpd_repeated, mpd_rss_before, mpd_rss_after;
  std::vector<double> rescan, rescan_cpu, mpd_rescan, mpd_rescan_cpu;
  double import_s = 0, mpd_import_s = 0;
  size_t bytes = 0, mpd_bytes = 0;
  uint64_t rescan_events = 0;
};

std::optional<Figures> measure(int tracks, int runs) {
  const fs::path dir = base_dir() / ("list-" + std::to_string(tracks));
  if (!ensure_tree(tracks, dir)) return std::nullopt;
  const fs::path tree = dir / "tree";
  const fs::path home = dir / "home";
  const fs::path mpd_work = dir / "mpd";
  fs::remove_all(home);
  fs::remove_all(mpd_work);
  const fs::path data = home / "data" / kavro::app::kAppIdentifier;
  fs::create_directories(data);
  const std::string db_path = (data / kavro::app::kLibraryDbName).string();
  Figures f;

  // Both import the tree once; the runs then start on what they stored.
  {
    auto db = LibraryDb::open(db_path);
    if (!db) {
      std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
      return std::nullopt;
    }
    const auto t0 = Clock::now();
    auto s = (*db)->scan_folder(tree.string(), [](uint32_t, uint32_t) {});
    f.import_s = ms_since(t0) / 1000;
    if (!s || s->scanned != static_cast<uint32_t>(tracks)) {
      std::fprintf(stderr, "import failed: %s\n", s ? "not every file stored" : s.error().c_str());
      return std::nullopt;
    }
  }
  {
    bench::MpdPeer peer(tree, mpd_work, true);
    auto u = peer.running() ? peer.update() : std::nullopt;
    if (!u) {
      std::fprintf(stderr, "MPD's import failed\n");
      return std::nullopt;
    }
    f.mpd_import_s = u->wall_s;
  }

  for (int r = 0; r < runs; ++r) {
    const auto run_ours = [&]() -> bool {
      auto o = ours(home, static_cast<size_t>(tracks));
      if (!o) return false;
      f.first.push_back(o->first_ms);
      f.first_cpu.push_back(o->first_cpu_ms);
      f.repeated.push_back(o->repeated_ms);
      f.rss_before.push_back(o->rss_before);
      f.rss_after.push_back(o->rss_after);
      f.rss_settled.push_back(o->rss_settled);
      f.bytes = o->bytes;
      return true;
    };
    const auto run_mpd = [&]() -> bool {
      auto m = mpd(tree, mpd_work);
      if (!m) return false;
      f.mpd_first.push_back(m->first_ms);
      f.mpd_first_cpu.push_back(m->first_cpu_ms);
      f.mpd_repeated.push_back(m->repeated_ms);
      f.mpd_rss_before.push_back(m->rss_before);
      f.mpd_rss_after.push_back(m->rss_after);
      f.mpd_bytes = m->bytes;
      return true;
    };
    const bool ok = r % 2 == 0 ? run_ours() && run_mpd() : run_mpd() && run_ours();
    if (!ok) return std::nullopt;

    // The no-change rescan, the two one after the other.
    {
      auto db = LibraryDb::open(db_path);
      if (!db) return std::nullopt;
      bench::PageProgress page;
      const double c0 = self_cpu_s();
      const auto t0 = Clock::now();
      auto s = (*db)->scan_folder(tree.string(), page.sink());
      f.rescan.push_back(ms_since(t0) / 1000);
      f.rescan_cpu.push_back(self_cpu_s() - c0);
      f.rescan_events = page.events();
      if (!s || s->skipped != static_cast<uint32_t>(tracks)) {
        std::fprintf(stderr, "the rescan did not skip every file\n");
        return std::nullopt;
      }
    }
    {
      bench::MpdPeer peer(tree, mpd_work, true);
      auto u = peer.running() ? peer.update() : std::nullopt;
      if (!u) return std::nullopt;
      f.mpd_rescan.push_back(u->wall_s);
      f.mpd_rescan_cpu.push_back(u->cpu_s);
    }
  }
  fs::remove_all(home);
  fs::remove_all(mpd_work);
  return f;
}

void row(int tracks, const char* what, double ours, double peer, const char* unit, double goal) {
  const double ratio = peer > 0 ? ours / peer : 0;
  char verdict[48] = "";
  if (goal > 0) {
    std::snprintf(verdict, sizeof verdict, "<= %.1fx: %s", goal, ratio <= goal ? "met" : "NOT met");
  }
  std::printf("%7d  %-36s %10.1f %10.1f %-3s %6.2fx  %s\n", tracks, what, ours, peer, unit, ratio,
              verdict);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(10, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {50'000, 100'000};
  if (!bench::MpdPeer::available()) {
    std::fprintf(stderr, "mpd and mpc are needed for this benchmark\n");
    return 1;
  }
  if (!fs::exists(player_path())) {
    std::fprintf(stderr, "no %s: build the kavro-player target first\n", player_path().c_str());
    return 1;
  }
  std::vector<std::pair<int, Figures>> all;
  for (const int n : sizes) {
    auto f = measure(n, runs);
    if (!f) return 1;
    all.emplace_back(n, std::move(*f));
  }
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("\n%u hardware threads, median of %d runs, load average at the end: %.2f\n\n",
              std::thread::hardware_concurrency(), runs, load[0]);
  std::printf("%7s  %-36s %10s %10s %-3s %7s  %s\n", "tracks", "measure", "ours", "MPD", "",
              "ratio", "goal");
  for (const auto& [n, f] : all) {
    std::printf("%7d  imported once in %.1f s (MPD %.1f s); reply %.1f MB (MPD %.1f MB)\n", n,
                f.import_s, f.mpd_import_s, static_cast<double>(f.bytes) / 1e6,
                static_cast<double>(f.mpd_bytes) / 1e6);
    row(n, "list, first after start-up", median(f.first), median(f.mpd_first), "ms",
        n >= 100'000 ? 1.0 : 1.5);
    row(n, "list, first: CPU", median(f.first_cpu), median(f.mpd_first_cpu), "ms", 0);
    row(n, "list, repeated (median of 5)", median(f.repeated), median(f.mpd_repeated), "ms",
        n >= 100'000 ? 0 : 1.0);
    row(n, "RSS before the list", median(f.rss_before), median(f.mpd_rss_before), "MB", 0);
    row(n, "RSS after the list", median(f.rss_after), median(f.mpd_rss_after), "MB", 0);
    const double grown = median(f.rss_settled) - median(f.rss_before);
    std::printf("%7d  %-36s %10.1f %10s %-3s %7s  %+.1f MB over before: %s\n", n,
                "RSS 10 s after the list", median(f.rss_settled), "-", "MB", "", grown,
                grown <= 30 ? "met (<= 30 MB)" : "NOT met (<= 30 MB)");
    row(n, "no-change rescan", median(f.rescan) * 1000, median(f.mpd_rescan) * 1000, "ms", 1.0);
    row(n, "no-change rescan: CPU", median(f.rescan_cpu) * 1000, median(f.mpd_rescan_cpu) * 1000,
        "ms", 0);
    std::printf("%7d  rescan sent %llu \"scan:progress\" events\n", n,
                static_cast<unsigned long long>(f.rescan_events));
  }
  return 0;
}
