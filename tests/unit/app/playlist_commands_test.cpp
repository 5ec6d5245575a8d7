// The playlist commands: a whole session through the bridge (fill, reorder
// after library deletions, smart playlists, folders, M3U out and back in),
// the replies' shapes, and the M3U import's reports for every kind of entry.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kavro-engine/src/player.hpp"
#include "src/app/commands/commands.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::app {
namespace {

using kavro::test::WsTestClient;
using testing::CommandLayer;
using testing::ShellHarness;
using Strings = std::vector<std::string>;

// Both tables are needed because the session deletes library tracks with library_delete_tracks
// between its playlist commands.
std::vector<std::span<const CommandDef>> tables() {
  return {commands::playlist_commands(), commands::library_commands()};
}

// Opens a fresh in-memory library with eight fixed tracks. The tests below rely on the exact ids,
// ratings and row count, so a row added here changes expected numbers such as the preview count of
// 8 in the last test.
std::shared_ptr<library::LibraryDb> library_with_tracks() {
  auto db = library::LibraryDb::open(":memory:", library::testing::failing_probe());
  // The ASSERT_ macros need a function that returns void, so a helper with a result has to use
  // EXPECT_.
  EXPECT_TRUE(db.ok());
  (*db)->with_conn([](library::sqlite::Connection& c) {
    // The rows carry the edge cases. Track 2 has no title and a duration of 0, track 1 lasts 215.5
    // seconds and has to be rounded, and ratings fall from 5 to 0 over ids 1 to 6. Tracks 7 and 8
    // share the file name dup.flac in different folders, so the name alone cannot tell them apart.
    library::testing::exec_or_fail(
        c,
        "INSERT INTO albums (id, title, artist) VALUES (1, 'A', 'X');"
        "INSERT INTO tracks (id, path, mtime, title, album_id, duration, rating) VALUES "
        "(1, '/m/one.flac', 1, 'One', 1, 215.5, 5), (2, '/m/two.flac', 1, NULL, 1, 0, 4), "
        "(3, '/m/three.flac', 1, 'Three', 1, 3, 3), (4, '/m/four.flac', 1, 'Four', 1, 4, 2), "
        "(5, '/m/five.flac', 1, 'Five', 1, 5, 1), (6, '/m/six.flac', 1, 'Six', 1, 6, 0), "
        "(7, '/x/dup.flac', 1, 'D1', NULL, 1, 0), (8, '/y/dup.flac', 1, 'D2', NULL, 1, 0);");
  });
  return *db;
}

// Keeps the order of the reply, so comparing the result checks the playlist's order as well as its
// members.
std::vector<int64_t> ids_of(const json& tracks) {
  std::vector<int64_t> out;
  for (const auto& t : tracks) out.push_back(t["id"].get<int64_t>());
  return out;
}

// The steps build on each other: the counts and ids expected late in the session follow from the
// deletions and edits made earlier.
TEST(PlaylistCommands, ASessionThroughTheBridge) {
  ShellHarness shell(tables());
  auto db = library_with_tracks();
  ASSERT_TRUE(shell.app().state().manage(db));
  kavro::test::TempDir dir;
  auto page = shell.page();
  ASSERT_TRUE(page.open());
  int64_t next_id = 1;
  // Returns the whole reply, so a refused command can be checked by its "error". Every call takes
  // a new id, by which its reply is matched.
  auto call = [&](const std::string& cmd, const json& args = json::object()) {
    auto reply = page.call(next_id++, cmd, args);
    EXPECT_TRUE(reply.has_value()) << cmd;
    return reply ? *reply : json();
  };
  // For commands that must succeed: checks "ok" and hands back only the value, which is null for
  // commands with nothing to report.
  auto value = [&](const std::string& cmd, const json& args = json::object()) {
    auto reply = call(cmd, args);
    EXPECT_TRUE(reply["ok"].get<bool>()) << cmd << ": " << reply.dump();
    return reply["value"];
  };

  // The blanks around the name are there to be trimmed: "  Road  " is stored as "Road".
  const json created = value("playlist_create", {{"name", "  Road  "}});
  Strings keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this also checks that the reply keeps its keys in
  // the order they were inserted.
  EXPECT_EQ(keys, (Strings{"id", "name", "trackCount", "createdAt", "updatedAt", "folderId",
                           "smartRule"}));
  EXPECT_EQ(created["name"], "Road");
  const int64_t road = created["id"];
  for (int64_t t : {1, 2, 3, 4, 5, 6}) {
    EXPECT_TRUE(value("playlist_add_track", {{"playlistId", road}, {"trackId", t}}).is_null());
  }
  EXPECT_EQ(call("playlist_add_track", {{"playlistId", road}, {"trackId", 1}})["error"],
            "track is already in playlist");
  // The library loses two tracks in the middle, then the user edits the list.
  EXPECT_EQ(value("library_delete_tracks", {{"trackIds", {2, 4}}}), 2);
  EXPECT_TRUE(value("playlist_remove_track", {{"playlistId", road}, {"trackId", 1}}).is_null());
  // The list began as 1 to 6, lost 2 and 4 with the library's tracks and then 1 by hand, so 3, 5
  // and 6 remain. The new order has to name exactly these, although their former neighbours are
  // gone.
  EXPECT_TRUE(value("playlist_reorder", {{"playlistId", road}, {"orderedTrackIds", {6, 3, 5}}})
                  .is_null());
  EXPECT_EQ(ids_of(value("playlist_tracks", {{"playlistId", road}})),
            (std::vector<int64_t>{6, 3, 5}));
  // The list has the right length but names 6 twice and leaves out 3, so comparing lengths alone
  // would let it through.
  EXPECT_EQ(call("playlist_reorder", {{"playlistId", road}, {"orderedTrackIds", {6, 6, 5}}})["error"],
            "ordered track ids must be an exact playlist permutation");

  // A smart playlist, frozen into an ordinary one in a folder.
  const json folder = value("playlist_folder_create", {{"name", "Trips"}});
  const json smart = value("playlist_create_smart",
                           {{"name", "Loved"},
                            {"ruleJson", R"({"matchAll":true,"sort":"rating","sortDesc":true,)"
                                         R"("nodes":[{"kind":"condition","field":"rating",)"
                                         R"("op":"greaterThan","num":0}]})"}});
  // Tracks 1, 3 and 5 are rated 5, 3 and 1. Tracks 2 and 4 were deleted and track 6 is rated 0,
  // which is not greater than 0, so three match.
  EXPECT_EQ(smart["trackCount"], 3);
  EXPECT_TRUE(smart["smartRule"].is_string());
  // A smart playlist gets its tracks from its rule, so adding one by hand is refused.
  EXPECT_EQ(call("playlist_add_track", {{"playlistId", smart["id"]}, {"trackId", 1}})["error"],
            std::string(library::kSmartPlaylistRefusal));
  EXPECT_TRUE(value("playlist_move_to_folder", {{"playlistId", smart["id"]}, {"folderId", folder["id"]}})
                  .is_null());
  // The frozen copy lands in the folder its source is in, which is why the smart playlist is moved
  // there first. It has no rule of its own and keeps the tracks in the rule's order, highest
  // rating first: 1, 3, 5.
  const json frozen = value("playlist_freeze_smart", {{"playlistId", smart["id"]}, {"name", "Snapshot"}});
  EXPECT_EQ(frozen["folderId"], folder["id"]);
  EXPECT_TRUE(frozen["smartRule"].is_null());
  EXPECT_EQ(ids_of(value("playlist_tracks", {{"playlistId", frozen["id"]}})),
            (std::vector<int64_t>{1, 3, 5}));
  // A rule without conditions matches all six tracks still in the library, and the limit cuts the
  // count to 2.
  EXPECT_EQ(value("smart_rule_preview_count", {{"ruleJson", R"({"matchAll":true,"limit":2})"}}), 2);
  EXPECT_TRUE(value("playlist_move_to_folder", {{"playlistId", road}, {"folderId", folder["id"]}})
                  .is_null());
  // A null folderId takes the playlist out of its folder.
  EXPECT_TRUE(value("playlist_move_to_folder", {{"playlistId", road}, {"folderId", nullptr}}).is_null());
  // Deleting a folder must not delete what is in it. The smart playlist and its frozen copy are
  // still inside, and both have to show up in the list below with no folder.
  EXPECT_TRUE(value("playlist_folder_delete", {{"folderId", folder["id"]}}).is_null());
  const json list = value("playlist_list");
  ASSERT_EQ(list.size(), 3u);
  for (const auto& p : list) EXPECT_TRUE(p["folderId"].is_null());
  EXPECT_EQ(list[1]["trackCount"], 3);

  // Out to M3U and back in: the same tracks in the same order.
  const std::string file = dir.file("Road Trip.m3u8");
  EXPECT_EQ(value("playlist_export_m3u", {{"playlistId", road}, {"path", file}}), 3);
  EXPECT_EQ(kavro::test::read_file(file),
            "#EXTM3U\n#EXTINF:6,Six\n/m/six.flac\n#EXTINF:3,Three\n/m/three.flac\n"
            "#EXTINF:5,Five\n/m/five.flac\n");
  const json imported = value("playlist_import_m3u", {{"path", file}});
  // Comparing the dumped text fixes the order of the keys too, and requires empty reports to be
  // empty arrays. The new playlist's id is not known beforehand, so it is taken from the reply
  // itself.
  EXPECT_EQ(imported.dump(),
            json({{"playlistId", imported["playlistId"]}, {"added", 3}, {"duplicate", json::array()},
                  {"ambiguousBasename", json::array()}, {"notFound", json::array()},
                  {"unparseable", json::array()}})
                .dump());
  const json again = value("playlist_tracks", {{"playlistId", imported["playlistId"]}});
  EXPECT_EQ(ids_of(again), (std::vector<int64_t>{6, 3, 5}));
  const json after = value("playlist_list");
  // The imported playlist takes its name from the file, without the extension.
  EXPECT_EQ(after.back()["name"], "Road Trip");

  // Bad arguments are refused before the library is asked.
  EXPECT_FALSE(call("playlist_delete", {{"playlistId", "1"}})["ok"].get<bool>());
  EXPECT_FALSE(call("playlist_reorder", {{"playlistId", road}, {"orderedTrackIds", {1.5}}})["ok"].get<bool>());
  // The three playlists from before plus the imported one: neither refused call removed anything.
  EXPECT_EQ(value("playlist_list").size(), 4u);
}

// Runs the import and export commands through a CommandLayer, without a page connection.
// GoogleTest builds a new fixture for each test, so each starts with its own library and its own
// directory.
class M3uImport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(layer.app().state().manage(db)); }

  // Writes the text byte for byte to a file of the given name and imports it. The name matters,
  // since the playlist is called after it, and relative entries are resolved against the directory
  // of the file.
  json import(std::string_view name, std::string_view text) {
    const std::string path = dir.file(name);
    kavro::test::write_file(path, text);
    auto reply = layer.call("playlist_import_m3u", json{{"path", path}});
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error());
    return reply.ok() ? *reply : json();
  }
  // Counts the rows of the table itself, so a playlist left behind by a discarded import would
  // show.
  size_t playlist_count() {
    return library::testing::column_texts(*db, "SELECT id FROM playlists").size();
  }

  kavro::test::TempDir dir;
  std::shared_ptr<library::LibraryDb> db = library_with_tracks();
  CommandLayer layer{tables()};
};

TEST_F(M3uImport, ReportsEveryEntryItCannotUse) {
  // The entries in turn: track 1 by its path; track 3 by its file name alone, as only one track is
  // called three.flac; track 1 again, a duplicate; dup.flac, which fits both 7 and 8; a file the
  // library does not have; and a URI without a path. That makes two added and one entry in each
  // report. The CRLF line ends must not become part of the paths.
  const json r = import("mixed.m3u",
                        "#EXTM3U\r\n/m/one.flac\r\n/elsewhere/three.flac\r\n/m/one.flac\r\n"
                        "/z/dup.flac\r\n/m/none.flac\r\nfile://\r\n");
  EXPECT_EQ(r["added"], 2);
  EXPECT_EQ(r["duplicate"], json({"/m/one.flac"}));
  EXPECT_EQ(r["ambiguousBasename"], json({"/z/dup.flac"}));
  EXPECT_EQ(r["notFound"], json({"/m/none.flac"}));
  EXPECT_EQ(r["unparseable"], json({"(unparseable) file://"}));
  auto tracks = db->playlist_tracks(r["playlistId"].get<int64_t>());
  ASSERT_TRUE(tracks.ok());
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[0].id, 1);
  EXPECT_EQ((*tracks)[1].id, 3);
  EXPECT_EQ(db->playlists()->back().name, "mixed");
}

TEST_F(M3uImport, KeepsOrDiscardsThePlaylist) {
  const size_t before = playlist_count();
  // Relative entries are reported as the absolute paths they were resolved to. Two steps up from
  // the test's directory reach the root, which gives /b.flac; a temporary directory nested deeper
  // would give another path.
  json r = import("nothing.m3u", "a.flac\n../../b.flac\n");
  // An id of 0 means that no playlist was kept: the list had entries, but none of them found a
  // track.
  EXPECT_EQ(r["playlistId"], 0);
  EXPECT_EQ(r["added"], 0);
  EXPECT_EQ(r["notFound"], json({dir.file("a.flac"), "/b.flac"}));
  EXPECT_EQ(playlist_count(), before);

  r = import("header.m3u", "#EXTM3U\n");
  // A list with no entries at all is different from one whose entries all failed: it is kept as an
  // empty playlist.
  EXPECT_NE(r["playlistId"], 0);
  EXPECT_EQ(playlist_count(), before + 1);
  // A byte order mark alone counts as an empty list, not as an entry that was not found.
  r = import("bom.m3u", "\xEF\xBB\xBF");
  EXPECT_NE(r["playlistId"], 0);

  // Bytes that are not UTF-8 are replaced; the file name still finds its track.
  r = import("garbage.m3u", "\xFF\xFE/m/one.flac\n/m/n\xC3one.flac\n");
  // The first entry turns into a path with replacement characters in front, but its last part is
  // still one.flac, which finds track 1. In the second the stray byte sits within the file name,
  // so nothing matches, and it is reported with U+FFFD (EF BF BD) in its place.
  EXPECT_EQ(r["added"], 1);
  EXPECT_EQ(r["notFound"], json({"/m/n\xEF\xBF\xBDone.flac"}));

  const auto start = std::chrono::system_clock::now();
  // A file name of nothing but blanks leaves no usable name, so the import makes one up from the
  // current time in seconds.
  r = import("   .m3u", "/m/six.flac\n");
  const std::string name = db->playlists()->back().name;
  ASSERT_TRUE(name.starts_with("Imported playlist ")) << name;
  // "Imported playlist " is 18 characters long, so the digits of the time start at index 18.
  const int64_t stamp = std::stoll(name.substr(18));
  EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());

  // A name of 130 characters is not accepted for a playlist either, and falls back to the made-up
  // one instead of failing the import.
  r = import(std::string(130, 'n') + ".m3u", "/m/six.flac\n");
  EXPECT_TRUE(db->playlists()->back().name.starts_with("Imported playlist "));

  auto missing = layer.call("playlist_import_m3u", json{{"path", dir.file("absent.m3u")}});
  EXPECT_EQ(missing.error(),
            "Could not read playlist file " + dir.file("absent.m3u") + ": No such file or directory");
  // On Linux a directory can be opened for reading and fails only when it is read, so that later
  // error has to be reported as well.
  auto folder = layer.call("playlist_import_m3u", json{{"path", dir.path().string()}});
  EXPECT_EQ(folder.error(), "Could not read playlist file " + dir.path().string() + ": Is a directory");
}

TEST_F(M3uImport, ExportWritesEveryTrackOrNothing) {
  auto list = db->create_playlist("x");
  // Track 2 goes in before track 1, so the export has to follow the playlist's order and not the
  // ids.
  ASSERT_TRUE(db->add_playlist_track(list->id, 2).ok());
  ASSERT_TRUE(db->add_playlist_track(list->id, 1).ok());
  const std::string out = dir.file("out.m3u");
  auto n = layer.call("playlist_export_m3u", json{{"playlistId", list->id}, {"path", out}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // Without a title the file name stands in, and a duration of 0 is written as -1. The 215.5
  // seconds of track 1 are rounded to 216.
  EXPECT_EQ(kavro::test::read_file(out),
            "#EXTM3U\n#EXTINF:-1,two.flac\n/m/two.flac\n#EXTINF:216,One\n/m/one.flac\n");

  auto empty = db->create_playlist("empty");
  // Exports to the file just written, so the two old entries must be gone and only the header
  // left.
  ASSERT_TRUE(layer.call("playlist_export_m3u", json{{"playlistId", empty->id}, {"path", out}}).ok());
  EXPECT_EQ(kavro::test::read_file(out), "#EXTM3U\n");

  const std::string never = dir.file("never.m3u");
  EXPECT_EQ(layer.call("playlist_export_m3u", json{{"playlistId", 99}, {"path", never}}).error(),
            "playlist not found");
  // The playlist is looked up before the file is created, so an unknown id leaves nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(never));
  const std::string nowhere = dir.file("no/such/dir.m3u");
  EXPECT_EQ(layer.call("playlist_export_m3u", json{{"playlistId", list->id}, {"path", nowhere}}).error(),
            "Could not write playlist file " + nowhere + ": No such file or directory");
  // A folder in the file's place is refused and stays; no temporary file is left.
  const std::string taken = dir.file("taken.m3u");
  std::filesystem::create_directory(taken);
  EXPECT_EQ(layer.call("playlist_export_m3u", json{{"playlistId", list->id}, {"path", taken}}).error(),
            "Could not write playlist file " + taken + ": Is a directory");
  // A link is written through and stays a link; a pipe is refused and stays.
  const std::string real = dir.file("real.m3u");
  kavro::test::write_file(real, "old");
  const std::string link = dir.file("link.m3u");
  // The link's target is relative and has to be resolved from the link's own directory, not from
  // the working directory.
  ASSERT_EQ(::symlink("real.m3u", link.c_str()), 0);
  ASSERT_TRUE(
      layer.call("playlist_export_m3u", json{{"playlistId", empty->id}, {"path", link}}).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(kavro::test::read_file(real), "#EXTM3U\n");
  const std::string fifo = dir.file("fifo.m3u");
  // Nobody reads from this pipe, so an ordinary blocking open for writing would hang; the export
  // has to refuse it without waiting for a reader.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(
      layer.call("playlist_export_m3u", json{{"playlistId", list->id}, {"path", fifo}}).error(),
      "Could not write playlist file " + fifo + ": not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // Looks over the directory after all the exports above, the refused ones included.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

// A title or a path with a line break neither adds a line to the exported
// list nor costs its track on the way back in.
TEST_F(M3uImport, LineBreaksInTitlesAndPathsSurviveTheRoundTrip) {
  db->with_conn([](library::sqlite::Connection& c) {
    library::testing::exec_or_fail(
        c,
        "INSERT INTO tracks (id, path, mtime, title, duration) VALUES "
        "(20, '/m/two' || char(10) || 'lines.flac', 1, 'Two' || char(10) || 'Lines', 60), "
        "(21, '/m/cr' || char(13, 10) || '.flac', 1, 'Tab' || char(9) || 'and CR' || char(13), "
        "61);");
  });
  auto list = db->create_playlist("with breaks");
  ASSERT_TRUE(list.ok());
  // The ordinary track stands between the two with line breaks, so an extra line from the first
  // would disturb the entries after it.
  for (int64_t id : {20, 1, 21}) ASSERT_TRUE(db->add_playlist_track(list->id, id).ok());
  const std::string out = dir.file("breaks.m3u");
  ASSERT_TRUE(
      layer.call("playlist_export_m3u", json{{"playlistId", list->id}, {"path", out}}).ok());
  // In titles each break or tab becomes a space, which is why "and CR" ends in one. A path cannot
  // be changed that way and still find its file, so it is written as a file URI with the breaks
  // escaped: %0A for the line feed, %0D%0A for the pair. The path without breaks stays plain.
  EXPECT_EQ(kavro::test::read_file(out),
            "#EXTM3U\n#EXTINF:60,Two Lines\nfile:///m/two%0Alines.flac\n#EXTINF:216,One\n"
            "/m/one.flac\n#EXTINF:61,Tab and CR \nfile:///m/cr%0D%0A.flac\n");
  // This rewrites the exported file with its own text; the argument is read in full before
  // import() opens the file for writing.
  const json r = import("breaks.m3u", kavro::test::read_file(out));
  EXPECT_EQ(r["added"], 3) << r.dump();
  EXPECT_EQ(r["notFound"], json::array());
  EXPECT_EQ(r["unparseable"], json::array());
  auto tracks = db->playlist_tracks(r["playlistId"].get<int64_t>());
  ASSERT_TRUE(tracks.ok());
  ASSERT_EQ(tracks->size(), 3u);
  EXPECT_EQ((*tracks)[0].id, 20);
  EXPECT_EQ((*tracks)[2].id, 21);
}

// A long import never holds the synchronous commands up: while an import of
// 20,000 entries waits for the library, another page's "player_pause" is
// answered. (How long the import takes and how quickly pause is answered
// meanwhile is bench_m3u_import's to measure.)
TEST(M3uImportLane, PauseIsAnsweredWhileALargeImportRuns) {
  constexpr int kEntries = 20000;
  ShellHarness shell({commands::playlist_commands(), commands::player_commands()});
  auto db = library::LibraryDb::open(":memory:", library::testing::failing_probe());
  ASSERT_TRUE(db.ok());
  (*db)->with_conn([&](library::sqlite::Connection& c) {
    // Fills the library with /m/1.flac to /m/20000.flac in one statement, so every entry of the
    // list finds its track by its path.
    library::testing::exec_or_fail(
        c,
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO tracks (path, mtime) SELECT '/m/' || i || '.flac', 1 FROM n;",
                    kEntries));
  });
  ASSERT_TRUE(shell.app().state().manage(*db));
  ASSERT_TRUE(shell.app().state().manage(std::make_shared<engine::ZazevAdaduv>()));
  kavro::test::TempDir dir;
  const std::string list = dir.file("big.m3u");
  std::string text = "#EXTM3U\n";
  for (int i = 1; i <= kEntries; ++i) text += fmt::format("/m/{}.flac\n", i);
  kavro::test::write_file(list, text);

  // The library is held while the import runs; the import has read its list
  // once the file is closed again.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_CLOSE_NOWRITE reports the closing of a file that was open only for reading. The list was
  // written before the watch was added, so the first event comes from the import.
  ASSERT_GE(::inotify_add_watch(watch, list.c_str(), IN_CLOSE_NOWRITE), 0);
  // "held" tells the test that the thread has the library's connection; "release" tells the thread
  // to give it back.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&, db = *db] {
    db->with_conn([&](library::sqlite::Connection&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  // The import may be sent only once the connection is taken; otherwise it could get to the
  // library first and finish before pause is tried.
  held.get_future().wait();

  WsTestClient importer = shell.page();
  WsTestClient other = shell.page();
  ASSERT_TRUE(importer.open() && other.open());
  // Sent without waiting for the reply, which cannot come before the library is released.
  ASSERT_TRUE(importer.send_text(
      json({{"id", 1}, {"cmd", "playlist_import_m3u"}, {"args", {{"path", list}}}}).dump()));
  pollfd pfd{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the import never read its list";
  ::close(watch);

  ASSERT_TRUE(other.send_text(R"({"id":2,"cmd":"player_pause","args":{}})"));
  // The result is only stored here and checked after the thread is joined: an ASSERT_ that
  // returned while the thread was still joinable would end the whole test program.
  const auto paused = other.read_text(std::chrono::seconds(5));
  release.set_value();
  holder.join();
  ASSERT_TRUE(paused) << "pause waited behind the import";
  EXPECT_EQ(json::parse(*paused)["id"], 2);

  // Picks the import's reply by its id, now that the library is free and the import can finish.
  const auto imported = importer.reply_to(1);
  ASSERT_TRUE(imported);
  EXPECT_EQ((*imported)["value"]["added"], kEntries) << imported->dump().substr(0, 300);
  auto tracks = (*db)->playlist_tracks((*imported)["value"]["playlistId"].get<int64_t>());
  ASSERT_TRUE(tracks.ok());
  ASSERT_EQ(tracks->size(), static_cast<size_t>(kEntries));
  // With the size checked above, the first and last paths show that the long list kept its order.
  EXPECT_EQ(tracks->front().path, "/m/1.flac");
  EXPECT_EQ(tracks->back().path, fmt::format("/m/{}.flac", kEntries));
}

TEST(PlaylistCommandArgs, RuleTextsComeBeforeThePlaylistIsLookedAt) {
  CommandLayer layer{tables()};
  auto db = library_with_tracks();
  ASSERT_TRUE(layer.app().state().manage(db));
  // Playlist 99 does not exist and the rule is cut short. The error names the rule, so the text is
  // parsed before the playlist is looked up.
  auto r = layer.call("playlist_set_smart_rule", json{{"playlistId", 99}, {"ruleJson", "{"}});
  EXPECT_TRUE(r.error().starts_with("invalid smart rule: ")) << r.error();
  r = layer.call("smart_rule_preview_count", json{{"ruleJson", R"({"matchAll":true,"nodes":[)" +
                                                                  std::string("]}")}});
  // An empty list of conditions matches every track, here all eight.
  EXPECT_EQ(*r, 8);
  r = layer.call("playlist_folder_create", json{{"name", ""}});
  // Folders share the playlists' check of names, so the message speaks of a playlist.
  EXPECT_EQ(r.error(), "playlist name cannot be empty");
  r = layer.call("playlist_folder_list");
  // The refused folder must not have been stored.
  EXPECT_EQ(*r, json::array());
}

}  // namespace
}  // namespace kavro::app
