// Memory and speed of the DoP path over a long DSD256 file.
//
//   bench_dop --benchmark_counters_tabular=true
//
// BM_DopLongFile/<minutes>: a stereo DSD256 DSF of that length (a sparse
// file: only the header is written, the sample data reads as zeros) played
// by the DoP player onto a virtual DoP device whose clock runs as fast as the
// producer feeds it, to the end. Reports the growth of the process's peak
// resident memory over what it was before the load, and the speed as
// multiples of real time (the producer, packing and the meter's dsd2pcm
// included: the clock waits for them).
//   goal: peak_mb_above_idle < 64 for 30 minutes (the file is ~5 GB).
//   measured: 4.9 MB above idle, 17.5x real time (8 shared cores, load ~15).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "kavro-engine/dop/dop_player.hpp"
#include "platform/audio/virtual_system.hpp"

namespace {

// VmHWM of this process in kB.
uint64_t peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void put_le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string sparse_dsf(const std::filesystem::path& dir, uint64_t minutes) {
  const uint64_t rate = 11289600;
  const uint64_t block = 4096;
  const uint64_t per_channel = rate / 8 * 60 * minutes;
  const uint64_t data = (per_channel + block - 1) / block * block * 2;  // the last blocks padded
  std::string h = "DSD ";
  put_le(h, 28, 8);
  put_le(h, 92 + data, 8);
  put_le(h, 0, 8);
  h += "fmt ";
  put_le(h, 52, 8);
  put_le(h, 1, 4);
  put_le(h, 0, 4);
  put_le(h, 2, 4);
  put_le(h, 2, 4);
  put_le(h, rate, 4);
  put_le(h, 1, 4);
  put_le(h, per_channel * 8, 8);
  put_le(h, block, 4);
  put_le(h, 0, 4);
  h += "data";
  put_le(h, 12 + data, 8);
  const auto path = dir / "long.dsf";
  std::ofstream(path, std::ios::binary) << h;
  std::filesystem::resize_file(path, 92 + data);
  return path.string();
}

void BM_DopLongFile(benchmark::State& state) {
  const auto minutes = static_cast<uint64_t>(state.range(0));
  const auto dir =
      std::filesystem::temp_directory_path() / ("kavro-bench-dop-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = sparse_dsf(dir, minutes);

  kavro::hw::VirtualDeviceSpec dac;
  dac.uid = "dac";
  dac.name = "dac";
  dac.is_default = true;
  dac.dop = true;
  dac.rates = {{44100, 44100}, {705600, 705600}};
  auto sys = std::make_unique<kavro::hw::VirtualSystem>(
      kavro::hw::VirtualOptions{{dac}, "", false, kavro::hw::ClockMode::Fast, 4096});
  auto previous = kavro::hw::install_audio_system(std::move(sys));

  const uint64_t idle = peak_rss_kb();
  double seconds = 0;
  for (auto _ : state) {
    auto player = kavro::engine::DopPlayer::load(path);
    if (!player) {
      state.SkipWithError(player.error().c_str());
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    if ((*player)->play()) {
      state.SkipWithError("DoP set-up failed");
      break;
    }
    while ((*player)->position() < (*player)->duration()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["peak_mb_above_idle"] = static_cast<double>(peak_rss_kb() - idle) / 1024.0;
  state.counters["x_realtime"] = seconds > 0 ? static_cast<double>(minutes) * 60 / seconds : 0;
  kavro::hw::install_audio_system(std::move(previous));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_DopLongFile)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
