// Cost of finding and reading audio files during a folder scan.
//
//   bench_scan_extract --benchmark_counters_tabular=true
//
// BM_Walk: the folder walk over a seeded tree of 10,000 files in 100
// folders (one in four not audio); goal: the walk costs well under a tenth
// of what extracting the same number of files does.
// BM_Extract/<format>: one whole extraction (tags, picture, facts and the
// engine probe) of a small tagged file; BM_Probe: the engine probe alone on
// the FLAC file, to show its share of an extraction.
//
// Files are made once per run under $TMPDIR and removed at exit.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "kavro-engine/src/probe.hpp"
#include "src/scan/extract.hpp"
#include "src/scan/walk.hpp"

namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

const fs::path& tree() {
  static const fs::path root = [] {
    const fs::path r = scratch().root() / "tree";
    std::mt19937 rng(7);
    const char* exts[] = {"flac", "mp3", "m4a", "txt"};
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = r / ("artist" + std::to_string(d % 10)) / ("album" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(dir / ("track" + std::to_string(f) + "." + exts[rng() % 4])) << "x";
      }
    }
    return r;
  }();
  return root;
}

std::string made(const std::string& name, const std::string& codec) {
  const fs::path p = scratch().root() / name;
  if (!fs::exists(p)) {
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:sample_rate=44100:d=1 -ac 2 " + codec +
        " -metadata title=Bench -metadata artist=Bench -metadata album=Bench -metadata genre=Rock '" +
        p.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return p.string();
}

void BM_Walk(benchmark::State& state) {
  const std::string root = tree().string();
  size_t files = 0;
  for (auto _ : state) {
    files = 0;
    for (const auto& f : kavro::scan::iter_audio_files(root)) {
      benchmark::DoNotOptimize(f.size);
      ++files;
    }
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

void BM_Extract(benchmark::State& state, const char* name, const char* codec) {
  const std::string path = made(name, codec);
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the file");
    return;
  }
  for (auto _ : state) {
    auto t = kavro::scan::extract(path);
    if (!t) state.SkipWithError(t.error().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK_CAPTURE(BM_Extract, flac, "bench.flac", "-c:a flac")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Extract, mp3, "bench.mp3", "-c:a libmp3lame -b:a 128k")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Extract, m4a, "bench.m4a", "-c:a aac -b:a 128k")->Unit(benchmark::kMicrosecond);

void BM_Probe(benchmark::State& state) {
  const std::string path = made("bench.flac", "-c:a flac");
  for (auto _ : state) benchmark::DoNotOptimize(kavro::engine::probe_file_info(path));
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMicrosecond);

}  // namespace
