// Storing one extracted file: which album it joins, what its row says, what a
// rescan keeps, and which picture an album gets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/library/tracks.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

using scan::ExtractedTrack;
using testing::column_texts;
using testing::exec_or_fail;
using testing::in_transaction;
using testing::open_db;
using testing::untagged;
using testing::value_of;
using Strings = std::vector<std::string>;
using Text = std::optional<std::string>;

// Stores made-up extraction results through the real storing functions and reads the tables back
// with plain SQL. store() runs the three steps in one transaction, and the album that the first
// step finds is handed to the other two, so their order is fixed. track_value() then reads one
// expression from the stored row and its album. A test that reuses paths or albums between cases
// calls clear_library() first, because both a track and an album remember things from earlier
// stores.
class TrackUpsert : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_db(dir_.file("lib.db"));
    ASSERT_TRUE(db_);
  }

  // resolve_album, upsert_track_row and maybe_store_artwork, in the order the
  // scan uses them.
  void store(const ExtractedTrack& t, int64_t mtime = 100, int64_t size = 1000) {
    in_transaction(*db_, [&](sqlite::Connection& c) {
      // The result may succeed and still hold no album, as for a file outside any folder. The next
      // two steps must accept that.
      auto album = resolve_album(c, t);
      ASSERT_TRUE(album.ok()) << album.error();
      auto s = upsert_track_row(c, t, mtime, size, *album);
      ASSERT_TRUE(s.ok()) << s.error();
      s = maybe_store_artwork(c, *album, t.artwork);
      ASSERT_TRUE(s.ok()) << s.error();
    });
  }

  // Tracks are deleted first because they point at albums through album_id.
  void clear_library() {
    db_->with_conn(
        [](sqlite::Connection& c) { exec_or_fail(c, "DELETE FROM tracks; DELETE FROM albums"); });
  }

  // One column of the row stored for `path`, with its album joined as `a`.
  std::string track_value(const std::string& path, const std::string& expr) {
    return value_of(*db_, "SELECT " + expr +
                              " FROM tracks t LEFT JOIN albums a ON a.id = t.album_id"
                              " WHERE t.path = '" +
                              path + "'");
  }

  kavro::test::TempDir dir_;
  std::shared_ptr<LibraryDb> db_;
};

// The album comes from the tag or, if that is missing or blank, from the folders, and the two
// sources are not mixed. /m/Artist/Album/01 Song.flac with a blank album tag gets 'Album' by
// 'Artist', although an album artist tag is present.
TEST_F(TrackUpsert, FileJoinsTheAlbumItsTagsOrFoldersName) {
  struct Case {
    const char* what;
    std::string path;
    // An empty optional means no tag, while a string of blanks means a tag that is there but
    // blank. For the album artist they differ: no tag lets the track artist stand in, but a blank
    // tag leaves the album with no artist.
    Text album, album_artist, artist;
    std::string want_album, want_album_artist, want_track_artist;  // "NULL" for none
  };
  // The track's own artist has separate fallbacks. Its tag is kept untrimmed, so '  Name\t' stays
  // as it is while the album gets 'Name'. Without a tag it takes the album artist, or the outer
  // folder: /m/A/ /x.flac has no album, yet its artist is 'A'.
  const std::vector<Case> cases = {
      {"album artist tag", "/m/1.flac", "Blue", "The Quartet", "Solo", "Blue", "The Quartet",
       "Solo"},
      {"album identity keeps case",
       "/m/2.flac",
       "Blue",
       "the quartet",
       {},
       "Blue",
       "the quartet",
       "the quartet"},
      {"blank album artist wins over the artist", "/m/3.flac", "Blue", "   ", "Someone", "Blue",
       "NULL", "Someone"},
      {"Unicode blank album artist",
       "/m/4.flac",
       "Blue",
       "\u3000\u00a0",
       {},
       "Blue",
       "NULL",
       "NULL"},
      {"trimmed artist stands in", "/m/5.flac", "Red", {}, "  Name\t", "Red", "Name", "  Name\t"},
      {"album title kept untrimmed", "/m/6.flac", " Spaced ", {}, {}, " Spaced ", "NULL", "NULL"},
      {"folders name a blank album", "/m/Artist/Album/01 Song.flac", "  ", "Tag AA", "Tag Artist",
       "Album", "Artist", "Tag Artist"},
      {"folders name a missing album", "/m/Who/What/x.flac", {}, {}, {}, "What", "Who", "Who"},
      {"folder names taken untrimmed",
       "/m/ Who /What/y.flac",
       {},
       {},
       {},
       "What",
       " Who ",
       " Who "},
      {"file directly in a top folder", "/Loose/x.flac", {}, {}, "Tag", "Loose", "NULL", "Tag"},
      {"blank folder name is no album", "/m/A/ /x.flac", {}, {}, {}, "NULL", "NULL", "A"},
      {"no folder at all", "bare.flac", {}, {}, {}, "NULL", "NULL", "NULL"},
  };
  for (const Case& c : cases) {
    ExtractedTrack t = untagged(c.path);
    t.album = c.album;
    t.album_artist = c.album_artist;
    t.artist = c.artist;
    store(t);
    EXPECT_EQ(track_value(c.path, "a.title"), c.want_album) << c.what;
    EXPECT_EQ(track_value(c.path, "a.artist"), c.want_album_artist) << c.what;
    EXPECT_EQ(track_value(c.path, "t.artist"), c.want_track_artist) << c.what;
  }
  // 'The Quartet' and 'the quartet' must give two albums, which the title check alone would not
  // show, as both are called 'Blue'.
  EXPECT_NE(track_value("/m/1.flac", "t.album_id"), track_value("/m/2.flac", "t.album_id"));
}

// The first file decides the year, and that includes having none: a later 2005 does not fill the
// gap.
TEST_F(TrackUpsert, FilesOfOneAlbumShareOneRowThatKeepsTheFirstYear) {
  for (const auto& [first_year, later_year, want] :
       std::vector<std::tuple<std::optional<int32_t>, std::optional<int32_t>, std::string>>{
           {std::nullopt, 2005, "NULL"}, {2001, 2005, "2001"}, {2001, std::nullopt, "2001"}}) {
    // The cases use the same paths and album name, so an album left over from the last case would
    // keep its old year.
    clear_library();
    ExtractedTrack a = untagged("/m/a.flac");
    a.album = "Album";
    a.year = first_year;
    ExtractedTrack b = untagged("/m/b.flac");
    b.album = "Album";
    b.year = later_year;
    store(a);
    store(b);
    EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM albums"), "1");
    EXPECT_EQ(value_of(*db_, "SELECT year FROM albums"), want);
  }
}

TEST_F(TrackUpsert, FileNameFillsMissingTitleAndTrackNumber) {
  struct Case {
    std::string name;
    Text title_tag;
    std::optional<uint32_t> track_tag;
    std::string want_title, want_no;
  };
  // A leading number is taken only if it fits 32 bits and some title is left after it. 4294967295
  // is the largest that fits; 99999999999 does not, so the whole stem becomes the title. '07' and
  // '08 - ' with an ideographic space leave no title, so they stay whole as well. The two fields
  // are filled separately: a tagged number 5 beats the 03 in the name, yet the title still loses
  // its prefix.
  const std::vector<Case> cases = {
      {"03. Intro.mp3", {}, {}, "Intro", "3"},
      {"03. Intro.mp3", {}, 5, "Intro", "5"},
      {"03 - Song.flac", {}, {}, "Song", "3"},
      {"1999 Night Drive.flac", {}, {}, "Night Drive", "1999"},
      {"4294967295_Max.flac", {}, {}, "Max", "4294967295"},
      {"99999999999 Tune.flac", {}, {}, "99999999999 Tune", "NULL"},
      {"07.flac", {}, {}, "07", "NULL"},
      {"08 - \u3000.flac", {}, {}, "08 - \u3000", "NULL"},
      {"Song.flac", {}, {}, "Song", "NULL"},
      {"archive.tar.flac", {}, {}, "archive.tar", "NULL"},
      {"02 Stem.flac", "  ", {}, "Stem", "2"},
      {"02 Stem.flac", " Tagged ", {}, " Tagged ", "2"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Some file names occur in more than one case, so a numbered folder gives each its own row.
    const std::string path = "/m/Album" + std::to_string(i) + "/" + c.name;
    ExtractedTrack t = untagged(path);
    t.title = c.title_tag;
    t.track_no = c.track_tag;
    store(t);
    EXPECT_EQ(track_value(path, "t.title"), c.want_title) << c.name;
    EXPECT_EQ(track_value(path, "t.track_no"), c.want_no) << c.name;
  }
}

TEST_F(TrackUpsert, RowHoldsTheExtractedValues) {
  ExtractedTrack t = untagged("/m/A/B/x.flac");
  t.duration = 12.25;
  t.sample_rate = 96000;
  t.bit_depth = 24;
  t.channels = 6;
  t.format_id = "alac";
  // Genre is trimmed at the ends only, giving 'Rock; Jazz', and the blank composer below becomes
  // NULL.
  t.genre = "  Rock; Jazz \n";
  t.composer = " \t ";
  t.rg_track_gain = -6.5;
  t.rg_track_peak = 0.5;
  t.rg_album_gain = -7.0;
  t.rg_album_peak = std::nullopt;
  // Taken before the store, so added_at cannot be earlier than this unless the clock steps back.
  const int64_t before = unix_now_secs();
  store(t, 1234, 5678);
  // In SQL, joining NULL with || makes the whole string NULL, so the columns expected to be empty
  // are wrapped in IFNULL.
  const std::string cols =
      "t.mtime || '|' || t.size || '|' || t.duration || '|' || t.sr || '|' || t.bits || '|' || "
      "t.ch || '|' || t.format_id || '|' || t.genre || '|' || IFNULL(t.composer, 'NULL') || '|' || "
      "t.rg_track_gain || '|' || t.rg_track_peak || '|' || t.rg_album_gain || '|' || "
      "IFNULL(t.rg_album_peak, 'NULL') || '|' || t.missing || '|' || t.ext_tags_v || '|' || "
      "t.loudness_v";
  EXPECT_EQ(track_value(t.path, cols),
            "1234|5678|12.25|96000|24|6|alac|Rock; Jazz|NULL|-6.5|0.5|-7.0|NULL|0|1|0");
  EXPECT_GE(std::stoll(track_value(t.path, "t.added_at")), before);
}

TEST_F(TrackUpsert, RescanKeepsTheUsersDataAndLoudnessOnlyWhenTheFileIsTheSame) {
  struct Case {
    const char* what;
    int64_t mtime, size;
    std::string want_loudness;  // lufs|tp|v
  };
  const std::vector<Case> cases = {
      {"same mtime and size", 100, 1000, "-14.0|-1.0|1"},
      {"new mtime", 200, 1000, "NULL|NULL|0"},
      {"new size", 100, 2000, "NULL|NULL|0"},
  };
  for (const Case& c : cases) {
    clear_library();
    ExtractedTrack t = untagged("/m/Album/song.flac");
    t.title = "Old";
    store(t, 100, 1000);
    const std::string id = track_value(t.path, "t.id");
    // Puts a distinct value in each column that a rescan should either keep or reset. missing = 1
    // and ext_tags_v = 0 are the opposite of what a store writes, so the reset can be seen.
    db_->with_conn([](sqlite::Connection& conn) {
      exec_or_fail(conn,
                   "UPDATE tracks SET loudness_lufs = -14, loudness_tp = -1, loudness_v = 1, "
                   "rating = 4, favorite = 1, play_count = 7, last_played_at = 55, added_at = 9, "
                   "missing = 1, ext_tags_v = 0");
    });
    t.title = "New";
    store(t, c.mtime, c.size);
    // Loudness was measured from the file's contents, so a change in either mtime or size drops
    // both values and sets the version back to 0.
    EXPECT_EQ(track_value(t.path,
                          "IFNULL(t.loudness_lufs, 'NULL') || '|' || "
                          "IFNULL(t.loudness_tp, 'NULL') || '|' || t.loudness_v"),
              c.want_loudness)
        << c.what;
    // The same id shows that the row was updated in place. Deleting and inserting it again could
    // change the id and would lose the rating, the counts and the added date.
    EXPECT_EQ(track_value(t.path,
                          "t.id || '|' || t.rating || '|' || t.favorite || '|' || "
                          "t.play_count || '|' || t.last_played_at || '|' || t.added_at"),
              id + "|4|1|7|55|9")
        << c.what;
    // The tags are written even when mtime and size are unchanged, and a file that is found again
    // stops being missing.
    EXPECT_EQ(track_value(t.path,
                          "t.title || '|' || t.missing || '|' || t.ext_tags_v || '|' || "
                          "t.mtime || '|' || t.size"),
              "New|0|1|" + std::to_string(c.mtime) + "|" + std::to_string(c.size))
        << c.what;
  }
}

// None of the three files has an album tag, so the folder puts them all in 'Album' and they
// compete for one picture. The empty artwork of the first must not take the place, or the real
// picture in the second would be turned away.
TEST_F(TrackUpsert, AnAlbumKeepsTheFirstPictureStoredForIt) {
  const std::vector<uint8_t> first = {1, 2, 3}, second = {4, 5};
  ExtractedTrack a = untagged("/m/Album/a.flac");
  ExtractedTrack b = untagged("/m/Album/b.flac");
  ExtractedTrack c = untagged("/m/Album/c.flac");
  a.artwork = std::vector<uint8_t>{};  // empty: not a picture
  b.artwork = first;
  c.artwork = second;
  store(a);
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM artwork"), "0");
  store(b);
  store(c);
  EXPECT_EQ(column_texts(*db_, "SELECT hex(blob) FROM artwork"), Strings{"010203"});

  ExtractedTrack loose = untagged("bare.flac");  // no album to hold a picture
  loose.artwork = second;
  store(loose);
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM artwork"), "1");
}

// The size is not part of the question, and a row marked missing still counts as unchanged. The
// path must match in case too.
TEST_F(TrackUpsert, UnchangedMeansSamePathAndModificationTime) {
  store(untagged("/m/Album/a.flac"), 100, 1000);
  db_->with_conn([](sqlite::Connection& c) { exec_or_fail(c, "UPDATE tracks SET missing = 1"); });
  struct Case {
    std::string path;
    int64_t mtime;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"/m/Album/a.flac", 100, true},
                                         {"/m/Album/a.flac", 101, false},
                                         {"/m/Album/A.flac", 100, false},
                                         {"/m/Album/b.flac", 100, false}}) {
    auto r = db_->with_conn(
        [&](sqlite::Connection& conn) { return track_unchanged(conn, c.path, c.mtime); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want) << c.path << " @" << c.mtime;
  }
}

}  // namespace
}  // namespace kavro::library
