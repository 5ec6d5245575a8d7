// Folder scan speed beside MPD's, on the same trees in the same run:
//
//   bench_scan [runs] [covers]  (default 3 runs of each; medians are reported)
//
// Trees of tagged 10-s FLAC files (10 tracks an album), made once with
// ffmpeg and mutagen under $KAVRO_BENCH_DIR (default /tmp/kavro-bench);
// delete a tree to make it again:
//   scan-5000:        5,000 files; one album in ten carries a 500 KB picture
//   scan-1000-covers: 1,000 files, every one with a 500 KB picture
//   scan-1000-plain:  the same 1,000 files without pictures
// Every file is read once before timing, so the figures are for a warm
// page cache. CPU is user + system time of the whole process (ours) or of
// the daemon (MPD); "read" is the bytes asked of the kernel. Our scan sends
// its "scan:progress" events through the application's events to a
// listener that writes them as the bridge does for a page.
//
// Goals: first import of scan-5000 no slower than MPD and at most 1.5x its
// CPU; scan-1000-covers at most 1.5x the time of scan-1000-plain; a
// no-change rescan of scan-5000 no slower than MPD's. Without mpd and mpc
// installed, MPD's columns show "-" and only the covers goal is judged.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/mpd_peer.hpp"
#include "bench/progress_sink.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/walk.hpp"

namespace {

namespace fs = std::filesystem;
using kavro::library::LibraryDb;
using kavro::library::ScanSummary;

struct TreeSpec {
  const char* name;
  int artists;
  int albums;  // per artist
  // Every n-th album carries a 500 KB picture; 0: none does.
  int covered_every;
};

constexpr int kTracks = 10;

constexpr const char* kTagger = R"py(
import os, random, shutil, sys
from multiprocessing import Pool
from mutagen.flac import FLAC, Picture

src, root = sys.argv[1], sys.argv[2]
artists, albums, covered_every = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])

def album(job):
    a, b = job
    covered = covered_every > 0 and (a * albums + b) % covered_every == 0
    if covered:
        pic = Picture()
        pic.type, pic.mime, pic.desc = 3, "image/jpeg", "cover"
        pic.data = random.Random(a * 1000 + b).randbytes(500000)
    d = os.path.join(root, f"Artist {a:02}", f"Album {b:02}")
    os.makedirs(d, exist_ok=True)
    for t in range(1, 11):
        p = os.path.join(d, f"{t:02} Track {t}.flac")
        shutil.copyfile(src, p)
        f = FLAC(p)
        f["TITLE"] = f"Track {t} of Album {b:02}"
        f["ARTIST"] = f"Artist {a:02}"
        f["ALBUM"] = f"Album {b:02} by Artist {a:02}"
        f["ALBUMARTIST"] = f"Artist {a:02}"
        f["DATE"] = str(1970 + (a + b) % 50)
        f["TRACKNUMBER"] = str(t)
        f["GENRE"] = ["Rock", "Jazz", "Folk"][(a + t) % 3]
        if covered:
            f.add_picture(pic)
        f.save()

with Pool() as pool:
    pool.map(album, [(a, b) for a in range(artists) for b in range(albums)])
)py";

fs::path base_dir() {
  const char* env = std::getenv("KAVRO_BENCH_DIR");
  return fs::path(env && *env ? env : "/tmp/kavro-bench");
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

size_t file_count(const TreeSpec& t) { return static_cast<size_t>(t.artists * t.albums * kTracks); }

// Makes the tree unless a finished one is there already.
bool ensure_tree(const TreeSpec& t, const fs::path& dir) {
  const fs::path done = dir / ".complete";
  if (fs::exists(done)) return true;
  std::printf("generating %zu files in %s (once)...\n", file_count(t), dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  fs::create_directories(dir / "tree");
  const fs::path source = dir / "source.flac";
  const fs::path tagger = dir / "tagger.py";
  std::ofstream(tagger) << kTagger;
  if (!run("ffmpeg -nostdin -v error -y -f lavfi -i "
           "'aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*330*t):s=44100:d=10' "
           "-f lavfi -i 'anoisesrc=color=pink:amplitude=0.05:seed=7:d=10:r=44100' "
           "-filter_complex amix=inputs=2 -ac 2 -sample_fmt s16 -map_metadata -1 "
           "-c:a flac '" +
           source.string() + "'") ||
      !run("/usr/bin/python3 '" + tagger.string() + "' '" + source.string() + "' '" +
           (dir / "tree").string() + "' " + std::to_string(t.artists) + " " +
           std::to_string(t.albums) + " " + std::to_string(t.covered_every))) {
    std::fprintf(stderr, "generation failed\n");
    return false;
  }
  std::ofstream(done) << "ok\n";
  return true;
}

void warm_cache(const fs::path& tree) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : kavro::scan::iter_audio_files(tree.string())) {
    std::ifstream in(f.path, std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }
}

double self_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double self_read_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  double value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of one measure over the runs.
struct Measure {
  std::vector<double> wall, cpu, read_mb;
  void add(double w, double c, double r) {
    wall.push_back(w);
    cpu.push_back(c);
    read_mb.push_back(r);
  }
  bool empty() const { return wall.empty(); }
  double w() const { return median(wall); }
  double c() const { return median(cpu); }
  double r() const { return median(read_mb); }
};

struct Timed {
  double wall_s, cpu_s, read_mb;
  ScanSummary summary;
};

Timed timed_scan(LibraryDb& db, const fs::path& tree) {
  // Progress goes out as the application sends it to a page.
  bench::PageProgress page;
  const double cpu0 = self_cpu_s(), read0 = self_read_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto s = db.scan_folder(tree.string(), page.sink());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!s) {
    std::fprintf(stderr, "scan failed: %s\n", s.error().c_str());
    std::exit(1);
  }
  return {secs, self_cpu_s() - cpu0, (self_read_bytes() - read0) / 1e6, *s};
}

struct Figures {
  Measure import, rescan, mpd_import, mpd_rescan;
};

Figures measure(const TreeSpec& t, int runs, bool peer) {
  const fs::path dir = base_dir() / ("scan-" + std::string(t.name));
  if (!ensure_tree(t, dir)) std::exit(1);
  const fs::path tree = dir / "tree";
  warm_cache(tree);
  const size_t files = file_count(t);
  Figures f;
  for (int r = 0; r < runs; ++r) {
    const fs::path lib_dir = dir / "lib";
    fs::remove_all(lib_dir);
    auto db = LibraryDb::open((lib_dir / "library.db").string());
    if (!db) {
      std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
      std::exit(1);
    }
    const Timed first = timed_scan(**db, tree);
    if (first.summary.scanned != files) {
      std::fprintf(stderr, "%s: first import stored %u of %zu files\n", t.name,
                   first.summary.scanned, files);
      std::exit(1);
    }
    f.import.add(first.wall_s, first.cpu_s, first.read_mb);
    const Timed again = timed_scan(**db, tree);
    if (again.summary.skipped != files) {
      std::fprintf(stderr, "%s: rescan skipped %u of %zu files\n", t.name, again.summary.skipped,
                   files);
      std::exit(1);
    }
    f.rescan.add(again.wall_s, again.cpu_s, again.read_mb);
    db->reset();
    fs::remove_all(lib_dir);

    if (peer) {
      bench::MpdPeer mpd(tree, dir / "mpd");
      auto first_mpd = mpd.running() ? mpd.update() : std::nullopt;
      auto again_mpd = first_mpd ? mpd.update() : std::nullopt;
      if (first_mpd) f.mpd_import.add(first_mpd->wall_s, first_mpd->cpu_s, first_mpd->read_mb);
      if (again_mpd) f.mpd_rescan.add(again_mpd->wall_s, again_mpd->cpu_s, again_mpd->read_mb);
    }
  }
  return f;
}

std::string num(const Measure& m, double (Measure::*get)() const, const char* fmt) {
  if (m.empty()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, (m.*get)());
  return buf;
}

std::string ratio(const Measure& ours, const Measure& peer, double (Measure::*get)() const) {
  if (ours.empty() || peer.empty() || (peer.*get)() <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", (ours.*get)() / (peer.*get)());
  return buf;
}

void row(const char* what, const Measure& ours, const Measure& mpd, const std::string& goal) {
  std::printf("%-30s %8s %8s %8s | %8s %8s %8s | %7s %7s | %s\n", what,
              num(ours, &Measure::w, "%.3f").c_str(), num(ours, &Measure::c, "%.3f").c_str(),
              num(ours, &Measure::r, "%.0f").c_str(), num(mpd, &Measure::w, "%.3f").c_str(),
              num(mpd, &Measure::c, "%.3f").c_str(), num(mpd, &Measure::r, "%.0f").c_str(),
              ratio(ours, mpd, &Measure::w).c_str(), ratio(ours, mpd, &Measure::c).c_str(),
              goal.c_str());
}

std::string verdict(bool known, bool met, const std::string& goal) {
  if (!known) return goal + " (no MPD here)";
  return goal + (met ? ": met" : ": NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const bool peer = bench::MpdPeer::available();
  if (!peer) std::printf("mpd/mpc not installed: MPD's columns are left empty\n");

  // "covers" as a second argument measures only the two 1,000-file trees.
  const bool covers_only = argc > 2 && std::string(argv[2]) == "covers";
  const Figures big = covers_only ? Figures{} : measure({"5000", 50, 10, 10}, runs, peer);
  const Figures covers = measure({"1000-covers", 10, 10, 1}, runs, peer);
  const Figures plain = measure({"1000-plain", 10, 10, 0}, runs, peer);

  std::printf("\n%u hardware threads, median of %d runs, load average at the end: ",
              std::thread::hardware_concurrency(), runs);
  std::ifstream load("/proc/loadavg");
  std::string l1;
  load >> l1;
  std::printf("%s\n\n", l1.c_str());
  std::printf("%-30s %8s %8s %8s | %8s %8s %8s | %7s %7s | %s\n", "measure", "wall s", "CPU s",
              "read MB", "MPD wall", "MPD CPU", "MPD MB", "wall x", "CPU x", "goal");
  const bool has_mpd = !big.mpd_import.empty();
  if (!covers_only) {
    row("first import, 5,000 files", big.import, big.mpd_import,
        verdict(has_mpd,
                has_mpd && big.import.w() <= big.mpd_import.w() &&
                    big.import.c() <= 1.5 * big.mpd_import.c(),
                "wall <= MPD, CPU <= 1.5x MPD"));
    row("no-change rescan, 5,000 files", big.rescan, big.mpd_rescan,
        verdict(has_mpd, has_mpd && big.rescan.w() <= big.mpd_rescan.w(), "wall <= MPD"));
  }
  row("first import, 1,000 plain", plain.import, plain.mpd_import, "");
  const double cover_cost = covers.import.w() / plain.import.w();
  char goal[96];
  std::snprintf(goal, sizeof goal, "%.2fx the plain time: %s", cover_cost,
                cover_cost <= 1.5 ? "met (<= 1.5x)" : "NOT met (<= 1.5x)");
  row("first import, 1,000 covered", covers.import, covers.mpd_import, goal);
  return 0;
}
