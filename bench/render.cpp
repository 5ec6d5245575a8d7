// Cost of the native engine's render path.
//
//   bench_render --benchmark_counters_tabular=true
//
// BM_RenderCallback/<layout>: one render call of 512 frames taken from a
// full ring (bed pass-through, meters, volume and limiter; no equaliser), per
// frame and as a share of one core in real time at the layout's rate.
//   goal: stereo 96 kHz at most 0.2 % of one core (core_percent <= 0.2).
// BM_DecodeAndRender: a 30 s 24-bit/96 kHz FLAC played by the engine onto a
// virtual device whose clock runs as fast as the renderer feeds it; speed as
// multiples of real time, over wall time and over the process's CPU time.
//   goal: at least 300x real time on one core (x_realtime_cpu >= 300).
//
// The FLAC file is made once per run with ffmpeg from a seeded tone-and-noise
// expression, in a temporary directory removed at exit.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavro-engine/native/engine2.hpp"
#include "kavro-engine/native/engine2_player.hpp"
#include "platform/audio/virtual_system.hpp"

namespace {

using kavro::engine::RenderCore;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Layout {
  const char* name;
  double rate;
  uint32_t channels;
};
const Layout kLayouts[] = {
    {"stereo_44k1", 44100, 2},
    {"stereo_96k", 96000, 2},
    {"stereo_192k", 192000, 2},
    {"bed_12ch_48k", 48000, 12},
};

void BM_RenderCallback(benchmark::State& state) {
  const Layout& layout = kLayouts[state.range(0)];
  constexpr uint32_t kFrames = 512;
  auto core = std::make_unique<RenderCore>();
  kavro::engine::init_render_core(*core, layout.rate, layout.channels);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> level(-0.9f, 0.9f);
  std::vector<float> program(static_cast<size_t>(kFrames) * 64 * layout.channels);
  for (float& x : program) x = level(rng);
  std::vector<std::vector<float>> out(layout.channels, std::vector<float>(kFrames));
  std::vector<kavro::hw::Buffer> bufs;
  for (auto& ch : out) bufs.push_back({1, kFrames * 4, ch.data()});
  kavro::hw::BufferList list{layout.channels, bufs.data()};

  double timed = 0;
  size_t block = 0;
  for (auto _ : state) {
    const float* src = program.data() + (block++ % 64) * kFrames * layout.channels;
    core->ring.write(src, kFrames);
    uint32_t flags = 0;
    const auto t0 = std::chrono::steady_clock::now();
    kavro::engine::render_core(*core, flags, kavro::hw::TimeStamp{}, kFrames, list);
    const auto t1 = std::chrono::steady_clock::now();
    const double dt = std::chrono::duration<double>(t1 - t0).count();
    timed += dt;
    state.SetIterationTime(dt);
    benchmark::DoNotOptimize(out[0][kFrames - 1]);
  }
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  const double ns_per_frame = timed * 1e9 / frames;
  state.SetLabel(std::string(layout.name) + (layout.rate == 96000 && layout.channels == 2
                                                 ? "  goal: core_percent <= 0.2"
                                                 : ""));
  state.counters["ns_per_frame"] = ns_per_frame;
  state.counters["core_percent"] = ns_per_frame * layout.rate / 1e9 * 100.0;
}

// ---- decode and render on the fast clock ----

class TempFlac {
 public:
  TempFlac() {
    char pattern[] = "/tmp/kavro-bench-render-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/program_24_96.flac";
    // Two tones and a little seeded noise, so the encoder has real work to do.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "'aevalsrc=0.4*sin(2*PI*440*t)+0.05*(random(0)-0.5)|0.3*sin(2*PI*660*t)+0.05*(random(1)-0.5):s=96000:d=30' "
        "-af aformat=s32 -c:a flac -bits_per_raw_sample 24 '" +
        path_ + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) path_.clear();
  }
  ~TempFlac() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

const TempFlac& program_flac() {
  static TempFlac f;
  return f;
}

void BM_DecodeAndRender(benchmark::State& state) {
  const std::string& path = program_flac().path();
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the FLAC program");
    return;
  }
  kavro::hw::VirtualDeviceSpec dac;
  dac.uid = "dac";
  dac.name = "dac";
  dac.rates = {{96000, 96000}};
  dac.is_default = true;
  double wall = 0, cpu = 0, audio = 0;
  for (auto _ : state) {
    auto previous = kavro::hw::install_audio_system(std::make_unique<kavro::hw::VirtualSystem>(
        kavro::hw::VirtualOptions{{dac}, "", false, kavro::hw::ClockMode::Fast, 512}));
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    Engine2Player* p = zezuz2_create(path.c_str());
    if (p == nullptr) {
      state.SkipWithError("the engine could not open the program");
      kavro::hw::install_audio_system(std::move(previous));
      return;
    }
    zezuz2_set_output_limiter(p, 0);
    zezuz2_play(p);
    while (zezuz2_end_of_stream(p) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = process_cpu_seconds();
    audio += zezuz2_position(p);
    zezuz2_destroy(p);
    kavro::hw::install_audio_system(std::move(previous));
    wall += std::chrono::duration<double>(t1 - t0).count();
    cpu += cpu1 - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetLabel("24-bit/96 kHz FLAC, 30 s  goal: x_realtime_cpu >= 300");
  state.counters["x_realtime_wall"] = audio / wall;
  state.counters["x_realtime_cpu"] = audio / cpu;
}

}  // namespace

BENCHMARK(BM_RenderCallback)->DenseRange(0, 3)->UseManualTime();
BENCHMARK(BM_DecodeAndRender)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
