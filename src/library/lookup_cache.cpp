// The three lookup caches. Artwork rows are keyed by album; lyrics and
// identification rows by file path, and they carry the identity (time and
// size) of the file they were written for, because a path alone does not
// name a file: a file replaced under the same name must not inherit the old
// one's lyrics or identification.
#include "src/library/lookup_cache.hpp"

#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"
#include "src/library/saturating.hpp"
#include "src/scan/walk.hpp"

namespace kavro::library {
namespace {

using sqlite::bind_all;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::run;

// Everything a read of a path-keyed row needs besides the entry itself.
struct RowStamp {
  // Unix seconds at which the row was put. It is the start of the row's age in
  // is_cache_entry_stale and also part of what tells this write apart from a later one.
  int64_t fetched_at = 0;
  // Time and size of the file as seen by the put. A zero in either means the identity was not
  // recorded, and row_matches_file then accepts the row for whatever file is there.
  int64_t mtime = 0;
  int64_t size = 0;
};

// Keeps the stamp beside the entry instead of inside it: the reads need it for their checks, while
// their callers get the entry alone.
template <class Entry>
struct StampedRow {
  Entry entry;
  RowStamp stamp;
};

// The statements for one path-keyed table. ?1 is the path in each of them, so read_checked can
// serve both tables with the same binding code.
struct TableSql {
  std::string_view select;
  // Deletes by path alone, whatever stamp the row carries; used by delete_cache_row.
  std::string_view remove;
  // Deletes the row only while it still carries the stamp that was read.
  std::string_view remove_if_unchanged;
};

// The table name cannot be a bound parameter in SQL, so each table has its own literals. The views
// in the result point at string literals and stay valid after the return.
constexpr TableSql sql_for(CacheTable table) {
  switch (table) {
    case CacheTable::Lyrics:
      // The column order is a contract with read_lyrics, which reads by position: four entry
      // columns at 0 to 3, then the stamp at 4 to 6.
      return {
          "SELECT status, synced, plain, source, fetched_at, mtime, size "
          "FROM lyrics_cache WHERE track_path = ?1",
          "DELETE FROM lyrics_cache WHERE track_path = ?1",
          "DELETE FROM lyrics_cache WHERE track_path = ?1 "
          "AND fetched_at = ?2 AND mtime = ?3 AND size = ?4"};
    case CacheTable::Metadata:
      break;
  }
  // Stands outside the switch so that the function returns on every path. The order here is what
  // read_metadata expects: three entry columns, then the stamp at 3 to 5.
  return {
      "SELECT status, mbid, payload, fetched_at, mtime, size "
      "FROM metadata_cache WHERE track_path = ?1",
      "DELETE FROM metadata_cache WHERE track_path = ?1",
      "DELETE FROM metadata_cache WHERE track_path = ?1 "
      "AND fetched_at = ?2 AND mtime = ?3 AND size = ?4"};
}

// `first` is the position of fetched_at; mtime and size must follow it directly in the select. For
// lyrics, 4 reads columns 4, 5 and 6.
Result<RowStamp> read_stamp(const Statement& s, int first) {
  RowStamp stamp;
  auto fetched = s.column<int64_t>(first);
  if (!fetched) return std::move(fetched).take_error();
  auto mtime = s.column<int64_t>(first + 1);
  if (!mtime) return std::move(mtime).take_error();
  auto size = s.column<int64_t>(first + 2);
  if (!size) return std::move(size).take_error();
  return RowStamp{*fetched, *mtime, *size};
}

// Goes with the lyrics select of sql_for; a column added or moved there must be changed here too.
// The first column that fails to convert ends the read with its error, so a half-filled entry is
// not returned.
Result<StampedRow<LyricsCacheEntry>> read_lyrics(const Statement& s) {
  LyricsCacheEntry e;
  auto status = s.column<std::string>(0);
  if (!status) return std::move(status).take_error();
  auto synced = s.column<std::optional<std::string>>(1);
  if (!synced) return std::move(synced).take_error();
  auto plain = s.column<std::optional<std::string>>(2);
  if (!plain) return std::move(plain).take_error();
  auto source = s.column<std::optional<std::string>>(3);
  if (!source) return std::move(source).take_error();
  auto stamp = read_stamp(s, 4);
  if (!stamp) return std::move(stamp).take_error();
  e.status = std::move(status).value();
  e.synced = std::move(synced).value();
  e.plain = std::move(plain).value();
  e.source = std::move(source).value();
  return StampedRow<LyricsCacheEntry>{std::move(e), *stamp};
}

// The counterpart for the metadata select. It has one entry column fewer than lyrics, hence the
// stamp at 3.
Result<StampedRow<MetadataCacheEntry>> read_metadata(const Statement& s) {
  MetadataCacheEntry e;
  auto status = s.column<std::string>(0);
  if (!status) return std::move(status).take_error();
  auto mbid = s.column<std::optional<std::string>>(1);
  if (!mbid) return std::move(mbid).take_error();
  auto payload = s.column<std::optional<std::string>>(2);
  if (!payload) return std::move(payload).take_error();
  auto stamp = read_stamp(s, 3);
  if (!stamp) return std::move(stamp).take_error();
  e.status = std::move(status).value();
  e.mbid = std::move(mbid).value();
  e.payload = std::move(payload).value();
  return StampedRow<MetadataCacheEntry>{std::move(e), *stamp};
}

// False only when both the stored and the current identity are recorded
// (non-zero) and they differ.
bool row_matches_file(const RowStamp& stored, std::string_view path, const FileMetaFn& meta) {
  // Tested before `meta` is called, so a row without a recorded identity costs no look at the
  // file.
  if (stored.mtime == 0 || stored.size == 0) return true;
  const auto [mtime, size] = meta(path);
  // A zero from `meta` gives nothing to compare, so the row is kept instead of being deleted on a
  // guess.
  if (mtime == 0 || size == 0) return true;
  // A difference in one of the two is enough. A row stored with time 100 and size 5000 does not
  // match a file with time 100 and size 6000.
  return mtime == stored.mtime && size == stored.size;
}

FileMetaFn default_meta() {
  return [](std::string_view path) { return scan::file_meta(path); };
}

}  // namespace

// Only the negative outcomes listed here expire, so that a failed lookup is tried again later; a
// row with another status, such as "found", stays current at any age. The current time is a
// parameter, which lets a caller fix it.
bool is_cache_entry_stale(std::string_view status, int64_t fetched_at, int64_t now) {
  if (status != "error" && status != "notfound" && status != "notfound-v2") return false;
  // The comparison is strict: a row aged exactly kCacheNegativeTtlSecs is still current, and one
  // second more makes it stale. The saturating subtraction keeps an extreme stored time from
  // overflowing.
  return saturating_sub(now, fetched_at) > kCacheNegativeTtlSecs;
}

bool is_cache_entry_stale(std::string_view status, int64_t fetched_at) {
  return is_cache_entry_stale(status, fetched_at, unix_now_secs());
}

// ---- artwork, keyed by album ----

Result<std::optional<CoverCacheEntry>> LibraryDb::cover_cache_get(int64_t album_id) {
  // The image itself is not selected, only whether and where a cover was found. The whole read
  // fits in one hold because an album id, unlike a path, needs no look at a file.
  return with_conn([&](Connection& c) -> Result<std::optional<CoverCacheEntry>> {
    auto stmt = c.prepare("SELECT status, source, fetched_at FROM cover_cache WHERE album_id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, album_id); !s) return std::move(s).take_error();
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<CoverCacheEntry>{};
    auto status = stmt->column<std::string>(0);
    if (!status) return std::move(status).take_error();
    auto source = stmt->column<std::optional<std::string>>(1);
    if (!source) return std::move(source).take_error();
    auto fetched = stmt->column<int64_t>(2);
    if (!fetched) return std::move(fetched).take_error();
    // An expired row reads as none but stays in the table until a later put overwrites it or it is
    // deleted.
    if (is_cache_entry_stale(*status, *fetched)) return std::optional<CoverCacheEntry>{};
    return std::optional<CoverCacheEntry>{
        CoverCacheEntry{std::move(status).value(), std::move(source).value()}};
  });
}

// Stores the outcome of a cover lookup, one row per album. A second put for the same album
// replaces every other column, so one without an image also clears the picture stored before, and
// the new fetched_at starts the row's age again.
Status LibraryDb::cover_cache_put(int64_t album_id, std::string_view status,
                                  std::optional<std::span<const uint8_t>> image,
                                  const std::optional<std::string>& source) {
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) -> Status {
    auto stmt = c.prepare(
        "INSERT INTO cover_cache (album_id, status, blob, source, fetched_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(album_id) DO UPDATE SET status = excluded.status, blob = excluded.blob, "
        "source = excluded.source, fetched_at = excluded.fetched_at");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, album_id); !s) return s;
    if (auto s = stmt->bind(2, status); !s) return s;
    // No image becomes an SQL NULL, which keeps it distinct from a span that is present.
    if (auto s = image ? stmt->bind_blob(3, *image) : stmt->bind_null(3); !s) return s;
    if (auto s = stmt->bind(4, source); !s) return s;
    if (auto s = stmt->bind(5, now); !s) return s;
    if (auto r = stmt->execute(); !r) return std::move(r).take_error();
    return {};
  });
}

// Deleting an album's row when there is none is not an error: the statement then simply matches
// nothing.
Status LibraryDb::cover_cache_delete(int64_t album_id) {
  return with_conn([&](Connection& c) {
    return run(c, "DELETE FROM cover_cache WHERE album_id = ?1", album_id);
  });
}

// ---- lyrics and identifications, keyed by path ----

namespace {

// Steps shared by the two path-keyed reads: read under the lock, examine the
// file outside it, and drop a row written for another file. The drop is
// conditional on the row still being the one that was read, so a put that
// lands while the file is examined (a fresh lookup of the new file) is kept.
template <class Entry, class ReadRow>
Result<std::optional<StampedRow<Entry>>> read_checked(LibraryDb& db, CacheTable table,
                                                      std::string_view path, const FileMetaFn& meta,
                                                      ReadRow read_row) {
  const TableSql sql = sql_for(table);
  // First hold. The lambda copies the row into an entry of its own, so nothing refers to the
  // statement or the connection once the lock is released.
  auto found = db.with_conn([&](Connection& c) -> Result<std::optional<StampedRow<Entry>>> {
    auto stmt = c.prepare(sql.select);
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, path); !s) return std::move(s).take_error();
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<StampedRow<Entry>>{};
    auto read = read_row(*stmt);
    if (!read) return std::move(read).take_error();
    return std::optional<StampedRow<Entry>>{std::move(read).value()};
  });
  // An error and an absent row both go back as they are; past this point there is a row to check.
  if (!found || !*found) return found;

  const RowStamp stamp = (*found)->stamp;
  // `meta` runs here, between the two holds, so a slow disk does not keep other users of the
  // connection waiting.
  if (row_matches_file(stamp, path, meta)) return found;
  // Second hold, and the row may have changed since the first. If stamp (1000, 50, 7) was read and
  // a put has meanwhile stored (1010, 60, 9), the delete matches nothing and the new row survives.
  // This call still answers none; the next read finds the new row.
  auto removed = db.with_conn([&](Connection& c) {
    return run(c, sql.remove_if_unchanged, path, stamp.fetched_at, stamp.mtime, stamp.size);
  });
  // A failed delete is returned as an error, not as none, although the row is already known to
  // belong to another file.
  if (!removed) return std::move(removed).take_error();
  return std::optional<StampedRow<Entry>>{};
}

}  // namespace

Result<std::optional<LyricsCacheEntry>> LibraryDb::lyrics_cache_get(std::string_view path) {
  return lyrics_cache_get(path, default_meta());
}

Result<std::optional<LyricsCacheEntry>> LibraryDb::lyrics_cache_get(std::string_view path,
                                                                    const FileMetaFn& meta) {
  // The entry type has to be named because it appears in no argument and cannot be deduced; the
  // reader passed last must produce that same type.
  auto row = read_checked<LyricsCacheEntry>(*this, CacheTable::Lyrics, path, meta, read_lyrics);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<LyricsCacheEntry>{};
  // One dereference for the Result and one for the optional. Binding by reference lets the entry
  // be moved out below instead of copied.
  auto& [entry, stamp] = **row;
  // The old lyrics lookup's "notfound" is never trusted; only its successor's
  // "notfound-v2" is.
  if (entry.status == "notfound") return std::optional<LyricsCacheEntry>{};
  // Age is judged only after the file check, so a row for a replaced file is deleted even if it
  // has expired as well. A row that is merely expired is hidden, not deleted.
  if (is_cache_entry_stale(entry.status, stamp.fetched_at)) {
    return std::optional<LyricsCacheEntry>{};
  }
  return std::optional<LyricsCacheEntry>{std::move(entry)};
}

Result<std::optional<MetadataCacheEntry>> LibraryDb::metadata_cache_get(std::string_view path) {
  return metadata_cache_get(path, default_meta());
}

// Works like the lyrics read, except that a plain "notfound" counts here until it expires.
Result<std::optional<MetadataCacheEntry>> LibraryDb::metadata_cache_get(std::string_view path,
                                                                        const FileMetaFn& meta) {
  auto row =
      read_checked<MetadataCacheEntry>(*this, CacheTable::Metadata, path, meta, read_metadata);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<MetadataCacheEntry>{};
  auto& [entry, stamp] = **row;
  if (is_cache_entry_stale(entry.status, stamp.fetched_at)) {
    return std::optional<MetadataCacheEntry>{};
  }
  return std::optional<MetadataCacheEntry>{std::move(entry)};
}

Status LibraryDb::lyrics_cache_put(std::string_view path, std::string_view status,
                                   const std::optional<std::string>& synced,
                                   const std::optional<std::string>& plain,
                                   const std::optional<std::string>& source) {
  const int64_t now = unix_now_secs();
  // Examined before the lock is taken, since this touches the disk. The pair becomes the identity
  // that later reads compare with the file, so it must come from the same path the row is keyed
  // by.
  const auto [mtime, size] = scan::file_meta(path);
  return with_conn([&](Connection& c) {
    // One row per path: a later put overwrites all the other columns, absent texts included, so no
    // lyrics from an earlier lookup remain beside a new status.
    return run(c,
               "INSERT INTO lyrics_cache "
               "(track_path, status, synced, plain, source, fetched_at, mtime, size) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
               "ON CONFLICT(track_path) DO UPDATE SET status = excluded.status, "
               "synced = excluded.synced, plain = excluded.plain, source = excluded.source, "
               "fetched_at = excluded.fetched_at, mtime = excluded.mtime, size = excluded.size",
               path, status, synced, plain, source, now, mtime, size);
  });
}

Status LibraryDb::metadata_cache_put(std::string_view path, std::string_view status,
                                     const std::optional<std::string>& mbid,
                                     const std::optional<std::string>& payload) {
  const int64_t now = unix_now_secs();
  // As with lyrics, the identity is taken outside the lock and stored with the row for
  // row_matches_file to compare.
  const auto [mtime, size] = scan::file_meta(path);
  return with_conn([&](Connection& c) {
    return run(c,
               "INSERT INTO metadata_cache "
               "(track_path, status, mbid, payload, fetched_at, mtime, size) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
               "ON CONFLICT(track_path) DO UPDATE SET status = excluded.status, "
               "mbid = excluded.mbid, payload = excluded.payload, "
               "fetched_at = excluded.fetched_at, mtime = excluded.mtime, size = excluded.size",
               path, status, mbid, payload, now, mtime, size);
  });
}

// Unlike the delete in read_checked, this one ignores the stamp: the row goes even if it was
// written a moment ago.
Status LibraryDb::delete_cache_row(CacheTable table, std::string_view path) {
  return with_conn([&](Connection& c) { return run(c, sql_for(table).remove, path); });
}

// Gathers what a lyrics lookup needs to know about a track. An unknown id gives none, not an
// error.
Result<std::optional<TrackLyricsInfo>> LibraryDb::track_lyrics_info(int64_t track_id) {
  return with_conn([&](Connection& c) -> Result<std::optional<TrackLyricsInfo>> {
    // The track's own artist wins unless it is NULL or only spaces; then the album's artist is
    // used. A track artist of "  " on an album by "X" gives "X". TRIM serves the test only, so a
    // chosen artist is returned as stored. The LEFT JOIN keeps tracks without an album, whose
    // album title is then NULL.
    auto stmt = c.prepare(
        "SELECT t.path, t.title, "
        "CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END, "
        "a.title, t.duration "
        "FROM tracks t "
        "LEFT JOIN albums a ON a.id = t.album_id "
        "WHERE t.id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, track_id); !s) return std::move(s).take_error();
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<TrackLyricsInfo>{};
    auto path = stmt->column<std::string>(0);
    if (!path) return std::move(path).take_error();
    auto title = stmt->column<std::optional<std::string>>(1);
    if (!title) return std::move(title).take_error();
    auto artist = stmt->column<std::optional<std::string>>(2);
    if (!artist) return std::move(artist).take_error();
    auto album = stmt->column<std::optional<std::string>>(3);
    if (!album) return std::move(album).take_error();
    auto duration = stmt->column<double>(4);
    if (!duration) return std::move(duration).take_error();
    return std::optional<TrackLyricsInfo>{
        TrackLyricsInfo{std::move(path).value(), std::move(title).value(),
                        std::move(artist).value(), std::move(album).value(), *duration}};
  });
}

}  // namespace kavro::library
