// The whole-library lists are built in memory for speed; each must equal,
// row for row and in order, what its defining statement returns, on a
// random library full of ties, blanks, case variants and NULLs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/library/library_db.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using testing::exec_or_fail;
using testing::open_db;

// `IS NULL` yields 0 or 1, so tracks without an album title, and within an album those without a
// number, come last. t.title has no such term, so its NULLs sort first. No unique key ends the
// ORDER BY: tracks equal in all the keys come in the order SQLite yields them, and the list has to
// match even that.
const std::string kAllTracksSql = track_select(
    "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id "
    "ORDER BY COALESCE(a.display_title_override, a.title) IS NULL, "
    "COALESCE(a.display_title_override, a.title), t.track_no IS NULL, t.track_no, t.title");

// The conditions differ on purpose-sensitive details: track_count includes missing tracks, while
// the channel maximum skips them and any ch of 0 or less. 'ec-3' must match exactly, so 'EC-3'
// doesn't count, but the path is lowercased first, so ".DSF" does and ".dsf.bak" does not. The
// LEFT JOIN keeps albums without tracks and HAVING then drops them.
constexpr std::string_view kAlbumsSql =
    "SELECT a.id, a.title, a.artist, a.year, COUNT(t.id) AS track_count, "
    "(EXISTS (SELECT 1 FROM artwork aw WHERE aw.album_id = a.id) OR "
    "EXISTS (SELECT 1 FROM cover_cache cc WHERE cc.album_id = a.id AND cc.status = 'found')), "
    "a.display_title_override, "
    "(SELECT MAX(t2.ch) FROM tracks t2 WHERE t2.album_id = a.id AND t2.ch > 0 AND t2.missing = 0), "
    "EXISTS (SELECT 1 FROM tracks t3 WHERE t3.album_id = a.id AND t3.format_id = 'ec-3'), "
    "EXISTS (SELECT 1 FROM tracks t4 WHERE t4.album_id = a.id AND LOWER(t4.path) LIKE '%.dsf') "
    "FROM albums a LEFT JOIN tracks t ON t.album_id = a.id "
    "GROUP BY a.id HAVING track_count > 0 "
    "ORDER BY a.artist IS NULL, a.artist, COALESCE(a.display_title_override, a.title)";

// A track counts for its own trimmed artist, or for its album's if its own is NULL or blank, or
// for nobody if both are. Grouping ignores ASCII case: " Abba ", "abba" and "ABBA" form one group,
// and MIN names it "ABBA" because capitals sort first in byte order. COUNT(DISTINCT album_id)
// skips NULL, so tracks without an album raise track_count alone.
constexpr std::string_view kArtistsSql =
    "WITH track_artists AS ("
    "SELECT CASE "
    "WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN TRIM(t.artist) "
    "WHEN a.artist IS NOT NULL AND TRIM(a.artist) <> '' THEN TRIM(a.artist) "
    "ELSE NULL END AS artist, t.album_id AS album_id "
    "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id) "
    "SELECT MIN(artist) AS name, COUNT(DISTINCT album_id) AS album_count, "
    "COUNT(*) AS track_count "
    "FROM track_artists WHERE artist IS NOT NULL AND artist <> '' "
    "GROUP BY artist COLLATE NOCASE "
    "ORDER BY name COLLATE NOCASE, name";

// Column numbers here are positions in the select list of kAlbumsSql, so the two must be changed
// together. A NULL year or channel maximum leaves the field at its default.
std::vector<AlbumRow> reference_albums(LibraryDb& db) {
  return db.with_conn([](sqlite::Connection& c) {
    std::vector<AlbumRow> out;
    auto s = c.prepare(kAlbumsSql);
    EXPECT_TRUE(s.ok()) << s.error();
    while (*s->step()) {
      AlbumRow r;
      r.id = *s->column<int64_t>(0);
      r.title = *s->column<std::string>(1);
      r.artist = *s->column<std::optional<std::string>>(2);
      if (auto y = *s->column<std::optional<int64_t>>(3)) r.year = static_cast<int32_t>(*y);
      r.track_count = static_cast<uint32_t>(*s->column<int64_t>(4));
      r.has_artwork = *s->column<int64_t>(5) != 0;
      r.display_title_override = *s->column<std::optional<std::string>>(6);
      if (auto m = *s->column<std::optional<int64_t>>(7))
        r.max_channels = static_cast<uint32_t>(*m);
      r.has_ec3 = *s->column<int64_t>(8) != 0;
      r.has_dsd = *s->column<int64_t>(9) != 0;
      out.push_back(std::move(r));
    }
    return out;
  });
}

std::vector<ArtistRow> reference_artists(LibraryDb& db) {
  return db.with_conn([](sqlite::Connection& c) {
    std::vector<ArtistRow> out;
    auto s = c.prepare(kArtistsSql);
    EXPECT_TRUE(s.ok()) << s.error();
    while (*s->step()) {
      out.push_back({*s->column<std::string>(0), static_cast<uint32_t>(*s->column<int64_t>(1)),
                     static_cast<uint32_t>(*s->column<int64_t>(2))});
    }
    return out;
  });
}

// Rows are decoded by the library's own read_track_rows, so a decoding mistake there would appear
// in this reference too; the part it defines independently is the statement with its order. If
// reading fails, the failure is recorded and an empty list comes back.
std::vector<TrackRow> reference_tracks(LibraryDb& db) {
  return db.with_conn([](sqlite::Connection& c) {
    auto s = c.prepare(kAllTracksSql);
    EXPECT_TRUE(s.ok()) << s.error();
    auto rows = read_track_rows(*s);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? std::move(rows).value() : std::vector<TrackRow>{};
  });
}

// A library where most keys collide.
void fill(LibraryDb& db, unsigned seed, int tracks) {
  // The standard fixes the output of mt19937, and taking a remainder avoids the library-specific
  // results of the distribution classes, so a seed gives the same library everywhere. Adding or
  // moving a pick() call changes all the data after it.
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* kArtists[] = {"Abba", "abba", " Abba ", "ABBA", "  ", "", "Zz", "Ä", "a", nullptr};
  const char* kTitles[] = {"Hits", "hits", "B", "", "Best", "Ä"};
  const char* kPaths[] = {".flac", ".DSF", ".dsf", ".Dsf", ".dsf.bak", ".m4a"};
  const char* kFormats[] = {"flac", "ec-3", "EC-3", nullptr};
  db.with_conn([&](sqlite::Connection& c) {
    exec_or_fail(c, "BEGIN");
    // Albums get ids 1 to 40 but tracks refer to 1 to 36 at most, so the last four never have a
    // track and must be missing from the album list.
    for (int a = 1; a <= 40; ++a) {
      auto st = c.prepare(
          "INSERT INTO albums (id, title, artist, year, display_title_override) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
      // nullptr stands for SQL NULL, which the bindings below treat apart from "" and the blank "
      // ".
      const char* artist = kArtists[pick(10)];
      ASSERT_TRUE(st->bind(1, a).ok() && st->bind(2, kTitles[pick(6)]).ok() &&
                  (artist ? st->bind(3, artist) : st->bind_null(3)).ok() &&
                  (pick(3) ? st->bind(4, 1990 + pick(3)) : st->bind_null(4)).ok() &&
                  (pick(4) == 0 ? st->bind(5, kTitles[pick(6)]) : st->bind_null(5)).ok());
      ASSERT_TRUE(st->execute().ok());
      // Some albums get embedded artwork, some others a cover_cache row, and the rest neither. A
      // row with status 'none' must not count as artwork, while 'found' must.
      if (pick(3) == 0) {
        exec_or_fail(c, fmt::format("INSERT INTO artwork (album_id, blob) VALUES ({}, x'00')", a));
      } else if (pick(3) == 0) {
        exec_or_fail(c, fmt::format("INSERT INTO cover_cache (album_id, status, fetched_at) "
                                    "VALUES ({}, '{}', 0)",
                                    a, pick(2) ? "found" : "none"));
      }
    }
    for (int t = 1; t <= tracks; ++t) {
      auto st = c.prepare(
          "INSERT INTO tracks (path, mtime, title, artist, album_id, track_no, ch, missing, "
          "format_id) VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      const char* artist = kArtists[pick(10)];
      const char* format = kFormats[pick(4)];
      // The path contains `t`, so it is unique while the other values repeat. One pick in four
      // sets ch to 6 - pick(8), between 6 and -1, which gives the channel maximum zeros and
      // negatives to ignore. About one track in eight has no album.
      ASSERT_TRUE(st->bind(1, fmt::format("/m/{}{}", t, kPaths[pick(6)])).ok() &&
                  (pick(5) ? st->bind(2, kTitles[pick(6)]) : st->bind_null(2)).ok() &&
                  (artist ? st->bind(3, artist) : st->bind_null(3)).ok() &&
                  (pick(8) ? st->bind(4, 1 + pick(36)) : st->bind_null(4)).ok() &&
                  (pick(4) ? st->bind(5, pick(4)) : st->bind_null(5)).ok() &&
                  st->bind(6, pick(4) == 0 ? 6 - pick(8) : 2).ok() &&
                  st->bind(7, pick(5) == 0).ok() &&
                  (format ? st->bind(8, format) : st->bind_null(8)).ok());
      ASSERT_TRUE(st->execute().ok());
    }
    exec_or_fail(c, "COMMIT");
  });
}

TEST(ListEquivalence, ListsEqualTheirDefiningStatements) {
  for (unsigned seed : {1u, 2u, 3u}) {
    // With 0 tracks the 40 albums still exist, yet all three lists must be empty. With 600, ties
    // are plentiful enough to test the order within equal keys.
    for (int tracks : {0, 1, 30, 600}) {
      auto db = open_db(":memory:");
      ASSERT_TRUE(db);
      fill(*db, seed, tracks);
      auto all = db->all_tracks();
      ASSERT_TRUE(all.ok()) << all.error();
      EXPECT_EQ(*all, reference_tracks(*db)) << "seed " << seed << ", " << tracks << " tracks";
      auto albums = db->albums();
      ASSERT_TRUE(albums.ok()) << albums.error();
      EXPECT_EQ(*albums, reference_albums(*db)) << "seed " << seed << ", " << tracks << " tracks";
      auto artists = db->artists();
      ASSERT_TRUE(artists.ok()) << artists.error();
      EXPECT_EQ(*artists, reference_artists(*db)) << "seed " << seed << ", " << tracks << " tracks";
    }
  }
}

// Stored values of unexpected storage classes get the statements' own
// answers: the same rows, or the same error naming the column.
TEST(ListEquivalence, OddStorageClassesGetTheStatementsAnswer) {
  auto db = open_db(":memory:");
  ASSERT_TRUE(db);
  fill(*db, 4, 50);
  db->with_conn([](sqlite::Connection& c) {
    // A BLOB stays a BLOB in a TEXT column, because SQLite's type affinity does not convert it.
    exec_or_fail(c, "UPDATE tracks SET title = x'ff' WHERE id = 5");
  });
  auto all = db->all_tracks();
  ASSERT_FALSE(all.ok());
  // The index counts from zero, so 2 is the third column of the select list.
  EXPECT_EQ(all.error(), "Invalid column type Blob at index: 2, name: title");

  db->with_conn([](sqlite::Connection& c) {
    // The title is made text again, and two other odd values take its place. In SQLite a BLOB
    // never equals a text, so track 3 no longer counts as 'ec-3' although its bytes match. TRIM
    // returns text, so x'41' becomes the artist "A", which joins the group of "a".
    exec_or_fail(c,
                 "UPDATE tracks SET title = 'x' WHERE id = 5; "
                 "UPDATE tracks SET format_id = CAST('ec-3' AS BLOB) WHERE id = 3; "
                 "UPDATE tracks SET artist = x'41' WHERE id = 4");
  });
  auto albums = db->albums();
  ASSERT_TRUE(albums.ok()) << albums.error();
  EXPECT_EQ(*albums, reference_albums(*db));
  auto artists = db->artists();
  ASSERT_TRUE(artists.ok()) << artists.error();
  EXPECT_EQ(*artists, reference_artists(*db));
}

}  // namespace
}  // namespace kavro::library
