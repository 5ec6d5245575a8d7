// The player's output unit: its set-up, its re-initialisation when the
// channel count or the device changes, and the choice of output device.

#include <cstdio>

#include "kavro-engine/native/engine2_player.hpp"
#include "kavro-engine/native/output_devices.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

uint32_t output_channels_for_mode(const Engine2Player& p, int32_t mode) {
  return mode != 0 ? 2 : bed_width(p.core);
}

bool setup_output_unit(Engine2Player& p) {
  auto unit = std::make_unique<hw::OutputUnit>(hw::audio_system());
  if (unit->enable_output(true) != hw::kOk) return false;
  if (p.output_device != 0 && unit->set_current_device(p.output_device) != hw::kOk) return false;
  const uint32_t channels = output_channels_for_mode(p, p.core.render_mode.load());
  if (unit->set_client_format(p.core.sample_rate > 0 ? p.core.sample_rate : 48000, channels) != hw::kOk) {
    return false;
  }
  p.unit_channels = channels;
  if (unit->set_render_callback(&engine2_RenderCallback, &p) != hw::kOk) return false;
  // Device periods up to the render block size arrive as one call.
  if (unit->set_max_frames_per_slice(kMaxFramesPerCall) != hw::kOk) return false;
  if (unit->initialize() != hw::kOk) return false;
  p.output_unit = std::move(unit);
  return true;
}

ReconfigureResult reconfigure_output_unit(Engine2Player& p, const UnitChange& change) {
  ReconfigureResult result;
  hw::OutputUnit* unit = p.output_unit.get();
  if (unit == nullptr) {
    result.init = -1;
    return result;
  }
  // A playing player whose unit died in an earlier failed re-initialisation
  // comes back to life here too.
  const bool was_running = unit->running() || p.playing.load();
  unit->stop();
  unit->uninitialize();
  if (change.channels != 0) {
    result.change = unit->set_client_format(p.core.sample_rate > 0 ? p.core.sample_rate : 48000, change.channels);
    if (result.change == hw::kOk) p.unit_channels = change.channels;
  }
  if (change.device != 0) {
    result.change = unit->set_current_device(change.device);
    if (result.change == hw::kOk) p.output_device = change.device;
  }
  result.init = unit->initialize();
  if (result.init != hw::kOk) {
    p.unit_channels = 0;
    log("[zezuz2] outputUnit re-init failed: {} (clientChannels cache reset to 0)", result.init);
    return result;
  }
  if (was_running) unit->start();
  return result;
}

}  // namespace kavro::engine

extern "C" int32_t zezuz2_set_output_device(Engine2Player* p, const char* uid) {
  using namespace kavro::engine;
  if (p == nullptr) return kZezuz2BadArgument;
  const kavro::hw::DeviceId device = resolve_device(uid);
  if (device == 0) return kZezuz2BadArgument;
  std::lock_guard lock(p->control_lock);
  if (!p->output_unit) {
    p->output_device = device;
    return kZezuz2Ok;
  }
  const kavro::hw::DeviceId previous = p->output_unit->current_device();
  const uint32_t channels = p->unit_channels;
  const ReconfigureResult r = reconfigure_output_unit(*p, {.device = device});
  if (r.ok()) return kZezuz2Ok;
  // A device write that failed left the unit on the previous device (running
  // again if it ran); a device that would not initialise is left for the
  // previous one. Either way the caller learns the switch did not happen.
  if (r.change == kavro::hw::kOk && previous != 0 && previous != device) {
    reconfigure_output_unit(*p, {.channels = channels, .device = previous});
  }
  kavro::log("[zezuz2] set_output_device: device {} not taken (set {}, init {})", device, r.change, r.init);
  return kZezuz2ReinitFailed;
}

extern "C" int32_t zezuz2_output_device_hog_owner(Engine2Player* p) {
  if (p == nullptr) return -2;
  kavro::hw::DeviceId device = 0;
  {
    std::lock_guard lock(p->control_lock);
    device = p->output_unit ? p->output_unit->current_device() : p->output_device;
  }
  kavro::hw::AudioSystem& sys = kavro::hw::audio_system();
  if (device == 0 && sys.default_output_device(device) != kavro::hw::kOk) return -2;
  kavro::hw::Pid owner = kavro::hw::kNoOwner;
  if (sys.hog_owner(device, owner) != kavro::hw::kOk) return -2;
  return owner == sys.process_id() ? -1 : owner;
}
