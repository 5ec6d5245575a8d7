// The home and statistics dashboards: which plays land in which day, hour,
// week, month and list, and the records' JSON shape.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "src/app/wire/library_json.hpp"
#include "src/library/library_db.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using Json = nlohmann::ordered_json;
using testing::exec_or_fail;
using testing::open_db;

constexpr int64_t kDay = 86'400;

int64_t civil_day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(y),
                                                           std::chrono::month(m),
                                                           std::chrono::day(d)))
      .time_since_epoch()
      .count();
}

class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_db(":memory:");
    ASSERT_TRUE(db_);
    exec(
        "INSERT INTO albums (id, title, artist, display_title_override) VALUES "
        "(1, 'Stored', '  ', 'Shown'), (2, 'Second', ' Band ', NULL);"
        "INSERT INTO tracks (id, path, mtime, title, artist, album_id, duration, sr, bits, ch, "
        "format_id, favorite, missing) VALUES "
        "(1, '/m/a.flac', 0, 'A', 'Alpha', 1, 100, 44100, 16, 2, 'flac', 1, 0),"
        "(2, '/m/b.DSF', 0, 'B', 'Beta', 2, 200, 2822400, 1, 6, NULL, 0, 0),"
        "(3, '/m/c.m4a', 0, 'C', ' ', 1, 0, 48000, 0, 2, 'ec-3', 2, 1),"
        "(4, '/m/d.flac', 0, 'D', 'alpha', NULL, 10, 96000, 24, 2, 'flac', 0, 0),"
        "(5, '/m/e.mp3', 0, 'E', 'Alpha', 1, 30, 44100, 0, 2, 'mp3', 0, 0);"
        "INSERT INTO playlists (name, created_at, updated_at) VALUES ('p', 0, 0), ('q', 0, 0);");
  }

  void exec(std::string_view sql) {
    db_->with_conn([&](sqlite::Connection& c) { exec_or_fail(c, sql); });
  }

  void play(int64_t track, int64_t at, std::optional<double> listened = std::nullopt) {
    db_->with_conn([&](sqlite::Connection& c) {
      auto stmt = c.prepare(
          "INSERT INTO play_history (track_id, played_at, listened_seconds) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->bind(1, track).ok() && stmt->bind(2, at).ok() &&
                  stmt->bind(3, listened).ok());
      ASSERT_TRUE(stmt->execute().ok());
    });
  }

  StatsOverview overview(int64_t now, int64_t offset) {
    auto s = db_->stats_overview(now, offset);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? std::move(s).value() : StatsOverview{};
  }
  HomeStats home(int64_t now, int64_t offset) {
    auto s = db_->home_stats(now, offset);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? std::move(s).value() : HomeStats{};
  }

  std::shared_ptr<LibraryDb> db_;
};

TEST_F(Stats, EmptyHistoryShape) {
  const int64_t today = 20'000;
  const StatsOverview s = overview(today * kDay + 3600, 0);
  const Json j = s;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"todayDay", "totalPlays", "firstPlayDay", "plays30d",
                                      "tracks30d", "artists30d", "listenSeconds30d", "averageDays",
                                      "weeks", "hourSeconds", "hourPlays", "topArtists",
                                      "topAlbums", "streakDays", "bestStreakDays", "daySeconds"}));
  EXPECT_EQ(j["todayDay"], today);
  EXPECT_EQ(j["totalPlays"], 0);
  EXPECT_EQ(j["firstPlayDay"], nullptr);
  EXPECT_EQ(j["averageDays"], 30);
  ASSERT_EQ(j["weeks"].size(), 9u);
  EXPECT_EQ(j["weeks"][0].dump(), R"({"startDay":19938,"seconds":0.0,"plays":0})");
  EXPECT_EQ(j["weeks"][8]["startDay"], today - 6);
  EXPECT_EQ(j["hourSeconds"], Json(std::vector<double>(24, 0.0)));
  EXPECT_EQ(j["hourPlays"], Json(std::vector<int>(24, 0)));
  EXPECT_EQ(j["daySeconds"], Json(std::vector<double>(84, 0.0)));
  EXPECT_EQ(j["topArtists"], Json::array());
  EXPECT_EQ(j["topAlbums"], Json::array());
  EXPECT_EQ(j["streakDays"], 0);
  EXPECT_EQ(j["bestStreakDays"], 0);

  const Json h = home(today * kDay + 3600, 0);
  EXPECT_EQ(h.dump(),
            R"({"trackCount":4,"lovedCount":2,"playlistCount":2,"playsThisMonth":0,)"
            R"("playsLastMonth":0,"listenSecondsThisMonth":0.0,"listenSecondsLastMonth":0.0,)"
            R"("streakDays":0,"bestStreakDays":0,"last7Seconds":[0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
            R"("mixPlays30d":0,"mix":{"spatial":0,"hires":0,"cd":0,"dsd":0,"other":0}})");
}

TEST_F(Stats, OverviewPlacesPlaysByLocalDayAndHour) {
  const int64_t today = 20'000;
  const int64_t offset = 480 * 60;  // UTC+8
  // now: 10:00 local on day `today`.
  const int64_t now = today * kDay - offset + 10 * 3600;
  // 23:30 UTC the day before today (UTC) = 07:30 local today.
  play(1, (today - 1) * kDay + 23 * 3600 + 1800, 60);
  // Listened seconds unset: the track's duration (200).
  play(2, now - 2 * kDay);
  // Duration 0, nothing listened: a play with 0 seconds.
  play(3, now - 3 * kDay);
  play(4, now - 40 * kDay);   // outside the 30 days, inside the weeks
  play(5, now - 70 * kDay);   // only in daySeconds
  play(1, now - 100 * kDay);  // only in the totals: the first play
  play(1, now + 1);           // after now: nowhere

  const StatsOverview s = overview(now, offset);
  EXPECT_EQ(s.today_day, today);
  EXPECT_EQ(s.total_plays, 6u);
  EXPECT_EQ(s.first_play_day, today - 100);
  EXPECT_EQ(s.average_days, 30u);
  EXPECT_EQ(s.plays_30d, 3u);
  EXPECT_EQ(s.tracks_30d, 3u);
  EXPECT_DOUBLE_EQ(s.listen_seconds_30d, 260);
  EXPECT_DOUBLE_EQ(s.day_seconds[83], 60);
  EXPECT_DOUBLE_EQ(s.day_seconds[81], 200);
  EXPECT_DOUBLE_EQ(s.day_seconds[83 - 40], 10);
  EXPECT_DOUBLE_EQ(s.day_seconds[83 - 70], 30);
  EXPECT_EQ(s.hour_plays[7], 1u);
  EXPECT_DOUBLE_EQ(s.hour_seconds[7], 60);
  EXPECT_EQ(s.hour_plays[10], 2u);  // the two plays at now - n days
  EXPECT_EQ(s.weeks[8].plays, 3u);
  EXPECT_EQ(s.weeks[8].start_day, today - 6);
  EXPECT_EQ(s.weeks[3].plays, 1u);  // day today-40 is in the week starting today-41
  EXPECT_EQ(s.weeks[3].start_day, today - 41);
  // Track 3's artist and its album's are blank: its play counts, but under
  // no artist; a blank album artist reads as null, another one trimmed.
  EXPECT_EQ(s.artists_30d, 2u);
  ASSERT_EQ(s.top_artists.size(), 2u);
  EXPECT_EQ(s.top_artists[0].name, "Beta");
  EXPECT_EQ(s.top_artists[1].name, "Alpha");
  ASSERT_EQ(s.top_albums.size(), 2u);
  EXPECT_EQ(Json(s.top_albums[0]).dump(),
            R"({"albumId":1,"title":"Shown","artist":null,"plays":2,"seconds":60.0})");
  EXPECT_EQ(Json(s.top_albums[1]).dump(),
            R"({"albumId":2,"title":"Second","artist":"Band","plays":1,"seconds":200.0})");
  EXPECT_EQ(s.streak_days, 1u);       // today, after a gap
  EXPECT_EQ(s.best_streak_days, 2u);  // today-3, today-2

  // At UTC-8, 03:00 UTC is 19:00 the day before; a first play today gives
  // an average over one day.
  exec("DELETE FROM play_history");
  play(1, today * kDay + 3 * 3600);
  const StatsOverview west = overview(today * kDay + 3 * 3600 + 60, -480 * 60);
  EXPECT_EQ(west.today_day, today - 1);
  EXPECT_EQ(west.hour_plays[19], 1u);
  EXPECT_EQ(west.first_play_day, today - 1);
  EXPECT_EQ(west.average_days, 1u);
}

// A play whose track row is gone (written with the foreign keys off) counts
// in the totals, which read the history alone, and nowhere that needs the
// track.
TEST_F(Stats, PlaysOfMissingTrackRowsCountOnlyInTheTotals) {
  const int64_t now = 20'000 * kDay + 3600;
  exec("PRAGMA foreign_keys = OFF");
  play(99, now - 60, 100);
  exec("PRAGMA foreign_keys = ON");
  play(1, now - 120);
  const StatsOverview s = overview(now, 0);
  EXPECT_EQ(s.total_plays, 2u);
  EXPECT_EQ(s.plays_30d, 1u);
  EXPECT_DOUBLE_EQ(s.listen_seconds_30d, 100);  // track 1's duration
  const HomeStats h = home(now, 0);
  EXPECT_EQ(h.mix_plays_30d, 1u);
  EXPECT_DOUBLE_EQ(h.listen_seconds_this_month, 100);
}

TEST_F(Stats, TopListsBreakTiesBySecondsThenName) {
  exec(
      "INSERT INTO tracks (id, path, mtime, artist, album_id, duration) VALUES "
      "(10, '/x/1', 0, 'Zed', 2, 50), (11, '/x/2', 0, 'Amy', 2, 50), (12, '/x/3', 0, 'Bob', 1, 80),"
      "(13, '/x/4', 0, 'Cy', 1, 80);");
  const int64_t now = 20'000 * kDay;
  for (int64_t t : {10, 11, 12, 13}) play(t, now - 100);
  for (int64_t t : {10, 11}) play(t, now - 200);
  const StatsOverview s = overview(now, 0);
  std::vector<std::string> names;
  for (const auto& a : s.top_artists) names.push_back(a.name);
  // Zed and Amy: 2 plays, 100 s; Bob and Cy: 1 play, 80 s.
  EXPECT_EQ(names, (std::vector<std::string>{"Amy", "Zed", "Bob", "Cy"}));
  ASSERT_EQ(s.top_albums.size(), 2u);
  EXPECT_EQ(s.top_albums[0].album_id, 2);  // 4 plays against 2

  // At most five of each.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 20 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
      "INSERT INTO tracks (id, path, mtime, artist) SELECT i, '/y/' || i, 0, 'A' || i FROM n");
  for (int64_t t = 20; t <= 30; ++t) play(t, now - 10);
  EXPECT_EQ(overview(now, 0).top_artists.size(), 5u);
  EXPECT_EQ(overview(now, 0).artists_30d, 15u);
}

TEST_F(Stats, StreaksCountLocalDaysAndIgnoreFuturePlays) {
  const int64_t offset = -300 * 60;
  const int64_t today = 20'000;
  const int64_t noon = today * kDay - offset + 12 * 3600;  // local noon today
  for (int64_t back : {1, 2, 3, 7, 8}) play(1, noon - back * kDay);
  play(1, noon + 3600);  // later today than now: not counted
  EXPECT_EQ(overview(noon, offset).streak_days, 3u);
  EXPECT_EQ(overview(noon, offset).best_streak_days, 3u);
  // Two days on, the play of noon + 1 h counts and today's streak is over.
  EXPECT_EQ(home(noon + 2 * kDay, offset).streak_days, 0u);
  EXPECT_EQ(home(noon + 2 * kDay, offset).best_streak_days, 4u);
  // A play just after local midnight belongs to the new day.
  play(1, today * kDay - offset + 5);
  EXPECT_EQ(home(noon, offset).streak_days, 4u);
}

// The day list is read by jumping along the index; it must equal the plain
// DISTINCT over every play (times after 1970, where rounding down and
// SQLite's division agree).
TEST_F(Stats, StreakDaysMatchTheWholeHistoryQuery) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) play(1, static_cast<int64_t>(rng() % (400 * kDay)));
  for (int64_t offset : {-50'400, -18'000, 0, 3'600, 19'800, 50'400}) {
    const int64_t now = 300 * kDay + 7;
    auto days = db_->with_conn([&](sqlite::Connection& c) {
      std::vector<int64_t> out;
      auto stmt = c.prepare(
          "SELECT DISTINCT (played_at + ?1) / 86400 AS d FROM play_history WHERE played_at <= ?2 "
          "ORDER BY d");
      EXPECT_TRUE(stmt->bind(1, offset).ok() && stmt->bind(2, now).ok());
      while (*stmt->step()) out.push_back(*stmt->column<int64_t>(0));
      return out;
    });
    const Streaks want = streaks(days, local_day(now, offset));
    const HomeStats got = home(now, offset);
    EXPECT_EQ((Streaks{got.streak_days, got.best_streak_days}), want) << offset;
  }
}

TEST_F(Stats, HomeSplitsMonthsAndClassifiesTheThirtyDays) {
  // Today: 2025-01-10, 15:00 UTC, offset 0.
  const int64_t today = civil_day(2025, 1, 10);
  const int64_t now = today * kDay + 15 * 3600;
  play(1, now - 3600, 100);                            // this month, cd
  play(2, now - 2 * kDay);                             // this month, dsd (200 s)
  play(3, civil_day(2024, 12, 31) * kDay + 10);        // last month, spatial (0 s)
  play(4, civil_day(2024, 12, 12) * kDay);             // last month, hires (10 s)
  play(5, civil_day(2024, 12, 1) * kDay);              // last month, not in 30 days
  play(1, civil_day(2024, 11, 30) * kDay + kDay - 1);  // November: nowhere
  play(1, now + 10);                                   // future: nowhere
  const HomeStats h = home(now, 0);
  EXPECT_EQ(h.track_count, 4u);
  EXPECT_EQ(h.loved_count, 2u);
  EXPECT_EQ(h.playlist_count, 2u);
  EXPECT_EQ(h.plays_this_month, 2u);
  EXPECT_DOUBLE_EQ(h.listen_seconds_this_month, 300);
  EXPECT_EQ(h.plays_last_month, 3u);
  EXPECT_DOUBLE_EQ(h.listen_seconds_last_month, 40);
  EXPECT_EQ(h.mix_plays_30d, 4u);
  EXPECT_EQ(h.mix, (QualityMix{1, 1, 1, 1, 0}));
  const std::array<double, 7> last7{0, 0, 0, 0, 200, 0, 100};
  EXPECT_EQ(h.last7_seconds, last7);

  // On the first of a month only today's plays are this month's.
  const int64_t first = civil_day(2025, 2, 1) * kDay + 3600;
  play(5, first - 60);
  const HomeStats f = home(first, 0);
  EXPECT_EQ(f.plays_this_month, 1u);
  EXPECT_EQ(f.plays_last_month, 3u);  // the three January plays up to the 10th
  EXPECT_EQ(f.mix.other, 1u);
}

TEST_F(Stats, ExtremeClocksAndOffsetsDoNotOverflow) {
  play(1, 0);
  play(1, std::numeric_limits<int64_t>::max());
  play(1, std::numeric_limits<int64_t>::min());
  for (int64_t now :
       {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{0}}) {
    for (int64_t offset : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                           int64_t{-50'400}}) {
      auto s = db_->stats_overview(now, offset);
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_LE(s->average_days, 30u);
      auto h = db_->home_stats(now, offset);
      ASSERT_TRUE(h.ok()) << h.error();
    }
  }
}

}  // namespace
}  // namespace kavro::library
