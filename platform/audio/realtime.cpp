#include "platform/audio/realtime.hpp"

#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "src/common/log.hpp"

namespace kavro::hw {
namespace {

constexpr const char* kRtkitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kRtkitInterface = "org.freedesktop.RealtimeKit1";
// High enough to preempt ordinary work, low enough to leave the sound
// server and the kernel's own threads above us; RTKit's ceiling may be lower.
constexpr int32_t kWantedPriority = 20;
constexpr uint64_t kBusTimeoutUsec = 1'000'000;

std::atomic<bool> g_given_up{false};

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    return sd_bus_error_is_set(&e) && e.message != nullptr ? std::string(e.message)
                                                           : std::string(std::strerror(-r));
  }
};

// Empty on success, else why RTKit could not be asked or refused.
std::string ask_rtkit() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return "no system bus (" + std::string(std::strerror(-r)) + ")";
  BusPtr bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), kBusTimeoutUsec);

  int32_t max_priority = 0;
  int64_t rttime_max_usec = 0;
  {
    BusError err;
    r = sd_bus_get_property_trivial(bus.get(), kRtkitService, kRtkitPath, kRtkitInterface,
                                    "MaxRealtimePriority", &err.e, 'i', &max_priority);
    if (r < 0) return "RTKit: " + err.text(r);
  }
  {
    BusError err;
    r = sd_bus_get_property_trivial(bus.get(), kRtkitService, kRtkitPath, kRtkitInterface,
                                    "RTTimeUSecMax", &err.e, 'x', &rttime_max_usec);
    if (r < 0) return "RTKit: " + err.text(r);
  }
  const int32_t priority = std::min(max_priority, kWantedPriority);
  if (priority <= 0 || rttime_max_usec <= 0) return "RTKit allows no real-time priority";

  // RTKit only serves a process whose real-time CPU time is capped within its
  // limit, so that a runaway thread is stopped rather than freezing the machine.
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTTIME, &limit) != 0)
    return "RLIMIT_RTTIME: " + std::string(std::strerror(errno));
  const auto cap = static_cast<rlim_t>(rttime_max_usec);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > cap) limit.rlim_max = cap;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_RTTIME, &limit) != 0)
    return "RLIMIT_RTTIME: " + std::string(std::strerror(errno));

  const auto pid = static_cast<uint64_t>(::getpid());
  const auto tid = static_cast<uint64_t>(::gettid());
  BusError err;
  r = sd_bus_call_method(bus.get(), kRtkitService, kRtkitPath, kRtkitInterface,
                         "MakeThreadRealtimeWithPID", &err.e, nullptr, "ttu", pid, tid,
                         static_cast<uint32_t>(priority));
  if (r < 0 && sd_bus_error_has_name(&err.e, SD_BUS_ERROR_UNKNOWN_METHOD)) {
    // An RTKit older than the per-process call: this thread, by its own id.
    sd_bus_error_free(&err.e);
    r = sd_bus_call_method(bus.get(), kRtkitService, kRtkitPath, kRtkitInterface,
                           "MakeThreadRealtime", &err.e, nullptr, "tu", tid,
                           static_cast<uint32_t>(priority));
  }
  if (r < 0) return "RTKit refused: " + err.text(r);
  return {};
}

}  // namespace

bool request_realtime_priority() {
  if (g_given_up.load()) return false;
  const std::string failure = ask_rtkit();
  if (failure.empty()) return true;
  if (!g_given_up.exchange(true)) log("[audio] playing without real-time priority: {}", failure);
  return false;
}

}  // namespace kavro::hw
