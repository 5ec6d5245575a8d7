// Render modes and the spatial (binaural) path's controls.
//
// Modes 1 (spatial) and 2 (binaural) need the spatial mixer, the binaural
// renderer that takes the twelve-channel bed to headphones. That renderer
// is not part of the engine yet: its set-up below fails with the spatial
// mixer failure code, so switching to mode 1 or 2 returns -7 and leaves the
// mode as it was, and the head-tracking and head-pose functions answer as
// they do without a mixer. Modes 0 (multichannel) and 3 (stereo downmix)
// are complete.

#include "kavro-engine/native/engine2_player.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

namespace {

// Sets the spatial mixer up for the player's bed. The mixer does not exist
// yet (see above); when it does, this is where it is created for the file's
// rate with twelve inputs and two outputs, its input layout chosen, and the
// render callback given its input.
int32_t spatial_mixer_setup(Engine2Player& /*p*/) { return kZezuz2SpatialFailed; }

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
    const int32_t r = engine::spatial_mixer_setup(*p);
    if (r != kZezuz2Ok) {
      if (restart) unit->start();
      return r;
    }
  }
  p->core.render_mode.store(mode);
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
  if (old_channels != 0) restore = engine::reconfigure_output_unit(*p, {.channels = old_channels}).init;
  log("[zezuz2] set_render_mode({}) re-init failed ({}); rolled back to mode {} (restore init {})", mode,
      r.change != hw::kOk ? r.change : r.init, old_mode, restore);
  return kZezuz2ReinitFailed;
}

int32_t zezuz2_get_render_mode(Engine2Player* p) { return p ? p->core.render_mode.load() : 0; }

// Head tracking and head pose act on a running spatial mixer in modes 1 and
// 2; with none set up, tracking has nothing to switch (0), is not engaged
// (-1), and a pose is refused (-2).

int32_t zezuz2_set_spatial_head_tracking(Engine2Player* p, int32_t /*on*/) {
  return p == nullptr ? kZezuz2BadArgument : kZezuz2Ok;
}

int32_t zezuz2_get_head_tracking_engaged(Engine2Player* p) {
  (void)p;
  return kZezuz2BadArgument;
}

int32_t zezuz2_set_head_pose(Engine2Player* p, float /*yaw*/, float /*pitch*/, float /*roll*/) {
  return p == nullptr ? kZezuz2BadArgument : kZezuz2RefusedNow;
}

}  // extern "C"
