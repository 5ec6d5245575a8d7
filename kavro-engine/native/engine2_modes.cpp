// Render modes and the spatial (binaural) path's controls.
//
// Modes 1 (spatial) and 2 (binaural) render the bed through the spatial
// mixer (engine2_spatial.cpp); mode 1 may follow the listener's head through
// the mixer's head tracking, mode 2 takes its orientation from head poses
// alone. Modes 0 (multichannel) and 3 (stereo downmix) leave an existing
// mixer allocated but unused.
//
// Head tracking asked for while the mixer cannot take it (another mode, no
// mixer yet) is remembered and switched on by the next switch into mode 1,
// so that a load that pushes the preference before the render mode still
// ends up tracking.

#include <cmath>

#include "kavro-engine/native/engine2_player.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

namespace {

// Mode 1 with a mixer: the remembered wish is applied (a failure leaves the
// mixer without tracking; the engaged query tells).
void apply_head_tracking_wish(Engine2Player& p) {
  if (p.core.render_mode.load() != 1 || !p.mixer) return;
  if (const spatial::Status st = p.mixer->set_head_tracking(p.head_tracking_wish);
      st != spatial::kOk) {
    log("[zezuz2] head tracking could not be switched {} (st={}); rendering without it",
        p.head_tracking_wish ? "on" : "off", st);
  }
}

float clamp_degrees(float v, float limit) {
  return std::isnan(v) ? 0.0f : std::clamp(v, -limit, limit);
}

// An existing mixer stays when its head tracking can be switched off;
// otherwise (or without one) a new one is set up, never tracking.
int32_t prepare_mixer(Engine2Player& p) {
  if (p.mixer && p.mixer->set_head_tracking(false) == spatial::kOk) return kZezuz2Ok;
  return spatial_mixer_setup(p, false);
}

}  // namespace

}  // namespace kavro::engine

using namespace kavro;

extern "C" {

int32_t zezuz2_set_render_mode(Engine2Player* p, int32_t mode) {
  if (p == nullptr || mode < 0 || mode > 3) return kZezuz2BadArgument;
  std::lock_guard lock(p->control_lock);
  const int32_t old_mode = p->core.render_mode.load();
  const uint32_t target = engine::output_channels_for_mode(*p, mode);
  const uint32_t old_channels = p->unit_channels;
  hw::OutputUnit* unit = p->output_unit.get();
  bool restart = false;
  if (mode == 1 || mode == 2) {
    if (p->playing.load() && unit != nullptr) {
      unit->stop();
      restart = true;
    }
    if (const int32_t r = engine::prepare_mixer(*p); r != kZezuz2Ok) {
      if (restart) unit->start();
      return r;
    }
  }
  p->core.render_mode.store(mode);
  engine::apply_head_tracking_wish(*p);
  if (p->unit_channels == target) {
    if (restart) unit->start();
    return kZezuz2Ok;
  }
  const engine::ReconfigureResult r = engine::reconfigure_output_unit(*p, {.channels = target});
  if (r.ok()) {
    if (restart && !unit->running()) unit->start();
    return kZezuz2Ok;
  }
  p->core.render_mode.store(old_mode);
  hw::Status restore = -1;
  if (old_channels != 0)
    restore = engine::reconfigure_output_unit(*p, {.channels = old_channels}).init;
  log("[zezuz2] set_render_mode({}) re-init failed ({}); rolled back to mode {} (restore init {})",
      mode, r.change != hw::kOk ? r.change : r.init, old_mode, restore);
  return kZezuz2ReinitFailed;
}

int32_t zezuz2_get_render_mode(Engine2Player* p) { return p ? p->core.render_mode.load() : 0; }

int32_t zezuz2_set_spatial_head_tracking(Engine2Player* p, int32_t on) {
  if (p == nullptr) return kZezuz2BadArgument;
  std::lock_guard lock(p->control_lock);
  p->head_tracking_wish = on != 0;
  if (p->core.render_mode.load() != 1 || !p->mixer) return kZezuz2Ok;
  hw::OutputUnit* unit = p->output_unit.get();
  const bool restart = p->playing.load() && unit != nullptr && unit->running();
  if (restart) unit->stop();
  int32_t result = kZezuz2Ok;
  if (p->mixer->set_head_tracking(on != 0) != spatial::kOk) {
    // Only switching on can fail: there is no pose source. The mixer keeps
    // rendering without tracking.
    result = on != 0 ? kZezuz2NoHeadTracking : kZezuz2SpatialFailed;
  }
  if (restart) unit->start();
  return result;
}

int32_t zezuz2_get_head_tracking_engaged(Engine2Player* p) {
  if (p == nullptr) return kZezuz2BadArgument;
  std::lock_guard lock(p->control_lock);
  const int32_t mode = p->core.render_mode.load();
  if ((mode != 1 && mode != 2) || !p->mixer) return kZezuz2BadArgument;
  uint32_t on = 0;
  return p->mixer->get_head_tracking(on) == spatial::kOk && on != 0 ? 1 : 0;
}

int32_t zezuz2_set_head_pose(Engine2Player* p, float yaw, float pitch, float roll) {
  if (p == nullptr) return kZezuz2BadArgument;
  std::lock_guard lock(p->control_lock);
  const int32_t mode = p->core.render_mode.load();
  if ((mode != 1 && mode != 2) || !p->mixer) return kZezuz2RefusedNow;
  const spatial::Status y =
      p->mixer->set_parameter(spatial::kHeadYaw, engine::clamp_degrees(yaw, 180));
  const spatial::Status t =
      p->mixer->set_parameter(spatial::kHeadPitch, engine::clamp_degrees(pitch, 90));
  const spatial::Status r =
      p->mixer->set_parameter(spatial::kHeadRoll, engine::clamp_degrees(roll, 180));
  if (y == spatial::kOk && t == spatial::kOk && r == spatial::kOk) return kZezuz2Ok;
  log("[zezuz2] set_head_pose SetParameter failed yaw={} pitch={} roll={}", y, t, r);
  if (y != spatial::kOk) return kZezuz2ChannelMismatch;
  if (t != spatial::kOk) return kZezuz2OutOfMemory;
  return kZezuz2RollRejected;
}

}  // extern "C"
