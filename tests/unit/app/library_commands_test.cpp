// The library commands through the dispatcher, on a database file: list
// replies and their shapes, the edits, and the refusals that change nothing.
#include <gtest/gtest.h>

#include "tests/unit/app/library_command_test_util.hpp"

namespace kavro::app {
namespace {

using namespace library::testing;
using testing::library_digest;
using testing::LibraryCommandFixture;

using LibraryCommands = LibraryCommandFixture;

// Replies are compared as dumped text where the shape matters: that pins the order of the keys and
// tells a null field from an absent one.
TEST_F(LibraryCommands, ListsReplyTheirRecords) {
  const int64_t album = add_album(*db, "Blue", "Joni");
  const int64_t t1 = add_track(*db, "/m/1.flac", album);
  add_track(*db, "/m/2.flac", album);
  // The helper runs this UPDATE with t1 bound to ?1. Only the first track gets a channel count, so
  // the album's maxChannels of 2 below comes from that track alone.
  insert_row(*db,
             "UPDATE tracks SET track_no = 1, sr = 96000, bits = 24, ch = 2, format_id = 'flac' "
             "WHERE id = ?1",
             t1);

  EXPECT_EQ(ok("library_albums").dump(),
            fmt::format(R"([{{"id":{},"title":"Blue","artist":"Joni","year":null,"trackCount":2,)"
                        R"("hasArtwork":false,"displayTitleOverride":null,"maxChannels":2,)"
                        R"("hasEc3":false,"hasDsd":false}}])",
                        album));
  EXPECT_EQ(ok("library_artists").dump(), R"([{"name":"Joni","albumCount":1,"trackCount":2}])");

  const json all = ok("library_all_tracks");
  ASSERT_EQ(all.size(), 2u);
  // The track was added without an artist, so "Joni" here is the album's artist standing in. Tags
  // and measurements that were never set appear as null instead of being left out.
  EXPECT_EQ(all[0].dump(),
            fmt::format(R"({{"id":{},"path":"/m/1.flac","title":"T","artist":"Joni",)"
                        R"("albumId":{},"albumTitle":"Blue","trackNo":1,"duration":2.5,)"
                        R"("sampleRate":96000,"bitDepth":24,"channels":2,"rating":0,)"
                        R"("favorite":false,"playCount":0,"lastPlayedAt":null,"missing":false,)"
                        R"("genre":null,"composer":null,"rgTrackGain":null,"rgTrackPeak":null,)"
                        R"("rgAlbumGain":null,"rgAlbumPeak":null,"loudnessLufs":null,)"
                        R"("loudnessTp":null,"disc":null,"formatId":"flac"}})",
                        t1, album));
  EXPECT_EQ(ok("library_tracks", {{"albumId", album}}), all);
  // An album id that does not exist gives an empty list, not an error.
  EXPECT_EQ(ok("library_tracks", {{"albumId", album + 7}}), json::array());

  EXPECT_EQ(ok("library_track_path", {{"trackId", t1}}), json("/m/1.flac"));
  // An unknown track id is answered with null and still counts as a successful reply.
  EXPECT_EQ(ok("library_track_path", {{"trackId", t1 + 100}}), json(nullptr));

  EXPECT_EQ(ok("album_search_info", {{"albumId", album}}).dump(),
            R"({"title":"Blue","artist":"Joni"})");
  EXPECT_EQ(ok("album_search_info", {{"albumId", album + 1}}), json(nullptr));
}

TEST_F(LibraryCommands, RecentTracksLimitDefaultsToAndIsHeldAtOneHundred) {
  // The recursion starts at 1 and stops once i reaches 130, giving 130 tracks, more than the limit
  // of 100. added_at equals i, so the most recent track is /m/130.flac.
  db->with_conn([](library::sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                       "WHERE i < 130) INSERT INTO tracks (path, mtime, added_at) "
                       "SELECT '/m/' || i || '.flac', 1, i FROM n")
                    .ok());
  });
  struct Case {
    json args;
    size_t count;
  };
  // An absent limit and a null one both mean 100. Numbers that fit u32 are held to 1..100: 0
  // becomes 1, 7 stays 7, and 500 becomes 100. 4294967295 is the largest u32, so it still parses
  // and is then held at 100.
  const Case cases[] = {
      {json::object(), 100}, {{{"limit", nullptr}}, 100}, {{{"limit", 500}}, 100},
      {{{"limit", 0}}, 1},   {{{"limit", 7}}, 7},         {{{"limit", 4294967295u}}, 100},
  };
  for (const auto& c : cases) {
    const json rows = ok("library_recent_tracks", c.args);
    EXPECT_EQ(rows.size(), c.count) << c.args.dump();
    // EXPECT_EQ above does not stop the test, and indexing a const empty array is undefined, so
    // the first row is read only if there is one.
    if (!rows.empty()) {
      EXPECT_EQ(rows[0]["path"], "/m/130.flac");
    }
  }
  // Values outside u32 are refused while the arguments are read and never reach the holding to
  // 1..100: -1 is not turned into 1, nor is 4294967296 turned into 100.
  EXPECT_EQ(fails("library_recent_tracks", {{"limit", -1}}),
            "invalid args `limit` for command `library_recent_tracks`: invalid value: integer "
            "`-1`, expected u32");
  EXPECT_EQ(fails("library_recent_tracks", {{"limit", 4294967296u}}),
            "invalid args `limit` for command `library_recent_tracks`: invalid value: integer "
            "`4294967296`, expected u32");
}

TEST_F(LibraryCommands, DeleteCountsRowsAndTakesEmptiedAlbumsAlong) {
  const int64_t a = add_album(*db, "A");
  const int64_t b = add_album(*db, "B");
  const int64_t a1 = add_track(*db, "/m/a1.flac", a);
  const int64_t a2 = add_track(*db, "/m/a2.flac", a);
  const int64_t b1 = add_track(*db, "/m/b1.flac", b);

  EXPECT_EQ(ok("library_delete_tracks", {{"trackIds", json::array()}}), json(0));
  // The reply counts deleted rows, not ids given: the same id twice removes one row and replies 1.
  EXPECT_EQ(ok("library_delete_tracks", {{"trackIds", {a1, a1}}}), json(1));
  EXPECT_EQ(ok("library_delete_tracks", {{"trackIds", {999, 1000}}}), json(0));
  // Album A has lost a1 but still holds a2, so both albums remain.
  EXPECT_EQ(ok("library_albums").size(), 2u);
  // a2 was the last track of A, so deleting it removes the album as well; the unknown 999 adds
  // nothing to the count and does not fail the call.
  EXPECT_EQ(ok("library_delete_tracks", {{"trackIds", {a2, 999}}}), json(1));
  const json albums = ok("library_albums");
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0]["id"], b);
  // One element of the wrong type refuses the whole list. b1 comes before it and is valid, yet it
  // must not be deleted, which the count of one remaining track checks.
  EXPECT_EQ(fails("library_delete_tracks", {{"trackIds", {b1, 1.5}}}),
            "invalid args `trackIds` for command `library_delete_tracks`: invalid type: floating "
            "point `1.5`, expected i64");
  EXPECT_EQ(ok("library_all_tracks").size(), 1u);
}

TEST_F(LibraryCommands, EditsReplyWhatWasStored) {
  const int64_t album = add_album(*db, "Old", "Band");
  const int64_t track = add_track(*db, "/m/t.flac", album);

  // The setters reply the value now stored. Zero is a valid rating, the lower end of 0 to 5.
  EXPECT_EQ(ok("track_set_rating", {{"trackId", track}, {"rating", 4}}), json(4));
  EXPECT_EQ(ok("track_set_rating", {{"trackId", track}, {"rating", 0}}), json(0));
  EXPECT_EQ(ok("track_set_favorite", {{"trackId", track}, {"favorite", true}}), json(true));
  EXPECT_EQ(ok("track_set_favorite", {{"trackId", track}, {"favorite", false}}), json(false));

  // Nothing given: the track stays where it is.
  EXPECT_EQ(ok("track_apply_metadata", {{"trackId", track}}), json(album));
  // A new album title moves the track to another album and the reply is that album's id, so it
  // differs from the old one. "Old" loses its only track in the move and disappears, which leaves
  // one album in the list.
  const json moved = ok("track_apply_metadata", {{"trackId", track},
                                                 {"title", "New title"},
                                                 {"artist", nullptr},
                                                 {"albumTitle", "New album"}});
  ASSERT_TRUE(moved.is_number_integer());
  EXPECT_NE(moved, json(album));
  const json albums = ok("library_albums");
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0]["title"], "New album");
  EXPECT_EQ(albums[0]["artist"], nullptr);  // the track had no artist of its own
  EXPECT_EQ(ok("library_all_tracks")[0]["title"], "New title");

  const int64_t moved_id = moved.get<int64_t>();
  // The shown title is trimmed of spaces and tabs, "  Shown \t" becoming "Shown", and is kept
  // beside the album's own title, which stays "New album".
  EXPECT_EQ(ok("album_set_display_title", {{"albumId", moved_id}, {"title", "  Shown \t"}}).dump(),
            fmt::format(R"({{"id":{},"title":"New album","artist":null,"year":null,)"
                        R"("trackCount":1,"hasArtwork":false,"displayTitleOverride":"Shown",)"
                        R"("maxChannels":null,"hasEc3":false,"hasDsd":false}})",
                        moved_id));
  // Track lists give the override as the album title while one is set.
  EXPECT_EQ(ok("library_all_tracks")[0]["albumTitle"], "Shown");
  // A title that is blank after trimming removes the override, so null is stored and not an empty
  // string.
  EXPECT_EQ(ok("album_set_display_title",
               {{"albumId", moved_id}, {"title", "   "}})["displayTitleOverride"],
            nullptr);
  // Leaving the title out is accepted too, and the override stays null.
  EXPECT_EQ(ok("album_set_display_title", {{"albumId", moved_id}})["displayTitleOverride"],
            nullptr);
}

// Every refusal replies its text and leaves every table as it was.
TEST_F(LibraryCommands, BadInputGetsItsTextAndChangesNothing) {
  const int64_t album = add_album(*db, "A", "Band");
  const int64_t track = add_track(*db, "/m/t.flac", album);
  const int64_t playlist = add_playlist(*db, "P");
  // A rating and two covers are stored first, so that a refused command which had already cleared
  // or overwritten one of them would alter the digest.
  ASSERT_TRUE(db->set_rating(track, 3).ok());
  ASSERT_TRUE(db->set_user_cover(library::CoverEntity::Kind::Album, album, jpeg_bytes("old")).ok());
  ASSERT_TRUE(db->set_playlist_cover(playlist, png_bytes("old")).ok());

  // The size asked for is one byte above the limit, the smallest that must be refused.
  const std::string too_big = write_image("big.jpg", jpeg_bytes("", library::kMaxCoverBytes + 1));
  const std::string gif = write_image("a.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0});
  const std::string webp =
      write_image("a.webp", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8'});
  // The name ends in .jpg but there are no bytes, so its refusal as neither PNG nor JPEG shows
  // that the content is looked at, not just the extension.
  const std::string empty = write_image("empty.jpg", {});
  // An acceptable picture, for the cases where the entity type or the playlist id has to be the
  // reason for the refusal.
  const std::string good = write_image("good.jpg", jpeg_bytes("new"));

  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::string kLimit = "cover image exceeds the 5MB limit";
  const std::string kKind = "cover image must be PNG or JPEG";
  // Several cases fix which check comes first. Rating 6 on an unknown track reports the range, not
  // the track; a GIF for an unknown playlist reports the picture, and only a good picture gets as
  // far as "playlist not found". Variant 6 fits u8 and meets the range check, while 256 and -1
  // already fail as arguments. A rating of -1 is a valid i64, so it reaches the range check.
  // Entity type names are case-sensitive.
  const Case cases[] = {
      {"track_set_rating", {{"trackId", track}, {"rating", 6}}, "rating must be between 0 and 5"},
      {"track_set_rating", {{"trackId", track}, {"rating", -1}}, "rating must be between 0 and 5"},
      {"track_set_rating",
       {{"trackId", track + 9}, {"rating", 6}},
       "rating must be between 0 and 5"},
      {"track_set_rating", {{"trackId", track + 9}, {"rating", 2}}, "track not found"},
      {"track_set_rating",
       {{"trackId", track}, {"rating", 2.5}},
       "invalid args `rating` for command `track_set_rating`: invalid type: floating point `2.5`, "
       "expected i64"},
      {"track_set_favorite", {{"trackId", track + 9}, {"favorite", true}}, "track not found"},
      {"track_set_favorite",
       {{"trackId", track}, {"favorite", 1}},
       "invalid args `favorite` for command `track_set_favorite`: invalid type: integer `1`, "
       "expected a boolean"},
      {"track_apply_metadata", {{"trackId", track + 9}, {"title", "X"}}, "track not found"},
      {"album_set_display_title", {{"albumId", album + 9}, {"title", "X"}}, "album not found"},
      {"album_set_display_title",
       {{"title", "X"}},
       "command album_set_display_title missing required key albumId"},
      {"user_cover_set", {{"entityType", "album"}, {"entityId", album}, {"path", too_big}}, kLimit},
      {"user_cover_set", {{"entityType", "album"}, {"entityId", album}, {"path", gif}}, kKind},
      {"user_cover_set", {{"entityType", "album"}, {"entityId", album}, {"path", webp}}, kKind},
      {"user_cover_set", {{"entityType", "album"}, {"entityId", album}, {"path", empty}}, kKind},
      {"user_cover_set",
       {{"entityType", "Album"}, {"entityId", album}, {"path", good}},
       "unknown cover entity type: Album"},
      {"playlist_set_cover", {{"playlistId", playlist}, {"path", too_big}}, kLimit},
      {"playlist_set_cover", {{"playlistId", playlist}, {"path", gif}}, kKind},
      {"playlist_set_cover", {{"playlistId", playlist}, {"path", webp}}, kKind},
      {"playlist_set_cover", {{"playlistId", playlist}, {"path", empty}}, kKind},
      {"playlist_set_cover", {{"playlistId", playlist + 9}, {"path", good}}, "playlist not found"},
      {"playlist_set_cover", {{"playlistId", playlist + 9}, {"path", gif}}, kKind},
      {"playlist_clear_cover", {{"playlistId", playlist + 9}}, "playlist not found"},
      {"user_cover_builtin_set",
       {{"entityType", "album"}, {"entityId", album}, {"variant", 0}},
       "built-in cover variant must be 1..=5, got 0"},
      {"user_cover_builtin_set",
       {{"entityType", "album"}, {"entityId", album}, {"variant", 6}},
       "built-in cover variant must be 1..=5, got 6"},
      {"user_cover_builtin_set",
       {{"entityType", "album"}, {"entityId", album}, {"variant", 256}},
       "invalid args `variant` for command `user_cover_builtin_set`: invalid value: integer "
       "`256`, expected u8"},
      {"user_cover_builtin_set",
       {{"entityType", "album"}, {"entityId", album}, {"variant", -1}},
       "invalid args `variant` for command `user_cover_builtin_set`: invalid value: integer "
       "`-1`, expected u8"},
      {"user_cover_clear",
       {{"entityType", "playlist_Folder"}, {"entityId", album}},
       "unknown cover entity type: playlist_Folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // The digest is taken anew for each case, so a change made by one case is not reported again
    // by those after it.
    const std::string before = library_digest(*db);
    EXPECT_EQ(fails(c.command, c.args), c.error);
    EXPECT_EQ(library_digest(*db), before);
  }
}

TEST_F(LibraryCommands, WithoutTheDatabaseTheCommandsSaySo) {
  // This layer has the same command tables but no managed database, so the call is refused with
  // the name of the field it lacks.
  testing::CommandLayer bare(testing::library_tables());
  auto reply = bare.call("library_albums");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "state not managed for field `db` on command `library_albums`. You must call "
            "`.manage()` before using this command");
}

}  // namespace
}  // namespace kavro::app
