// Memory of a first import as the number of files grows, beside MPD's.
//
//   bench_scan_memory [trees...]     trees: 50k-covers, 500k (default: both)
//
// 50k-covers: 50,000 files in 2,000 album folders, every file carrying a
//   500 KB picture, so 2,000 pictures must be stored.
// 500k: 500,000 files in 20,000 album folders with 4 KB pictures.
// The files are hard links of 25 small tagged FLAC files (one per track
// number); the album is the folder, as for untagged albums. Trees are made
// once in $KAVRO_BENCH_DIR (default /tmp/kavro-bench); delete them to make
// them again.
//
// Each import runs in a fresh process; its peak RSS is the process's
// high-water mark (VmHWM) at the end, the same figure read for MPD.
// Goal: peak RSS <= 150 MB for both trees.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/mpd_peer.hpp"
#include "src/library/library_db.hpp"

namespace {

namespace fs = std::filesystem;
using kavro::library::LibraryDb;

struct Tree {
  const char* name;
  int albums;
  int picture_kb;
};

constexpr int kTracks = 25;
constexpr int kAlbumsPerArtist = 20;

constexpr const char* kTagger = R"py(
import random, sys
from mutagen.flac import FLAC, Picture
path, track, kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
f = FLAC(path)
f["TITLE"] = f"Track {track}"
f["TRACKNUMBER"] = str(track)
f["GENRE"] = "Rock"
pic = Picture()
pic.type, pic.mime, pic.desc = 3, "image/jpeg", "cover"
pic.data = random.Random(track).randbytes(kb * 1000)
f.add_picture(pic)
f.save()
)py";

fs::path base_dir() {
  const char* env = std::getenv("KAVRO_BENCH_DIR");
  return fs::path(env && *env ? env : "/tmp/kavro-bench");
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool ensure_tree(const Tree& t, const fs::path& dir) {
  if (fs::exists(dir / ".complete")) return true;
  const size_t files = static_cast<size_t>(t.albums) * kTracks;
  std::printf("generating %zu files in %s (once)...\n", files, dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir / "sources");
  std::ofstream(dir / "tagger.py") << kTagger;
  for (int k = 1; k <= kTracks; ++k) {
    const fs::path src = dir / "sources" / (std::to_string(k) + ".flac");
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=" + std::to_string(200 + 20 * k) +
             ":sample_rate=44100:d=1' -ac 2 -c:a flac '" + src.string() + "'") ||
        !run("/usr/bin/python3 '" + (dir / "tagger.py").string() + "' '" + src.string() + "' " +
             std::to_string(k) + " " + std::to_string(t.picture_kb))) {
      std::fprintf(stderr, "generation failed\n");
      return false;
    }
  }
  for (int a = 0; a < t.albums; ++a) {
    const fs::path album = dir / "tree" / ("Artist " + std::to_string(a / kAlbumsPerArtist)) /
                           ("Album " + std::to_string(a));
    fs::create_directories(album);
    for (int k = 1; k <= kTracks; ++k) {
      fs::create_hard_link(dir / "sources" / (std::to_string(k) + ".flac"),
                           album / (std::to_string(k) + " Track.flac"));
    }
  }
  std::ofstream(dir / ".complete") << "ok\n";
  return true;
}

double vm_hwm_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

struct Figures {
  double wall_s = 0;
  double cpu_s = 0;
  double peak_mb = 0;
  unsigned tracks = 0;
};

// One first import in a child process, so its high-water mark is its own.
bool import_in_child(const fs::path& tree, const fs::path& lib, Figures& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // The child must not print what the parent has buffered.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    fs::remove_all(lib);
    Figures f;
    auto db = LibraryDb::open((lib / "library.db").string());
    if (!db) _exit(2);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    auto s = (*db)->scan_folder(tree.string(), [](uint32_t, uint32_t) {});
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &r1);
    if (!s) {
      std::fprintf(stderr, "scan failed: %s\n", s.error().c_str());
      _exit(3);
    }
    const auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    f.cpu_s = secs(r1.ru_utime) - secs(r0.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_stime);
    f.peak_mb = vm_hwm_mb();
    f.tracks = s->tracks;
    if (::write(fds[1], &f, sizeof f) != sizeof f) _exit(4);
    _exit(0);
  }
  ::close(fds[1]);
  const bool got = ::read(fds[0], &out, sizeof out) == sizeof out;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(lib);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Tree> all = {{"50k-covers", 2000, 500}, {"500k", 20000, 4}};
  std::vector<Tree> chosen;
  for (int i = 1; i < argc; ++i) {
    for (const Tree& t : all) {
      if (argv[i] == std::string(t.name)) chosen.push_back(t);
    }
  }
  if (chosen.empty()) chosen = all;
  const bool peer = bench::MpdPeer::available();
  if (!peer) std::printf("mpd/mpc not installed: MPD's column is left empty\n");

  std::printf("%-11s %9s | %9s %8s %9s | %9s %9s %9s | %s\n", "tree", "files", "wall s", "CPU s",
              "peak MB", "MPD wall", "MPD CPU", "MPD peak", "goal peak <= 150 MB");
  for (const Tree& t : chosen) {
    const fs::path dir = base_dir() / ("scan-mem-" + std::string(t.name));
    if (!ensure_tree(t, dir)) return 1;
    Figures f;
    if (!import_in_child(dir / "tree", dir / "lib", f)) {
      std::fprintf(stderr, "%s: import failed\n", t.name);
      return 1;
    }
    std::optional<bench::PeerFigures> m;
    if (peer) {
      bench::MpdPeer mpd(dir / "tree", dir / "mpd");
      if (mpd.running()) m = mpd.update();
    }
    const auto col = [](bool has, double v) {
      char buf[32];
      if (has) {
        std::snprintf(buf, sizeof buf, "%9.2f", v);
      } else {
        std::snprintf(buf, sizeof buf, "%9s", "-");
      }
      return std::string(buf);
    };
    std::printf("%-11s %9u | %9.2f %8.2f %9.1f | %s %s %s | %s\n", t.name, f.tracks, f.wall_s,
                f.cpu_s, f.peak_mb, col(m.has_value(), m ? m->wall_s : 0).c_str(),
                col(m.has_value(), m ? m->cpu_s : 0).c_str(),
                col(m.has_value(), m ? m->peak_rss_mb : 0).c_str(),
                f.peak_mb <= 150 ? "met" : "NOT met");
    std::fflush(stdout);
  }
  return 0;
}
