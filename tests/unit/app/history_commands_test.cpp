// The play and statistics commands through the dispatcher: argument kinds,
// defaults, the offset clamp, the cursor rule, and that refused input
// changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/shell/bridge_server.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/playback/routing.hpp"
#include "src/library/library_db.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

using testing::CommandLayer;

// Turns success and failure into one text, so a table can hold either kind of expected outcome and
// failure messages can print any reply.
std::string shown(const Result<json>& r) {
  return r.ok() ? shell::bridge_json_text(r.value()) : "error: " + r.error();
}

// Each test starts from an empty in-memory database with two tracks and no plays.
class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = library::LibraryDb::open(":memory:");
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    // The commands find the database through the application's state. Sharing this one object lets
    // the tests' own SQL see what a command wrote.
    ASSERT_TRUE(layer_.app().state().manage(db_));
    exec(
        "INSERT INTO tracks (id, path, mtime, title, duration, sr, bits, ch) VALUES "
        "(1, '/m/a.flac', 0, 'A', 100, 44100, 16, 2), (2, '/m/b.flac', 0, 'B', 50, 0, 0, 2)");
  }

  // The assertion returns from the lambda only: a failing statement marks the test as failed, but
  // the test body goes on.
  void exec(std::string_view sql) {
    db_->with_conn([&](library::sqlite::Connection& c) { ASSERT_TRUE(c.exec(sql).ok()); });
  }
  // Reads the first column of the first row as a string. Queries for a number turn it into text
  // themselves, with printf or by joining it to a string.
  std::string text(std::string_view sql) {
    return db_->with_conn([&](library::sqlite::Connection& c) {
      auto stmt = c.prepare(sql);
      EXPECT_TRUE(stmt.ok());
      EXPECT_TRUE(stmt->step_row().ok());
      auto v = stmt->column<std::string>(0);
      return v.ok() ? *v : std::string("?");
    });
  }
  // Everything a refused command could have touched.
  std::string state() {
    // Joining a NULL with || gives NULL and group_concat skips it, so without the inner ifnull a
    // track never played or a play without seconds would vanish from the text. The outer ifnull
    // covers an empty play_history, which would otherwise turn the whole result into NULL.
    return text(
        "SELECT (SELECT group_concat(id || ':' || play_count || ':' || "
        "ifnull(last_played_at, '-'), ',') FROM tracks) || '|' || "
        "ifnull((SELECT group_concat(rowid || ':' || track_id || ':' || "
        "ifnull(listened_seconds, '-'), ',') FROM play_history), '')");
  }

  // Takes the arguments as JSON text, so a test can write the exact kind it means: 1.5, null, a
  // string or a missing key.
  Result<json> call(const std::string& name, const std::string& args) {
    return layer_.call(name, json::parse(args));
  }

  CommandLayer layer_{{commands::history_commands()}};
  std::shared_ptr<library::LibraryDb> db_;
};

TEST_F(HistoryCommands, RecordAndReportListenedSeconds) {
  const auto first = call("track_record_play", R"({"trackId": 1})");
  const auto second = call("track_record_play", R"({"trackId": 1})");
  ASSERT_TRUE(first.ok() && second.ok()) << shown(first);
  EXPECT_EQ(first.value()["playCount"], 1);
  EXPECT_EQ(second.value()["playCount"], 2);
  // Both plays may fall within the same second, yet each gets its own history row.
  EXPECT_NE(first.value()["historyId"], second.value()["historyId"]);
  const int64_t id = second.value()["historyId"];
  // Doubled braces are fmt's escape for the literal braces of the JSON object.
  EXPECT_EQ(
      shown(call("track_set_listened", fmt::format(R"({{"historyId": {}, "seconds": 12.5}})", id))),
      "null");
  EXPECT_EQ(text("SELECT printf('%.1f', listened_seconds) FROM play_history WHERE rowid = " +
                 std::to_string(id)),
            "12.5");
}

// One start is one play: pages that take over the file the engine holds
// (a reload, a second page, the native window) get the play the first one
// recorded, with its listened seconds, until the next load.
TEST_F(HistoryCommands, ThePlayOfTheLoadedFileIsRecordedOncePerLoad) {
  // The record of what is loaded has to be in the application's state before the first call, as
  // onceForLoad is judged against it.
  auto prefs = std::make_shared<playback::PlaybackPrefs>();
  ASSERT_TRUE(layer_.app().state().manage(prefs));
  prefs->set_loaded("/m/a.flac", json{{"id", 1}, {"path", "/m/a.flac"}});

  // Nothing is recorded for this load yet, so this call creates the play, with null for its
  // seconds.
  const auto first = call("track_record_play", R"({"trackId": 1, "onceForLoad": true})");
  ASSERT_TRUE(first.ok()) << shown(first);
  EXPECT_EQ(first.value()["playCount"], 1);
  EXPECT_TRUE(first.value()["listenedSeconds"].is_null());
  const int64_t id = first.value()["historyId"];
  ASSERT_TRUE(
      call("track_set_listened", fmt::format(R"({{"historyId": {}, "seconds": 41.5}})", id)).ok());

  // Same load, same track: the reply brings back the existing play with the seconds reported so
  // far, and the count stays at 1.
  const auto again = call("track_record_play", R"({"trackId": 1, "onceForLoad": true})");
  ASSERT_TRUE(again.ok()) << shown(again);
  EXPECT_EQ(again.value()["historyId"], id);
  EXPECT_EQ(again.value()["playCount"], 1);
  EXPECT_EQ(again.value()["listenedSeconds"], 41.5);
  // The tables must agree with the reply. The text reads play count, history rows, seconds.
  EXPECT_EQ(text(fmt::format(
                "SELECT (SELECT play_count FROM tracks WHERE id = 1) || ':' || "
                "(SELECT count(*) FROM play_history) || ':' || "
                "(SELECT printf('%.1f', listened_seconds) FROM play_history WHERE rowid = {})",
                id)),
            "1:1:41.5");

  // Another track than the loaded one, and calls without the flag, count every time.
  for (const char* args : {R"({"trackId": 2, "onceForLoad": true})",
                           R"({"trackId": 2, "onceForLoad": true})", R"({"trackId": 1})"}) {
    const auto r = call("track_record_play", args);
    ASSERT_TRUE(r.ok()) << shown(r);
    EXPECT_NE(r.value()["historyId"], id);
  }
  // Track 1 has the play of the load and the one without the flag; track 2 has two flagged plays,
  // neither joined to a load because it is not the loaded track.
  EXPECT_EQ(text("SELECT group_concat(play_count) FROM tracks"), "2,2");

  // The next load (the same file started again) is a new play; so is one after a stop.
  const auto load_again = [&] { prefs->set_loaded("/m/a.flac", json{{"id", 1}}); };
  // No path stands for nothing loaded. The load after it names the same file and still starts a
  // new play.
  const auto stop_and_load = [&] {
    prefs->set_loaded(std::nullopt, nullptr);
    load_again();
  };
  // The two lambdas have different types, so both are wrapped in std::function to fit one list.
  for (const auto& next_start :
       {std::function<void()>(load_again), std::function<void()>(stop_and_load)}) {
    next_start();
    const auto next = call("track_record_play", R"({"trackId": 1, "onceForLoad": true})");
    ASSERT_TRUE(next.ok()) << shown(next);
    EXPECT_NE(next.value()["historyId"], id);
    EXPECT_TRUE(next.value()["listenedSeconds"].is_null());
  }
  // Two plays from before, plus one for each of the two new starts.
  EXPECT_EQ(text("SELECT '' || play_count FROM tracks WHERE id = 1"), "4");
}

TEST_F(HistoryCommands, RefusedInputGetsItsTextAndChangesNothing) {
  const auto played = call("track_record_play", R"({"trackId": 1})");
  ASSERT_TRUE(played.ok());
  const int64_t id = played.value()["historyId"];
  // Taken after one real play, so a refused command that altered counts, times or seconds would
  // show.
  const std::string before = state();
  // An empty want marks an argument error, for which only the command's name is looked for in the
  // message; other texts must match exactly.
  struct Case {
    std::string command, args, want;
  };
  // A cursor with one half missing is refused whether that half is absent or null. 4294967296 is
  // one more than 32 unsigned bits can hold, so it fails as an argument instead of being clamped
  // like a merely large limit. The home statistics have no default offset, so empty arguments are
  // refused.
  const Case cases[] = {
      {"track_record_play", R"({"trackId": 999})", "error: track not found"},
      {"track_record_play", R"({"trackId": 1.5})", ""},
      {"track_set_listened", R"({"historyId": 999, "seconds": 3})", "error: play not found"},
      {"track_set_listened", fmt::format(R"({{"historyId": {}, "seconds": -1}})", id),
       "error: listened seconds must be a finite, non-negative number"},
      {"track_set_listened", fmt::format(R"({{"historyId": {}, "seconds": -0.001}})", id),
       "error: listened seconds must be a finite, non-negative number"},
      {"track_set_listened", fmt::format(R"({{"historyId": {}, "seconds": null}})", id), ""},
      {"track_set_listened", fmt::format(R"({{"historyId": {}, "seconds": "NaN"}})", id), ""},
      {"library_play_history", R"({"beforePlayedAt": 5})",
       "error: play history cursor needs both beforePlayedAt and beforeHistoryId"},
      {"library_play_history", R"({"beforeHistoryId": 5, "beforePlayedAt": null})",
       "error: play history cursor needs both beforePlayedAt and beforeHistoryId"},
      {"library_play_history", R"({"limit": -1})", ""},
      {"library_play_history", R"({"limit": 4294967296})", ""},
      {"library_recently_played", R"({"limit": -1})", ""},
      {"library_home_stats", R"({})", ""},
      {"library_stats_overview", R"({"tzOffsetMinutes": 1.5})", ""},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.ok()) << c.command << " " << c.args << " -> " << shown(reply);
    if (c.want.empty()) {
      // An argument error names the command.
      EXPECT_NE(reply.error().find(c.command), std::string::npos) << reply.error();
    } else {
      EXPECT_EQ(shown(reply), c.want) << c.command << " " << c.args;
    }
    // Compared after each case, so the failure names the command that wrote something.
    EXPECT_EQ(state(), before) << c.command << " " << c.args;
  }
}

// Fourteen hours are 840 minutes. An offset past that, by one minute or by thousands, must give
// the same reply as the limit itself, in both directions.
TEST_F(HistoryCommands, OffsetsBeyondFourteenHoursAreHeldAtTheLimit) {
  const int64_t now = *commands::seconds_since_epoch(std::chrono::system_clock::now());
  // Plays spread over the last days, at every hour.
  for (int64_t back = 0; back < 72; ++back) {
    // The extra second keeps even the newest of the 72 plays in the past.
    exec(fmt::format("INSERT INTO play_history (track_id, played_at) VALUES (1, {})",
                     now - back * 3600 - 1));
  }
  for (const auto* command : {"library_home_stats", "library_stats_overview"}) {
    for (auto [beyond, limit] : {std::pair{10000, 840}, std::pair{-10000, -840},
                                 std::pair{841, 840}, std::pair{-841, -840}}) {
      const auto a = call(command, fmt::format(R"({{"tzOffsetMinutes": {}}})", beyond));
      const auto b = call(command, fmt::format(R"({{"tzOffsetMinutes": {}}})", limit));
      ASSERT_TRUE(a.ok() && b.ok()) << shown(a);
      EXPECT_EQ(shown(a), shown(b)) << command << " " << beyond;
    }
  }
  // Minutes become seconds: 330 * 60 = 19800. The extremes show that the limit applies before the
  // multiplication, since 60 times either one would overflow; they end at 840 * 60 = 50400 with
  // their sign kept.
  EXPECT_EQ(commands::offset_seconds(330), 19'800);
  EXPECT_EQ(commands::offset_seconds(std::numeric_limits<int64_t>::min()), -50'400);
  EXPECT_EQ(commands::offset_seconds(std::numeric_limits<int64_t>::max()), 50'400);
}

TEST_F(HistoryCommands, PagesAndListsTakeTheirDefaultsAndClamps) {
  // 250 plays, one per second from 1001 to 1250, alternating between the two tracks. That is more
  // than the largest page, so a count of 200 comes from the clamp and not from a lack of rows.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO play_history (track_id, played_at) SELECT 1 + i % 2, 1000 + i FROM n");
  // A failed call is reported here and counts as 0.
  const auto count = [&](const char* args) {
    const auto r = call("library_play_history", args);
    EXPECT_TRUE(r.ok()) << shown(r);
    return r.ok() ? r.value()["entries"].size() : 0;
  };
  EXPECT_EQ(count(R"({})"), 60u);
  // Null means the same as a missing argument, and with both cursor halves null the listing starts
  // at the newest play.
  EXPECT_EQ(count(R"({"limit": null, "beforePlayedAt": null, "beforeHistoryId": null})"), 60u);
  // Zero is raised to one entry, not read as "none" or "no limit".
  EXPECT_EQ(count(R"({"limit": 0})"), 1u);
  EXPECT_EQ(count(R"({"limit": 1000})"), 200u);
  // The largest value that still passes as an argument; one more is an error, as the refused cases
  // show.
  EXPECT_EQ(count(R"({"limit": 4294967295})"), 200u);
  // A cursor of two plays in one second: the older id comes on the next page.
  exec("INSERT INTO play_history (track_id, played_at) VALUES (1, 5000), (2, 5000)");
  const auto top = call("library_play_history", R"({"limit": 1})");
  ASSERT_TRUE(top.ok());
  const json& page = top.value();
  EXPECT_EQ(page["entries"][0]["playedAt"], 5000);
  // The reply's own two cursor fields go straight back in. The time alone could not tell the plays
  // at 5000 apart: the next page would either skip the second or repeat the first.
  const auto next =
      call("library_play_history",
           fmt::format(R"({{"limit": 1, "beforePlayedAt": {}, "beforeHistoryId": {}}})",
                       page["nextBeforePlayedAt"].get<int64_t>(),
                       page["nextBeforeHistoryId"].get<int64_t>()));
  ASSERT_TRUE(next.ok()) << shown(next);
  EXPECT_EQ(next.value()["entries"][0]["playedAt"], 5000);
  EXPECT_LT(next.value()["entries"][0]["historyId"], page["entries"][0]["historyId"]);

  const auto recent = call("library_recently_played", R"({})");
  ASSERT_TRUE(recent.ok());
  // Two entries for 252 plays: the list holds each track once.
  EXPECT_EQ(recent.value().size(), 2u);
  EXPECT_EQ(recent.value()[0]["id"], 2);  // both last played at 5000: the higher id first
  // Zero is raised to one here too.
  EXPECT_EQ(call("library_recently_played", R"({"limit": 0})").value().size(), 1u);
}

// The conversion takes the time as an argument, so both sides of the epoch can be tried without
// touching the system clock.
TEST(Clock, BeforeTheEpochIsAnError) {
  using std::chrono::system_clock;
  EXPECT_EQ(
      commands::seconds_since_epoch(system_clock::time_point{} - std::chrono::seconds(1)).error(),
      "second time provided was later than self");
  // Part seconds are cut off, not rounded: 1999 ms is 1 s.
  EXPECT_EQ(
      *commands::seconds_since_epoch(system_clock::time_point{} + std::chrono::milliseconds(1999)),
      1);
}

}  // namespace
}  // namespace kavro::app
