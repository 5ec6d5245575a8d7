// CPU of real-time playback through a PipeWire server.
//
//   bench_pipewire_playback --benchmark_counters_tabular=true
//
// Needs a running PipeWire server with a default sink (the desktop's own, or
// a private one named by PIPEWIRE_RUNTIME_DIR); without one it reports an
// error and measures nothing.
//
// BM_PlayFlac44k1: a 10 s 16-bit/44.1 kHz FLAC played by the native engine
// onto the server's default sink in real time, with the graph clock forced to
// the file's rate as bit-perfect playback does; the process's CPU time over
// the wall time, as a share of one core (core_percent), beside the same
// share for pw-play (PipeWire's own player) playing the same file just
// before (peer_core_percent) and their ratio (ratio_to_peer).
//   goal: core_percent <= 1.5.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "kavro-engine/native/engine2.hpp"
#include "platform/audio/pipewire_system.hpp"

extern char** environ;

namespace {

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User plus system time of a child that has not been reaped yet, in seconds.
double child_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class TempFlac {
 public:
  TempFlac() {
    char pattern[] = "/tmp/kavro-bench-pipewire-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/program_16_44k1.flac";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "'aevalsrc=0.4*sin(2*PI*440*t)+0.05*(random(0)-0.5)|0.3*sin(2*PI*660*t)+0.05*(random(1)-0."
        "5):"
        "s=44100:d=10' -af aformat=s16 -c:a flac '" +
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

// pw-play on the same file: its CPU share of the wall time it took, or a
// negative number when it could not run.
double peer_core_percent(const std::string& path) {
  const char* argv[] = {"/usr/bin/pw-play", path.c_str(), nullptr};
  pid_t pid = -1;
  if (::access(argv[0], X_OK) != 0 || ::posix_spawn(&pid, argv[0], nullptr, nullptr,
                                                    const_cast<char* const*>(argv), environ) != 0) {
    return -1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  double cpu = 0;
  int status = 0;
  siginfo_t info{};
  // Read its times just before it is reaped.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
    cpu = child_cpu_seconds(pid);
  ::waitpid(pid, &status, 0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return wall > 0 ? cpu / wall * 100.0 : -1;
}

void BM_PlayFlac44k1(benchmark::State& state) {
  static TempFlac flac;
  if (flac.path().empty()) {
    state.SkipWithError("ffmpeg could not make the FLAC program");
    return;
  }
  auto pipewire = std::make_unique<kavro::hw::PipeWireSystem>(kavro::hw::PipeWireOptions{});
  kavro::hw::DeviceId sink = 0;
  if (!pipewire->connected() || pipewire->default_output_device(sink) != kavro::hw::kOk) {
    state.SkipWithError("no PipeWire server with a default sink");
    return;
  }
  // Bit-perfect playback, as the player starts it: the graph at the file's rate.
  if (pipewire->set_nominal_rate(sink, 44100) != kavro::hw::kOk) {
    state.SkipWithError("the server refused 44.1 kHz");
    return;
  }
  auto previous = kavro::hw::install_audio_system(std::move(pipewire));
  const double peer = peer_core_percent(flac.path());
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    Engine2Player* p = zezuz2_create(flac.path().c_str());
    if (p == nullptr) {
      state.SkipWithError("the engine could not open the program");
      break;
    }
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    zezuz2_play(p);
    while (zezuz2_end_of_stream(p) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t1 = std::chrono::steady_clock::now();
    cpu += process_cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(t1 - t0).count();
    zezuz2_destroy(p);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  kavro::hw::install_audio_system(std::move(previous));
  if (wall <= 0) return;
  const double ours = cpu / wall * 100.0;
  state.SetLabel("goal: core_percent <= 1.5");
  state.counters["core_percent"] = ours;
  state.counters["peer_core_percent"] = peer;
  if (peer > 0) state.counters["ratio_to_peer"] = ours / peer;
}

BENCHMARK(BM_PlayFlac44k1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
