// The small edits a user makes to tracks and albums (rating, favourite, an
// album's display title) and the reads that give the online lookups their
// inputs (a track's path, an album's search terms, a known recording id).
// Each is one or two statements under one hold of the lock.
#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/tag_values.hpp"

namespace kavro::library {
namespace {

using sqlite::bind_all;
using sqlite::Connection;
using sqlite::Statement;

// The album list's columns and aggregates for one album, without the
// track-count condition, so an album that has lost its tracks still reads.
constexpr std::string_view kOneAlbumSql =
    "SELECT a.id, a.title, a.artist, a.year, COUNT(t.id) AS track_count, "
    "(EXISTS (SELECT 1 FROM artwork aw WHERE aw.album_id = a.id) OR "
    "EXISTS (SELECT 1 FROM cover_cache cc WHERE cc.album_id = a.id AND cc.status = 'found')) "
    "AS has_art, "
    "a.display_title_override, "
    "(SELECT MAX(t2.ch) FROM tracks t2 WHERE t2.album_id = a.id AND t2.ch > 0 AND t2.missing = 0) "
    "AS max_ch, "
    "EXISTS (SELECT 1 FROM tracks t3 WHERE t3.album_id = a.id AND t3.format_id = 'ec-3') "
    "AS has_ec3, "
    "EXISTS (SELECT 1 FROM tracks t4 WHERE t4.album_id = a.id AND LOWER(t4.path) LIKE '%.dsf') "
    "AS has_dsd "
    "FROM albums a LEFT JOIN tracks t ON t.album_id = a.id "
    "WHERE a.id = ?1 GROUP BY a.id";

}  // namespace

// Ratings run from 0 to 5 inclusive, and anything else is refused before the connection is asked
// for, so a bad value never reaches the table. On success the result is the rating passed in, not
// a value read back.
Result<int64_t> LibraryDb::set_rating(int64_t track_id, int64_t rating) {
  if (rating < 0 || rating > 5) return err("rating must be between 0 and 5");
  auto changed = with_conn([&](Connection& c) {
    return sqlite::run_changed(c, "UPDATE tracks SET rating = ?2 WHERE id = ?1", track_id, rating);
  });
  if (!changed) return std::move(changed).take_error();
  // No row was changed, which means the id is unknown. Setting the rating a track already has
  // still succeeds, since SQLite counts the rows an UPDATE matches, not those whose value differs.
  if (!*changed) return err("track not found");
  return rating;
}

// Works like set_rating, with no range to check: one UPDATE by id, an error when no row has that
// id, and the argument handed back on success.
Result<bool> LibraryDb::set_favorite(int64_t track_id, bool favorite) {
  auto changed = with_conn([&](Connection& c) {
    // The flag is stored as the integer 1 or 0.
    return sqlite::run_changed(c, "UPDATE tracks SET favorite = ?2 WHERE id = ?1", track_id,
                      int64_t{favorite ? 1 : 0});
  });
  if (!changed) return std::move(changed).take_error();
  if (!*changed) return err("track not found");
  return favorite;
}

// Sets or clears the album's override and returns the album's row as it reads afterwards. The
// title column stays as it was, so lookups that use it, such as album_search_info, are not
// affected by the edit.
Result<AlbumRow> LibraryDb::album_set_display_title(int64_t album_id,
                                                    const std::optional<std::string>& title) {
  std::optional<std::string> stored;
  if (title) {
    const std::string_view trimmed = scan::trim_ws(*title);
    // A blank title counts as no title: "  Blue " is stored as "Blue", while "   " leaves `stored`
    // empty and so clears the override, just as passing none does.
    if (!trimmed.empty()) stored = std::string(trimmed);
  }
  return with_conn([&](Connection& c) -> Result<AlbumRow> {
    auto changed = sqlite::run_changed(c, "UPDATE albums SET display_title_override = ?2 WHERE id = ?1",
                              album_id, stored);
    if (!changed) return std::move(changed).take_error();
    // This check has to come before the read below, which expects a row; an unknown album is
    // reported here by name.
    if (!*changed) return err("album not found");
    auto stmt = c.prepare(kOneAlbumSql);
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, album_id); !s) return std::move(s).take_error();
    // One row is enough: the query filters on a single id and groups by it, and its LEFT JOIN
    // keeps an album without tracks, with a track_count of 0.
    if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
    return read_album_row(*stmt);
  });
}

// An unknown id gives an empty optional, and an error is kept for a failing database. The missing
// flag is not consulted, so the path may name a file that is no longer on disk.
Result<std::optional<std::string>> LibraryDb::track_path(int64_t track_id) {
  return with_conn([&](Connection& c) -> Result<std::optional<std::string>> {
    auto stmt = c.prepare("SELECT path FROM tracks WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, track_id); !s) return std::move(s).take_error();
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<std::string>{};
    auto path = stmt->column<std::string>(0);
    if (!path) return std::move(path).take_error();
    return std::optional<std::string>{std::move(path).value()};
  });
}

// Searches use the album's own title and artist, not the display title a user may have set. An
// unknown album gives an empty optional.
Result<std::optional<AlbumSearchInfo>> LibraryDb::album_search_info(int64_t album_id) {
  return with_conn([&](Connection& c) -> Result<std::optional<AlbumSearchInfo>> {
    auto stmt = c.prepare("SELECT title, artist FROM albums WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, album_id); !s) return std::move(s).take_error();
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<AlbumSearchInfo>{};
    auto title = stmt->column<std::string>(0);
    if (!title) return std::move(title).take_error();
    // Read as optional because an album may have no artist; the search info then carries the title
    // alone.
    auto artist = stmt->column<std::optional<std::string>>(1);
    if (!artist) return std::move(artist).take_error();
    return std::optional<AlbumSearchInfo>{
        AlbumSearchInfo{std::move(title).value(), std::move(artist).value()}};
  });
}

Result<std::optional<std::string>> LibraryDb::album_recording_mbid(int64_t album_id) {
  // A cached id counts only if it was found for the file as it is now. When all four numbers are
  // non-zero, both pairs must agree: a cache entry of mtime 100, size 5000 fits a track with the
  // same values but not one with mtime 200. A zero on either side means the comparison cannot be
  // made, and the entry is accepted. With no ORDER BY, which of several matching tracks supplies
  // the id is not fixed.
  static constexpr std::string_view kSql =
      "SELECT mc.mbid "
      "FROM tracks t "
      "JOIN metadata_cache mc ON mc.track_path = t.path "
      "WHERE t.album_id = ?1 AND mc.status = 'found' AND mc.mbid IS NOT NULL "
      "AND (mc.mtime = 0 OR mc.size = 0 OR t.mtime = 0 OR t.size = 0 "
      "OR (mc.mtime = t.mtime AND mc.size = t.size)) "
      "LIMIT 1";
  return with_conn([&](Connection& c) -> Result<std::optional<std::string>> {
    auto stmt = c.prepare(kSql);
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, album_id); !s) return std::move(s).take_error();
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    // No track of the album has a usable entry, or the album itself is unknown; the caller gets
    // the same empty result for both.
    if (!*row) return std::optional<std::string>{};
    auto mbid = stmt->column<std::string>(0);
    if (!mbid) return std::move(mbid).take_error();
    return std::optional<std::string>{std::move(mbid).value()};
  });
}

}  // namespace kavro::library
