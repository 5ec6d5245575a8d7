// What the engine does with a file beyond decoding it: the render mode chosen
// from the track's and the device's channel counts and the user's
// multichannel preference (with a fallback list and a notice when the engine
// refuses), the output limiter kept in step with that mode, crossfeed, the LFE
// fold gain, and head-tracking updates following the resulting mode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/common/result.hpp"
#include "src/app/motion_bridge.hpp"
#include "src/app/playback/routing.hpp"
#include "src/app/preferences.hpp"

namespace kavro::engine {
class ZazevAdaduv;
}

namespace kavro::app::playback {

// Engine render modes.
inline constexpr uint32_t kModeDirect = 0;
inline constexpr uint32_t kModeSpatial = 1;
inline constexpr uint32_t kModeBinaural = 2;
inline constexpr uint32_t kModeDownmix = 3;

// The engine as the motion bridge's pose sink; it does not keep the engine
// alive.
std::shared_ptr<HeadPoseSink> pose_sink_for(const std::shared_ptr<engine::ZazevAdaduv>& player);

// Starts head-tracking updates when the engine renders spatially or
// binaurally and head tracking is wanted; stops them otherwise.
void head_tracking_follow_up(const std::shared_ptr<engine::ZazevAdaduv>& player, const HeadTrackingPrefs& ht);

// What one policy run did with the engine.
struct RenderModeOutcome {
  std::optional<std::string> spatial_refusal;                  // mode 1 tried and refused
  std::optional<std::pair<uint32_t, std::string>> last_refusal;  // mode, refusal text
  std::optional<uint32_t> last_attempt;                        // none: the mode was left alone
  bool applied = false;                                        // the last attempt succeeded
};

// The notice the user sees after a run: a text when the engine refused the
// preferred mode, none when it took it, else the previous notice.
std::optional<std::string> next_notice(uint8_t preference, const RenderModeOutcome& outcome,
                                       std::optional<std::string> previous);

// Picks and sets the render mode for the loaded track on the requested route.
// The caller holds the routing lock. Never fails; refusals are printed and
// end up in the notice.
void run_render_mode_policy(engine::ZazevAdaduv& player, PlaybackPrefs& prefs, MultichPrefs& multich,
                            const std::optional<std::string>& requested_uid);

// The limiter on for spatial, binaural and downmix, off for direct output.
Status sync_output_limiter(engine::ZazevAdaduv& player);

void apply_crossfeed_mode(engine::ZazevAdaduv& player, const CrossfeedPrefs& crossfeed);

// None for "off" (the fold switched off), else the gain in dB.
std::optional<float> lfe_gain_db(uint8_t index);
void apply_lfe_downmix_gain(engine::ZazevAdaduv& player, const LfePrefs& lfe);

}  // namespace kavro::app::playback
