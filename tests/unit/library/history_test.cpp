// Play history: recording plays and listened seconds, the keyset pages, the
// recently played list, and the day, streak and quality rules the
// statistics build on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/app/wire/library_json.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

using Json = nlohmann::ordered_json;
using testing::column_texts;
using testing::exec_or_fail;
using testing::open_db;
using Strings = std::vector<std::string>;

// The two ends of the 64-bit range are fed to the day and time rules below, where a plain
// addition, subtraction or multiplication would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ---- pure rules ---------------------------------------------------------------

TEST(Streaks, CurrentAndLongestRuns) {
  struct Case {
    std::vector<int64_t> days;
    int64_t today;
    Streaks want;
  };
  // The current run counts while its last day is today or yesterday: days 10 to 12 give 3 on day
  // 13 but 0 on day 14, and the longest run stays 3 either way. A run whose last day lies after
  // today is not current, as the kMin row shows. That row and the kMax one also have no
  // representable yesterday or tomorrow. Days are listed in ascending order in each case.
  const Case cases[] = {
      {{}, 5, {0, 0}},
      {{10, 11, 12}, 13, {3, 3}},
      {{10, 11, 12}, 14, {0, 3}},
      {{10, 11, 12}, 12, {3, 3}},
      {{1, 2, 3, 7, 8}, 8, {2, 3}},
      {{20}, 20, {1, 1}},
      {{19}, 20, {1, 1}},
      {{18}, 20, {0, 1}},
      {{-3, -2, -1, 0}, 0, {4, 4}},
      {{kMax - 1, kMax}, kMax, {2, 2}},
      {{kMin, kMin + 1}, kMin, {0, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streaks(c.days, c.today), c.want)
        << "days " << ::testing::PrintToString(c.days) << " today " << c.today;
  }
}

TEST(QualityClass, FirstMatchingRuleWins) {
  struct Case {
    std::string path;
    uint32_t sr, bits, ch;
    std::optional<std::string> format;
    QualityClass want;
  };
  // Rows that satisfy several rules pin the order. Six channels of a .dsf file are still Dsd, and
  // six channels at 24 bits are Spatial before Hires is considered. The format id is compared with
  // its case, so "EC-3" in stereo falls to Other, while the path extension is not: .DFF counts.
  // "/m/dsf" has no dot and hence no extension, so its rate and depth make it Cd. A rate of 0
  // matches neither Cd nor Hires.
  const Case cases[] = {
      {"/m/a.dsf", 2'822'400, 1, 6, "dsd", QualityClass::Dsd},
      {"/m/A.DFF", 0, 0, 2, std::nullopt, QualityClass::Dsd},
      {"/m/a.flac", 48'000, 24, 6, "flac", QualityClass::Spatial},
      {"/m/a.m4a", 48'000, 0, 2, "ec-3", QualityClass::Spatial},
      {"/m/a.m4a", 48'000, 0, 2, "EC-3", QualityClass::Other},
      {"/m/a.flac", 44'100, 16, 2, "flac", QualityClass::Cd},
      {"/m/a.flac", 48'000, 24, 2, "flac", QualityClass::Hires},
      {"/m/a.flac", 96'000, 16, 2, "flac", QualityClass::Hires},
      {"/m/a.mp3", 44'100, 0, 2, "mp3", QualityClass::Other},
      {"/m/a.wav", 0, 16, 2, std::nullopt, QualityClass::Other},
      {"/m/dsf", 44'100, 16, 2, std::nullopt, QualityClass::Cd},
  };
  for (const auto& c : cases) {
    // The view borrows the string held in the case table, which outlives the call. An absent
    // format has to stay nullopt and not become an empty view.
    const auto format = c.format ? std::optional<std::string_view>(*c.format) : std::nullopt;
    EXPECT_EQ(quality_class(c.path, c.sr, c.bits, c.ch, format), c.want) << c.path;
  }
}

TEST(LocalTime, DaysAndHoursFollowTheOffsetAndRoundDown) {
  constexpr int64_t kDay = 86'400;
  struct Case {
    int64_t t, offset, day;
    int hour;
  };
  // Offsets are in seconds east of UTC. In the first row 23:30 plus 8 hours is 31:30, so day 101
  // at hour 7. In the kMax row the sum cannot be represented, and the expected day and hour are
  // those of kMax itself, so the shift has to stop at the limit. C++ division truncates toward
  // zero, which is why the kMin row subtracts one day and adds kDay to the remainder to get the
  // rounded-down values.
  const Case cases[] = {
      {100 * kDay + 23 * 3600 + 1800, 480 * 60, 101, 7},  // 23:30 UTC at UTC+8
      {100 * kDay + 3 * 3600, -480 * 60, 99, 19},         // 03:00 UTC at UTC-8
      {100 * kDay + 18 * 3600 + 2700, 330 * 60, 101, 0},  // 18:45 UTC at UTC+5:30
      {-1, 0, -1, 23},                                    // before the epoch: rounds down
      {0, -60, -1, 23},
      {kMax, 840 * 60, kMax / kDay, static_cast<int>((kMax % kDay) / 3600)},
      {kMin, -840 * 60, kMin / kDay - 1, static_cast<int>((kMin % kDay + kDay) / 3600)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_day(c.t, c.offset), c.day) << c.t << " " << c.offset;
    EXPECT_EQ(local_hour(c.t, c.offset), c.hour) << c.t << " " << c.offset;
  }
  // Midnight is given back in UTC: day 101 at UTC+8 starts at 101 * 86400 - 28800 = 8697600, which
  // is 16:00 UTC on day 100.
  EXPECT_EQ(local_midnight(101, 480 * 60), 101 * kDay - 480 * 60);
  // Here the day count times 86400 leaves the 64-bit range, and the result has to stop at the
  // nearest end instead of wrapping.
  EXPECT_EQ(local_midnight(kMax / 2, 0), kMax);
  EXPECT_EQ(local_midnight(kMin / 2, 0), kMin);
  // Subtracting kMin from 0 would give kMax + 1, so this case overflows in the offset step alone,
  // with a harmless day number.
  EXPECT_EQ(local_midnight(0, kMin), kMax);
}

TEST(LocalTime, MonthStartsAcrossYearsAndLeapDays) {
  // Day numbers of civil dates, 1970-01-01 being day 0.
  const auto day = [](int y, unsigned m, unsigned d) {
    // sys_days counts whole days from 1970-01-01, so the expected values come from the standard
    // calendar and not from the code under test.
    return static_cast<int64_t>(
        std::chrono::sys_days(std::chrono::year_month_day(
                                  std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)))
            .time_since_epoch()
            .count());
  };
  struct Case {
    int64_t today, this_month, last_month;
  };
  // January has to step back into December of the previous year, and 31 March has to reach 1
  // February although February has no 31st. The 1969 and 1600 rows use negative day numbers.
  const Case cases[] = {
      {day(2025, 1, 15), day(2025, 1, 1), day(2024, 12, 1)},
      {day(2025, 1, 1), day(2025, 1, 1), day(2024, 12, 1)},
      {day(2024, 3, 31), day(2024, 3, 1), day(2024, 2, 1)},
      {day(2024, 2, 29), day(2024, 2, 1), day(2024, 1, 1)},
      {day(1969, 12, 31), day(1969, 12, 1), day(1969, 11, 1)},
      {day(1600, 3, 1), day(1600, 3, 1), day(1600, 2, 1)},
  };
  for (const auto& c : cases) {
    const MonthStarts got = month_starts(c.today);
    EXPECT_EQ(got.this_month, c.this_month) << c.today;
    EXPECT_EQ(got.last_month, c.last_month) << c.today;
  }
  // Far ends: no overflow, and the first of a month never lies after the day.
  for (int64_t d : {kMax / 86'400, kMin / 86'400, kMax, kMin}) {
    // These days reach far beyond the years std::chrono can express, so only the order of the
    // results is checked, not exact dates.
    const MonthStarts got = month_starts(d);
    EXPECT_LE(got.this_month, d);
    EXPECT_LE(got.last_month, got.this_month);
  }
}

// ---- the database operations ---------------------------------------------------

class History : public ::testing::Test {
 protected:
  // Each test starts from its own in-memory database. The rows are uneven on purpose: track 1 has
  // an album with an overriding title, track 2 a blank artist, a negative rate and no format, and
  // track 3 neither title, artist nor album. A fatal failure here keeps the test body from
  // running, so tests may use db_ unchecked.
  void SetUp() override {
    db_ = open_db(":memory:");
    ASSERT_TRUE(db_);
    exec(
        "INSERT INTO albums (id, title, artist, display_title_override) VALUES "
        "(1, 'Stored', 'Album Artist', 'Shown'), (2, 'Plain', NULL, NULL);"
        "INSERT INTO tracks (id, path, mtime, title, artist, album_id, duration, sr, bits, ch, "
        "format_id) VALUES "
        "(1, '/m/one.flac', 0, 'One', 'Solo', 1, 200.5, 44100, 16, 2, 'flac'),"
        "(2, '/m/two.flac', 0, 'Two', '  ', 1, 100, -5, 24, 6, NULL),"
        "(3, '/m/three.flac', 0, NULL, NULL, NULL, 50, 96000, 24, 2, 'flac'),"
        "(4, '/m/four.flac', 0, 'Four', 'X', 2, 10, 48000, 16, 2, 'flac');");
  }

  void exec(std::string_view sql) {
    db_->with_conn([&](sqlite::Connection& c) { exec_or_fail(c, sql); });
  }
  Strings texts(std::string_view sql) {
    return db_->with_conn([&](sqlite::Connection& c) { return column_texts(c, sql); });
  }

  // Inserts a play at `at` for `track` with the next row id; returns the id.
  int64_t play(int64_t track, int64_t at) {
    // Writing the row directly lets a test choose the time, which record_play takes from the
    // clock. The id is read inside the same with_conn call, right after the insert it belongs to.
    return db_->with_conn([&](sqlite::Connection& c) {
      auto stmt = c.prepare("INSERT INTO play_history (track_id, played_at) VALUES (?1, ?2)");
      EXPECT_TRUE(stmt.ok());
      EXPECT_TRUE(stmt->bind(1, track).ok());
      EXPECT_TRUE(stmt->bind(2, at).ok());
      EXPECT_TRUE(stmt->execute().ok());
      return c.last_insert_rowid();
    });
  }

  PlayHistoryPage page(int64_t now, std::optional<HistoryCursor> cursor, uint32_t n) {
    auto p = db_->play_history_page(now, cursor, n);
    EXPECT_TRUE(p.ok()) << p.error();
    // A failed fetch yields an empty page without a cursor, so a loop that follows cursors ends
    // after the failure is reported.
    return p.ok() ? std::move(p).value() : PlayHistoryPage{};
  }

  // Turns the page's two cursor fields into the argument for the next fetch, or nullopt at the end
  // of the history. Only the first field is tested, which relies on both being set together; the
  // page walk below checks that.
  static std::optional<HistoryCursor> next_of(const PlayHistoryPage& p) {
    if (!p.next_before_played_at) return std::nullopt;
    return HistoryCursor{*p.next_before_played_at, *p.next_before_history_id};
  }

  static std::vector<int64_t> ids(const PlayHistoryPage& p) {
    std::vector<int64_t> out;
    for (const auto& e : p.entries) out.push_back(e.history_id);
    return out;
  }

  std::shared_ptr<LibraryDb> db_;
};

TEST_F(History, RecordingPlaysCountsStampsAndNumbers) {
  // Taken before the first play, so the two stamps can be bracketed between this moment and the
  // clock read afterwards.
  const int64_t before = unix_now_secs();
  auto first = db_->record_play(1);
  auto second = db_->record_play(1);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->play_count, 1u);
  EXPECT_EQ(second->play_count, 2u);
  EXPECT_GT(second->history_id, first->history_id);
  EXPECT_GE(first->last_played_at, before);
  EXPECT_LE(second->last_played_at, unix_now_secs());
  // The track row has to agree with what the second call returned, not merely hold some count and
  // time.
  EXPECT_EQ(texts("SELECT play_count || ' ' || last_played_at FROM tracks WHERE id = 1"),
            Strings{"2 " + std::to_string(second->last_played_at)});
  EXPECT_EQ(texts("SELECT ifnull(listened_seconds, 'NULL') FROM play_history"),
            (Strings{"NULL", "NULL"}));
  // Ordered JSON keeps keys in the order they were added, so comparing the dumped text also fixes
  // the key order.
  EXPECT_EQ(
      Json(*second).dump(),
      fmt::format(R"({{"playCount":2,"lastPlayedAt":{},"historyId":{},"listenedSeconds":null}})",
                  second->last_played_at, second->history_id));

  // Two plays in one second: the later id comes first.
  auto p = page(unix_now_secs() + 5, std::nullopt, 10);
  // A page leaves out plays later than the time it is given; asking five seconds ahead keeps both
  // in view.
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].history_id, second->history_id);

  auto missing = db_->record_play(99);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "track not found");
  // The refused play leaves no row behind: the count is still the two from above.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM play_history"), Strings{"2"});
}

// A play id is never handed out twice: after the newest plays go with their
// track, a late report of listened seconds for such a play finds nothing
// instead of landing on the next play.
TEST_F(History, PlayIdsAreNeverReused) {
  auto kept = db_->record_play(1);
  auto doomed = db_->record_play(2);
  ASSERT_TRUE(kept.ok() && doomed.ok());
  // Deleting the track removes its play, the newest one. An id chosen as the highest present plus
  // one would now be given out again.
  ASSERT_TRUE(db_->delete_tracks(std::vector<int64_t>{2}).ok());
  auto next = db_->record_play(3);
  ASSERT_TRUE(next.ok());
  EXPECT_GT(next->history_id, doomed->history_id);

  auto late = db_->set_play_listened(doomed->history_id, 30);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "play not found");
  EXPECT_EQ(texts("SELECT ifnull(listened_seconds, 'NULL') FROM play_history ORDER BY rowid"),
            (Strings{"NULL", "NULL"}));

  // Also when every play is gone, and across a reopen of the file.
  kavro::test::TempDir dir;
  const std::string path = dir.file("lib.db");
  int64_t last = 0;
  {
    auto db = open_db(path);
    db->with_conn([](sqlite::Connection& c) {
      exec_or_fail(c, "INSERT INTO tracks (id, path, mtime) VALUES (1, '/a', 0), (2, '/b', 0)");
    });
    ASSERT_TRUE(db->record_play(1).ok());
    auto r = db->record_play(2);
    ASSERT_TRUE(r.ok());
    last = r->history_id;
    // With both tracks gone the history is empty, so nothing in the remaining plays tells which
    // ids were used. The closing brace releases the database before the file is opened again, so
    // the knowledge has to come from the file.
    ASSERT_TRUE(db->delete_tracks(std::vector<int64_t>{1, 2}).ok());
  }
  auto db = open_db(path);
  db->with_conn([](sqlite::Connection& c) {
    exec_or_fail(c, "INSERT INTO tracks (id, path, mtime) VALUES (3, '/c', 0)");
  });
  auto r = db->record_play(3);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(r->history_id, last);
}

TEST_F(History, ListenedSecondsAreCheckedStoredAndOverwritten) {
  const int64_t id = play(1, 1000);
  struct Case {
    double seconds;
    std::string want;  // stored value, or the error text
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::string refused = "listened seconds must be a finite, non-negative number";
  // Negative zero passes the check and is stored as 0, while -1e-300 is refused however close to
  // zero it lies.
  const Case cases[] = {
      {12.5, "12.5"}, {0.0, "0"},      {-0.0, "0"}, {-1.0, refused},    {NAN, refused},
      {inf, refused}, {-inf, refused}, {7.0, "7"},  {-1e-300, refused},
  };
  // Follows what the row should hold. A refused value must not disturb it: after 0 the row still
  // reads 0 through -1, NaN and both infinities, and the final refusal leaves 7.
  std::string stored = "NULL";
  for (const auto& c : cases) {
    auto s = db_->set_play_listened(id, c.seconds);
    if (c.want == refused) {
      ASSERT_FALSE(s.ok()) << c.seconds;
      EXPECT_EQ(s.error(), refused);
    } else {
      ASSERT_TRUE(s.ok()) << s.error();
      stored = c.want;
    }
    EXPECT_EQ(texts("SELECT ifnull(listened_seconds, 'NULL') FROM play_history"), Strings{stored})
        << c.seconds;
  }
  EXPECT_EQ(texts("SELECT printf('%!.1f', listened_seconds) FROM play_history"), Strings{"7.0"});
  // Only one play exists, so the next id belongs to none.
  auto unknown = db_->set_play_listened(id + 1, 3);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "play not found");
}

TEST_F(History, EntriesCarryTheTrackAsTheHistoryViewShowsIt) {
  const int64_t a = play(1, 100);
  const int64_t b = play(2, 200);
  const int64_t c = play(3, 300);
  ASSERT_TRUE(db_->set_play_listened(a, 42.25).ok());
  const auto p = page(1000, std::nullopt, 10);
  ASSERT_EQ(ids(p), (std::vector<int64_t>{c, b, a}));
  // The album title is the override "Shown", not the stored title.
  EXPECT_EQ(Json(p.entries[2]).dump(),
            fmt::format(R"({{"historyId":{},"playedAt":100,"trackId":1,"title":"One",)"
                        R"("artist":"Solo","albumTitle":"Shown","path":"/m/one.flac",)"
                        R"("duration":200.5,"sampleRate":44100,"bitDepth":16,"channels":2,)"
                        R"("formatId":"flac","listenedSeconds":42.25}})",
                        a));
  // A blank artist falls back to the album's; a negative rate reads as 0.
  EXPECT_EQ(p.entries[1].artist, "Album Artist");
  EXPECT_EQ(p.entries[1].sample_rate, 0u);
  EXPECT_EQ(p.entries[1].channels, 6u);
  // No album, no title: nulls.
  EXPECT_EQ(Json(p.entries[0])["title"], nullptr);
  EXPECT_EQ(Json(p.entries[0])["albumTitle"], nullptr);
  EXPECT_EQ(Json(p.entries[0])["listenedSeconds"], nullptr);
  // All three plays fit on the page, so there is no cursor, and both keys are written as null
  // instead of being left out.
  EXPECT_TRUE(
      Json(p).dump().ends_with(R"(}],"nextBeforePlayedAt":null,"nextBeforeHistoryId":null})"));
}

TEST_F(History, PagesWalkTiesAndSizesWithoutGapsOrRepeats) {
  // 7 plays, four of them in one second.
  std::vector<int64_t> want;  // newest first
  std::vector<int64_t> inserted;
  // The remainder keeps track ids within the four that exist: second 50 gives track 3 and second
  // 60 gives track 1. Ids rise with insertion, so the reversed list is also the right order among
  // the four ties.
  for (int64_t at : {50, 60, 60, 60, 60, 70, 80}) inserted.push_back(play(1 + at % 4, at));
  want = {inserted[6], inserted[5], inserted[4], inserted[3],
          inserted[2], inserted[1], inserted[0]};
  // Lies after the time the walk uses, so it must not show up there. A fetch at exactly 5000
  // includes it.
  const int64_t future = play(1, 5000);

  // Sizes 1 to 4 put page borders inside the run of ties. Size 7 fits the history exactly and must
  // give no cursor, sparing the caller an empty last page.
  for (uint32_t n : {1u, 2u, 3u, 4u, 6u, 7u, 8u}) {
    std::vector<int64_t> seen;
    std::optional<HistoryCursor> cursor;
    int pages = 0;
    for (;;) {
      const auto p = page(1000, cursor, n);
      ++pages;
      EXPECT_LE(p.entries.size(), n);
      for (int64_t id : ids(p)) seen.push_back(id);
      EXPECT_EQ(p.next_before_played_at.has_value(), p.next_before_history_id.has_value());
      cursor = next_of(p);
      if (!cursor) break;
      EXPECT_EQ(p.entries.size(), n) << "a page with a cursor is full";
      EXPECT_EQ(cursor->history_id, p.entries.back().history_id);
      // Stops the test if the cursor fails to advance, which would otherwise loop forever.
      ASSERT_LT(pages, 20);
    }
    EXPECT_EQ(seen, want) << "page size " << n;
    // Rounded-up division: at size 3 it is (7 + 2) / 3 = 3 pages, holding 3, 3 and 1 plays.
    EXPECT_EQ(pages, static_cast<int>((want.size() + n - 1) / n)) << "page size " << n;
  }
  EXPECT_EQ(ids(page(5000, std::nullopt, 1)), std::vector<int64_t>{future});

  // Page size 0 is 1.
  const auto one = page(1000, std::nullopt, 0);
  EXPECT_EQ(ids(one), std::vector<int64_t>{want[0]});
  ASSERT_TRUE(one.next_before_played_at.has_value());

  // Plays recorded between two fetches shift nothing.
  const auto first = page(1000, std::nullopt, 3);
  play(2, 60);
  play(3, 90);
  // The first page ended on a play at second 60. The new play at 60 has a higher id and so sorts
  // before the cursor, as does the one at 90. Skipping a fixed three rows instead would show
  // want[2] a second time.
  const auto second = page(1000, next_of(first), 3);
  EXPECT_EQ(ids(second), (std::vector<int64_t>{want[3], want[4], want[5]}));
}

TEST_F(History, PageSizeIsHeldTo200) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO play_history (track_id, played_at) SELECT 1 + i % 4, i FROM n");
  // The plays sit at seconds 1 to 250. A request for 500 is cut to 200, covering 250 down to 51,
  // and the cursor at 51 leaves the other 50.
  const auto p = page(1000, std::nullopt, 500);
  EXPECT_EQ(p.entries.size(), 200u);
  EXPECT_EQ(p.next_before_played_at, 51);
  EXPECT_EQ(page(1000, next_of(p), 500).entries.size(), 50u);
}

TEST_F(History, DeletedTracksLeaveThePagesAndTheRecentList) {
  play(1, 10);
  play(2, 20);
  play(1, 30);
  ASSERT_TRUE(db_->delete_tracks(std::vector<int64_t>{1}).ok());
  const auto p = page(1000, std::nullopt, 10);
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].track_id, 2);
  auto recent = db_->recently_played_tracks(10);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].id, 2);
}

TEST_F(History, RecentlyPlayedListsEachTrackOnceByItsLatestPlay) {
  play(1, 10);
  play(2, 20);
  play(1, 30);
  play(4, 30);  // same second as track 1's latest: the higher id first
  // Inserted last but played earliest, so ordering by row id instead of time would wrongly put
  // track 2 first.
  play(2, 5);
  auto recent = db_->recently_played_tracks(100);
  ASSERT_TRUE(recent.ok()) << recent.error();
  std::vector<int64_t> got;
  for (const auto& r : *recent) got.push_back(r.id);
  // Tracks 4 and 1 tie at 30, and track 2 follows with 20. Track 3 was never played and is absent.
  EXPECT_EQ(got, (std::vector<int64_t>{4, 1, 2}));
  // A limit of 0 is raised to 1.
  EXPECT_EQ(db_->recently_played_tracks(0)->size(), 1u);
  EXPECT_EQ(db_->recently_played_tracks(2)->size(), 2u);
}

// The list equals the one a GROUP BY over the whole history gives, on a
// random history with many ties, orphaned plays and lengths across the clamp.
TEST_F(History, RecentlyPlayedMatchesTheWholeHistoryQuery) {
  // Together with the four tracks of the fixture this gives ids 1 to 400, the range the random
  // plays draw from.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 5 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO tracks (id, path, mtime, title) SELECT i, '/m/' || i, 0, 't' || i FROM n");
  // The fixed seed keeps a failure repeatable. With 3000 plays over 500 seconds, about six share
  // each second.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) play(1 + static_cast<int64_t>(rng() % 400), rng() % 500);
  // Plays of a track row that is gone (written with the foreign keys off).
  exec(
      "PRAGMA foreign_keys = OFF; INSERT INTO play_history VALUES (9999, 499, NULL), "
      "(9998, 498, NULL); PRAGMA foreign_keys = ON;");

  // The inner join drops orphaned plays before the limit applies, and ties on the latest play go
  // to the higher track id.
  const std::string reference = track_select(
      "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id "
      "JOIN (SELECT track_id, MAX(played_at) AS last_played FROM play_history "
      "GROUP BY track_id) h ON h.track_id = t.id "
      "ORDER BY h.last_played DESC, t.id DESC LIMIT ?1");
  for (uint32_t limit : {0u, 1u, 7u, 50u, 100u, 101u, 5000u}) {
    auto got = db_->recently_played_tracks(limit);
    ASSERT_TRUE(got.ok()) << got.error();
    auto want = db_->with_conn([&](sqlite::Connection& c) {
      auto stmt = c.prepare(reference);
      EXPECT_TRUE(stmt.ok());
      // The reference gets the same 1 to 100 clamp the list is expected to apply, so 0 compares as
      // 1, and both 101 and 5000 as 100.
      return LibraryDb::collect_tracks(*stmt, std::clamp<int64_t>(limit, 1, 100));
    });
    ASSERT_TRUE(want.ok()) << want.error();
    EXPECT_EQ(*got, *want) << "limit " << limit;
  }
}

}  // namespace
}  // namespace kavro::library
