// Loudness and integrity analysis of a 4-minute 44.1 kHz stereo FLAC (24-bit,
// and 16-bit for the loudness), with FFmpeg's own ebur128 filter (true peak
// on) run side by side as the peer.
// The "x_realtime" counter is seconds of audio per second of CPU (per core).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/scan/analysis/integrity.hpp"
#include "src/scan/analysis/loudness.hpp"

namespace {

constexpr double kSeconds = 240;

class Corpus {
 public:
  Corpus() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    dir_ = ::mkdtemp(buf.data());
    flac_ = (dir_ / "music.flac").string();
    // Pink noise under a melody-like sweep: content across the band, as
    // music has, so the encoder and the spectral checks do real work.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'anoisesrc=c=pink:r=44100:a=0.2:d=" +
        std::to_string(kSeconds) +
        "' -f lavfi -i 'sine=f=330:r=44100:d=" + std::to_string(kSeconds) +
        "' -filter_complex amix=inputs=2 -ac 2 -c:a flac '" + flac_ + "' >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    // The same music at CD depth.
    flac16_ = (dir_ / "music16.flac").string();
    const std::string cmd16 = "ffmpeg -nostdin -v error -y -i '" + flac_ +
                              "' -sample_fmt s16 -c:a flac '" + flac16_ + "' >/dev/null 2>&1";
    ok_ = ok_ && std::system(cmd16.c_str()) == 0;
  }
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  const std::string& flac() const { return flac_; }
  const std::string& flac16() const { return flac16_; }

 private:
  std::filesystem::path dir_;
  std::string flac_;
  std::string flac16_;
  bool ok_ = false;
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void BM_LoudnessFlac(benchmark::State& state) {
  if (!corpus().ok()) return state.SkipWithError("ffmpeg could not make the corpus");
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto m = kavro::scan::loudness::measure_file(corpus().flac(), cancel);
    if (!m || !*m) return state.SkipWithError("no measurement");
    benchmark::DoNotOptimize(m);
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoudnessFlac)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoudnessFlac16(benchmark::State& state) {
  if (!corpus().ok()) return state.SkipWithError("ffmpeg could not make the corpus");
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto m = kavro::scan::loudness::measure_file(corpus().flac16(), cancel);
    if (!m || !*m) return state.SkipWithError("no measurement");
    benchmark::DoNotOptimize(m);
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoudnessFlac16)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The peer: FFmpeg's decoder and ebur128 filter in one process (wall time,
// one thread), on the same file.
void BM_PeerFfmpegEbur128(benchmark::State& state) {
  if (!corpus().ok()) return state.SkipWithError("ffmpeg could not make the corpus");
  const std::string cmd = "ffmpeg -nostdin -v error -threads 1 -i '" + corpus().flac() +
                          "' -af ebur128=peak=true -f null - >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerFfmpegEbur128)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_IntegrityFlac(benchmark::State& state) {
  if (!corpus().ok()) return state.SkipWithError("ffmpeg could not make the corpus");
  for (auto _ : state) {
    auto r = kavro::scan::integrity::analyze_file(corpus().flac());
    if (!r) return state.SkipWithError("analysis failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IntegrityFlac)->Unit(benchmark::kMillisecond);

// The stages of the integrity analysis on a 60-second 44.1 kHz stereo window
// of noise, without the decoding.
kavro::scan::integrity::Channels noise_window() {
  kavro::scan::integrity::Channels channels(2, kavro::scan::integrity::Channel(44100 * 60));
  uint32_t x = 12345;
  for (auto& c : channels) {
    for (float& v : c) {
      x = x * 1664525U + 1013904223U;
      v = static_cast<float>(static_cast<int32_t>(x)) / 4294967296.0F;
    }
  }
  return channels;
}

void BM_IntegritySpectralStage(benchmark::State& state) {
  const auto channels = noise_window();
  for (auto _ : state) {
    auto s = kavro::scan::integrity::spectral_stage(channels, 44100, "flac", true, std::nullopt);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_IntegritySpectralStage)->Unit(benchmark::kMillisecond);

void BM_IntegrityLevels(benchmark::State& state) {
  const auto channels = noise_window();
  for (auto _ : state) {
    auto lv = kavro::scan::integrity::measure_levels(channels);
    benchmark::DoNotOptimize(lv);
  }
}
BENCHMARK(BM_IntegrityLevels)->Unit(benchmark::kMillisecond);

}  // namespace
