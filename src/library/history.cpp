// Play history: recording a play, its listened seconds, the paged history
// and the most recently played tracks; plus the records' JSON and the pure
// day, streak and quality helpers the statistics share.
#include "src/library/history.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"

namespace kavro::library {
namespace {

using sqlite::Connection;
using sqlite::Statement;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();


// Stored rates, depths and channel counts: NULL or negative reads as 0, and a
// value beyond 32 bits stops at the largest.
uint32_t count_or_zero(const std::optional<int64_t>& v) {
  if (!v || *v < 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(*v, std::numeric_limits<uint32_t>::max()));
}

// The highest play id ever handed out, kept beside the settings so that an id
// freed by deleting the newest plays is never given to another play.
constexpr std::string_view kLastPlayIdKey = "play_history_last_id";

// Takes the larger of the highest rowid still in play_history and the stored counter, then adds
// one. With rows up to 7 left and a counter of 9, the next id is 10, so the deleted plays 8 and 9
// keep their ids to themselves. Each side needs its COALESCE because SQLite's two-argument MAX
// yields NULL as soon as one argument is NULL. Nothing is reserved here: the insert and
// remember_play_id must follow in the same transaction.
Result<int64_t> next_play_id(Connection& c) {
  auto stmt = c.prepare(
      "SELECT MAX(COALESCE((SELECT MAX(rowid) FROM play_history), 0), "
      "COALESCE((SELECT CAST(value AS INTEGER) FROM app_settings WHERE key = ?1), 0))");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, kLastPlayIdKey); !s) return std::move(s).take_error();
  if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
  auto last = stmt->column<int64_t>(0);
  if (!last) return std::move(last).take_error();
  // Adding one to the largest 64-bit value would overflow, so the call fails with SQLite's own
  // text for a full database.
  if (*last >= kMax) return err(sqlite3_errstr(SQLITE_FULL));
  // A negative maximum counts as 0, so new ids start at 1.
  return std::max<int64_t>(*last, 0) + 1;
}

// Keeps the id as decimal text, which next_play_id casts back to an integer. It overwrites
// whatever is stored without comparing, so it should only be given an id that next_play_id has
// just returned.
Status remember_play_id(Connection& c, int64_t id) {
  auto stmt = c.prepare(
      "INSERT INTO app_settings (key, value) VALUES (?1, ?2)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = sqlite::bind_all(*stmt, kLastPlayIdKey, std::to_string(id)); !s) return s;
  if (auto r = stmt->execute(); !r) return std::move(r).take_error();
  return {};
}

// Pages by position rather than by row offset, so plays recorded between two requests don't shift
// later pages. A cursor of time 100 and id 7 admits play 6 at time 100 and everything before 100,
// but not play 7 or 8 at 100. A NULL ?2 means the first page, and plays stamped later than ?1 are
// left out. A blank track artist falls back to the album's. The column order is a contract with
// read_history_entry, which reads by index.
constexpr std::string_view kHistoryPageSql =
    "SELECT h.rowid, h.played_at, t.id, t.title,\n"
    "CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END,\n"
    "COALESCE(a.display_title_override, a.title),\n"
    "t.path, t.duration, t.sr, t.bits, t.ch, t.format_id, h.listened_seconds\n"
    "FROM play_history h\n"
    "JOIN tracks t ON t.id = h.track_id\n"
    "LEFT JOIN albums a ON a.id = t.album_id\n"
    "WHERE h.played_at <= ?1\n"
    "AND (?2 IS NULL OR h.played_at < ?2 OR (h.played_at = ?2 AND h.rowid < ?3))\n"
    "ORDER BY h.played_at DESC, h.rowid DESC\n"
    "LIMIT ?4";

Result<PlayHistoryEntry> read_history_entry(const Statement& s) {
  PlayHistoryEntry e;
  std::optional<Error> failure;
  // Keeps the first failure and turns the later calls into no-ops, so the columns can be read in a
  // plain list with one check at the end.
  const auto get = [&]<class T>(int col, T& out) {
    if (failure) return;
    auto v = s.column<T>(col);
    if (!v) {
      failure = std::move(v).take_error();
      return;
    }
    out = std::move(v).value();
  };
  // These columns may be NULL, so they are read as optionals first and given their defaults below.
  std::optional<double> duration;
  std::optional<int64_t> sr, bits, ch;
  get(0, e.history_id);
  get(1, e.played_at);
  get(2, e.track_id);
  get(3, e.title);
  get(4, e.artist);
  get(5, e.album_title);
  get(6, e.path);
  get(7, duration);
  get(8, sr);
  get(9, bits);
  get(10, ch);
  get(11, e.format_id);
  get(12, e.listened_seconds);
  if (failure) return std::move(*failure);
  e.duration = duration.value_or(0.0);
  e.sample_rate = count_or_zero(sr);
  e.bit_depth = count_or_zero(bits);
  e.channels = count_or_zero(ch);
  return e;
}

// Most recent plays first, newer track ids first among plays of one second;
// the projection of one track at a time.
constexpr std::string_view kPlaysNewestFirstSql =
    "SELECT track_id, played_at FROM play_history ORDER BY played_at DESC";

const std::string& track_by_id_sql() {
  static const std::string sql =
      track_select("FROM tracks t LEFT JOIN albums a ON a.id = t.album_id WHERE t.id = ?1");
  return sql;
}

}  // namespace

// ---- pure helpers ----------------------------------------------------------

int64_t local_day(int64_t t, int64_t offset) {
  // Division truncates toward zero, so times before the epoch need a step down to land on the
  // right day. One second before it, with offset 0, gives quotient 0 and remainder -1, hence day
  // -1.
  const int64_t local = saturating_add(t, offset);
  int64_t day = local / kSecondsPerDay;
  if (local % kSecondsPerDay < 0) --day;
  return day;
}

int64_t local_midnight(int64_t day, int64_t offset) {
  // The inverse of local_day: day 1 at offset 3600 starts at 86400 - 3600 = 82800. The clamp keeps
  // the negation defined, since the smallest 64-bit value has no positive counterpart.
  return saturating_add(saturating_mul(day, kSecondsPerDay), -std::clamp(offset, -kMax, kMax));
}

int local_hour(int64_t t, int64_t offset) {
  // The remainder takes the sign of the time, so -1 becomes 86399, which is hour 23.
  int64_t second = saturating_add(t, offset) % kSecondsPerDay;
  if (second < 0) second += kSecondsPerDay;
  return static_cast<int>(second / 3600);
}

// Expects distinct days in ascending order; a repeated day would break the run. For days 3, 4, 5,
// 9 and today 10 the result is a current streak of 1 and a best of 3; with today 11 the current
// streak is 0.
Streaks streaks(std::span<const int64_t> days, int64_t today) {
  if (days.empty()) return {};
  uint32_t run = 1;
  uint32_t best = 1;
  for (size_t i = 1; i < days.size(); ++i) {
    const bool next = days[i - 1] < kMax && days[i] == days[i - 1] + 1;
    run = next ? run + (run < std::numeric_limits<uint32_t>::max() ? 1 : 0) : 1;
    best = std::max(best, run);
  }
  const int64_t last = days.back();
  // A run that ended yesterday still counts, because today's first play may be yet to come. The
  // kMin test keeps today - 1 from overflowing.
  const bool live = last == today || (today > kMin && last == today - 1);
  return {live ? run : 0, best};
}

// The order of the tests decides: a six-channel .dsf file is Dsd, not Spatial, and 24 bits at
// 44100 Hz in stereo is Hires. Exactly 48000 Hz at 16 bits is still Cd.
QualityClass quality_class(std::string_view path, uint32_t sample_rate, uint32_t bit_depth,
                           uint32_t channels, std::optional<std::string_view> format_id) {
  if (path.size() >= 4) {
    std::string ext(path.substr(path.size() - 4));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == ".dsf" || ext == ".dff") return QualityClass::Dsd;
  }
  if (channels >= 3) return QualityClass::Spatial;
  if (format_id && *format_id == "ec-3") return QualityClass::Spatial;
  if (sample_rate > 48'000) return QualityClass::Hires;
  if (bit_depth >= 24) return QualityClass::Hires;
  // A rate of 0 stands for an unknown one, as count_or_zero produces, and does not qualify as Cd.
  if (bit_depth == 16 && sample_rate >= 1) return QualityClass::Cd;
  return QualityClass::Other;
}

// ---- LibraryDb -------------------------------------------------------------

Result<RecordPlayResult> LibraryDb::record_play(int64_t track_id) {
  // Read once, so the track's last_played_at, the history row and the returned time agree.
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Result<RecordPlayResult> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    {
      auto bump = c.prepare(
          "UPDATE tracks SET play_count = play_count + 1, last_played_at = ?2\n"
          "WHERE id = ?1");
      if (!bump) return std::move(bump).take_error();
      if (auto s = sqlite::bind_all(*bump, track_id, now); !s) return std::move(s).take_error();
      auto changed = bump->execute();
      if (!changed) return std::move(changed).take_error();
      // No row changed means no such track; leaving here keeps a play without a track out of the
      // history.
      if (*changed == 0) return err("track not found");
    }
    auto id = next_play_id(c);
    if (!id) return std::move(id).take_error();
    {
      auto insert =
          c.prepare("INSERT INTO play_history (rowid, track_id, played_at) VALUES (?3, ?1, ?2)");
      if (!insert) return std::move(insert).take_error();
      if (auto s = sqlite::bind_all(*insert, track_id, now, *id); !s) {
        return std::move(s).take_error();
      }
      if (auto r = insert->execute(); !r) return std::move(r).take_error();
    }
    if (auto s = remember_play_id(c, *id); !s) return std::move(s).take_error();
    auto count = c.prepare("SELECT play_count FROM tracks WHERE id = ?1");
    if (!count) return std::move(count).take_error();
    if (auto s = count->bind(1, track_id); !s) return std::move(s).take_error();
    if (auto s = count->step_row(); !s) return std::move(s).take_error();
    auto plays = count->column<int64_t>(0);
    if (!plays) return std::move(plays).take_error();
    const auto play_count = static_cast<uint32_t>(*plays);
    // Ends the SELECT, so that none of its reading is still in progress when the transaction
    // commits.
    if (auto s = count->reset(); !s) return std::move(s).take_error();
    if (auto s = tx->commit(); !s) return std::move(s).take_error();
    return RecordPlayResult{play_count, now, *id};
  });
}

// Replaces the stored seconds instead of adding to them, so callers pass the total for the play.
// The id is the one record_play returned.
Status LibraryDb::set_play_listened(int64_t history_id, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    return err("listened seconds must be a finite, non-negative number");
  }
  const double stored = seconds + 0.0;  // negative zero is stored as zero
  return with_conn([&](Connection& c) -> Status {
    auto stmt = c.prepare("UPDATE play_history SET listened_seconds = ?2 WHERE rowid = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = sqlite::bind_all(*stmt, history_id, stored); !s) return s;
    auto changed = stmt->execute();
    if (!changed) return std::move(changed).take_error();
    if (*changed == 0) return err("play not found");
    return {};
  });
}

Result<PlayHistoryPage> LibraryDb::play_history_page(int64_t now,
                                                     const std::optional<HistoryCursor>& cursor,
                                                     uint32_t page_size) {
  const uint32_t n = std::clamp<uint32_t>(page_size, 1, 200);
  return with_conn([&](Connection& c) -> Result<PlayHistoryPage> {
    auto stmt = c.prepare(kHistoryPageSql);
    if (!stmt) return std::move(stmt).take_error();
    std::optional<int64_t> before_at, before_id;
    if (cursor) {
      before_at = cursor->played_at;
      before_id = cursor->history_id;
    }
    // Asks for one row more than the page holds, to learn whether another page follows. Without a
    // cursor both optionals are empty and select the first page.
    Status bound = sqlite::bind_all(*stmt, now, before_at, before_id, static_cast<int64_t>(n) + 1);
    if (!bound) return std::move(bound).take_error();
    PlayHistoryPage page;
    page.entries.reserve(n + 1);
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      auto entry = read_history_entry(*stmt);
      if (!entry) return std::move(entry).take_error();
      page.entries.push_back(std::move(entry).value());
    }
    // The extra row is dropped and the cursor points at the last row kept, so the dropped one
    // opens the next page. Exactly n rows leave the cursor unset.
    if (page.entries.size() > n) {
      page.entries.resize(n);
      page.next_before_played_at = page.entries.back().played_at;
      page.next_before_history_id = page.entries.back().history_id;
    }
    return page;
  });
}

// Each track once, placed by its latest play, newest first and the higher
// track id first among tracks last played in the same second. The plays are
// walked newest first along the played_at index and stop as soon as enough
// tracks are found, so the cost follows the list's length, not the history's.
// A play whose track row is gone is passed over, as the join with tracks
// would.
Result<std::vector<TrackRow>> LibraryDb::recently_played_tracks(uint32_t limit) {
  const size_t count = std::clamp<uint32_t>(limit, 1, 100);
  return with_conn([&](Connection& c) -> Result<std::vector<TrackRow>> {
    auto plays = c.prepare(kPlaysNewestFirstSql);
    if (!plays) return std::move(plays).take_error();
    auto track = c.prepare(track_by_id_sql());
    if (!track) return std::move(track).take_error();

    std::vector<TrackRow> out;
    std::unordered_set<int64_t> seen;
    std::vector<int64_t> second;  // the track ids of one played_at value
    std::optional<int64_t> second_at;

    // Adds the tracks of the second just read, higher ids first.
    const auto flush = [&]() -> Status {
      // The query orders by time alone, so ids within one second arrive in no promised order.
      std::sort(second.begin(), second.end(), std::greater<>());
      for (int64_t id : second) {
        if (out.size() >= count) break;
        // Skips a track played twice within this second, which the check while reading can't catch
        // because ids enter the set only here.
        if (!seen.insert(id).second) continue;
        if (auto s = track->reset(); !s) return s;
        auto rows = collect_tracks(*track, id);
        if (!rows) return std::move(rows).take_error();
        for (auto& r : *rows) out.push_back(std::move(r));
      }
      second.clear();
      return {};
    };

    // Tracks are added only once their whole second has been read. For plays (3 at 100), (8 at
    // 100), (8 at 99), (2 at 99) and a limit of 3, the first row at 99 flushes 8 and 3, and the
    // final flush adds 2.
    while (out.size() < count) {
      auto more = plays->step();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      auto id = plays->column<int64_t>(0);
      if (!id) return std::move(id).take_error();
      auto at = plays->column<int64_t>(1);
      if (!at) return std::move(at).take_error();
      if (second_at && *second_at != *at) {
        if (auto s = flush(); !s) return std::move(s).take_error();
      }
      second_at = *at;
      if (!seen.contains(*id)) second.push_back(*id);
    }
    // The last second read has no later row to trigger its flush. If the list is already full,
    // this adds nothing.
    if (auto s = flush(); !s) return std::move(s).take_error();
    return out;
  });
}

}  // namespace kavro::library
