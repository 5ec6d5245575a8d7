// Folder watching at library scale.
//
//   bench_watch_reconcile [runs]     (default 5 runs; the median is reported)
//
// The tree is 100,000 small WAV files in 5,000 folders (50 x 100 folders of
// 20 files, each file a size of its own), made once in
// $KAVRO_BENCH_DIR/watch-100k (default /tmp/kavro-bench); delete it to make
// it again. The library is filled from it once per process.
//
// Figures:
// - batch reconcile: a watcher batch of 100 changed files (rewritten, so
//   re-read with the real tag reader) in a library of 100,000 tracks under
//   the same root. Goal <= 300 ms. For comparison, the time to load the 100
//   scopes' tracks with a condition the path index cannot serve
//   (substr(path, ...) = scope || '/'), which is what the batch would cost
//   per scope without the index range.
// - catch-up: a reconcile of the whole root in which nothing changed (the
//   walk of 100,000 files and the plan). Reported, no goal.
// - watching: the resident memory the watcher adds when it watches the
//   root's 5,000 folders. Goal <= 20 MB. (The kernel's own memory for the
//   watches, about 1 kB each, is not part of the process's RSS.)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/library/library_db.hpp"
#include "src/library/sqlite.hpp"
#include "src/scan/extract.hpp"
#include "src/scan/watch_manager.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kavro::library::LibraryDb;

constexpr int kOuter = 50, kInner = 100, kPerFolder = 20;
constexpr size_t kFiles = size_t{kOuter} * kInner * kPerFolder;
constexpr size_t kChanged = 100;

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16-bit stereo WAV of `frames` frames.
std::string wav(size_t frames, int seed) {
  const size_t data = frames * 4;
  std::string out = "RIFF";
  put_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 2, 2);
  put_le(out, 44100, 4);
  put_le(out, 44100 * 4, 4);
  put_le(out, 4, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data, 4);
  for (size_t i = 0; i < data; ++i) out.push_back(static_cast<char>((i * 31 + seed) & 0xff));
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

fs::path bench_root() {
  const char* env = std::getenv("KAVRO_BENCH_DIR");
  return fs::path(env != nullptr && *env != '\0' ? env : "/tmp/kavro-bench") / "watch-100k";
}

fs::path file_at(const fs::path& root, size_t n) {
  const size_t folder = n / kPerFolder;
  return root / ("Artist " + std::to_string(folder / kInner)) /
         ("Album " + std::to_string(folder % kInner)) /
         (std::to_string(n % kPerFolder) + " Track.wav");
}

void make_tree(const fs::path& root) {
  if (fs::exists(root / ".complete")) return;
  std::printf("making %zu files in %s ...\n", kFiles, root.c_str());
  std::fflush(stdout);
  for (size_t n = 0; n < kFiles; ++n) {
    const fs::path p = file_at(root, n);
    if (n % kPerFolder == 0) fs::create_directories(p.parent_path());
    write_file(p, wav(1 + n % 997, static_cast<int>(n)));
  }
  write_file(root / ".complete", "");
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rows with no tags, as a quick first fill: only the reconcile under test
// reads files for real.
kavro::Result<kavro::scan::ExtractedTrack> quick_extract(std::string_view path) {
  kavro::scan::ExtractedTrack t;
  t.path = std::string(path);
  t.sample_rate = 44100;
  t.channels = 2;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path root = bench_root();
  make_tree(root);
  const std::string root_text = root.string();

  // Watching every folder of the tree, measured first, while the heap holds
  // nothing it could reuse.
  auto watcher = kavro::watch::WatchManager::new_with_remount([](std::vector<std::string>) {},
                                                              [](std::vector<std::string>) {});
  if (!watcher) {
    std::fprintf(stderr, "watcher: %s\n", watcher.error().c_str());
    return 1;
  }
  const double before = rss_mb();
  const auto watch_start = Clock::now();
  if (auto s = (*watcher)->watch(root_text); !s) {
    std::fprintf(stderr, "watch: %s\n", s.error().c_str());
    return 1;
  }
  const double watch_ms = ms_since(watch_start);
  const double added = rss_mb() - before;


  const fs::path work = fs::temp_directory_path() / ("kavro-bench-watch-" + std::to_string(::getpid()));
  fs::create_directories(work);
  auto opened = LibraryDb::open((work / "library.db").string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<LibraryDb> db = *opened;
  if (auto s = db->add_watch_folder(root_text); !s) {
    std::fprintf(stderr, "add: %s\n", s.error().c_str());
    return 1;
  }
  const std::string roots[] = {root_text};
  const auto vols = kavro::library::default_volume_roots();
  auto filled = db->reconcile_watch_paths(roots, {}, quick_extract, vols);
  if (!filled) {
    std::fprintf(stderr, "fill: %s\n", filled.error().c_str());
    return 1;
  }
  std::printf("library: %u tracks in %u albums\n", filled->tracks, filled->albums);

  // Batches of 100 rewritten files, spread over the tree.
  std::vector<double> batch_ms, unindexed_ms, catchup_ms;
  const auto real_extract = [](std::string_view p) { return kavro::scan::extract(p); };
  for (int run = 0; run < runs; ++run) {
    std::vector<std::string> changed;
    for (size_t i = 0; i < kChanged; ++i) {
      const size_t n = (i * (kFiles / kChanged) + static_cast<size_t>(run) * 7) % kFiles;
      const fs::path p = file_at(root, n);
      write_file(p, wav(1 + (n + static_cast<size_t>(run) + 1) % 997 + 1000, run));
      changed.push_back(p.string());
    }
    auto t = Clock::now();
    auto sync = db->reconcile_watch_paths(changed, {}, real_extract, vols);
    batch_ms.push_back(ms_since(t));
    if (!sync || sync->updated != kChanged) {
      std::fprintf(stderr, "batch: %s\n", sync ? "not every file was re-read" : sync.error().c_str());
      return 1;
    }

    // The same scopes' tracks through a condition that scans the table.
    t = Clock::now();
    db->with_conn([&](kavro::library::sqlite::Connection& c) {
      auto stmt = c.prepare(
          "SELECT id, path, mtime, size, missing FROM tracks "
          "WHERE path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/'");
      if (!stmt) return;
      for (const std::string& scope : changed) {
        (void)stmt->reset();
        (void)stmt->bind(1, scope);
        while (auto row = stmt->step()) {
          if (!*row) break;
        }
      }
    });
    unindexed_ms.push_back(ms_since(t));

    t = Clock::now();
    auto full = db->reconcile_watch_paths(roots, {}, real_extract, vols);
    catchup_ms.push_back(ms_since(t));
    if (!full || full->changed()) {
      std::fprintf(stderr, "catch-up: %s\n", full ? "found changes" : full.error().c_str());
      return 1;
    }
  }

  const double batch = median(batch_ms);
  std::printf("\n%zu files in %d folders, %u hardware threads, median of %d runs\n", kFiles,
              kOuter * kInner, std::thread::hardware_concurrency(), runs);
  std::printf("batch reconcile of %zu changed files: %8.1f ms  (goal <= 300 ms: %.2fx of the budget)\n",
              kChanged, batch, batch / 300.0);
  std::printf("  loading the same scopes without the index range: %.1f ms (%.0fx the batch)\n",
              median(unindexed_ms), median(unindexed_ms) / batch);
  std::printf("catch-up of the whole root, nothing changed: %8.1f ms (%.0f files/s)\n",
              median(catchup_ms), kFiles / (median(catchup_ms) / 1000.0));
  std::printf("watching %d folders: %.1f ms, RSS +%.1f MB (goal <= 20 MB: %.2fx of the budget)\n",
              kOuter * kInner, watch_ms, added, added / 20.0);
  fs::remove_all(work);
  return 0;
}
