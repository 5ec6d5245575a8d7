// Choosing the process-wide backend.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/audio/alsa_system.hpp"
#include "platform/audio/hw.hpp"
#include "platform/audio/pipewire_system.hpp"
#include "platform/audio/virtual_system.hpp"
#include "src/common/log.hpp"

namespace kavro::hw {
namespace {

// Held while the backend is being built, so concurrent first callers wait and then share one
// instance. It is not recursive: a backend constructor that called audio_system() would deadlock.
std::mutex g_mu;
std::unique_ptr<AudioSystem> g_system;
// Atomic because make_audio_system_from_env() and the reader below do not take g_mu. It describes
// the latest selection made from the environment, which need not be the installed system.
std::atomic<bool> g_fell_back{false};

}  // namespace

std::unique_ptr<AudioSystem> make_audio_system_from_env() {
  const char* choice = std::getenv("KAVRO_AUDIO");
  const std::string want = choice ? choice : "";
  g_fell_back.store(false);
  if (want == "virtual") return std::make_unique<VirtualSystem>(virtual_options_from_env());
  if (want == "alsa") {
    auto sys = std::make_unique<AlsaSystem>(AlsaOptions{});
    std::vector<DeviceId> devs;
    // An explicit choice is kept even when it has no device: the caller gets the empty ALSA
    // system, and only the log tells. The virtual fallback belongs to the automatic path below.
    if (sys->devices(devs) == kOk && devs.empty()) log("[audio] KAVRO_AUDIO=alsa but ALSA has no output device");
    return sys;
  }
  if (want == "pipewire") {
    auto sys = std::make_unique<PipeWireSystem>(PipeWireOptions{});
    if (!sys->connected()) log("[audio] KAVRO_AUDIO=pipewire but {}", sys->last_error());
    return sys;
  }
  if (!want.empty()) {
    log("[audio] KAVRO_AUDIO=\"{}\" is not \"pipewire\", \"alsa\" or \"virtual\"; choosing by what answers", want);
  }
  // The sound server holds the cards on a desktop: go through it when it runs.
  auto pipewire = std::make_unique<PipeWireSystem>(PipeWireOptions{});
  if (pipewire->connected()) return pipewire;
  log("[audio] PipeWire is not available ({}); trying ALSA hw: devices", pipewire->last_error());
  pipewire.reset();
  if (alsa_output_device_count() > 0) return std::make_unique<AlsaSystem>(AlsaOptions{});
  log("[audio] no ALSA output device; using the virtual device");
  g_fell_back.store(true);
  return std::make_unique<VirtualSystem>(virtual_options_from_env());
}

bool audio_system_fell_back() { return g_fell_back.load(); }

AudioSystem& audio_system() {
  std::lock_guard lock(g_mu);
  if (!g_system) g_system = make_audio_system_from_env();
  return *g_system;
}

std::unique_ptr<AudioSystem> install_audio_system(std::unique_ptr<AudioSystem> sys) {
  std::lock_guard lock(g_mu);
  // A null argument empties the slot, so the next audio_system() call builds a backend from the
  // environment again. The result is null if no system had been created yet.
  std::swap(g_system, sys);
  return sys;
}

}  // namespace kavro::hw
