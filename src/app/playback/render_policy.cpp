/*
 * Chooses how the engine renders a track on the current output and passes on the settings that go
 * with it. The policy compares the track's channels with the device's, tries modes until the
 * engine takes one, and turns the recorded outcome into the user's notice. The output limiter is
 * then matched to the mode in force. Head tracking is followed up separately, from the mode the
 * engine reports.
 */
#include "src/app/playback/render_policy.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "kavro-engine/src/player.hpp"
#include "src/common/log.hpp"
#include "src/app/diag.hpp"
#include "src/app/head_tracker.hpp"

namespace kavro::app::playback {

namespace {

// Holds the player weakly, so a running head tracker does not keep it alive. Each pose locks it
// for the length of the call and returns an error once it is gone.
class EnginePoseSink final : public HeadPoseSink {
 public:
  explicit EnginePoseSink(std::weak_ptr<engine::ZazevAdaduv> player) : player_(std::move(player)) {}
  Status set_head_pose(float yaw, float pitch, float roll) override {
    auto player = player_.lock();
    if (!player) return err("the player is gone");
    return player->set_head_pose(yaw, pitch, roll);
  }

 private:
  std::weak_ptr<engine::ZazevAdaduv> player_;
};

constexpr std::array<uint32_t, 1> kDownmixFallback = {kModeDownmix};
constexpr std::array<uint32_t, 2> kBinauralFallback = {kModeBinaural, kModeDownmix};
// Tried from left to right. Every list ends in Downmix, so that is the last resort for each
// preference.
constexpr std::array<uint32_t, 3> kSpatialFallback = {kModeSpatial, kModeBinaural, kModeDownmix};

// The returned span points at constants with static lifetime, so it stays valid. An unknown
// preference gets the Downmix list.
std::span<const uint32_t> fallback_list(uint8_t preference) {
  if (preference == kMultichSpatial) return kSpatialFallback;
  if (preference == kMultichBinaural) return kBinauralFallback;
  return kDownmixFallback;
}

std::string_view mode_name(uint32_t mode) {
  switch (mode) {
    case kModeDirect: return "Direct";
    case kModeSpatial: return "Spatial";
    case kModeBinaural: return "Binaural";
    // Also names any value not listed above.
    default: return "Downmix";
  }
}

// Sets one mode and writes down how the engine answered.
bool try_mode(engine::ZazevAdaduv& player, uint32_t mode, RenderModeOutcome& outcome) {
  // Overwritten on each try, so after a fallback run it names the last mode tried, while the
  // refusals of earlier tries stay recorded.
  outcome.last_attempt = mode;
  auto set = player.set_render_mode(mode);
  outcome.applied = set.ok();
  if (set) return true;
  log("[render-mode] engine refused render mode {}: {}", mode, set.error());
  outcome.last_refusal = std::pair<uint32_t, std::string>{mode, set.error()};
  if (mode == kModeSpatial) outcome.spatial_refusal = set.error();
  return false;
}

}  // namespace

std::shared_ptr<HeadPoseSink> pose_sink_for(const std::shared_ptr<engine::ZazevAdaduv>& player) {
  return std::make_shared<EnginePoseSink>(player);
}

void head_tracking_follow_up(const std::shared_ptr<engine::ZazevAdaduv>& player, const HeadTrackingPrefs& ht) {
  const uint32_t mode = player->render_mode();
  // Only these two modes use head poses; in any other mode, or with the preference off, the bridge
  // is stopped.
  if ((mode == kModeSpatial || mode == kModeBinaural) && ht.enabled()) {
    const int32_t rc = motion_bridge_start(pose_sink_for(player));
    const std::optional<uint16_t> port = head_tracker_port();
    // A started bridge alone is not enough: without a port, or with one that is not listening, the
    // log reports failure. If the start itself returned success, kMotionUnavailable is logged in
    // its place.
    if (!port) {
      log("[ht] head-tracking motion start failed (rc={}): no head tracker, its UDP port is off (Settings, head "
          "tracking); degrading to fixed binaural",
          rc == kMotionStarted ? kMotionUnavailable : rc);
    } else if (rc != kMotionStarted || !head_tracker_listening()) {
      log("[ht] head-tracking motion start failed (rc={}): the head tracker's UDP port {} cannot be bound; "
          "degrading to fixed binaural",
          rc == kMotionStarted ? kMotionUnavailable : rc, *port);
    } else {
      log("[ht] head tracking follows the head tracker on UDP port {}", *port);
    }
  } else {
    motion_bridge_stop();
  }
}

std::optional<std::string> next_notice(uint8_t preference, const RenderModeOutcome& o,
                                       std::optional<std::string> previous) {
  const bool last_applied = o.last_attempt && o.applied;
  // Example: Spatial is refused and Binaural then takes, so the notice gives Spatial's reason and
  // names Binaural as the replacement. If every fallback is refused too, the second text is used.
  if (preference == kMultichSpatial && o.spatial_refusal) {
    if (last_applied && (*o.last_attempt == kModeBinaural || *o.last_attempt == kModeDownmix)) {
      return fmt::format("Spatial 不可用（{}）— 已改用 {}", *o.spatial_refusal, mode_name(*o.last_attempt));
    }
    if (!last_applied) {
      return fmt::format("Spatial 不可用（{}）— 降級也被引擎拒絕，實際模式請看狀態列後綴", *o.spatial_refusal);
    }
  }
  if (preference == kMultichSpatial && last_applied && *o.last_attempt == kModeSpatial) return std::nullopt;
  // Covers the other refusals. With Binaural preferred but refused and Downmix taken, the notice
  // names Binaural, its reason and the change to Downmix. A refused Direct keeps the general tail.
  if (o.last_refusal) {
    std::string_view tail = "實際輸出模式請看狀態列後綴";
    if (last_applied && *o.last_attempt == kModeBinaural) tail = "已改用 Binaural";
    if (last_applied && *o.last_attempt == kModeDownmix) tail = "已改用 Downmix";
    return fmt::format("這次沒有用 {}：{}。{}", mode_name(o.last_refusal->first), o.last_refusal->second, tail);
  }
  // The preferred mode was taken at the first try, so an older notice no longer applies.
  if ((preference == kMultichDownmix || preference == kMultichBinaural) && last_applied &&
      *o.last_attempt == fallback_list(preference).front()) {
    return std::nullopt;
  }
  // With no mode attempted there is nothing new to say, and the earlier notice stays.
  return previous;
}

void run_render_mode_policy(engine::ZazevAdaduv& player, PlaybackPrefs& prefs, MultichPrefs& multich,
                            const std::optional<std::string>& requested_uid) {
  // The DoP and system paths render the file themselves: no render mode of
  // the native engine applies to them, nor a notice about one.
  if (const std::string_view path = player.render_path(); path == "dop" || path == "system") {
    log("[render-mode] the {} path renders this file itself; no render mode applies", path);
    multich.set_notice(std::nullopt);
    return;
  }
  const TrackChannels track = prefs.track_channels();
  const uint8_t preference = multich.mode();
  const std::optional<bool> matrix = player.render_matrix_engaged();
  // An unknown matrix state is not equal to false, so it asks for 12 channels just as an engaged
  // matrix does. Example: a 6-channel track with the matrix off needs 6, so an 8-channel device
  // gets Direct and a stereo device goes to the fallback list.
  const uint32_t needed = (matrix == false && track.known) ? track.count : 12;

  RenderModeOutcome outcome;
  // Each branch that lacks a fact makes no attempt, which leaves both the engine's mode and the
  // outcome untouched.
  if (!track.known || track.count == 0) {
    log("[render-mode] track channel count unknown; leaving the engine's render mode alone");
  } else if (track.count <= 2) {
    // Mono and stereo go Direct without asking about the device or the preference.
    try_mode(player, kModeDirect, outcome);
  } else if (auto route = resolve_route_uid_live(requested_uid); !route) {
    log("[render-mode] cannot resolve the output route, leaving the render mode alone: {}", route.error());
  } else if (auto channels = engine::get_device_output_channels(*route); !channels) {
    log("[render-mode] cannot read the output device's channel count, leaving the render mode alone: {}",
        channels.error());
  } else if (*channels >= needed) {
    try_mode(player, kModeDirect, outcome);
  } else {
    for (const uint32_t mode : fallback_list(preference)) {
      // Stops at the first mode the engine accepts; if all are refused, the outcome holds the last
      // refusal.
      if (try_mode(player, mode, outcome)) break;
    }
  }

  multich.set_notice(next_notice(preference, outcome, multich.notice()));
  // Comes after the mode attempts so that the limiter follows their result; skipped while the
  // player reports no position.
  if (player.position()) (void)sync_output_limiter(player);
}

Status sync_output_limiter(engine::ZazevAdaduv& player) {
  const uint32_t mode = player.render_mode();
  // On for the three modes that fold or spatialise channels, off for Direct and any other value.
  const bool on = mode == kModeSpatial || mode == kModeBinaural || mode == kModeDownmix;
  auto set = player.set_output_limiter(on);
  if (set) return {};
  // The two failures have different effects, possible clipping or possible shaping of loud
  // samples, so each has its own message.
  if (on) {
    diag::record_and_log(fmt::format(
        "[engine] failed to ENABLE the Engine v2 output soft limiter (render mode {}); folded output may clip: {}",
        mode, set.error()));
  } else {
    diag::record_and_log(
        fmt::format("[engine] failed to DISABLE the Engine v2 output soft limiter (render mode {}); samples above "
                    "the soft-clip guard (0.99 ≈ -0.086 dBFS) may be shaped: {}",
                    mode, set.error()));
  }
  return set;
}

void apply_crossfeed_mode(engine::ZazevAdaduv& player, const CrossfeedPrefs& crossfeed) {
  const uint8_t mode = crossfeed.mode();
  if (auto set = player.set_crossfeed_mode(mode); !set) {
    // The bounds check keeps an index outside the table from being read; the log then shows "?".
    const std::string_view name = mode < kCrossfeedSettings.size() ? kCrossfeedSettings[mode] : "?";
    diag::record_and_log(fmt::format(
        "[crossfeed] engine did not take the crossfeed mode ({}); the stereo image stays at the engine default: {}",
        name, set.error()));
  }
}

// Index 3 and any index above 4 share the default of -6 dB, about half the amplitude. Index 0
// gives no value, which is different from index 1's gain of 0 dB.
std::optional<float> lfe_gain_db(uint8_t index) {
  switch (index) {
    case 0: return std::nullopt;
    case 1: return 0.0f;
    case 2: return -3.0f;
    case 4: return -10.0f;
    default: return -6.0f;
  }
}

void apply_lfe_downmix_gain(engine::ZazevAdaduv& player, const LfePrefs& lfe) {
  const uint8_t index = lfe.index();
  // A refusal is recorded but not returned, so the caller carries on with the load.
  if (auto set = player.set_lfe_downmix_gain(lfe_gain_db(index)); !set) {
    const std::string_view name = index < kLfeGainSettings.size() ? kLfeGainSettings[index] : "?";
    diag::record_and_log(fmt::format(
        "[lfe] engine did not take the LFE downmix gain ({}); the fold stays at the engine default: {}", name,
        set.error()));
  }
}

}  // namespace kavro::app::playback
