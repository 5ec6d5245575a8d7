// The records the library hands to the command layer (tracks, albums,
// artists, the scan's summary); the command layer gives them their JSON
// forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"
#include "src/library/sqlite.hpp"

namespace kavro::library {

struct TrackRow {
  int64_t id = 0;
  std::string path;
  std::optional<std::string> title;
  std::optional<std::string> artist;  // the track's own, else the album's
  std::optional<int64_t> album_id;
  std::optional<std::string> album_title;  // the display override when one is set
  std::optional<uint32_t> track_no;
  double duration = 0.0;  // seconds
  uint32_t sample_rate = 0;
  uint32_t bit_depth = 0;
  uint32_t channels = 0;
  uint32_t rating = 0;
  bool favorite = false;
  uint32_t play_count = 0;
  std::optional<int64_t> last_played_at;
  bool missing = false;
  std::optional<std::string> genre;
  std::optional<std::string> composer;
  std::optional<double> rg_track_gain;
  std::optional<double> rg_track_peak;
  std::optional<double> rg_album_gain;
  std::optional<double> rg_album_peak;
  std::optional<double> loudness_lufs;
  std::optional<double> loudness_tp;
  // After the record's first 24 keys: the disc number (none when the file
  // names none) and the engine probe's codec code.
  std::optional<uint32_t> disc_no;
  std::optional<std::string> format_id;

  bool operator==(const TrackRow&) const = default;
};

// One track as read, without copies: the texts point into the statement's
// current row and last only until it steps again. The fields are those of
// TrackRow.
struct TrackView {
  int64_t id = 0;
  std::string_view path;
  std::optional<std::string_view> title;
  std::optional<std::string_view> artist;
  std::optional<int64_t> album_id;
  std::optional<std::string_view> album_title;
  std::optional<uint32_t> track_no;
  double duration = 0.0;
  uint32_t sample_rate = 0;
  uint32_t bit_depth = 0;
  uint32_t channels = 0;
  uint32_t rating = 0;
  bool favorite = false;
  uint32_t play_count = 0;
  std::optional<int64_t> last_played_at;
  bool missing = false;
  std::optional<std::string_view> genre;
  std::optional<std::string_view> composer;
  std::optional<double> rg_track_gain;
  std::optional<double> rg_track_peak;
  std::optional<double> rg_album_gain;
  std::optional<double> rg_album_peak;
  std::optional<double> loudness_lufs;
  std::optional<double> loudness_tp;
  std::optional<uint32_t> disc_no;
  std::optional<std::string_view> format_id;
};

struct AlbumRow {
  int64_t id = 0;
  std::string title;  // as stored, never the display override
  std::optional<std::string> artist;
  std::optional<int32_t> year;
  uint32_t track_count = 0;
  bool has_artwork = false;
  std::optional<std::string> display_title_override;
  std::optional<uint32_t> max_channels;
  bool has_ec3 = false;
  bool has_dsd = false;

  bool operator==(const AlbumRow&) const = default;
};

struct ArtistRow {
  std::string name;
  uint32_t album_count = 0;
  uint32_t track_count = 0;

  bool operator==(const ArtistRow&) const = default;
};

// Every albums row and every tracks row, missing tracks and empty albums included.
struct LibraryTotals {
  uint32_t albums = 0;
  uint32_t tracks = 0;

  bool operator==(const LibraryTotals&) const = default;
};

struct ScanSummary {
  uint32_t scanned = 0;  // files extracted and stored
  uint32_t skipped = 0;  // unchanged files, and files that could not be read
  uint32_t albums = 0;   // library totals after the scan
  uint32_t tracks = 0;

  bool operator==(const ScanSummary&) const = default;
};

// The 26 column expressions every TrackRow is read from, in record order;
// each user appends its own FROM (joining `tracks t` and `albums a`), WHERE,
// ORDER BY and LIMIT.
extern const std::string_view kTrackColumns;

// "SELECT " + kTrackColumns + " " + rest.
std::string track_select(std::string_view rest);

// Converts the current row of a statement that selects kTrackColumns. A NULL
// in a required column, text that is not UTF-8 or a value of another storage
// class fails with a text that names the column.
Result<TrackRow> read_track_row(const sqlite::Statement& stmt);

// One row of the album list's ten columns (id, title, artist, year, track
// count, has artwork, display title, max channels, has E-AC-3, has DSD).
Result<AlbumRow> read_album_row(const sqlite::Statement& stmt);

// The current row of a statement that selects kTrackColumns as a view. False
// when a column holds something the record does not take (a NULL where a
// value is required, another storage class, text that is not UTF-8): then
// read_track_row words the error.
bool read_track_view(const sqlite::Statement& stmt, TrackView& out);
TrackRow track_row_of(const TrackView& view);
// A view of `row`, valid while the row lives.
TrackView track_view_of(const TrackRow& row);

// Steps `stmt` to its end and converts every row; the first failure ends the
// read and no partial list is returned.
Result<std::vector<TrackRow>> read_track_rows(sqlite::Statement& stmt);
// The same, with room made for `expected` rows up front.
Result<std::vector<TrackRow>> read_track_rows(sqlite::Statement& stmt, size_t expected);

}  // namespace kavro::library
