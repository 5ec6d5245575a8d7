/*
 * Answers C calls about output devices by resolving the uid to a device id on each call and
 * querying the current audio system with it. Failures come back as sentinel return values. The
 * listener functions share one mutex-guarded record of what is registered and where. Their
 * callbacks only raise an atomic counter, so a caller notices a change by comparing
 * engine_device_generation with an earlier value and then querying again.
 */
#include "kavro-engine/native/output_devices.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::engine {

namespace {

const char* transport_text(hw::Transport t) {
  switch (t) {
    case hw::Transport::BuiltIn: return "builtin";
    case hw::Transport::Usb: return "usb";
    case hw::Transport::Hdmi: return "hdmi";
    case hw::Transport::Bluetooth:
    case hw::Transport::BluetoothLE: return "bluetooth";
    case hw::Transport::AirPlay: return "airplay";
    default: return "other";
  }
}

// Listeners of the process: the system object's (installed once per audio
// system, never removed) and those of the one device being watched.
struct Listeners {
  // Guards the fields below. Callbacks never need it, because bump touches only the atomic
  // counter.
  std::mutex mu;
  hw::AudioSystem* system = nullptr;  // where the system-object listeners live
  // The tokens are meaningful only to this system, so they are removed only while it is still the
  // current one.
  hw::AudioSystem* device_system = nullptr;
  hw::DeviceId watched = 0;
  std::vector<hw::ListenerToken> device_tokens;
};

Listeners& listeners() {
  static Listeners l;
  return l;
}

std::atomic<uint64_t> g_generation{0};

// Relaxed order is enough: the number signals that something changed and publishes no other data.
void bump() { g_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

hw::DeviceId resolve_device(const char* uid) {
  hw::AudioSystem& sys = hw::audio_system();
  hw::DeviceId dev = 0;
  const hw::Status s =
      (uid == nullptr || *uid == '\0') ? sys.default_output_device(dev) : sys.device_for_uid(uid, dev);
  return s == hw::kOk ? dev : 0;
}

std::string output_devices_json() {
  hw::AudioSystem& sys = hw::audio_system();
  std::vector<hw::DeviceId> devices;
  if (sys.devices(devices) != hw::kOk) return "[]";
  hw::DeviceId default_device = 0;
  // A failed default query is not fatal: with 0 here, no device with a non-zero id is marked as
  // default.
  if (sys.default_output_device(default_device) != hw::kOk) default_device = 0;
  auto list = nlohmann::ordered_json::array();
  for (hw::DeviceId dev : devices) {
    std::vector<hw::StreamId> streams;
    // Devices that only record have no output streams and are left out, as are those whose streams
    // cannot be read.
    if (sys.output_streams(dev, streams) != hw::kOk || streams.empty()) continue;
    std::string uid;
    // The uid is the handle for the other calls, and an empty one would select the default device
    // there, so such an entry is dropped.
    if (sys.uid(dev, uid) != hw::kOk || uid.empty()) continue;
    std::string name;
    if (sys.name(dev, name) != hw::kOk) name = "Unknown Device";
    hw::Transport transport = hw::Transport::Other;
    if (sys.transport(dev, transport) != hw::kOk) transport = hw::Transport::Other;
    list.push_back({{"uid", uid},
                    {"name", name},
                    {"transport", transport_text(transport)},
                    {"isDefault", dev == default_device}});
  }
  // The replace handler turns invalid UTF-8, say in a device name, into U+FFFD; the default
  // handler would throw and lose the whole list.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void device_listeners_forget() {
  Listeners& l = listeners();
  std::lock_guard lock(l.mu);
  l.system = nullptr;
  l.device_system = nullptr;
  l.watched = 0;
  // Tokens are dropped without remove_listener calls, and the generation number keeps its value.
  l.device_tokens.clear();
}

}  // namespace kavro::engine

using namespace kavro;

extern "C" {

int32_t atmos_list_output_devices(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity < 1) return 0;
  buffer[0] = '\0';
  std::string text;
  try {
    text = engine::output_devices_json();
  } catch (...) {
    // No exception may cross the C boundary, so a failure such as exhausted memory reads as an
    // empty list.
    text = "[]";
  }
  // The NUL needs a byte too: a 10-byte text requires a capacity of 11. A text that is too long is
  // replaced whole, since a cut one would not parse.
  if (text.size() >= capacity) text = "[]";
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

int32_t engine_set_device_sample_rate(const char* uid, double rate) {
  if (!std::isfinite(rate) || rate <= 0) return -1;
  const hw::DeviceId dev = engine::resolve_device(uid);
  if (dev == 0) return -1;
  hw::AudioSystem& sys = hw::audio_system();
  std::vector<hw::RateRange> ranges;
  if (sys.available_nominal_rates(dev, ranges) != hw::kOk) return -2;
  for (const hw::RateRange& r : ranges) {
    // The setter's status is passed on unchanged. With ranges holding just 44100 and 48000, a rate
    // of 96000 matches none and ends in -2.
    if (r.contains(rate)) return sys.set_nominal_rate(dev, rate);
  }
  return -2;
}

double engine_get_device_sample_rate(const char* uid) {
  const hw::DeviceId dev = engine::resolve_device(uid);
  if (dev == 0) return -1.0;
  double rate = 0;
  return hw::audio_system().nominal_rate(dev, rate) == hw::kOk ? rate : -1.0;
}

int32_t engine_get_device_output_channels(const char* uid) {
  const hw::DeviceId dev = engine::resolve_device(uid);
  if (dev == 0) return -1;
  std::vector<uint32_t> buffers;
  if (hw::audio_system().output_stream_configuration(dev, buffers) != hw::kOk) return -2;
  // Summed in 64 bits so the total cannot wrap, then capped at INT32_MAX so that a huge one cannot
  // turn negative and read as an error code.
  uint64_t total = 0;
  for (uint32_t c : buffers) total += c;
  return total == 0 ? -2 : static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
}

int32_t engine_set_hog_mode(const char* uid, int32_t on) {
  const hw::DeviceId dev = engine::resolve_device(uid);
  if (dev == 0) return -2;
  hw::AudioSystem& sys = hw::audio_system();
  hw::Pid owner = hw::kNoOwner;
  if (sys.hog_owner(dev, owner) != hw::kOk) return -2;
  const hw::Pid self = sys.process_id();
  // Starts as the owner just read; the acquire or release call receives it to report who holds the
  // device afterwards.
  hw::Pid after = owner;
  if (on != 0) {
    if (owner != hw::kNoOwner) return owner;  // ours already, or someone else's: nothing to write
    const hw::Status s = sys.acquire_hog(dev, after);
    // Another process that took it in the meantime is the answer, not an error.
    if (s == hw::kErrBusy) return after;
    return s == hw::kOk ? after : -2;
  }
  // Only this process's own hold is released; a free device or another holder is reported
  // unchanged.
  if (owner != self) return owner;
  return sys.release_hog(dev, after) == hw::kOk ? after : -2;
}

int32_t engine_device_hog_owner(const char* uid) {
  const hw::DeviceId dev = engine::resolve_device(uid);
  if (dev == 0) return -2;
  hw::Pid owner = hw::kNoOwner;
  return hw::audio_system().hog_owner(dev, owner) == hw::kOk ? owner : -2;
}

float engine_get_device_output_volume(const char* uid) {
  const hw::DeviceId dev = engine::resolve_device(uid);
  if (dev == 0) return -2.0f;
  hw::AudioSystem& sys = hw::audio_system();
  float v = 0;
  // Element 0 is the main control. If it is absent or unreadable, the channel controls are tried
  // next.
  if (sys.has_volume(dev, 0) && sys.volume_scalar(dev, 0, v) == hw::kOk) return std::clamp(v, 0.0f, 1.0f);
  // Without a main control, the quieter of the first two channels.
  float left = 0, right = 0;
  if (sys.has_volume(dev, 2) && sys.volume_scalar(dev, 1, left) == hw::kOk &&
      sys.volume_scalar(dev, 2, right) == hw::kOk) {
    return std::clamp(std::min(left, right), 0.0f, 1.0f);
  }
  return -1.0f;
}

void engine_device_listeners_install(const char* uid) {
  try {
    hw::AudioSystem& sys = hw::audio_system();
    engine::Listeners& l = engine::listeners();
    std::lock_guard lock(l.mu);
    // The address tells whether this audio system already has the listeners; adding them twice
    // would count each change twice.
    if (l.system != &sys) {
      hw::ListenerToken token = 0;
      sys.add_listener(hw::kSystemObject, hw::Prop::DefaultOutputDevice, engine::bump, token);
      sys.add_listener(hw::kSystemObject, hw::Prop::DeviceList, engine::bump, token);
      l.system = &sys;
    }
    // Here an empty uid does not select the default device: the system-object listeners are in
    // place by now, and an existing device watch stays as it is.
    if (uid == nullptr || *uid == '\0') return;
    const hw::DeviceId dev = engine::resolve_device(uid);
    if (dev == 0) return;
    if (l.watched == dev && l.device_system == &sys) return;
    // Tokens issued by a replaced audio system are not handed to the current one; they are just
    // cleared below.
    if (l.watched != 0 && l.device_system == &sys) {
      for (hw::ListenerToken t : l.device_tokens) sys.remove_listener(t);
    }
    l.device_tokens.clear();
    l.watched = 0;
    for (hw::Prop prop : {hw::Prop::NominalRate, hw::Prop::HogMode, hw::Prop::Alive}) {
      hw::ListenerToken token = 0;
      // A property that refuses a listener is skipped, and the device still counts as watched
      // through the others.
      if (sys.add_listener(dev, prop, engine::bump, token) == hw::kOk) l.device_tokens.push_back(token);
    }
    l.watched = dev;
    l.device_system = &sys;
  } catch (...) {
    // Listening is an aid to noticing changes; playback goes on without it.
  }
}

void engine_device_listeners_remove() {
  hw::AudioSystem& sys = hw::audio_system();
  engine::Listeners& l = engine::listeners();
  std::lock_guard lock(l.mu);
  // Only the device watch ends. The system-object listeners stay, so changes of the default device
  // or the device list still raise the generation.
  if (l.watched != 0 && l.device_system == &sys) {
    for (hw::ListenerToken t : l.device_tokens) sys.remove_listener(t);
  }
  l.device_tokens.clear();
  l.watched = 0;
  l.device_system = nullptr;
}

uint64_t engine_device_generation() { return engine::g_generation.load(std::memory_order_relaxed); }

}  // extern "C"
