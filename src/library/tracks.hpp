// Storing one extracted file: finding or creating its album, choosing the
// album artist, writing its tracks row and giving a new album its picture.
//
// These run inside a transaction that the caller has opened on the library
// connection and take no lock of their own; a failure is SQLite's text, after
// which the caller rolls back. For one file the order is resolve_album,
// upsert_track_row with its result, then maybe_store_artwork with the same id.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"
#include "src/library/sqlite.hpp"
#include "src/scan/extracted_track.hpp"

namespace kavro::library {

// The album artist that names the album and fills in a missing track artist.
// With an album tag: the album-artist tag (trimmed; none when blank), else the
// trimmed artist tag. Without one the album is named after the folder, so the
// artist is the folder above it, whatever the tags say.
std::optional<std::string> album_artist_for(const scan::ExtractedTrack& track);

// An album is its exact (title, artist) pair; the artist may be absent.
struct AlbumKey {
  std::string title;
  std::optional<std::string> artist;

  auto operator<=>(const AlbumKey&) const = default;
};

// The album a file belongs to, without touching the database: the album tag,
// else the name of the folder holding the file; none when neither names one.
std::optional<AlbumKey> album_key_for(const scan::ExtractedTrack& track);

// The album's id, inserting the album (with the file's year) when it is new.
// None, with no database access, for a file whose album cannot be named.
Result<std::optional<int64_t>> resolve_album(sqlite::Connection& conn,
                                             const scan::ExtractedTrack& track);

// True when a row with this path holds this modification time; size and the
// missing flag do not count.
Result<bool> track_unchanged(sqlite::Connection& conn, std::string_view path, int64_t mtime);

// The same question asked for many paths over one prepared statement.
class UnchangedCheck {
 public:
  static Result<UnchangedCheck> prepare(sqlite::Connection& conn);
  Result<bool> operator()(std::string_view path, int64_t mtime);

 private:
  explicit UnchangedCheck(sqlite::Statement stmt) : stmt_(std::move(stmt)) {}
  sqlite::Statement stmt_;
};

// Inserts the file's row or refreshes it by path. A refresh keeps the row's id,
// added_at, rating, favourite and play counts; measured loudness survives only
// when both mtime and size are unchanged.
Status upsert_track_row(sqlite::Connection& conn, const scan::ExtractedTrack& track, int64_t mtime,
                        int64_t size, std::optional<int64_t> album_id);

// Stores `artwork` for the album unless the album already has a picture: the
// first one stored stays.
Status maybe_store_artwork(sqlite::Connection& conn, std::optional<int64_t> album_id,
                           const std::optional<std::vector<uint8_t>>& artwork);

// The three steps above for many files in one transaction, each statement
// prepared once for the batch instead of once per file.
class TrackStore {
 public:
  explicit TrackStore(sqlite::Connection& conn) : conn_(conn) {}

  Result<std::optional<int64_t>> resolve_album(const scan::ExtractedTrack& track);
  Status upsert_track_row(const scan::ExtractedTrack& track, int64_t mtime, int64_t size,
                          std::optional<int64_t> album_id);
  Status maybe_store_artwork(std::optional<int64_t> album_id,
                             const std::optional<std::vector<uint8_t>>& artwork);
  // The same for a picture held elsewhere; an empty one is none.
  Status maybe_store_artwork(std::optional<int64_t> album_id, std::span<const uint8_t> artwork);

  // resolve_album, upsert_track_row and maybe_store_artwork for one file.
  Status store(const scan::ExtractedTrack& track, int64_t mtime, int64_t size);
  // The same with the album's picture given apart from the track (whose own
  // artwork is then not looked at); an empty one is none.
  Status store(const scan::ExtractedTrack& track, int64_t mtime, int64_t size,
               std::span<const uint8_t> artwork);

  // For a long run of stores: reads every album once, so that finding a
  // file's album no longer searches the whole table (it has no index on
  // title and artist). Albums this store creates are remembered too; the
  // caller holds the lock throughout, so the table cannot change meanwhile.
  Status remember_albums();

 private:
  enum Slot {
    FindAlbum,
    InsertAlbum,
    HasTrack,
    InsertTrack,
    UpsertTrack,
    HasArtwork,
    InsertArtwork,
    SlotCount
  };
  // The statement of `slot`, prepared on first use and reset for new values.
  Result<sqlite::Statement*> statement(Slot slot);

  sqlite::Connection& conn_;
  std::array<std::optional<sqlite::Statement>, SlotCount> statements_;
  std::optional<std::map<AlbumKey, int64_t>> albums_;
};

}  // namespace kavro::library
