// One snapshot of the signal path for the front end's status bar and the
// diagnostics export. Taking it is also where the command layer notices that
// another process took the exclusively held device, and that the device
// configuration changed (after which exclusive access is taken again).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/app/playback/routing.hpp"
#include "src/app/preferences.hpp"
#include "src/app/wire/wire_name.hpp"

namespace kavro::engine {
class ZazevAdaduv;
}

namespace kavro::app::playback {

struct PlaybackStatus {
  double device_sr = 0;
  double file_sr = 0;
  bool sr_known = false;
  bool bit_perfect = false;
  bool exclusive = false;
  bool sr_matched = false;
  bool hog_acquired = false;
  std::optional<std::string> selected_output_uid;
  std::optional<std::string> hog_denied_reason;
  std::optional<std::string> sr_mismatch_reason;
  std::optional<double> device_volume;
  std::optional<uint32_t> device_bit_depth;
  uint64_t underruns = 0;
  uint64_t device_generation = 0;
  bool eq_active = false;
  std::optional<std::string> eq_profile_name;
  uint32_t render_mode = 0;
  std::optional<std::string> render_mode_notice;
  std::optional<std::string> file_format_id;
  int32_t head_tracking = -1;
  bool is_dsd = false;
  std::optional<std::string> dsd_label;
  std::optional<double> dop_carrier_hz;
  std::string render_path;
  std::optional<uint32_t> actual_channels;
  uint32_t crossfeed_mode = 0;
  // The file the engine holds (none after a stop), for a page that opens
  // while it plays.
  std::optional<std::string> loaded_path;
  nlohmann::ordered_json loaded_track;
  // No sound card was found at start, so sound goes to the virtual device.
  bool virtual_fallback = false;
};
// The 29 keys in their order; a number that is not finite is written as null.
void to_json(nlohmann::ordered_json& j, const PlaybackStatus& s);

// The profile name shown for a stored profile id: the id without its first
// two "/"-separated parts; none when nothing is left.
std::optional<std::string> eq_profile_name(const std::optional<std::string>& profile_id);

// `file_sr` is the rate the page believes the current file has.
PlaybackStatus take_playback_status(PlaybackPrefs& prefs, engine::ZazevAdaduv& player, const EqPrefs& eq,
                                    const MultichPrefs& multich, std::optional<double> file_sr);

}  // namespace kavro::app::playback

template <>
struct kavro::app::WireName<kavro::app::playback::PlaybackStatus> {
  static constexpr std::string_view name = "PlaybackStatus";
};
