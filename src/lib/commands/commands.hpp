// The program's commands, one table per domain; each table lives in its
// domain's file. A new domain adds its table here and to all_command_tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "src/lib/dispatcher.hpp"

namespace kavro::app::commands {

// "nowplaying_update", "nowplaying_clear"
std::span<const CommandDef> now_playing_commands();

// "track_record_play", "track_set_listened", "library_play_history",
// "library_recently_played", "library_home_stats", "library_stats_overview"
std::span<const CommandDef> history_commands();

// Whole seconds since the Unix epoch; a clock before the epoch is the error
// "second time provided was later than self".
Result<int64_t> seconds_since_epoch(std::chrono::system_clock::time_point now);

// The front end's "tzOffsetMinutes" held to -840..840 (UTC-14:00..UTC+14:00),
// in seconds.
int64_t offset_seconds(int64_t tz_offset_minutes);

// Every table, for the dispatcher at start-up.
std::vector<std::span<const CommandDef>> all_command_tables();

}  // namespace kavro::app::commands
