// The probe reads headers only, so its cost must not grow with the length of
// the file, while a waveform decodes everything. Compare the two on a short
// and a long file: the probe times should stay flat, the waveform times scale.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavro-engine/native/json_text.hpp"
#include "kavro-engine/src/probe.hpp"
#include "tests/support/audio_bytes.hpp"

namespace {

// Stereo 16-bit WAV files of 1 s and 60 s in a private temporary directory.
class Files {
 public:
  Files() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    dir_ = ::mkdtemp(buf.data());
    for (int seconds : {1, 60}) {
      std::vector<int32_t> samples(static_cast<size_t>(seconds) * 44100 * 2);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>((i * 7919) % 60000) - 30000;
      const auto path = dir_ / ("tone" + std::to_string(seconds) + ".wav");
      std::ofstream(path, std::ios::binary) << kavro::test::wav_pcm(44100, 2, 16, samples);
      paths_.push_back(path.string());
    }
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path(size_t i) const { return paths_[i]; }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> paths_;
};

const Files& files() {
  static const Files f;
  return f;
}

void BM_ProbeHeaders(benchmark::State& state) {
  const std::string& path = files().path(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    char* json = atmos_probe_file_info(path.c_str());
    benchmark::DoNotOptimize(json);
    free_audio_devices_json(json);
  }
}
BENCHMARK(BM_ProbeHeaders)->Arg(0)->Arg(1)->ArgName("long");

void BM_WaveformOneBin(benchmark::State& state) {
  const std::string& path = files().path(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto w = kavro::engine::generate_waveform(path, 1);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WaveformOneBin)->Arg(0)->Arg(1)->ArgName("long")->Unit(benchmark::kMillisecond);

}  // namespace
