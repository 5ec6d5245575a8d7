// Folder scan throughput: a first import of 5,000 tagged FLAC files into a
// new library, then a rescan in which nothing changed.
//
//   bench_scan [runs]        (default 3 runs of each; the median is reported)
//
// The tree (50 artists x 10 albums x 10 tracks of 10 s, every track carrying
// its album's 40 kB picture) is made once with ffmpeg and mutagen and kept
// in $KAVRO_BENCH_DIR/scan-5000 (default /tmp/kavro-bench); delete it to
// make it again. Every file is read once before timing, so the figures are
// for a warm page cache. Peak RSS is the process's high-water mark after
// each phase.
//
// Goals: first import >= 4,000 files/s (8 cores, warm cache), no-change
// rescan >= 20,000 files/s, peak RSS <= 100 MB.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/app/wire/library_json.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/walk.hpp"

namespace {

namespace fs = std::filesystem;
using kavro::library::LibraryDb;
using kavro::library::ScanSummary;

constexpr int kArtists = 50, kAlbums = 10, kTracks = 10;
constexpr size_t kFiles = kArtists * kAlbums * kTracks;

constexpr const char* kTagger = R"py(
import os, random, shutil, sys
from multiprocessing import Pool
from mutagen.flac import FLAC, Picture

src, root = sys.argv[1], sys.argv[2]

def album(job):
    a, b = job
    rng = random.Random(a * 100 + b)
    pic = Picture()
    pic.type, pic.mime, pic.desc = 3, "image/jpeg", "cover"
    pic.data = bytes(rng.getrandbits(8) for _ in range(40000))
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
        f.add_picture(pic)
        f.save()

with Pool() as pool:
    pool.map(album, [(a, b) for a in range(50) for b in range(10)])
)py";

fs::path bench_dir() {
  const char* env = std::getenv("KAVRO_BENCH_DIR");
  return fs::path(env && *env ? env : "/tmp/kavro-bench") / "scan-5000";
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Makes the tree unless a finished one is there already.
bool ensure_tree(const fs::path& dir) {
  const fs::path done = dir / ".complete";
  if (fs::exists(done)) return true;
  std::printf("generating %zu files in %s (once)...\n", kFiles, dir.c_str());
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
           (dir / "tree").string() + "'")) {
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

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kB on Linux
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timed {
  double seconds;
  ScanSummary summary;
};

Timed timed_scan(LibraryDb& db, const fs::path& tree) {
  size_t events = 0;
  const kavro::library::ProgressFn sink = [&](uint32_t processed, uint32_t total) {
    // as a bridge would: serialise every payload
    const nlohmann::ordered_json p = kavro::app::ScanProgressPayload{processed, total};
    events += p.dump().size() > 0 ? 1 : 0;
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto s = db.scan_folder(tree.string(), sink);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!s) {
    std::fprintf(stderr, "scan failed: %s\n", s.error().c_str());
    std::exit(1);
  }
  if (events != kFiles) std::fprintf(stderr, "warning: %zu progress events\n", events);
  return {secs, *s};
}

void report(const char* what, double files_per_s, double goal, double rss_mb) {
  std::printf(
      "%-18s %9.0f files/s   goal >= %6.0f  (%.2fx goal)   peak RSS %6.1f MB  goal <= 100 MB\n",
      what, files_per_s, goal, files_per_s / goal, rss_mb);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = bench_dir();
  if (!ensure_tree(dir)) return 1;
  const fs::path tree = dir / "tree";
  warm_cache(tree);
  std::printf("peak RSS before scanning: %.1f MB\n", peak_rss_mb());

  std::vector<double> import_rates, rescan_rates;
  double import_rss = 0.0;
  for (int r = 0; r < runs; ++r) {
    const fs::path lib_dir = dir / ("lib-" + std::to_string(r));
    fs::remove_all(lib_dir);
    auto db = LibraryDb::open((lib_dir / "library.db").string());
    if (!db) {
      std::fprintf(stderr, "open failed: %s\n", db.error().c_str());
      return 1;
    }
    const Timed first = timed_scan(**db, tree);
    if (first.summary.scanned != kFiles) {
      std::fprintf(stderr, "first import stored %u of %zu files\n", first.summary.scanned, kFiles);
      return 1;
    }
    import_rates.push_back(kFiles / first.seconds);
    import_rss = peak_rss_mb();
    const Timed again = timed_scan(**db, tree);
    if (again.summary.skipped != kFiles) {
      std::fprintf(stderr, "rescan skipped %u of %zu files\n", again.summary.skipped, kFiles);
      return 1;
    }
    rescan_rates.push_back(kFiles / again.seconds);
    std::printf("run %d: import %.3f s, rescan %.3f s (%u albums, %u tracks)\n", r + 1,
                first.seconds, again.seconds, first.summary.albums, first.summary.tracks);
    db->reset();
    fs::remove_all(lib_dir);
  }

  std::printf("\n%zu files, %u hardware threads, median of %d runs\n", kFiles,
              std::thread::hardware_concurrency(), runs);
  report("first import", median(import_rates), 4000, import_rss);
  report("no-change rescan", median(rescan_rates), 20000, peak_rss_mb());
  return 0;
}
