// The read side: what each list holds and in which order, how a stored row
// becomes a record, and the records' JSON as the front end receives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/wire/library_json.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

using Json = nlohmann::ordered_json;
using testing::exec_or_fail;
using testing::open_db;
using Strings = std::vector<std::string>;

// Fills a real database file with raw SQL and checks what LibraryDb's read methods make of it.
// Rows go in through exec rather than the storing code, so a test can hold values that code might
// not write, such as text in a number column. The test then calls a list or lookup method on db_
// and compares whole records, their JSON, or just the paths in order. Googletest builds a new
// fixture for each test, so no rows carry over from one to the next.
class LibraryQueries : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use db_ without checking
  // it again.
  void SetUp() override {
    db_ = open_db(dir_.file("lib.db"));
    ASSERT_TRUE(db_);
  }

  void exec(std::string_view sql) {
    db_->with_conn([&](sqlite::Connection& c) { exec_or_fail(c, sql); });
  }

  // Works on any range whose elements have a path, and keeps the order, so one comparison checks
  // both which rows came back and their sequence.
  template <class Rows>
  static Strings paths(const Rows& rows) {
    Strings out;
    for (const auto& r : rows) out.push_back(r.path);
    return out;
  }

  // A failed read is recorded as a test failure and gives an empty list, so the caller's
  // comparison runs without dereferencing an error.
  Strings all_paths() {
    auto rows = db_->all_tracks();
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? paths(*rows) : Strings{};
  }

  // Declared before db_ because members are destroyed in reverse order: the database handle is let
  // go before the directory that holds its file.
  kavro::test::TempDir dir_;
  std::shared_ptr<LibraryDb> db_;
};

TEST_F(LibraryQueries, EmptyLibraryGivesEmptyListsAndZeroTotals) {
  EXPECT_TRUE(db_->all_tracks()->empty());
  EXPECT_TRUE(db_->tracks_for_album(1)->empty());
  EXPECT_TRUE(db_->recent_tracks(10)->empty());
  EXPECT_TRUE(db_->albums()->empty());
  EXPECT_TRUE(db_->artists()->empty());
  // A path that matches nothing is a successful result holding no value, which callers must tell
  // apart from an error.
  EXPECT_FALSE(db_->track_by_path("/x.flac")->has_value());
  EXPECT_EQ(*db_->count_all(), (LibraryTotals{0, 0}));
}

// The dump is compared as one string, so a renamed, missing or moved key fails as surely as a
// wrong value. The row mixes ordinary values with ones that change on the way out: track_no -1
// becomes 4294967295, favorite 2 becomes true, the NULL artist is filled from the album's 'AA',
// and the album title is the override 'Shown', not 'Stored'.
TEST_F(LibraryQueries, TrackRowJsonHasEveryKeyInOrder) {
  exec(
      "INSERT INTO albums (id, title, artist, display_title_override) VALUES (7, 'Stored', 'AA', "
      "'Shown');"
      // sr and track_no beyond 32 bits keep their low 32 bits; whole numbers in
      // REAL columns read as floats; an infinite duration has no JSON number.
      "INSERT INTO tracks (id, path, mtime, title, artist, album_id, track_no, duration, sr, bits, "
      "ch, rating, favorite, play_count, last_played_at, missing, genre, composer, rg_track_gain, "
      "rg_track_peak, rg_album_gain, rg_album_peak, loudness_lufs, loudness_tp, disc_no, "
      "format_id) VALUES "
      "(3, '/m/a.flac', 1, 'T', NULL, 7, -1, 9e999, 4294967296 + 44100, 24, 2, 5, 2, 9, "
      "1700000000, "
      "0, 'Rock', 'C', -6, 0.5, -9e999, NULL, -14.5, -1.25, 2, 'flac')");
  auto row = db_->track_by_path("/m/a.flac");
  ASSERT_TRUE(row.ok()) << row.error();
  ASSERT_TRUE(row->has_value());
  // The first dereference opens the result and the second the optional inside it; both were
  // asserted just above.
  EXPECT_EQ(Json(**row).dump(),
            R"({"id":3,"path":"/m/a.flac","title":"T","artist":"AA","albumId":7,)"
            R"("albumTitle":"Shown","trackNo":4294967295,"duration":null,"sampleRate":44100,)"
            R"("bitDepth":24,"channels":2,"rating":5,"favorite":true,"playCount":9,)"
            R"("lastPlayedAt":1700000000,"missing":false,"genre":"Rock","composer":"C",)"
            R"("rgTrackGain":-6.0,"rgTrackPeak":0.5,"rgAlbumGain":null,"rgAlbumPeak":null,)"
            R"("loudnessLufs":-14.5,"loudnessTp":-1.25,"disc":2,"formatId":"flac"})");
}

TEST_F(LibraryQueries, OtherRecordsJsonHaveTheirKeysInOrder) {
  // The fields are set by position, so a reordered struct would shift these values. An absent
  // optional must still appear as a null key, and the negative year must keep its sign.
  AlbumRow album{4, "T", std::nullopt, -3, 2, true, "O", std::nullopt, false, true};
  EXPECT_EQ(Json(album).dump(),
            R"({"id":4,"title":"T","artist":null,"year":-3,"trackCount":2,"hasArtwork":true,)"
            R"("displayTitleOverride":"O","maxChannels":null,"hasEc3":false,"hasDsd":true})");
  EXPECT_EQ(Json(ArtistRow{"N", 1, 2}).dump(), R"({"name":"N","albumCount":1,"trackCount":2})");
  EXPECT_EQ(Json(ScanSummary{1, 2, 3, 4}).dump(),
            R"({"scanned":1,"skipped":2,"albums":3,"tracks":4})");
  EXPECT_EQ(Json(app::ScanProgressPayload{1, 3}).dump(), R"({"processed":1,"total":3})");
}

// Blankness only decides which artist is used and never alters the text: '  Own ' is not blank, so
// it comes back with its spaces. A lone tab survives SQL TRIM and therefore counts as a name.
// Album 2 has no artist either, so its track ends with none.
TEST_F(LibraryQueries, TrackArtistFallsBackToTheAlbumsWhenBlankBySqlTrim) {
  exec("INSERT INTO albums (id, title, artist) VALUES (1, 'A', 'Album Artist'), (2, 'B', NULL)");
  struct Case {
    // An SQL expression pasted into the INSERT as it stands, which lets a case use NULL or char(9)
    // as well as a quoted string.
    const char* artist_sql;
    int64_t album;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"'Own'", 1, "Own"},          {"'  Own '", 1, "  Own "},  // passed through untrimmed
      {"NULL", 1, "Album Artist"},  {"''", 1, "Album Artist"},
      {"'   '", 1, "Album Artist"}, {"char(9)", 1, "\t"},  // TRIM removes spaces only
      {"NULL", 2, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index gives each case its own path, so the lookup below can only find the row just
    // inserted.
    const std::string path = "/m/" + std::to_string(i) + ".flac";
    exec("INSERT INTO tracks (path, mtime, artist, album_id) VALUES ('" + path + "', 0, " +
         cases[i].artist_sql + ", " + std::to_string(cases[i].album) + ")");
    auto row = db_->track_by_path(path);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->artist, cases[i].want) << cases[i].artist_sql;
  }
}

// The ids are shuffled against the expected order so that insertion order cannot pass by accident.
// Album 1 is stored as 'Zeta' but comes first through its override 'Alpha'. Albums 'Beta' and
// 'beta' stay in separate blocks, so /lower-beta follows all of album 2 despite its track number
// 1. Within an album, numbered tracks come before unnumbered ones, and the track with no album
// goes last.
TEST_F(LibraryQueries, ListsComeInTheirOrder) {
  exec(
      "INSERT INTO albums (id, title, display_title_override) VALUES (1, 'Zeta', 'Alpha'), "
      "(2, 'Beta', NULL), (3, 'beta', NULL);"
      "INSERT INTO tracks (id, path, mtime, album_id, track_no, title, added_at) VALUES "
      "(1, '/no-album', 50, NULL, 1, 'x', 10),"
      "(2, '/beta-untracked-b', 0, 2, NULL, 'b', 10),"
      "(3, '/beta-untracked-a', 0, 2, NULL, 'a', 30),"
      "(4, '/beta-2', 0, 2, 2, 'z', 20),"
      "(5, '/beta-1-null-title', 0, 2, 1, NULL, 20),"
      "(6, '/beta-1-titled', 25, 2, 1, 'a', NULL),"
      "(7, '/alpha-override', 0, 1, 9, 'q', 5),"
      "(8, '/lower-beta', 0, 3, 1, 'q', 1)");
  EXPECT_EQ(all_paths(),
            (Strings{"/alpha-override", "/beta-1-null-title", "/beta-1-titled", "/beta-2",
                     "/beta-untracked-a", "/beta-untracked-b", "/lower-beta", "/no-album"}));

  auto album = db_->tracks_for_album(2);
  ASSERT_TRUE(album.ok()) << album.error();
  // The same order as album 2's block in the full list, so an album page and the library view
  // agree.
  EXPECT_EQ(paths(*album), (Strings{"/beta-1-null-title", "/beta-1-titled", "/beta-2",
                                    "/beta-untracked-a", "/beta-untracked-b"}));
  EXPECT_TRUE(db_->tracks_for_album(99)->empty());

  // Newest first by added_at, or mtime where that is missing; ties by id, higher first.
  auto recent = db_->recent_tracks(100);
  ASSERT_TRUE(recent.ok()) << recent.error();
  // The keys run 30, 25, 20, 20, 10, 10, 5, 1. The 25 is the mtime of /beta-1-titled, which has no
  // added_at. /no-album has mtime 50 but stays at its added_at of 10. At 20, id 5 precedes id 4,
  // and at 10, id 2 precedes id 1.
  EXPECT_EQ(paths(*recent),
            (Strings{"/beta-untracked-a", "/beta-1-titled", "/beta-1-null-title", "/beta-2",
                     "/beta-untracked-b", "/no-album", "/alpha-override", "/lower-beta"}));
}

TEST_F(LibraryQueries, RecentTracksLimitIsHeldBetweenOneAndAHundred) {
  // Makes 120 rows, more than the cap, so a result of 100 shows the limit at work and not the end
  // of the data. added_at rises with i, which makes /t120 the newest.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO tracks (path, mtime, added_at) SELECT '/t' || i, 0, i FROM n");
  // Zero is raised to 1, and anything above 100 is lowered to it. UINT32_MAX guards the
  // conversion: turned into a negative number, it would mean no limit at all to SQLite.
  for (const auto& [limit, want] : std::vector<std::pair<uint32_t, size_t>>{
           {0, 1}, {1, 1}, {37, 37}, {100, 100}, {101, 100}, {500, 100}, {UINT32_MAX, 100}}) {
    auto rows = db_->recent_tracks(limit);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(rows->size(), want) << limit;
    EXPECT_EQ(rows->front().path, "/t120");
  }
}

// No case folding, trimming or Unicode normalisation may creep into the lookup, since names that
// differ in these ways can be different files. The composed é is the bytes C3 A9, while e with a
// combining accent is 65 CC 81, so the two look alike but do not match.
TEST_F(LibraryQueries, TrackByPathMatchesBytesExactly) {
  exec("INSERT INTO tracks (path, mtime) VALUES ('/m/Song.flac', 0), ('/m/Caf\u00e9.flac', 0)");
  for (const auto& [path, found] : std::vector<std::pair<std::string, bool>>{
           {"/m/Song.flac", true},
           {"/m/song.flac", false},
           {"/m/Song.flac ", false},
           {"/m/Caf\u00e9.flac", true},
           {"/m/Cafe\u0301.flac", false}}) {  // the same name, decomposed
    auto row = db_->track_by_path(path);
    ASSERT_TRUE(row.ok()) << row.error();
    EXPECT_EQ(row->has_value(), found) << path;
  }
}

// Missing tracks count for some columns and not for others, and the albums are built to show
// which. A summary query that filtered them out altogether, or not at all, would fail here.
TEST_F(LibraryQueries, AlbumRowsSummariseTheirTracks) {
  exec(
      "INSERT INTO albums (id, title, artist, year, display_title_override) VALUES "
      "(1, 'Gone', 'B', 1999, NULL),"               // every track missing
      "(2, 'Empty', 'A', NULL, NULL),"              // no tracks: not listed
      "(3, 'Stored', 'A', 4294967296 + 7, 'Zed'),"  // listed under the override, year's low 32 bits
      "(4, 'Dsd', NULL, NULL, NULL),"
      "(5, 'Art', 'A', NULL, NULL),"
      "(6, 'Lost', 'A', NULL, NULL);"
      "INSERT INTO tracks (path, mtime, album_id, ch, missing, format_id) VALUES "
      "('/g1', 0, 1, 2, 1, 'ec-3'), ('/g2', 0, 1, 6, 1, 'flac'),"
      "('/s1', 0, 3, 0, 0, 'flac'), ('/s2', 0, 3, 2, 0, 'flac'), ('/s3', 0, 3, 8, 1, 'flac'),"
      "('/d/x.DSF', 0, 4, 2, 0, 'DSD '),"
      "('/a1', 0, 5, 2, 0, 'aac '), ('/l1', 0, 6, 2, 0, 'aac ');"
      "INSERT INTO artwork (album_id, blob) VALUES (5, x'00');"
      "INSERT INTO cover_cache (album_id, status, fetched_at) VALUES (3, 'found', 0), "
      "(6, 'not_found', 0)");
  auto albums = db_->albums();
  ASSERT_TRUE(albums.ok()) << albums.error();
  // Album 3 counts three tracks including the missing one, but its channel maximum is 2 because
  // the 8-channel file is missing. Album 1 has only missing files, so it has no maximum, yet it
  // still reports EC-3. A picture can come from the artwork table (album 5) or from a 'found'
  // cover_cache row (album 3); 'not_found' gives none. Rows go by artist, with the album lacking
  // one last.
  const std::vector<AlbumRow> want = {
      {5, "Art", "A", std::nullopt, 1, true, std::nullopt, 2, false, false},
      {6, "Lost", "A", std::nullopt, 1, false, std::nullopt, 2, false, false},
      {3, "Stored", "A", 7, 3, true, "Zed", 2, false, false},
      {1, "Gone", "B", 1999, 2, false, std::nullopt, std::nullopt, true, false},
      {4, "Dsd", std::nullopt, std::nullopt, 1, false, std::nullopt, 2, false, true},
  };
  EXPECT_EQ(*albums, want);
  // The totals count table rows: the empty album 2 and the missing tracks are included, although
  // the list above has only five albums.
  EXPECT_EQ(*db_->count_all(), (LibraryTotals{6, 8}));
}

// Three spellings of Abba become one artist with three tracks but two albums, since ' abba'
// belongs to none. The name shown is 'ABBA', the lowest of the three in byte order. SQLite folds
// only ASCII letters by default, so É and é stay apart.
TEST_F(LibraryQueries, ArtistsGroupAsciiCaseAndTrimSpaces) {
  exec(
      "INSERT INTO albums (id, title, artist) VALUES (1, 'A1', 'Album Only'), (2, 'A2', NULL), "
      "(3, 'A3', NULL);"
      "INSERT INTO tracks (path, mtime, artist, album_id) VALUES "
      "('/1', 0, 'Abba', 2), ('/2', 0, 'ABBA ', 3), ('/3', 0, ' abba', NULL),"
      "('/4', 0, '\u00c9mile', NULL), ('/5', 0, '\u00e9mile', NULL),"
      "('/6', 0, '   ', 1), ('/7', 0, NULL, 1),"    // both take the album's artist
      "('/8', 0, NULL, 2), ('/9', 0, '  ', NULL),"  // no artist at all: left out
      "('/10', 0, char(9), NULL)");
  auto artists = db_->artists();
  ASSERT_TRUE(artists.ok()) << artists.error();
  // 'Album Only' has two tracks in the same album and so counts one album: albums are counted
  // once, not per track. The tab is not trimmed away and remains an artist.
  const std::vector<ArtistRow> want = {{"\t", 0, 1},
                                       {"ABBA", 2, 3},
                                       {"Album Only", 1, 2},
                                       {"\u00c9mile", 0, 1},
                                       {"\u00e9mile", 0, 1}};
  EXPECT_EQ(*artists, want);
}

// SQLite keeps text that does not convert even in a numeric column, so such rows can exist. One of
// them must fail the read as a whole: skipping it or reading it as 0 would hide the damage. The
// bytes C3 28 are bad UTF-8 because C3 needs a continuation byte after it and 28 is not one.
TEST_F(LibraryQueries, AValueThatCannotBeReadFailsTheWholeListAndNamesItsColumn) {
  struct Case {
    const char* what;
    std::string update;
    std::string column;
  };
  const std::vector<Case> cases = {
      {"text in an integer column", "UPDATE tracks SET sr = 'fast' WHERE path = '/b'", "sr"},
      {"text in a float column", "UPDATE tracks SET rg_track_gain = 'loud' WHERE path = '/b'",
       "rg_track_gain"},
      {"text that is not UTF-8",
       "UPDATE tracks SET title = CAST(x'c328' AS TEXT) WHERE path = '/b'", "title"},
      {"a float in an integer column", "UPDATE tracks SET play_count = 1.5 WHERE path = '/b'",
       "play_count"},
  };
  for (const Case& c : cases) {
    // Both rows are made afresh, which removes the previous case's bad value. Only /b is then
    // spoiled, so a readable /a does not rescue the list.
    exec("DELETE FROM tracks; INSERT INTO tracks (path, mtime) VALUES ('/a', 0), ('/b', 0)");
    exec(c.update);
    auto rows = db_->all_tracks();
    ASSERT_FALSE(rows.ok()) << c.what;
    EXPECT_NE(rows.error().find(c.column), std::string::npos) << c.what << ": " << rows.error();
  }
}

TEST_F(LibraryQueries, SharedReaderTakesExactlyOneParameter) {
  exec("INSERT INTO tracks (id, path, mtime, album_id) VALUES (1, '/a', 0, NULL)");
  db_->with_conn([](sqlite::Connection& c) {
    struct Case {
      std::string where;
      bool ok;
    };
    // The second query would find the row by itself but leaves nothing to bind, and the third
    // would leave ?2 unbound. SQLite treats an unbound parameter as NULL, which would quietly
    // match nothing, so both are refused instead.
    for (const Case& k : std::vector<Case>{{"WHERE t.id = ?1", true},
                                           {"WHERE t.id = 1", false},
                                           {"WHERE t.id = ?1 AND t.path = ?2", false}}) {
      auto stmt = c.prepare(
          track_select("FROM tracks t LEFT JOIN albums a ON a.id = t.album_id " + k.where));
      ASSERT_TRUE(stmt.ok()) << stmt.error();
      auto by_id = LibraryDb::collect_tracks(*stmt, int64_t{1});
      EXPECT_EQ(by_id.ok(), k.ok) << k.where;
      if (by_id.ok()) {
        ASSERT_EQ(by_id->size(), 1u);
        EXPECT_EQ(by_id->front().path, "/a");
      }
    }
    // A required column read as NULL fails rather than reading as 0.
    auto stmt = c.prepare(
        "SELECT NULL, t.path, t.title, t.artist, t.album_id, NULL, t.track_no, t.duration, t.sr, "
        "t.bits, t.ch, t.rating, t.favorite, t.play_count, t.last_played_at, t.missing, t.genre, "
        "t.composer, t.rg_track_gain, t.rg_track_peak, t.rg_album_gain, t.rg_album_peak, "
        "t.loudness_lufs, t.loudness_tp FROM tracks t WHERE t.path = ?1");
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    auto rows = LibraryDb::collect_tracks(*stmt, sqlite::Value{std::string("/a")});
    ASSERT_FALSE(rows.ok());
    // The reader goes by column position, so a query must supply the columns in the expected
    // order, and the error gives the index. Position 0 is the id.
    EXPECT_NE(rows.error().find("index: 0"), std::string::npos) << rows.error();
  });
}

}  // namespace
}  // namespace kavro::library
