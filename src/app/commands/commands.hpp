// The program's commands, one table per domain; each table lives in its
// domain's file. A new domain adds its table here and to all_command_tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/app/app_handle.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/runtime.hpp"
#include "src/app/wire/library_json.hpp"

namespace kavro::app::commands {

// "nowplaying_update", "nowplaying_clear"
std::span<const CommandDef> now_playing_commands();

// "bug_report_metadata", "diagnostics_export"
std::span<const CommandDef> report_commands();

// "set_menu_locale", "set_artwork_only_checked", "open_manual",
// "reveal_in_finder", "open_donation_url", "app_status", "app_menu_model",
// "app_menu_activate", "window_outer_size", "window_scale_factor",
// "window_set_size", "window_set_resizable", "window_set_always_on_top"
std::span<const CommandDef> desktop_commands();
// The one page "open_donation_url" opens.
inline constexpr std::string_view kDonationUrl = "https://ko-fi.com/kavro_tolvane_measures";

// "player_*": transport, load and stop, output routing, DSP preferences, status
std::span<const CommandDef> player_commands();

// "eq_apply", "eq_state", "eq_set_enabled"
std::span<const CommandDef> eq_commands();

// "library_albums", "library_all_tracks", "library_artists", "library_tracks",
// "library_recent_tracks", "library_track_path", "library_delete_tracks",
// "track_set_rating", "track_set_favorite", "track_apply_metadata",
// "album_search_info", "album_set_display_title"
std::span<const CommandDef> library_commands();

// "user_cover_flags", "user_cover_get", "user_cover_set", "user_cover_clear",
// "user_cover_builtin_set", "user_cover_builtin_clear", "playlist_cover",
// "playlist_collage_art", "playlist_set_cover", "playlist_clear_cover",
// "library_artwork"
std::span<const CommandDef> cover_commands();

// "track_record_play", "track_set_listened", "library_play_history",
// "library_recently_played", "library_home_stats", "library_stats_overview"
std::span<const CommandDef> history_commands();

// Whole seconds since the Unix epoch; a clock before the epoch is the error
// "second time provided was later than self".
Result<int64_t> seconds_since_epoch(std::chrono::system_clock::time_point now);

// The front end's "tzOffsetMinutes" held to -840..840 (UTC-14:00..UTC+14:00),
// in seconds.
int64_t offset_seconds(int64_t tz_offset_minutes);

// "library_scan", "library_import_file", "library_check_missing",
// "probe_has_video_track", "ogg_support", "ogg_capable"
std::span<const CommandDef> scan_commands();
// The reply of "library_scan" while another folder scan is still running.
inline constexpr std::string_view kScanAlreadyRunning = "a library scan is already running";

// "library_integrity_all", "library_integrity_analyze", "library_integrity_detail"
std::span<const CommandDef> integrity_commands();

// "folder_list": the sub-folders of one folder, for the page's folder chooser
std::span<const CommandDef> folder_commands();
// "playlist_*" (lists, folders, smart playlists, M3U import and export) and
// "smart_rule_preview_count"
std::span<const CommandDef> playlist_commands();
// "watch_folder_list", "watch_folder_add", "watch_folder_remove", "watch_catchup"
std::span<const CommandDef> watch_commands();
// Refuses a path that names something other than a regular file once its
// links are followed (a device, a pipe, a directory): such an input may never
// end, and reading it would hold the command's thread. A path that cannot be
// looked at passes, for the reader to report in its own words.
Status regular_file_only(const std::string& path, std::string_view action);

// "cover_fetch", "cover_refetch", "lyrics_get", "metadata_lookup",
// "metadata_search", "prefs_get_online_lookups", "prefs_set_online_lookups",
// "metadata_get_upload_pref", "metadata_set_upload_pref",
// "metadata_get_client_key", "metadata_set_client_key", "autoeq_catalog",
// "autoeq_profile", "opra_catalog", "opra_profile"
std::span<const CommandDef> online_commands();

// Every table, for the dispatcher at start-up.
std::vector<std::span<const CommandDef>> all_command_tables();

// Runs `work` as one blocking-pool task and waits for it. A task that ends
// without a result (it threw, or the pool dropped it at exit) becomes
// `task_text` with the way it ended in place of its "{}".
template <class F>
auto on_blocking_pool(const AppHandle& app, fmt::format_string<std::string> task_text, F work)
    -> decltype(work()) {
  try {
    return app.runtime().run_blocking(std::move(work));
  } catch (const std::future_error& e) {
    return err(fmt::format(task_text, fmt::format("cancelled ({})", e.what())));
  } catch (const std::exception& e) {
    return err(fmt::format(task_text, fmt::format("panicked: {}", e.what())));
  } catch (...) {
    return err(fmt::format(task_text, std::string("panicked")));
  }
}

}  // namespace kavro::app::commands
