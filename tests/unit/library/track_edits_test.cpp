// Removing tracks and correcting a track's title, artist and album by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

using testing::column_texts;
using testing::exec_or_fail;
using testing::open_db;
using testing::value_of;
using Strings = std::vector<std::string>;
using Ids = std::vector<int64_t>;

// Album 1 "A" by X holds tracks 1 and 2 and has artwork and a cover-cache
// row; album 2 "B" by X holds track 3; album 3 "C" by Y holds tracks 4, 5
// and 6. Track 7 has no album. Tracks 1 and 4 sit in two playlists and have
// history.
constexpr std::string_view kSeed =
    "INSERT INTO albums (id, title, artist) VALUES (1, 'A', 'X'), (2, 'B', 'X'), (3, 'C', 'Y');"
    "INSERT INTO tracks (id, path, mtime, album_id, artist, title) VALUES "
    "(1, '/1', 0, 1, 'X', 't1'), (2, '/2', 0, 1, NULL, 't2'), (3, '/3', 0, 2, 'X', 't3'),"
    "(4, '/4', 0, 3, 'Y', 't4'), (5, '/5', 0, 3, 'Y', 't5'), (6, '/6', 0, 3, 'Y', 't6'),"
    "(7, '/7', 0, NULL, 'Z', 't7');"
    "INSERT INTO artwork (album_id, blob) VALUES (1, x'01');"
    "INSERT INTO cover_cache (album_id, status, fetched_at) VALUES (1, 'found', 0);"
    "INSERT INTO playlists (id, name, created_at, updated_at) VALUES (1, 'p', 0, 0), "
    "(2, 'q', 0, 0);"
    "INSERT INTO playlist_tracks (playlist_id, track_id, position, added_at) VALUES "
    "(1, 1, 0, 0), (2, 1, 0, 0), (1, 4, 1, 0);"
    "INSERT INTO play_history (track_id, played_at) VALUES (1, 5), (1, 6), (4, 7);"
    "INSERT INTO metadata_cache (track_path, status, fetched_at) VALUES ('/1', 'found', 0)";

// Gives each test a seeded library in a temporary directory, and table tests a new one for each
// case. Members are destroyed in reverse order, so db_ lets go of its library before dir_ goes.
class TrackEdits : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new seeded library in a file of its own, for each case of a table.
  void fresh() {
    // The new library is opened while db_ still holds the previous one, so each needs its own
    // name: lib1.db, lib2.db and so on.
    db_ = open_db(dir_.file("lib" + std::to_string(++libraries_) + ".db"));
    ASSERT_TRUE(db_);
    db_->with_conn([](sqlite::Connection& c) { exec_or_fail(c, kSeed); });
  }

  // Returns the texts of any query with one column, not just ids.
  Strings ids(std::string_view sql) { return column_texts(*db_, sql); }

  kavro::test::TempDir dir_;
  int libraries_ = 0;
  std::shared_ptr<LibraryDb> db_;
};

TEST_F(TrackEdits, DeletingTracksDropsAlbumsLeftEmptyAndWhatHangsOnTheTracks) {
  struct Case {
    const char* what;
    Ids ids;
    // Counts rows removed, not ids asked for: {1, 2, 1} gives 2 and {7, 99} gives 1.
    uint64_t want_deleted;
    Strings want_tracks, want_albums;
  };
  // An album goes only with its last track. Deleting track 4 leaves 5 and 6 in album 3, so it
  // stays, while deleting 1 and 2 empties album 1.
  const std::vector<Case> cases = {
      {"nothing asked", {}, 0, {"1", "2", "3", "4", "5", "6", "7"}, {"1", "2", "3"}},
      {"unknown id", {99}, 0, {"1", "2", "3", "4", "5", "6", "7"}, {"1", "2", "3"}},
      {"one of three", {4}, 1, {"1", "2", "3", "5", "6", "7"}, {"1", "2", "3"}},
      {"the last two of an album, one twice", {1, 2, 1}, 2, {"3", "4", "5", "6", "7"}, {"2", "3"}},
      {"a track without an album", {7, 99}, 1, {"1", "2", "3", "4", "5", "6"}, {"1", "2", "3"}},
  };
  for (const Case& c : cases) {
    // Each case deletes rows, so the next must start from the full seed.
    fresh();
    auto n = db_->delete_tracks(c.ids);
    ASSERT_TRUE(n.ok()) << c.what << ": " << n.error();
    EXPECT_EQ(*n, c.want_deleted) << c.what;
    EXPECT_EQ(ids("SELECT id FROM tracks ORDER BY id"), c.want_tracks) << c.what;
    EXPECT_EQ(ids("SELECT id FROM albums ORDER BY id"), c.want_albums) << c.what;
  }
}

TEST_F(TrackEdits, DeletedTrackTakesItsPlaylistEntriesHistoryAndEmptyAlbumsPicture) {
  // Both tracks of album 1 have to go, since it is the album with the artwork and cover-cache rows
  // and keeps them while a track remains.
  ASSERT_TRUE(db_->delete_tracks(Ids{1, 2}).ok());
  // Track 1 held two of the three entries, one in each playlist; only track 4's is left.
  EXPECT_EQ(ids("SELECT playlist_id || ':' || track_id FROM playlist_tracks"), Strings{"1:4"});
  EXPECT_EQ(ids("SELECT track_id FROM play_history"), Strings{"4"});
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM artwork"), "0");
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM cover_cache"), "0");
  // Rows keyed by path outlive the track: the file may come back.
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM metadata_cache"), "1");
}

// Covers which album a track ends up in after an edit. A missing text leaves the field alone,
// while an empty one is written.
TEST_F(TrackEdits, MetadataEditsMoveTracksBetweenAlbums) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* what;
    int64_t track;
    Text title, artist, album;
    // The id of the track's album after the edit, or nullopt if it has none.
    std::optional<int64_t> want_album;  // the result
    // NULL and empty text look the same here, because the query below maps NULL to ''.
    std::string want_track;             // title|artist|album title|album artist
    Strings want_albums;                // id:title:artist
  };
  const Strings all = {"1:A:X", "2:B:X", "3:C:Y"};
  // A title equal to the current album's keeps the track there, even with a new artist. Otherwise
  // the album is sought by title and artist, using the given artist or else the track's stored
  // one. Track 5 is by Y, so "B" by X doesn't match and a new album is made; its id is 4, one
  // above the seed's highest. "A " keeps its trailing space and so differs from "A". Track 3 was
  // alone in album 2, which disappears when it moves.
  const std::vector<Case> cases = {
      {"title only", 3, "New", {}, {}, 2, "New|X|B|X", all},
      {"empty texts are written as given", 3, "", "", {}, 2, "||B|X", all},
      {"same album title, new artist: stays", 1, {}, "W", "A", 1, "t1|W|A|X", all},
      {"into an existing album of the same artist; the emptied one goes",
       3,
       {},
       {},
       "A",
       1,
       "t3|X|A|X",
       {"1:A:X", "3:C:Y"}},
      {"into a new album named with the given artist",
       4,
       {},
       "V",
       "D",
       4,
       "t4|V|D|V",
       {"1:A:X", "2:B:X", "3:C:Y", "4:D:V"}},
      {"the stored track artist names the album",
       5,
       {},
       {},
       "B",
       4,
       "t5|Y|B|Y",
       {"1:A:X", "2:B:X", "3:C:Y", "4:B:Y"}},
      {"a NULL track artist finds an album without artist",
       2,
       {},
       {},
       "A ",
       4,
       "t2||A |",
       {"1:A:X", "2:B:X", "3:C:Y", "4:A :"}},
      {"a track without an album gets one",
       7,
       {},
       {},
       "B",
       4,
       "t7|Z|B|Z",
       {"1:A:X", "2:B:X", "3:C:Y", "4:B:Z"}},
      {"no album given: the album stays", 7, "x", {}, {}, std::nullopt, "x|Z||", all},
  };
  for (const Case& c : cases) {
    fresh();
    auto r = db_->apply_metadata(c.track, c.title, c.artist, c.album);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.want_album) << c.what;
    // The LEFT JOIN keeps the row of a track without an album; an inner join would return nothing
    // for track 7 in the last case.
    EXPECT_EQ(value_of(*db_,
                       "SELECT IFNULL(t.title, '') || '|' || IFNULL(t.artist, '') || '|' || "
                       "IFNULL(a.title, '') || '|' || IFNULL(a.artist, '') FROM tracks t "
                       "LEFT JOIN albums a ON a.id = t.album_id WHERE t.id = " +
                           std::to_string(c.track)),
              c.want_track)
        << c.what;
    // Lists every album, so a leftover empty one or an unwanted new one fails the case too.
    EXPECT_EQ(ids("SELECT id || ':' || title || ':' || IFNULL(artist, '') FROM albums ORDER BY id"),
              c.want_albums)
        << c.what;
  }
}

TEST_F(TrackEdits, EditOfAnUnknownTrackWritesNothing) {
  // Taken before the edit, to show that the album "New" is not created for a track that doesn't
  // exist.
  const Strings before = ids("SELECT id || title FROM albums");
  auto r = db_->apply_metadata(99, std::string("T"), std::string("A"), std::string("New"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "track not found");
  EXPECT_EQ(ids("SELECT id || title FROM albums"), before);
}

TEST_F(TrackEdits, AFailingEditLeavesNothingBehind) {
  // The album insert fails after the title and artist have been written.
  db_->with_conn([](sqlite::Connection& c) {
    // ABORT undoes only the statement that fired the trigger and leaves an open transaction open,
    // so the earlier track update disappears only if the edit rolls back as a whole. The trigger's
    // text becomes the error message.
    exec_or_fail(c,
                 "CREATE TRIGGER refuse BEFORE INSERT ON albums BEGIN "
                 "SELECT RAISE(ABORT, 'albums are closed'); END");
  });
  // No album is called "Fresh", so the edit has to insert one and runs into the trigger.
  auto r = db_->apply_metadata(3, std::string("T"), std::string("A"), std::string("Fresh"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "albums are closed");
  // Title, artist and album id joined: "t3", "X" and 2 as seeded. Had the first write survived,
  // this would read "TA2".
  EXPECT_EQ(value_of(*db_, "SELECT title || artist || album_id FROM tracks WHERE id = 3"), "t3X2");
}

}  // namespace
}  // namespace kavro::library
