// Cost of the output equaliser and crossfeed on the render thread.
//
//   bench_dsp --benchmark_counters_tabular=true
//
// BM_EqSection/<sections>/<channels>: one biquad section per sample (double
// precision), from an equaliser with 1 or 10 sections on mono (channel by
// channel) and stereo (channel pairs).
// BM_Crossfeed: the crossfeed alone on stereo.
// BM_FullChain/<frames per block>: ten bands plus crossfeed on 96 kHz
// stereo, per frame and as a share of one core in real time
// (goal: core_percent at most 0.3).
//
// Counters come from the thread's CPU time over the timed loop.

#include <time.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavro-engine/native/dsp.hpp"

namespace {

constexpr double kRate = 96000.0;

std::vector<float> program(size_t samples) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> v(samples);
  for (float& x : v) x = d(rng);
  return v;
}

// Ten bands spread over the spectrum, of all three kinds, as a headphone
// correction profile would have them.
std::vector<KavroEqFilter> ten_bands() {
  std::vector<KavroEqFilter> f;
  f.push_back({kKavroEqLowShelf, 105, 5.5, 0.71});
  const double centres[] = {60, 180, 450, 1100, 2300, 3900, 6200, 9000};
  for (size_t i = 0; i < std::size(centres); ++i) {
    f.push_back({kKavroEqPeaking, centres[i], (i % 2 ? -3.5 : 2.5), 1.2 + 0.3 * static_cast<double>(i)});
  }
  f.push_back({kKavroEqHighShelf, 10000, -2.0, 0.71});
  return f;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `block` once per iteration and reports CPU nanoseconds per frame and
// the CPU share of real-time playback at kRate.
template <class Block>
void timed_blocks(benchmark::State& state, uint32_t frames, Block&& block) {
  const double start = thread_cpu_seconds();
  for (auto _ : state) block();
  const double cpu = thread_cpu_seconds() - start;
  const double total_frames = static_cast<double>(state.iterations()) * frames;
  state.counters["ns_per_frame"] = cpu * 1e9 / total_frames;
  state.counters["core_percent"] = 100.0 * cpu / (total_frames / kRate);
}

// Each iteration restores the pristine input first, so the level stays put
// across iterations; the copy costs a small fraction of the processing.
void BM_EqSection(benchmark::State& state) {
  const auto sections = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<uint32_t>(state.range(1));
  const uint32_t frames = 512;
  KavroDspState s;
  kavro_eq_state_init(&s, kRate);
  const std::vector<KavroEqFilter> filters = ten_bands();
  kavro_eq_apply(&s, filters.data(), sections, 0.0);
  kavro_eq_set_enabled(&s, 1);
  const std::vector<float> input = program(static_cast<size_t>(frames) * channels);
  std::vector<float> buf = input;
  kavro_eq_process(&s, buf.data(), frames, channels);  // ramp in

  timed_blocks(state, frames, [&] {
    std::memcpy(buf.data(), input.data(), input.size() * sizeof(float));
    kavro_eq_process(&s, buf.data(), frames, channels);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  });
  state.counters["ns_per_section_sample"] = state.counters["ns_per_frame"] / (sections * channels);
}
BENCHMARK(BM_EqSection)->Args({1, 1})->Args({10, 1})->Args({1, 2})->Args({10, 2});

void BM_Crossfeed(benchmark::State& state) {
  const uint32_t frames = 512;
  KavroDspState s;
  kavro_eq_state_init(&s, kRate);
  kavro_crossfeed_set_mode(&s, kKavroCrossfeedMedium);
  const std::vector<float> input = program(2 * frames);
  std::vector<float> buf = input;
  kavro_crossfeed_process(&s, buf.data(), frames, 2, 1);  // ramp in

  timed_blocks(state, frames, [&] {
    std::memcpy(buf.data(), input.data(), input.size() * sizeof(float));
    kavro_crossfeed_process(&s, buf.data(), frames, 2, 1);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_Crossfeed);

void BM_FullChain(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  KavroDspState s;
  kavro_eq_state_init(&s, kRate);
  const std::vector<KavroEqFilter> filters = ten_bands();
  kavro_eq_apply(&s, filters.data(), static_cast<uint32_t>(filters.size()), -6.0);
  kavro_eq_set_enabled(&s, 1);
  kavro_crossfeed_set_mode(&s, kKavroCrossfeedMedium);
  const std::vector<float> input = program(2 * static_cast<size_t>(frames));
  std::vector<float> buf = input;
  kavro_eq_process(&s, buf.data(), frames, 2);
  kavro_crossfeed_process(&s, buf.data(), frames, 2, 1);

  timed_blocks(state, frames, [&] {
    std::memcpy(buf.data(), input.data(), input.size() * sizeof(float));
    kavro_eq_process(&s, buf.data(), frames, 2);
    kavro_crossfeed_process(&s, buf.data(), frames, 2, 1);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  });
  state.SetLabel("goal: core_percent <= 0.30");
}
BENCHMARK(BM_FullChain)->Arg(64)->Arg(512)->Arg(4096);

}  // namespace

