// The program's commands, one table per domain; each table lives in its
// domain's file. A new domain adds its table here and to all_command_tables.
#pragma once

#include <span>
#include <vector>

#include "src/lib/dispatcher.hpp"

namespace kavro::app::commands {

// "nowplaying_update", "nowplaying_clear"
std::span<const CommandDef> now_playing_commands();

// "library_scan", "library_import_file", "library_check_missing",
// "probe_has_video_track"
std::span<const CommandDef> scan_commands();
// The reply of "library_scan" while another folder scan is still running.
inline constexpr std::string_view kScanAlreadyRunning = "a library scan is already running";

// Every table, for the dispatcher at start-up.
std::vector<std::span<const CommandDef>> all_command_tables();

}  // namespace kavro::app::commands
