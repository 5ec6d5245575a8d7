// Cost of object audio and of the binaural renderer.
//
//   bench_spatial --benchmark_counters_tabular=true
//
// BM_BinauralRender: one 512-frame render of the twelve-channel bed at
// 48 kHz through the spatial mixer (eleven virtual speakers, both ears), as
// a share of one core in real time.
//   goal: at most 3 % of one core (core_percent <= 3).
//   peer: ffmpeg's sofalizer on the same HRTF file, 12 channels of noise at
//   48 kHz (BM_SofalizerPeer, the same counter over a 60 s run).
// BM_AdmPlanBuild: the render plan of a 128-channel file whose 128 objects
// circle the room for an hour (a block every 10 s), built from its chunks.
//   goal: at most 2 s of CPU and 300 MB peak resident memory (seconds <= 2,
//   peak_rss_mb <= 300).

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavro-engine/adm/adm_plan.hpp"
#include "platform/spatial/mixer.hpp"

namespace {

using namespace kavro;

struct Noise {
  std::vector<std::vector<float>> channels;
  static spatial::Status pull(void* ctx, uint32_t frames, float* const* buffers, uint32_t n) {
    auto* self = static_cast<Noise*>(ctx);
    for (uint32_t c = 0; c < n; ++c) std::copy_n(self->channels[c].begin(), frames, buffers[c]);
    return spatial::kOk;
  }
};

void BM_BinauralRender(benchmark::State& state) {
  constexpr uint32_t kFrames = 512;
  constexpr double kRate = 48000;
  Noise noise;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  noise.channels.assign(12, std::vector<float>(kFrames));
  for (auto& ch : noise.channels) {
    for (float& v : ch) v = u(rng);
  }
  spatial::Mixer m;
  if (m.set_input_format(kRate, 12) != 0 ||
      m.set_input_layout({spatial::kTagAtmos7_1_4, 0, {}}) != 0 ||
      m.set_output_format(kRate, 2) != 0 || m.set_input_callback(&Noise::pull, &noise) != 0 ||
      m.initialize() != 0) {
    state.SkipWithError("mixer set-up failed");
    return;
  }
  std::vector<float> left(kFrames), right(kFrames);
  timespec start{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  for (auto _ : state) {
    m.render(kFrames, left.data(), right.data());
    benchmark::DoNotOptimize(left.data());
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  const double cpu = static_cast<double>(end.tv_sec - start.tv_sec) +
                     static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
  const double audio = static_cast<double>(state.iterations()) * kFrames / kRate;
  state.counters["core_percent"] = audio > 0 ? 100.0 * cpu / audio : 0.0;
}
BENCHMARK(BM_BinauralRender)->Unit(benchmark::kMicrosecond);

// The same HRTFs applied by ffmpeg's sofalizer to a minute of 12-channel
// noise at 48 kHz: the CPU time of the run with the filter less that of the
// same run without it.
double ffmpeg_cpu_seconds(const std::string& filter) {
  std::string expr = "0.1*(2*random(0)-1)";
  std::string all = expr;
  for (int c = 1; c < 12; ++c) all += "|" + expr;
  const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i 'aevalsrc=" + all +
                          ":c=FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR+TBL+TBR:s=48000:d=60' " + filter +
                          " -f null - 2>/dev/null";
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  if (std::system(cmd.c_str()) != 0) return -1;
  getrusage(RUSAGE_CHILDREN, &after);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
  };
  return cpu(after) - cpu(before);
}

void BM_SofalizerPeer(benchmark::State& state) {
  double with = 0, without = 0;
  for (auto _ : state) {
    with = ffmpeg_cpu_seconds("-af sofalizer=sofa=/usr/share/libmysofa/default.sofa:type=freq");
    without = ffmpeg_cpu_seconds("");
  }
  if (with < 0 || without < 0) {
    state.SkipWithError("ffmpeg with sofalizer did not run");
    return;
  }
  state.counters["core_percent"] = 100.0 * (with - without) / 60.0;
}
BENCHMARK(BM_SofalizerPeer)->Iterations(1)->Unit(benchmark::kMillisecond);

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string chunk(const char* id, const std::string& payload) {
  std::string c(id, 4);
  put_le(c, payload.size(), 4);
  c += payload;
  if (payload.size() % 2 == 1) c += '\0';
  return c;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%08.5f", static_cast<int>(s / 3600),
                static_cast<int>(s / 60) % 60, std::fmod(s, 60.0));
  return buf;
}

// 128 objects, each a block every 10 s for an hour, circling at its own speed.
std::string hour_of_objects() {
  constexpr int kObjects = 128;
  constexpr int kBlocks = 360;
  std::string xml =
      R"(<?xml version="1.0"?><ebuCoreMain><coreMetadata><format><audioFormatExtended>)";
  xml += R"(<audioPackFormat audioPackFormatID="AP_00031001" audioPackFormatName="Objects"/>)";
  std::string chna;
  put_le(chna, kObjects, 2);
  put_le(chna, kObjects, 2);
  for (int o = 0; o < kObjects; ++o) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", 0x31000 + o);
    xml += std::string(R"(<audioChannelFormat audioChannelFormatID="AC_)") + id +
           R"(" audioChannelFormatName="obj">)";
    for (int b = 0; b < kBlocks; ++b) {
      const double angle = (b * (1 + o % 7)) * 0.1;
      char block[400];
      std::snprintf(
          block, sizeof block,
          R"(<audioBlockFormat rtime="%s" duration="00:00:10.00000"><position coordinate="X">%.4f</position>)"
          R"(<position coordinate="Y">%.4f</position><position coordinate="Z">%.2f</position></audioBlockFormat>)",
          seconds_text(b * 10.0).c_str(), std::sin(angle), std::cos(angle), (o % 3) * 0.3);
      xml += block;
    }
    xml += "</audioChannelFormat>";
    xml += std::string(R"(<audioStreamFormat audioStreamFormatID="AS_)") + id +
           R"("><audioChannelFormatIDRef>AC_)" + id +
           "</audioChannelFormatIDRef></audioStreamFormat>";
    xml += std::string(R"(<audioTrackFormat audioTrackFormatID="AT_)") + id +
           R"(_01"><audioStreamFormatIDRef>AS_)" + id +
           "</audioStreamFormatIDRef></audioTrackFormat>";
    std::string row;
    put_le(row, static_cast<uint64_t>(o + 1), 2);
    auto fixed = [](std::string s, size_t w) {
      s.resize(w, '\0');
      return s;
    };
    char uid[16];
    std::snprintf(uid, sizeof uid, "ATU_%08d", o + 1);
    row += fixed(uid, 12) + fixed(std::string("AT_") + id + "_01", 14) + fixed("AP_00031001", 11) +
           '\0';
    chna += row;
  }
  xml += "</audioFormatExtended></format></coreMetadata></ebuCoreMain>";
  std::string body = "WAVE" + chunk("chna", chna) + chunk("axml", xml);
  std::string out = "RIFF";
  put_le(out, body.size(), 4);
  return out + body;
}

void BM_AdmPlanBuild(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kavro_bench_adm_" + std::to_string(getpid()) + ".wav");
  {
    const std::string bytes = hour_of_objects();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      state.SkipWithError("cannot write the test file");
      if (f != nullptr) std::fclose(f);
      return;
    }
    std::fclose(f);
  }
  size_t points = 0;
  double seconds = 0;
  for (auto _ : state) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    auto plan = engine::adm::parse_render_plan(path.string(), 128);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
              static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
    if (!plan || !plan->has_value()) {
      state.SkipWithError("no plan");
      break;
    }
    points = (*plan)->schedule_times.size();
    benchmark::DoNotOptimize(plan);
  }
  std::filesystem::remove(path);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["seconds"] = seconds;
  state.counters["schedule_points"] = static_cast<double>(points);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_AdmPlanBuild)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
