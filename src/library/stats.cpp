// Listening statistics for the home and statistics views. Nothing is stored:
// each call reads one range of plays along the played_at index and sums it
// in memory in one pass, relative to `now` and the user's offset from UTC.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "src/library/bind_all.hpp"
#include "src/library/history.hpp"
#include "src/library/library_db.hpp"

namespace kavro::library {
namespace {

using sqlite::Connection;
using sqlite::Statement;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();


// The seconds a play adds: the listened seconds, else the track's duration,
// when that is a finite number above zero; otherwise nothing.
double play_seconds(const std::optional<double>& v) {
  return v && std::isfinite(*v) && *v > 0 ? *v : 0.0;
}

uint32_t count_or_zero(const std::optional<int64_t>& v) {
  if (!v || *v < 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(*v, std::numeric_limits<uint32_t>::max()));
}

// Length of the white-space code point that `s` starts with, or 0. White
// space is Unicode's: the ASCII blanks, NEL, NBSP, the spaces of U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0d)) return 1;
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    if (b(0) == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
    if (b(0) == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
      return 3;
    }
    if (b(0) == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
    if (b(0) == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  }
  return 0;
}

// Length of the white-space code point that `s` ends with, or 0.
size_t trailing_space(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// One column of a window row, kept until the first failure.
struct Cells {
  const Statement& stmt;
  std::optional<Error> failure;

  template <class T>
  T get(int col) {
    if (failure) return T{};
    auto v = stmt.column<T>(col);
    if (!v) {
      failure = std::move(v).take_error();
      return T{};
    }
    return std::move(v).value();
  }
};

// Steps `stmt` to its end, calling `row(cells)` for each row.
template <class Row>
Status for_each_row(Statement& stmt, Row row) {
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).take_error();
    if (!*more) return {};
    Cells cells{stmt, std::nullopt};
    row(cells);
    if (cells.failure) return std::move(*cells.failure);
  }
}

// The distinct local days with a play at or before `now`, ascending. Rather
// than reading every play, it jumps along the played_at index from one day's
// first play to the next day's: one look-up per listening day.
Result<std::vector<int64_t>> listening_days(Connection& c, int64_t now, int64_t offset) {
  auto stmt = c.prepare(
      "SELECT MIN(played_at) FROM play_history WHERE played_at >= ?1 AND played_at <= ?2");
  if (!stmt) return std::move(stmt).take_error();
  std::vector<int64_t> days;
  int64_t from = kMin;
  for (;;) {
    if (auto s = stmt->reset(); !s) return std::move(s).take_error();
    if (auto s = sqlite::bind_all(*stmt, from, now); !s) return std::move(s).take_error();
    if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
    auto first = stmt->column<std::optional<int64_t>>(0);
    if (!first) return std::move(first).take_error();
    if (!*first) break;
    const int64_t day = local_day(**first, offset);
    days.push_back(day);
    const int64_t next = local_midnight(saturating_add(day, 1), offset);
    if (next <= **first) break;  // the end of the time range
    from = next;
  }
  return days;
}

Result<Streaks> streaks_of(Connection& c, int64_t now, int64_t offset) {
  auto days = listening_days(c, now, offset);
  if (!days) return std::move(days).take_error();
  return streaks(*days, local_day(now, offset));
}

// The overview's window is read in two statements with the same range of
// played_at: the facts of each track played in it (each track once, looked
// up in id order), then the plays themselves along the index. Joined in
// memory this is the join of plays, tracks and albums, at one track look-up
// per distinct track instead of one per play.
constexpr std::string_view kWindowTracksSql =
    "SELECT t.id, t.duration,\n"
    "CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END,\n"
    "t.album_id, COALESCE(a.display_title_override, a.title), a.artist\n"
    "FROM tracks t\n"
    "LEFT JOIN albums a ON a.id = t.album_id\n"
    "WHERE t.id IN (SELECT track_id FROM play_history WHERE played_at >= ?1 AND played_at <= ?2)";

constexpr std::string_view kWindowPlaysSql =
    "SELECT played_at, listened_seconds, track_id FROM play_history\n"
    "WHERE played_at >= ?1 AND played_at <= ?2";

struct TrackFacts {
  std::optional<double> duration;
  std::optional<std::string> artist;  // the track's, else the album's
  std::optional<int64_t> album_id;
  std::optional<std::string> album_title;
  std::optional<std::string> album_artist;
};

// The home view's window in the same two steps: the quality facts of each
// track played in it, then the plays.
constexpr std::string_view kHomeTracksSql =
    "SELECT t.id, t.duration, t.sr, t.bits, t.ch, t.format_id, t.path\n"
    "FROM tracks t\n"
    "WHERE t.id IN (SELECT track_id FROM play_history WHERE played_at >= ?1 AND played_at <= ?2)";

struct TrackQuality {
  std::optional<double> duration;
  QualityClass quality = QualityClass::Other;
};

struct ArtistTally {
  uint32_t plays = 0;
  double seconds = 0.0;
};

}  // namespace

// ---- calendar --------------------------------------------------------------

namespace {

// The day of the month (1..31) of a day number: the civil-from-days
// conversion in 64-bit arithmetic, exact for every day a 64-bit time gives.
int64_t day_of_month(int64_t day) {
  const int64_t z = saturating_add(day, 719'468);
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;                                        // 0..146096
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // 0..365
  const int64_t mp = (5 * doy + 2) / 153;                                       // 0..11
  return doy - (153 * mp + 2) / 5 + 1;
}

}  // namespace

MonthStarts month_starts(int64_t day) {
  const int64_t this_month = saturating_add(day, -(day_of_month(day) - 1));
  const int64_t last_day_before = saturating_add(this_month, -1);
  return {this_month, saturating_add(last_day_before, -(day_of_month(last_day_before) - 1))};
}

// ---- LibraryDb -------------------------------------------------------------

namespace {

// The days an overview covers, as local day numbers.
struct OverviewDays {
  int64_t today = 0;
  int64_t first_day = 0;  // the first of the day columns
  int64_t week_day = 0;   // the first day of the first week
  int64_t month_day = 0;  // the first of the last 30 days
};

// What the last 30 days' plays gather beyond the overview's own sums.
struct OverviewTally {
  std::unordered_set<int64_t> tracks;
  std::unordered_map<std::string, ArtistTally> artists;
  std::unordered_map<int64_t, StatsTopAlbum> albums;
};

// The plays up to now, the first of them, and over how many days an average
// runs (at most 30).
Status read_play_totals(Connection& c, int64_t now, int64_t offset, int64_t today,
                        StatsOverview& out) {
  // The plays up to now are all plays less the later ones (played_at is
  // never NULL): counting the whole table takes SQLite's page-count
  // shortcut, and the later ones are few, where counting the range up to
  // now would step through every entry of the index.
  auto stmt = c.prepare(
      "SELECT (SELECT COUNT(*) FROM play_history) - "
      "(SELECT COUNT(*) FROM play_history WHERE played_at > ?1), "
      "(SELECT MIN(played_at) FROM play_history WHERE played_at <= ?1)");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, now); !s) return std::move(s).take_error();
  if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
  auto total = stmt->column<int64_t>(0);
  if (!total) return std::move(total).take_error();
  auto first = stmt->column<std::optional<int64_t>>(1);
  if (!first) return std::move(first).take_error();
  out.total_plays = static_cast<uint32_t>(*total);
  if (*first) {
    const int64_t day = local_day(**first, offset);
    out.first_play_day = day;
    const int64_t span = std::max<int64_t>(0, saturating_sub(today, day));
    out.average_days = static_cast<uint32_t>(std::min<int64_t>(30, saturating_add(span, 1)));
  }
  return {};
}

// The facts of every track played in the window, by track id.
Result<std::unordered_map<int64_t, TrackFacts>> read_window_tracks(Connection& c,
                                                                   int64_t window_start,
                                                                   int64_t now) {
  std::unordered_map<int64_t, TrackFacts> facts;
  auto stmt = c.prepare(kWindowTracksSql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = sqlite::bind_all(*stmt, window_start, now); !s) {
    return std::move(s).take_error();
  }
  auto done = for_each_row(*stmt, [&](Cells& row) {
    const auto id = row.get<int64_t>(0);
    TrackFacts f;
    f.duration = row.get<std::optional<double>>(1);
    f.artist = row.get<std::optional<std::string>>(2);
    f.album_id = row.get<std::optional<int64_t>>(3);
    f.album_title = row.get<std::optional<std::string>>(4);
    f.album_artist = row.get<std::optional<std::string>>(5);
    if (!row.failure) facts.emplace(id, std::move(f));
  });
  if (!done) return std::move(done).take_error();
  return facts;
}

// One play of the last 30 days counted towards its track, artist and album.
void tally_recent_play(int64_t track_id, const TrackFacts& f, double s, OverviewTally& tally) {
  tally.tracks.insert(track_id);
  if (f.artist && !trim(*f.artist).empty()) {
    ArtistTally& a = tally.artists[*f.artist];
    ++a.plays;
    a.seconds += s;
  }
  if (f.album_id && f.album_title) {
    auto [it, fresh] = tally.albums.try_emplace(*f.album_id);
    StatsTopAlbum& a = it->second;
    if (fresh) {
      a.album_id = *f.album_id;
      a.title = *f.album_title;
      if (f.album_artist) {
        const std::string_view trimmed = trim(*f.album_artist);
        if (!trimmed.empty()) a.artist = std::string(trimmed);
      }
    }
    ++a.plays;
    a.seconds += s;
  }
}

// Sums every play of the window into its day, week and hour.
Status sum_window_plays(Connection& c, int64_t window_start, int64_t now, int64_t offset,
                        const OverviewDays& days,
                        const std::unordered_map<int64_t, TrackFacts>& facts, StatsOverview& out,
                        OverviewTally& tally) {
  auto stmt = c.prepare(kWindowPlaysSql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = sqlite::bind_all(*stmt, window_start, now); !s) {
    return std::move(s).take_error();
  }
  return for_each_row(*stmt, [&](Cells& row) {
    const auto played_at = row.get<int64_t>(0);
    const auto listened = row.get<std::optional<double>>(1);
    const auto track_id = row.get<int64_t>(2);
    if (row.failure) return;
    const auto found = facts.find(track_id);
    if (found == facts.end()) return;  // the track row is gone
    const TrackFacts& f = found->second;
    const double s = play_seconds(listened ? listened : f.duration);

    const int64_t d = local_day(played_at, offset);
    if (d < days.first_day || d > days.today) return;
    out.day_seconds[static_cast<size_t>(d - days.first_day)] += s;
    if (d < days.week_day) return;
    StatsWeek& week = out.weeks[static_cast<size_t>((d - days.week_day) / 7)];
    week.seconds += s;
    ++week.plays;
    if (d < days.month_day) return;
    ++out.plays_30d;
    out.listen_seconds_30d += s;
    const auto hour = static_cast<size_t>(local_hour(played_at, offset));
    out.hour_seconds[hour] += s;
    ++out.hour_plays[hour];
    tally_recent_play(track_id, f, s, tally);
  });
}

// The five most played artists: most plays, then most seconds, then by name.
std::vector<StatsTopArtist> top_five_artists(
    const std::unordered_map<std::string, ArtistTally>& artists) {
  std::vector<StatsTopArtist> top_artists;
  top_artists.reserve(artists.size());
  for (const auto& [name, tally] : artists)
    top_artists.push_back({name, tally.plays, tally.seconds});
  const auto artist_first = [](const StatsTopArtist& a, const StatsTopArtist& b) {
    if (a.plays != b.plays) return a.plays > b.plays;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.name < b.name;
  };
  const size_t artist_n = std::min<size_t>(5, top_artists.size());
  std::partial_sort(top_artists.begin(), top_artists.begin() + static_cast<ptrdiff_t>(artist_n),
                    top_artists.end(), artist_first);
  top_artists.resize(artist_n);
  return top_artists;
}

// The five most played albums: most plays, then most seconds, then by id.
std::vector<StatsTopAlbum> top_five_albums(std::unordered_map<int64_t, StatsTopAlbum>& albums) {
  std::vector<StatsTopAlbum> top_albums;
  top_albums.reserve(albums.size());
  for (auto& [id, album] : albums) top_albums.push_back(std::move(album));
  const auto album_first = [](const StatsTopAlbum& a, const StatsTopAlbum& b) {
    if (a.plays != b.plays) return a.plays > b.plays;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.album_id < b.album_id;
  };
  const size_t album_n = std::min<size_t>(5, top_albums.size());
  std::partial_sort(top_albums.begin(), top_albums.begin() + static_cast<ptrdiff_t>(album_n),
                    top_albums.end(), album_first);
  top_albums.resize(album_n);
  return top_albums;
}

}  // namespace

Result<StatsOverview> LibraryDb::stats_overview(int64_t now, int64_t offset) {
  StatsOverview out;
  const int64_t today = local_day(now, offset);
  out.today_day = today;
  const OverviewDays days{today, saturating_add(today, -83), saturating_add(today, -62),
                          saturating_add(today, -29)};
  const int64_t window_start = local_midnight(days.first_day, offset);
  for (size_t k = 0; k < out.weeks.size(); ++k) {
    out.weeks[k].start_day = saturating_add(days.week_day, static_cast<int64_t>(7 * k));
  }

  return with_conn([&](Connection& c) -> Result<StatsOverview> {
    if (auto s = read_play_totals(c, now, offset, today, out); !s) return std::move(s).take_error();

    auto facts = read_window_tracks(c, window_start, now);
    if (!facts) return std::move(facts).take_error();
    OverviewTally tally;
    if (auto s = sum_window_plays(c, window_start, now, offset, days, *facts, out, tally); !s) {
      return std::move(s).take_error();
    }
    out.tracks_30d = static_cast<uint32_t>(tally.tracks.size());
    out.artists_30d = static_cast<uint32_t>(tally.artists.size());
    out.top_artists = top_five_artists(tally.artists);
    out.top_albums = top_five_albums(tally.albums);

    auto st = streaks_of(c, now, offset);
    if (!st) return std::move(st).take_error();
    out.streak_days = st->current;
    out.best_streak_days = st->best;
    return out;
  });
}

Result<HomeStats> LibraryDb::home_stats(int64_t now, int64_t offset) {
  HomeStats out;
  const int64_t today = local_day(now, offset);
  const MonthStarts months = month_starts(today);
  const int64_t month_day = saturating_add(today, -29);
  const int64_t week_day = saturating_add(today, -6);
  const int64_t window_start = local_midnight(std::min(month_day, months.last_month), offset);

  return with_conn([&](Connection& c) -> Result<HomeStats> {
    {
      // Both track counts in one pass over the table.
      auto stmt = c.prepare(
          "SELECT COUNT(*) FILTER (WHERE missing = 0), COUNT(*) FILTER (WHERE favorite <> 0), "
          "(SELECT COUNT(*) FROM playlists) FROM tracks");
      if (!stmt) return std::move(stmt).take_error();
      if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
      Cells counts{*stmt, std::nullopt};
      out.track_count = static_cast<uint32_t>(counts.get<int64_t>(0));
      out.loved_count = static_cast<uint32_t>(counts.get<int64_t>(1));
      out.playlist_count = static_cast<uint32_t>(counts.get<int64_t>(2));
      if (counts.failure) return std::move(*counts.failure);
    }

    std::unordered_map<int64_t, TrackQuality> facts;
    {
      auto stmt = c.prepare(kHomeTracksSql);
      if (!stmt) return std::move(stmt).take_error();
      if (auto s = sqlite::bind_all(*stmt, window_start, now); !s) {
        return std::move(s).take_error();
      }
      auto done = for_each_row(*stmt, [&](Cells& row) {
        const auto id = row.get<int64_t>(0);
        const auto duration = row.get<std::optional<double>>(1);
        const auto sr = row.get<std::optional<int64_t>>(2);
        const auto bits = row.get<std::optional<int64_t>>(3);
        const auto ch = row.get<std::optional<int64_t>>(4);
        const auto format_id = row.get<std::optional<std::string>>(5);
        const auto path = row.get<std::string>(6);
        if (row.failure) return;
        const auto format = format_id ? std::optional<std::string_view>(*format_id) : std::nullopt;
        facts.emplace(
            id, TrackQuality{duration, quality_class(path, count_or_zero(sr), count_or_zero(bits),
                                                     count_or_zero(ch), format)});
      });
      if (!done) return std::move(done).take_error();
    }
    auto stmt = c.prepare(kWindowPlaysSql);
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = sqlite::bind_all(*stmt, window_start, now); !s) return std::move(s).take_error();
    auto done = for_each_row(*stmt, [&](Cells& row) {
      const auto played_at = row.get<int64_t>(0);
      const auto listened = row.get<std::optional<double>>(1);
      const auto track_id = row.get<int64_t>(2);
      if (row.failure) return;
      const auto found = facts.find(track_id);
      if (found == facts.end()) return;  // the track row is gone
      const double s = play_seconds(listened ? listened : found->second.duration);

      const int64_t d = local_day(played_at, offset);
      if (d > today) return;
      if (d >= months.this_month) {
        ++out.plays_this_month;
        out.listen_seconds_this_month += s;
      } else if (d >= months.last_month) {
        ++out.plays_last_month;
        out.listen_seconds_last_month += s;
      }
      if (d >= week_day) out.last7_seconds[static_cast<size_t>(d - week_day)] += s;
      if (d >= month_day) {
        ++out.mix_plays_30d;
        switch (found->second.quality) {
          case QualityClass::Spatial:
            ++out.mix.spatial;
            break;
          case QualityClass::Hires:
            ++out.mix.hires;
            break;
          case QualityClass::Cd:
            ++out.mix.cd;
            break;
          case QualityClass::Dsd:
            ++out.mix.dsd;
            break;
          case QualityClass::Other:
            ++out.mix.other;
            break;
        }
      }
    });
    if (!done) return std::move(done).take_error();

    auto st = streaks_of(c, now, offset);
    if (!st) return std::move(st).take_error();
    out.streak_days = st->current;
    out.best_streak_days = st->best;
    return out;
  });
}

}  // namespace kavro::library
