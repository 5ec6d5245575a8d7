// Plays and listening statistics: recording a play and how long it was
// listened to, the paged play history, the recently played tracks and the
// two dashboards. Each command reads its arguments, adds the current time or
// the limit's default, and makes exactly one call to the library.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "src/app/app_handle.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/playback/routing.hpp"
#include "src/app/track_rows_text.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app::commands {

namespace {

using library::LibraryDb;

// Widest offset from UTC accepted in either direction, in minutes. offset_seconds uses it as both
// bounds, so the result stays within 50400 seconds on each side of zero.
constexpr int64_t kMaxOffsetMinutes = 840;  // UTC+14:00
// Used only when the page sends no limit. A limit of 0 that was sent is a value, so it goes to the
// library as 0.
constexpr uint32_t kDefaultHistoryPage = 60;
constexpr uint32_t kDefaultTrackList = 100;

}  // namespace

// Turns a clock reading into whole seconds for the library calls. The time comes in as a parameter
// and the callers pass the system clock's current time. A clock set before 1970 gives an error
// instead of a negative number.
Result<int64_t> seconds_since_epoch(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // The test runs on the clock's own fine-grained duration, before the cast below. Half a second
  // before the epoch would otherwise be cut to 0 and pass as a valid time.
  if (since < std::chrono::system_clock::duration::zero()) {
    return err("second time provided was later than self");
  }
  // The cast cuts towards zero, which for the non-negative values left here means rounding down:
  // 1.9 seconds becomes 1.
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Converts the page's time zone offset for the two statistics commands. An offset out of range is
// pulled to the nearest bound and raises no error: 900 becomes 840 and gives 50400, while -330 is
// in range and gives -19800.
int64_t offset_seconds(int64_t tz_offset_minutes) {
  // Clamping has to come before the multiplication, because only then is the product sure to fit
  // whatever 64-bit number was sent.
  return std::clamp(tz_offset_minutes, -kMaxOffsetMinutes, kMaxOffsetMinutes) * 60;
}

namespace {

// With `onceForLoad`, the play of the file the engine holds counts once per
// load, however many pages count it (see PlaybackPrefs::record_loaded_play).
Result<library::RecordPlayResult> track_record_play(int64_t track_id,
                                                    std::optional<bool> once_for_load,
                                                    std::shared_ptr<LibraryDb> db, AppHandle app) {
  // The write is wrapped so that it can either run here or be handed to the playback preferences.
  // The lambda borrows the parameters, so it is valid only while this call runs.
  auto record = [&] { return db->record_play(track_id); };
  const auto prefs = app.state().get<playback::PlaybackPrefs>();
  // A missing onceForLoad counts as false. Without the flag, or without playback preferences to
  // ask, the play is written directly.
  if (!once_for_load.value_or(false) || !prefs) return record();
  return prefs->record_loaded_play(track_id, record);
}

Status track_set_listened(int64_t history_id, double seconds, std::shared_ptr<LibraryDb> db,
                          AppHandle app) {
  // The database is written first, and the playback preferences hear of the listened time only if
  // that succeeded, so they do not note a value that was not stored.
  auto stored = db->set_play_listened(history_id, seconds);
  if (const auto prefs = app.state().get<playback::PlaybackPrefs>(); stored && prefs) {
    prefs->note_listened(history_id, seconds);
  }
  // The reply is the database's status alone; missing preferences do not turn a stored value into
  // a failure.
  return stored;
}

Result<library::PlayHistoryPage> library_play_history(std::optional<int64_t> before_played_at,
                                                      std::optional<int64_t> before_history_id,
                                                      std::optional<uint32_t> limit,
                                                      std::shared_ptr<LibraryDb> db) {
  auto now = seconds_since_epoch(std::chrono::system_clock::now());
  if (!now) return std::move(now).take_error();
  // Both halves of the cursor or neither: the comparison is true exactly when one is present
  // without the other. A first page sends neither.
  if (before_played_at.has_value() != before_history_id.has_value()) {
    return err("play history cursor needs both beforePlayedAt and beforeHistoryId");
  }
  std::optional<library::HistoryCursor> cursor;
  // Testing one half is enough, since the check above has made sure that the other is present too.
  // With neither, the cursor stays empty and the call asks for the page without a starting point.
  if (before_played_at) cursor = library::HistoryCursor{*before_played_at, *before_history_id};
  return db->play_history_page(*now, cursor, limit.value_or(kDefaultHistoryPage));
}

Result<RawJson> library_recently_played(std::optional<uint32_t> limit,
                                       std::shared_ptr<LibraryDb> db) {
  auto rows = db->recently_played_tracks(limit.value_or(kDefaultTrackList));
  // The rows and the reply are different result types, so the error has to be moved out of one and
  // into the other.
  if (!rows) return std::move(rows).take_error();
  return track_rows_text(*rows);
}

Result<library::HomeStats> library_home_stats(int64_t tz_offset_minutes,
                                              std::shared_ptr<LibraryDb> db) {
  auto now = seconds_since_epoch(std::chrono::system_clock::now());
  if (!now) return std::move(now).take_error();
  // The library gets the current time in UTC seconds and the offset separately; the offset is not
  // added to the time here.
  return db->home_stats(*now, offset_seconds(tz_offset_minutes));
}

Result<library::StatsOverview> library_stats_overview(int64_t tz_offset_minutes,
                                                      std::shared_ptr<LibraryDb> db) {
  auto now = seconds_since_epoch(std::chrono::system_clock::now());
  if (!now) return std::move(now).take_error();
  return db->stats_overview(*now, offset_seconds(tz_offset_minutes));
}

}  // namespace

std::span<const CommandDef> history_commands() {
  // The table is static because the returned span only points at it. In each entry the arguments
  // and states stand in the order of the function's parameters.
  static const CommandDef table[] = {
      command<&track_record_play>("track_record_play", CommandMode::Sync, Arg<int64_t>{"trackId"},
                                  Arg<std::optional<bool>>{"onceForLoad"}, State<LibraryDb>{"db"},
                                  kApp),
      command<&track_set_listened>("track_set_listened", CommandMode::Sync,
                                   Arg<int64_t>{"historyId"}, Arg<double>{"seconds"},
                                   State<LibraryDb>{"db"}, kApp),
      command<&library_play_history>("library_play_history", CommandMode::Sync,
                                     Arg<std::optional<int64_t>>{"beforePlayedAt"},
                                     Arg<std::optional<int64_t>>{"beforeHistoryId"},
                                     Arg<std::optional<uint32_t>>{"limit"}, State<LibraryDb>{"db"}),
      with_reply(command<&library_recently_played>("library_recently_played", CommandMode::Sync,
                                                   Arg<std::optional<uint32_t>>{"limit"},
                                                   State<LibraryDb>{"db"}),
                 "TrackRow[]"),
      command<&library_home_stats>("library_home_stats", CommandMode::Sync,
                                   Arg<int64_t>{"tzOffsetMinutes"}, State<LibraryDb>{"db"}),
      command<&library_stats_overview>("library_stats_overview", CommandMode::Sync,
                                       Arg<int64_t>{"tzOffsetMinutes"}, State<LibraryDb>{"db"}),
  };
  return table;
}

}  // namespace kavro::app::commands
