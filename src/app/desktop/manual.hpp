// The manual: which language's text to show, and the window request that
// shows it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/app/desktop/window_host.hpp"
#include "src/common/result.hpp"

namespace kavro::app::manual {

// "en", "ja", "ko", "de", "fr", "es", "zh-Hans" or "zh-Hant" byte for byte;
// any other text gives "en".
std::string_view manual_language(std::string_view lang);

// {"lang":…,"product":"kavro-player","title":"KAVRO Player Tolvane Manual"}
std::string viewer_config(std::string_view lang);

// The script that hands the Base64 text and the configuration to the viewer.
std::string init_script(std::string_view markdown_base64, std::string_view config);

// Reads "manual/{lang}.md" under `resource_dir` and builds the request;
// "failed to read {path}: {error}" or "bad viewer path".
Result<ManualWindowRequest> make_request(const std::filesystem::path& resource_dir,
                                         std::string_view lang);

// "open_manual": focuses an open manual window, or opens one in `lang`.
Status open_manual(WindowHost& host, const std::filesystem::path& resource_dir,
                   std::string_view lang);

}  // namespace kavro::app::manual
