// The diagnostics report the user saves from the Help menu: the program,
// the playback state, the output devices, the main preferences and the
// diagnostics ring, as one pretty-printed JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::app::diagnostics {

struct PrefsInfo {
  bool auto_sr = true;
  bool exclusive = false;
  std::string render_mode = "downmix";
  std::optional<float> lfe_downmix_db;
  bool upload_pref = false;
  bool online_lookups = false;
};

struct Report {
  std::string version;
  std::string bundle_id;
  std::optional<int64_t> generated_at;
  nlohmann::ordered_json playback_status;
  std::string output_devices_json;  // the engine's list; anything unparsable reads []
  PrefsInfo prefs;
  std::vector<std::string> recent_log;
};

// The LFE gain of a stored index (0 "off" -> none, then 0, -3, -6, -10 dB).
std::optional<float> lfe_db_of_index(uint8_t index);

// `line` with the values of secrets (access tokens, keys, passwords and the
// like, as "name=value", "name: value" or a "#t=" address fragment) replaced
// by "[redacted]".
std::string redact_secrets(std::string_view line);

// The file's text: two-space indentation, no newline after the closing brace.
std::string render(const Report& report);

}  // namespace kavro::app::diagnostics
