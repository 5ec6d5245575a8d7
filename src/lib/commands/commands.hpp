// The program's commands, one table per domain; each table lives in its
// domain's file. A new domain adds its table here and to all_command_tables.
#pragma once

#include <span>
#include <vector>

#include "src/lib/dispatcher.hpp"

namespace kavro::app::commands {

// "nowplaying_update", "nowplaying_clear"
std::span<const CommandDef> now_playing_commands();

// "bug_report_metadata"
std::span<const CommandDef> report_commands();

// "player_*": transport, load and stop, output routing, DSP preferences, status
std::span<const CommandDef> player_commands();

// "eq_apply", "eq_state", "eq_set_enabled"
std::span<const CommandDef> eq_commands();

// Every table, for the dispatcher at start-up.
std::vector<std::span<const CommandDef>> all_command_tables();

}  // namespace kavro::app::commands
