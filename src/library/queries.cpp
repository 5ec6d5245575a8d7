// The read side of tracks, albums and artists: one statement per call, each
// list built completely under the lock.
#include <fmt/format.h>

#include <algorithm>

#include "src/library/library_db.hpp"

namespace kavro::library {
namespace {

using sqlite::Connection;
using sqlite::Statement;

constexpr std::string_view kFromTracks = "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id ";

const std::string& all_tracks_sql() {
  static const std::string sql = track_select(
      std::string(kFromTracks) +
      "ORDER BY COALESCE(a.display_title_override, a.title) IS NULL, "
      "COALESCE(a.display_title_override, a.title), t.track_no IS NULL, t.track_no, t.title");
  return sql;
}

const std::string& album_tracks_sql() {
  static const std::string sql = track_select(std::string(kFromTracks) +
                                              "WHERE t.album_id = ?1 "
                                              "ORDER BY t.track_no IS NULL, t.track_no, t.title");
  return sql;
}

const std::string& recent_tracks_sql() {
  static const std::string sql = track_select(
      std::string(kFromTracks) + "ORDER BY COALESCE(t.added_at, t.mtime) DESC, t.id DESC LIMIT ?1");
  return sql;
}

const std::string& track_by_path_sql() {
  static const std::string sql = track_select(std::string(kFromTracks) + "WHERE t.path = ?1");
  return sql;
}

constexpr std::string_view kAlbumsSql =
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
    "GROUP BY a.id HAVING track_count > 0 "
    "ORDER BY a.artist IS NULL, a.artist, COALESCE(a.display_title_override, a.title)";

// The effective artist is trimmed here (spaces only, as SQLite's TRIM does),
// unlike the one a TrackRow shows, so "Abba " and "Abba" are one artist.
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

uint32_t low32(int64_t v) { return static_cast<uint32_t>(v); }

Status expect_one_parameter(const Statement& stmt) {
  if (const int n = stmt.parameter_count(); n != 1) {
    return err(fmt::format("statement takes {} parameters, not 1", n));
  }
  return {};
}

template <class Row, class Convert>
Result<std::vector<Row>> read_all(Statement& stmt, Convert convert) {
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).take_error();
    if (!*more) return rows;
    auto row = convert(stmt);
    if (!row) return std::move(row).take_error();
    rows.push_back(std::move(row).value());
  }
}

Result<AlbumRow> read_album_row(const Statement& s) {
  auto id = s.column<int64_t>(0);
  if (!id) return std::move(id).take_error();
  auto title = s.column<std::string>(1);
  if (!title) return std::move(title).take_error();
  auto artist = s.column<std::optional<std::string>>(2);
  if (!artist) return std::move(artist).take_error();
  auto year = s.column<std::optional<int64_t>>(3);
  if (!year) return std::move(year).take_error();
  auto count = s.column<int64_t>(4);
  if (!count) return std::move(count).take_error();
  auto has_art = s.column<int64_t>(5);
  if (!has_art) return std::move(has_art).take_error();
  auto override_title = s.column<std::optional<std::string>>(6);
  if (!override_title) return std::move(override_title).take_error();
  auto max_ch = s.column<std::optional<int64_t>>(7);
  if (!max_ch) return std::move(max_ch).take_error();
  auto has_ec3 = s.column<int64_t>(8);
  if (!has_ec3) return std::move(has_ec3).take_error();
  auto has_dsd = s.column<int64_t>(9);
  if (!has_dsd) return std::move(has_dsd).take_error();

  AlbumRow r;
  r.id = *id;
  r.title = std::move(title).value();
  r.artist = std::move(artist).value();
  if (*year) r.year = static_cast<int32_t>(low32(**year));
  r.track_count = low32(*count);
  r.has_artwork = *has_art != 0;
  r.display_title_override = std::move(override_title).value();
  if (*max_ch) r.max_channels = low32(**max_ch);
  r.has_ec3 = *has_ec3 != 0;
  r.has_dsd = *has_dsd != 0;
  return r;
}

Result<ArtistRow> read_artist_row(const Statement& s) {
  auto name = s.column<std::string>(0);
  if (!name) return std::move(name).take_error();
  auto albums = s.column<int64_t>(1);
  if (!albums) return std::move(albums).take_error();
  auto tracks = s.column<int64_t>(2);
  if (!tracks) return std::move(tracks).take_error();
  return ArtistRow{std::move(name).value(), low32(*albums), low32(*tracks)};
}

Result<std::vector<TrackRow>> tracks_with(Connection& c, const std::string& sql,
                                          const sqlite::Value& param) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  return LibraryDb::collect_tracks(*stmt, param);
}

}  // namespace

Result<std::vector<TrackRow>> LibraryDb::collect_tracks(Statement& stmt, int64_t param) {
  return collect_tracks(stmt, sqlite::Value{param});
}

Result<std::vector<TrackRow>> LibraryDb::collect_tracks(Statement& stmt,
                                                        const sqlite::Value& param) {
  if (auto s = expect_one_parameter(stmt); !s) return std::move(s).take_error();
  if (auto s = stmt.bind(1, param); !s) return std::move(s).take_error();
  return read_track_rows(stmt);
}

Result<std::vector<TrackRow>> LibraryDb::all_tracks() {
  return with_conn([](Connection& c) -> Result<std::vector<TrackRow>> {
    auto stmt = c.prepare(all_tracks_sql());
    if (!stmt) return std::move(stmt).take_error();
    return read_track_rows(*stmt);
  });
}

Result<std::vector<TrackRow>> LibraryDb::tracks_for_album(int64_t album_id) {
  return with_conn([&](Connection& c) { return tracks_with(c, album_tracks_sql(), album_id); });
}

Result<std::vector<TrackRow>> LibraryDb::recent_tracks(uint32_t limit) {
  const int64_t clamped = std::clamp<uint32_t>(limit, 1, 100);
  return with_conn([&](Connection& c) { return tracks_with(c, recent_tracks_sql(), clamped); });
}

Result<std::optional<TrackRow>> LibraryDb::track_by_path(std::string_view path) {
  auto rows = with_conn([&](Connection& c) {
    return tracks_with(c, track_by_path_sql(), sqlite::Value{std::string(path)});
  });
  if (!rows) return std::move(rows).take_error();
  if (rows->empty()) return std::optional<TrackRow>{};
  return std::optional<TrackRow>{std::move(rows->back())};
}

Result<std::vector<AlbumRow>> LibraryDb::albums() {
  return with_conn([](Connection& c) -> Result<std::vector<AlbumRow>> {
    auto stmt = c.prepare(kAlbumsSql);
    if (!stmt) return std::move(stmt).take_error();
    return read_all<AlbumRow>(*stmt, read_album_row);
  });
}

Result<std::vector<ArtistRow>> LibraryDb::artists() {
  return with_conn([](Connection& c) -> Result<std::vector<ArtistRow>> {
    auto stmt = c.prepare(kArtistsSql);
    if (!stmt) return std::move(stmt).take_error();
    return read_all<ArtistRow>(*stmt, read_artist_row);
  });
}

Result<LibraryTotals> LibraryDb::count_all() {
  return with_conn([](Connection& c) -> Result<LibraryTotals> {
    auto stmt = c.prepare("SELECT (SELECT COUNT(*) FROM albums), (SELECT COUNT(*) FROM tracks)");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
    auto albums = stmt->column<int64_t>(0);
    if (!albums) return std::move(albums).take_error();
    auto tracks = stmt->column<int64_t>(1);
    if (!tracks) return std::move(tracks).take_error();
    return LibraryTotals{low32(*albums), low32(*tracks)};
  });
}

}  // namespace kavro::library
