// The track lists go to the page as text written straight from the rows; the
// bytes must be exactly those of the rows' JSON value written by nlohmann,
// whatever the rows hold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/system/system.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/track_rows_text.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

using library::TrackRow;
using testing::ShellHarness;
using testing::WsTestClient;

std::string nlohmann_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(TrackRowsText, IsNlohmannsTextOfTheRows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  TrackRow full;
  full.id = 9007199254740993;
  full.path = "/m/\"q\"\\b/\x01\x1f\x7f\n\t.flac";
  full.title = "Bj\xc3\xb6rk \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5";
  full.artist = "";
  full.album_id = -1;
  full.album_title = "</script>\b\f\r";
  full.track_no = 4294967295u;
  full.duration = 0.1 + 0.2;
  full.sample_rate = 192000;
  full.bit_depth = 24;
  full.channels = 2;
  full.rating = 5;
  full.favorite = true;
  full.play_count = 7;
  full.last_played_at = -1700000000;
  full.missing = true;
  full.genre = "Rock\xe2\x80\xa8";
  full.composer = "x";
  full.rg_track_gain = -6.5;
  full.rg_track_peak = 1e-300;
  full.rg_album_gain = 1e21;
  full.rg_album_peak = 100.0;
  full.loudness_lufs = -0.0;
  full.loudness_tp = 5e-324;
  TrackRow odd;  // every optional absent, doubles without a JSON form
  odd.path = std::string("/m/\xff\xfe bad \xc3(\xe2\x82 \xf0\x9f\x8e.mp3");
  odd.duration = nan;
  odd.rg_track_gain = inf;
  odd.rg_track_peak = -inf;
  odd.rg_album_gain = nan;
  TrackRow long_text;
  long_text.path = std::string(200000, 'a') + "\"" + std::string(70000, '\x02');

  const std::vector<std::vector<TrackRow>> cases = {
      {}, {full}, {odd}, {full, odd, long_text, full}};
  for (const auto& rows : cases) {
    SCOPED_TRACE(rows.size());
    EXPECT_EQ(track_rows_text(rows).text, nlohmann_text(encode(rows)));
  }
}

// The real commands over the bridge: the frame is the one nlohmann writes for
// {id, ok, value} with the old JSON value of the same rows. (The library
// refuses to read text that is not UTF-8; the writer's repair of such text is
// covered above.)
TEST(TrackListReply, FrameIsByteForByteTheJsonValuesText) {
  ShellHarness shell({commands::library_commands(), commands::history_commands()});
  auto opened = library::LibraryDb::open(":memory:");
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto db = *opened;
  ASSERT_TRUE(shell.app().state().manage(db));
  db->with_conn([](library::sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("INSERT INTO albums (id, title, artist) VALUES "
                       "(1, 'Al\"bum\\', 'B\xc3\xb6' || char(1)), (2, 'Plain', NULL);"
                       "INSERT INTO tracks (id, path, mtime, title, artist, album_id, track_no, "
                       "duration, sr, bits, ch, rating, favorite, play_count, last_played_at, "
                       "genre, composer, rg_track_gain, rg_track_peak, rg_album_gain, "
                       "rg_album_peak, loudness_lufs, loudness_tp) VALUES "
                       "(1, '/m/a \"q\" \\ ' || char(10) || char(31) || '.flac', 0, "
                       " 'T\xe6\x97\xa5' || char(9), NULL, 1, 3, 241.733, 44100, 16, 2, 4, 1, 12, "
                       " 1700000000, 'Jazz', 'C', -7.25, 0.98, 9e999, -9e999, -14.1, -1.0),"
                       "(2, '/m/' || char(127, 8232, 65533) || '.mp3', 0, char(0, 31) || 'z', "
                       " 'Solo', 2, NULL, 9e999, 0, 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL, NULL, "
                       " NULL, NULL, NULL, NULL),"
                       "(3, '/m/c.opus', 0, NULL, NULL, NULL, NULL, 0, 48000, 0, 1, 0, 0, 3, "
                       " 1600000000, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
                       "INSERT INTO play_history (track_id, played_at) VALUES "
                       "(1, 1700000000), (2, 1700000005), (3, 1600000000)")
                    .ok());
  });

  auto all = db->all_tracks();
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 3u);
  auto album = db->tracks_for_album(1);
  auto recent = db->recent_tracks(100);
  auto played = db->recently_played_tracks(100);
  ASSERT_TRUE(album.ok() && recent.ok() && played.ok());
  ASSERT_FALSE(played->empty());

  // Slices of the whole list, as a page asks for its first screen: cut from
  // the same order, and empty past the end.
  const std::vector<TrackRow> middle = {(*all)[1]};
  const std::vector<TrackRow> tail = {(*all)[1], (*all)[2]};
  const std::vector<TrackRow> none;
  struct Case {
    const char* cmd;
    json args;
    const std::vector<TrackRow>& rows;
  };
  const Case cases[] = {
      {"library_all_tracks", json::object(), *all},
      {"library_all_tracks", {{"offset", 1}, {"limit", 1}}, middle},
      {"library_all_tracks", {{"offset", 1}}, tail},
      {"library_all_tracks", {{"limit", 0}}, none},
      {"library_all_tracks", {{"offset", 7}, {"limit", 2}}, none},
      {"library_tracks", {{"albumId", 1}}, *album},
      {"library_recent_tracks", json::object(), *recent},
      {"library_recently_played", json::object(), *played},
  };
  WsTestClient page = shell.page();
  ASSERT_TRUE(page.open());
  int64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ++id;
    json request;
    request["id"] = id;
    request["cmd"] = c.cmd;
    request["args"] = c.args;
    ASSERT_TRUE(page.send_text(request.dump()));
    auto frame = page.read_text();
    ASSERT_TRUE(frame);
    json expected;
    expected["id"] = id;
    expected["ok"] = true;
    expected["value"] = encode(c.rows);
    EXPECT_EQ(*frame, nlohmann_text(expected));

    // In-process callers still get a JSON value: the same one, parsed.
    auto value = shell.call(c.cmd, c.args);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(nlohmann_text(*value), nlohmann_text(encode(c.rows)));
  }

  // An error stays an error.
  ASSERT_TRUE(page.send_text(R"({"id":"e","cmd":"library_tracks","args":{"albumId":"x"}})"));
  auto frame = page.read_text();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("ok":false)"), std::string::npos) << *frame;
}

// Resident memory of this process, in bytes.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A library whose rows fill several of the blocks they are staged in before
// they are put in order (some running over from one block into the next),
// and whose reply is written as it is sent, in many buffers: the reply is
// still exactly the rows' text, and once it has been sent its memory goes
// back to the system instead of staying with an idle player.
TEST(TrackListReply, ALargeLibrarysReplyIsExactAndItsMemoryGoesBack) {
  kavro::test::TempDir dir;
  auto opened = library::LibraryDb::open(dir.file("library.db"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto db = *opened;
  db->with_conn([](library::sqlite::Connection& c) {
    // Rows of different lengths (paths from short to over 255 bytes), album
    // titles out of id order, some tracks without album or number, ids with
    // a gap, and rows equal in every key of the order at both ends of the
    // table (the list keeps them in table order).
    ASSERT_TRUE(
        c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
               "INSERT INTO albums (id, title, artist) "
               "SELECT i, 'Album ' || (i * 7919 % 3001), 'Artist ' || (i % 300) FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
               "INSERT INTO tracks (id, path, mtime, title, artist, album_id, track_no, "
               "duration, sr, bits, ch, genre) "
               "SELECT i + 100, '/music/Artist ' || (i % 300) || '/' || "
               "substr(hex(randomblob(160)), 1, i % 300) || '/' || i || '.flac', 0, "
               "'Track ' || i, 'Artist ' || (i % 300), CASE WHEN i % 97 = 0 THEN NULL "
               "ELSE i % 3000 + 1 END, CASE WHEN i % 31 = 0 THEN NULL ELSE i % 13 END, "
               "180.25 + i % 7, 44100, 16, 2, 'Rock' FROM n;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
               "INSERT INTO tracks (id, path, mtime, title, duration, sr, bits, ch) "
               "SELECT id, '/same/' || id || '.flac', 0, 'Same', 1, 44100, 16, 2 "
               "FROM (SELECT i AS id FROM n UNION ALL SELECT 60000 + i FROM n)")
            .ok());
  });
  auto rows = db->all_tracks();
  ASSERT_TRUE(rows.ok()) << rows.error();
  const std::string expected = nlohmann_text(encode(*rows));
  ASSERT_GT(expected.size(), size_t{16} << 20);

  // A library this large is read in two parts at once; the order over both
  // is the order of one pass.
  {
    std::vector<std::vector<int64_t>> parts;
    auto order =
        db->visit_all_tracks_in_parts([&](size_t count, size_t) { parts.resize(count); },
                                      [&](size_t part, const library::TrackView& v) -> Status {
                                        parts[part].push_back(v.id);
                                        return {};
                                      });
    ASSERT_TRUE(order.ok()) << order.error();
    ASSERT_EQ(parts.size(), 2u);
    std::vector<int64_t> read;
    for (const auto& part : parts) read.insert(read.end(), part.begin(), part.end());
    std::vector<int64_t> listed, expected_ids;
    for (const uint32_t i : *order) listed.push_back(read.at(i));
    for (const TrackRow& row : *rows) expected_ids.push_back(row.id);
    EXPECT_EQ(listed, expected_ids);
  }

  // Over the bridge, the whole list and a long slice that starts in the
  // middle: each one message, exactly the text of its rows; also under an id
  // longer than the buffer the message is put together in.
  {
    ShellHarness shell({commands::library_commands()});
    ASSERT_TRUE(shell.app().state().manage(db));
    WsTestClient page = shell.page();
    ASSERT_TRUE(page.open());
    const std::vector<TrackRow> slice(rows->begin() + 1001, rows->end());
    const std::string sliced = nlohmann_text(encode(slice));
    ASSERT_GT(sliced.size(), size_t{2} << 20);
    const std::string long_id = "\"" + std::string(size_t{600} << 10, 'i') + "\"";
    const std::pair<std::string, const std::string*> cases[] = {
        {"1", &expected}, {"2", &sliced}, {long_id, &expected}};
    ASSERT_TRUE(page.send_text(R"({"id":1,"cmd":"library_all_tracks"})"));
    ASSERT_TRUE(page.send_text(R"({"id":2,"cmd":"library_all_tracks","args":{"offset":1001}})"));
    ASSERT_TRUE(page.send_text(R"({"id":)" + long_id + R"(,"cmd":"library_all_tracks"})"));
    for (const auto& [id, text] : cases) {
      auto frame = page.read_text();
      ASSERT_TRUE(frame);
      EXPECT_TRUE(*frame == R"({"id":)" + id + R"(,"ok":true,"value":)" + *text + "}")
          << "reply " << id.substr(0, 8) << " differs from its rows' text";
    }
  }
  rows->clear();
  rows->shrink_to_fit();
  sys::return_free_heap();
  const size_t before = resident_bytes();

  auto reply = all_tracks_text(*db, 0, std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->joined() == expected) << "the reply differs from the rows' text";
  ASSERT_TRUE(reply->source);
  // As the bridge does once the frame is written.
  *reply = shell::RawJson{};

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t after = resident_bytes();
  while (after > before + (size_t{8} << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = resident_bytes();
  }
  EXPECT_LE(after, before + (size_t{8} << 20))
      << "resident memory grew by " << (after - before) / 1024 << " KB and stayed";
}

}  // namespace
}  // namespace kavro::app
