// Ratings, favourites, album display titles and the lookup inputs.
#include <gtest/gtest.h>

#include "src/app/wire/library_json.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"
#include "tests/unit/library/picture_test_util.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

using namespace testing;

// Checks the edits a user makes and the stored values that lookups start from, calling LibraryDb's
// methods and then reading the columns back with SQL. The aliases below give the same fixture a
// different suite name for each topic. Each test has its own database, opened from dir by a member
// initializer, so dir has to stay declared before db. Most tests run a table of cases on one
// library, where a case can depend on what the one before it left.
struct EditsFixture : ::testing::Test {
  kavro::test::TempDir dir;
  std::shared_ptr<LibraryDb> db = open_db(dir.file("library.db"));
};

using RatingAndFavorite = EditsFixture;

TEST_F(RatingAndFavorite, RatingIsCheckedBeforeTheTrackAndRefusalsChangeNothing) {
  const int64_t album = add_album(*db, "A");
  const int64_t track = add_track(*db, "/m/a.flac", album);
  // Starts from 3, so the first case, rating 0, has to make a real change.
  ASSERT_TRUE(db->set_rating(track, 3).ok());

  struct Case {
    int64_t track_id;
    int64_t rating;
    std::optional<int64_t> stored;  // none: refused with `error`
    std::string_view error;
  };
  // The last case has both a bad rating and an unknown track and must report the rating, which
  // fixes the order of the checks. INT64_MIN has 32 zero low bits, so a rating cut to 32 bits
  // before the check would pass as 0.
  const Case cases[] = {
      {track, 0, 0, ""},
      {track, 5, 5, ""},
      {track, 5, 5, ""},  // the same value again is still a change
      {track, 6, std::nullopt, "rating must be between 0 and 5"},
      {track, -1, std::nullopt, "rating must be between 0 and 5"},
      {track, INT64_MIN, std::nullopt, "rating must be between 0 and 5"},
      {track + 99, 2, std::nullopt, "track not found"},
      {track + 99, 9, std::nullopt, "rating must be between 0 and 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "track " << c.track_id << " rating " << c.rating);
    // Joins the ratings of the whole table into one string, so a refused call that changed any row
    // would show.
    const std::string before = value_of(*db, "SELECT group_concat(rating) FROM tracks");
    auto r = db->set_rating(c.track_id, c.rating);
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.stored);
      EXPECT_EQ(value_of(*db, "SELECT rating FROM tracks"), std::to_string(*c.stored));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(value_of(*db, "SELECT group_concat(rating) FROM tracks"), before);
    }
  }
}

TEST_F(RatingAndFavorite, FavouriteIsStoredAsZeroOrOne) {
  const int64_t track = add_track(*db, "/m/a.flac", std::nullopt);
  // True is set twice because the call stores the given flag and does not toggle it.
  for (bool flag : {true, true, false}) {
    auto r = db->set_favorite(track, flag);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, flag);
    EXPECT_EQ(value_of(*db, "SELECT favorite FROM tracks"), flag ? "1" : "0");
  }
  auto missing = db->set_favorite(track + 1, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "track not found");
  // The refused call used the next id, so the real track must still hold the 0 from the loop.
  EXPECT_EQ(value_of(*db, "SELECT favorite FROM tracks"), "0");
}

using DisplayTitle = EditsFixture;

TEST_F(DisplayTitle, IsTrimmedOfUnicodeWhiteSpaceAndBlankClearsIt) {
  const int64_t album = add_album(*db, "Stored", "Band");
  add_track(*db, "/m/1.flac", album);
  add_track(*db, "/m/2.flac", album);

  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> stored;
  };
  // The order matters: 'Again' stores a title so that the missing title after it has something to
  // clear. Only the ends are trimmed, so the space inside 'Tokyo Live' stays.
  const Case cases[] = {
      {"  \tLive\n ", "Live"},
      {"\u3000\u00A0Tokyo Live\u2003", "Tokyo Live"},  // ideographic, no-break, em spaces
      {" \t\r\n ", std::nullopt},
      {"Again", "Again"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("<none>"));
    auto row = db->album_set_display_title(album, c.title);
    ASSERT_TRUE(row.ok()) << row.error();
    EXPECT_EQ(row->id, album);
    // The override sits beside the stored title and does not replace it, so clearing it brings the
    // old name back.
    EXPECT_EQ(row->title, "Stored");
    EXPECT_EQ(row->artist, std::optional<std::string>("Band"));
    EXPECT_EQ(row->track_count, 2u);
    EXPECT_EQ(row->display_title_override, c.stored);
    EXPECT_EQ(value_of(*db, "SELECT display_title_override FROM albums"),
              c.stored.value_or("NULL"));
  }
}

// A caller can put the returned row straight into its album list, so it must equal what albums()
// gives, including the flags worked out from tracks and artwork.
TEST_F(DisplayTitle, ReturnsTheSameRowAsTheAlbumListAndWorksOnAnEmptyAlbum) {
  const int64_t album = add_album(*db, "Full", "Band");
  add_track(*db, "/m/x.dsf", album);
  set_embedded_art(*db, album, jpeg_bytes("x"));
  auto row = db->album_set_display_title(album, "Shown");
  ASSERT_TRUE(row.ok()) << row.error();
  auto listed = db->albums();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*row, listed->front());
  EXPECT_TRUE(row->has_dsd);
  EXPECT_TRUE(row->has_artwork);

  // albums() leaves out an album with no tracks, but it can still be edited by id and comes back
  // with a count of 0.
  const int64_t empty = add_album(*db, "Empty");
  auto empty_row = db->album_set_display_title(empty, "Still here");
  ASSERT_TRUE(empty_row.ok()) << empty_row.error();
  EXPECT_EQ(empty_row->track_count, 0u);
  EXPECT_EQ(empty_row->display_title_override, std::optional<std::string>("Still here"));

  auto unknown = db->album_set_display_title(empty + 10, "X");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "album not found");
}

using LookupInputs = EditsFixture;

TEST_F(LookupInputs, SearchInfoAndPathReadStoredValues) {
  const int64_t album = add_album(*db, "Tag Title", std::nullopt);
  const int64_t track = add_track(*db, "/m/ä b.flac", album);
  ASSERT_TRUE(db->album_set_display_title(album, "Shown Title").ok());

  auto info = db->album_search_info(album);
  ASSERT_TRUE(info.ok());
  // The search gets the stored title even though an override is set, because the display title is
  // the user's own wording.
  EXPECT_EQ(*info, (AlbumSearchInfo{"Tag Title", std::nullopt}));
  EXPECT_EQ(nlohmann::ordered_json(**info).dump(), R"({"title":"Tag Title","artist":null})");
  auto none = db->album_search_info(album + 1);
  ASSERT_TRUE(none.ok());
  // An unknown id is a success without a value here, unlike the edits, which fail with an error.
  EXPECT_FALSE(*none);

  auto path = db->track_path(track);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, std::optional<std::string>("/m/ä b.flac"));
  auto no_path = db->track_path(track + 1);
  ASSERT_TRUE(no_path.ok());
  EXPECT_FALSE(*no_path);
}

TEST_F(LookupInputs, RecordingIdFollowsTheTrackRowsFileIdentity) {
  struct Case {
    std::string_view name;
    int64_t cache_mtime, cache_size, track_mtime, track_size;
    std::string_view status;
    bool found;
  };
  // A cached id is used only with status 'found' and a matching file. Times and sizes are compared
  // only when they are recorded: times 11 and 10 differ, but a cache size of 0 lets the entry
  // through, and so does a track size of 0 with both values different. With all four recorded, one
  // difference is enough to reject it.
  const Case cases[] = {
      {"same identity", 10, 20, 10, 20, "found", true},
      {"time differs", 11, 20, 10, 20, "found", false},
      {"size differs", 10, 21, 10, 20, "found", false},
      {"cache size not recorded", 11, 0, 10, 20, "found", true},
      {"cache time not recorded", 0, 21, 10, 20, "found", true},
      {"track size not recorded", 11, 21, 10, 0, "found", true},
      {"not found", 10, 20, 10, 20, "notfound", false},
      {"error", 10, 20, 10, 20, "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse one path, so the old cache entry, track and album are cleared before the
    // next are added.
    db->with_conn([](sqlite::Connection& conn) {
      ASSERT_TRUE(
          conn.exec("DELETE FROM metadata_cache; DELETE FROM tracks; DELETE FROM albums").ok());
    });
    const int64_t album = add_album(*db, "A");
    add_track(*db, "/m/t.flac", album, c.track_mtime, c.track_size);
    insert_row(*db,
               "INSERT INTO metadata_cache (track_path, status, mbid, fetched_at, mtime, size) "
               "VALUES ('/m/t.flac', ?1, 'mbid-1', 5, ?2, ?3)",
               c.status, c.cache_mtime, c.cache_size);
    auto mbid = db->album_recording_mbid(album);
    ASSERT_TRUE(mbid.ok()) << mbid.error();
    EXPECT_EQ(mbid->has_value(), c.found);
  }
  // Having no track to look up is an ordinary empty answer and not an error.
  const int64_t lonely = add_album(*db, "No tracks");
  auto none = db->album_recording_mbid(lonely);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kavro::library
