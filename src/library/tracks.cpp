/*
 * Turns a scanned file into album, track and picture rows, filling gaps in the tags from the
 * file's path. TrackStore::store finds or creates the album first, because the track row and the
 * picture both refer to its id. Statements are kept in slots on the TrackStore, and a map of known
 * albums, once loaded, replaces the album search. UnchangedCheck stands apart and tells whether a
 * path is already stored with the same mtime.
 */
#include "src/library/tracks.hpp"

#include <charconv>
#include <utility>

#include "src/common/text.hpp"
#include "src/library/bind_all.hpp"
#include "src/library/support.hpp"
#include "src/scan/tag_values.hpp"

namespace kavro::library {
namespace {

using scan::ExtractedTrack;
using sqlite::bind_all;
using sqlite::Connection;

bool is_blank(std::string_view s) { return scan::trim_ws(s).empty(); }

bool present(const std::optional<std::string>& s) { return s && !is_blank(*s); }

// The path's components with empty and "." parts dropped, as a path reads
// when it is walked; "a//b/./c.flac" is a, b, c.flac.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes path.size(), where substr still gives a valid empty part: "a/" ends with
  // one, which is dropped. The last part sets start to size + 1, ending the loop. The views
  // returned point into `path`.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// The name of the folder `levels` above the file: 1 is the folder holding
// it, 2 the one above that. None when the path does not reach that far, or
// the name is ".." or not UTF-8.
std::optional<std::string> folder_name(std::string_view path, size_t levels) {
  const auto parts = components(path);
  // Keeps the unsigned subtraction below from wrapping. For "/music/Band/Live/03.flac" there are 4
  // parts, so level 1 is parts[2], "Live", and level 2 is parts[1], "Band".
  if (parts.size() < levels + 1) return std::nullopt;
  const std::string_view name = parts[parts.size() - 1 - levels];
  if (name == ".." || !text::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// The file name without its last extension; a name whose only dot leads it
// is all stem. Empty when the name is not UTF-8.
std::string_view file_stem(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty()) return {};
  const std::string_view name = parts.back();
  if (!text::is_valid_utf8(name) || name == "..") return {};
  const size_t dot = name.rfind('.');
  // "01.intro.flac" gives "01.intro", while ".flac" and "track" come back whole.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// What a file name says when the tags are silent: "03 - Song" is track 3
// titled "Song"; "07" is only a title, since nothing would be left of it.
struct StemParts {
  std::optional<uint32_t> number;
  std::string_view title;
};

// No separator is needed after the digits: "7Rings" gives 7 and "Rings". The title is a view into
// the text behind `stem`, which has to outlive it.
StemParts split_stem(std::string_view stem) {
  size_t digits = 0;
  while (digits < stem.size() && stem[digits] >= '0' && stem[digits] <= '9') ++digits;
  if (digits == 0) return {std::nullopt, stem};
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(stem.data(), stem.data() + digits, number);
  // Digits too large for uint32_t, as in "99999999999 Song", make the whole stem the title instead
  // of giving a wrong track number.
  if (ec != std::errc{} || end != stem.data() + digits) return {std::nullopt, stem};
  size_t rest = digits;
  while (rest < stem.size() &&
         (stem[rest] == ' ' || stem[rest] == '-' || stem[rest] == '.' || stem[rest] == '_')) {
    ++rest;
  }
  const std::string_view title = stem.substr(rest);
  if (is_blank(title)) return {std::nullopt, stem};
  return {number, title};
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = scan::trim_ws(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A macro, because adjacent string literals are joined at compile time and string_view constants
// are not; this way both statements share one column list. Its ?1 to ?20 must keep the order of
// the bind_all call in upsert_track_row; missing is set to 0 and ext_tags_v to 1 without a
// parameter.
#define KAVRO_INSERT_TRACK                                                                       \
  "INSERT INTO tracks (path, mtime, title, artist, album_id, track_no, duration, sr, bits, ch, " \
  "size, missing, added_at, format_id, genre, composer, rg_track_gain, rg_track_peak, "          \
  "rg_album_gain, rg_album_peak, ext_tags_v, disc_no) "                                          \
  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, ?13, ?14, ?15, ?16, ?17, ?18, " \
  "?19, 1, ?20) "

// A path the library does not have yet is a plain insert: a statement that
// can only add one row needs no journal of its own inside the transaction,
// where the upsert (which may rewrite a row instead) copies every page it
// touches first.
constexpr std::string_view kInsertTrack = KAVRO_INSERT_TRACK;

// added_at is not in the update list, so a file scanned again keeps the time it was first added.
// Loudness values survive only if mtime and size are both unchanged: a row with mtime 100 that is
// scanned again with 200 gets NULL, NULL and version 0.
constexpr std::string_view kUpsertTrack = KAVRO_INSERT_TRACK
    "ON CONFLICT(path) DO UPDATE SET "
    // These compare against the row's old mtime and size, so they come before
    // the assignments that overwrite them.
    "loudness_lufs = CASE WHEN tracks.mtime != excluded.mtime OR tracks.size != excluded.size "
    "THEN NULL ELSE tracks.loudness_lufs END, "
    "loudness_tp = CASE WHEN tracks.mtime != excluded.mtime OR tracks.size != excluded.size "
    "THEN NULL ELSE tracks.loudness_tp END, "
    "loudness_v = CASE WHEN tracks.mtime != excluded.mtime OR tracks.size != excluded.size "
    "THEN 0 ELSE tracks.loudness_v END, "
    "mtime = excluded.mtime, title = excluded.title, artist = excluded.artist, "
    "album_id = excluded.album_id, track_no = excluded.track_no, duration = excluded.duration, "
    "sr = excluded.sr, bits = excluded.bits, ch = excluded.ch, size = excluded.size, "
    "missing = 0, format_id = excluded.format_id, genre = excluded.genre, "
    "composer = excluded.composer, rg_track_gain = excluded.rg_track_gain, "
    "rg_track_peak = excluded.rg_track_peak, rg_album_gain = excluded.rg_album_gain, "
    "rg_album_peak = excluded.rg_album_peak, ext_tags_v = 1, disc_no = excluded.disc_no";

#undef KAVRO_INSERT_TRACK

}  // namespace

// The choice follows the album's source. With an album tag, the album-artist tag decides, and a
// blank one means no artist, without falling back to the track artist. Without an album tag, the
// folder two levels up is used even if an artist is tagged.
std::optional<std::string> album_artist_for(const ExtractedTrack& track) {
  if (present(track.album)) {
    if (track.album_artist) return trimmed_or_none(track.album_artist);
    if (present(track.artist)) return std::string(scan::trim_ws(*track.artist));
    return std::nullopt;
  }
  return folder_name(track.path, 2);
}

// Without an album tag, "/music/Band/Live/03.flac" gives ("Live", "Band") and a bare "03.flac"
// gives no key.
std::optional<AlbumKey> album_key_for(const ExtractedTrack& track) {
  std::optional<std::string> title;
  if (present(track.album)) {
    title = track.album;
  } else if (auto folder = folder_name(track.path, 1); folder && !is_blank(*folder)) {
    title = std::move(folder);
  }
  if (!title) return std::nullopt;
  return AlbumKey{std::move(*title), album_artist_for(track)};
}

Result<UnchangedCheck> UnchangedCheck::prepare(Connection& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM tracks WHERE path = ?1 AND mtime = ?2");
  if (!stmt) return std::move(stmt).take_error();
  return UnchangedCheck(std::move(stmt).value());
}

// False covers both an unknown path and a known one with another mtime; size plays no part.
Result<bool> UnchangedCheck::operator()(std::string_view path, int64_t mtime) {
  if (auto s = bind_all(stmt_, path, mtime); !s) return std::move(s).take_error();
  auto row = stmt_.step();
  // Ready for the next path whatever the step said.
  (void)stmt_.reset();
  return row;
}

Result<bool> track_unchanged(Connection& conn, std::string_view path, int64_t mtime) {
  auto check = UnchangedCheck::prepare(conn);
  if (!check) return std::move(check).take_error();
  return (*check)(path, mtime);
}

// The TrackStore lives for this call only, so its statement slots are not carried over to the next
// call.
Result<std::optional<int64_t>> resolve_album(Connection& conn, const ExtractedTrack& track) {
  return TrackStore(conn).resolve_album(track);
}

Status upsert_track_row(Connection& conn, const ExtractedTrack& track, int64_t mtime, int64_t size,
                        std::optional<int64_t> album_id) {
  return TrackStore(conn).upsert_track_row(track, mtime, size, album_id);
}

Status maybe_store_artwork(Connection& conn, std::optional<int64_t> album_id,
                           const std::optional<std::vector<uint8_t>>& artwork) {
  return TrackStore(conn).maybe_store_artwork(album_id, artwork);
}

Result<sqlite::Statement*> TrackStore::statement(Slot slot) {
  // Indexed by Slot, so the order has to follow the enum. The array's size is fixed at SlotCount:
  // an entry too many fails to compile, but one too few leaves an empty string at the end.
  static constexpr std::array<std::string_view, SlotCount> kSql = {
      "SELECT id FROM albums WHERE title IS ?1 AND artist IS ?2",
      "INSERT INTO albums (title, artist, year) VALUES (?1, ?2, ?3)",
      "SELECT 1 FROM tracks WHERE path = ?1",
      kInsertTrack,
      kUpsertTrack,
      "SELECT 1 FROM artwork WHERE album_id = ?1",
      // Only for an album without a picture (HasArtwork): a plain insert,
      // which needs no statement journal either.
      "INSERT INTO artwork (album_id, blob) VALUES (?1, ?2)",
  };
  return conn_.prepare_cached(statements_[slot], kSql[slot]);
}

// From here on resolve_album trusts the map and no longer searches the table, so albums added or
// removed by other code are not noticed until this is called again.
Status TrackStore::remember_albums() {
  // In id order, so that of two identical albums the first is found, as the
  // search would find it.
  auto stmt = conn_.prepare("SELECT id, title, artist FROM albums ORDER BY id");
  if (!stmt) return std::move(stmt).take_error();
  std::map<AlbumKey, int64_t> albums;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto id = stmt->column<int64_t>(0);
    auto title = stmt->column<std::string>(1);
    auto artist = stmt->column<std::optional<std::string>>(2);
    // Text that is not UTF-8 can match no file's album.
    if (id && title && artist) {
      albums.try_emplace(AlbumKey{std::move(*title), std::move(*artist)}, *id);
    }
  }
  // Assigned only after the whole table was read; an error part way leaves the earlier state, as a
  // half-filled map would lead to duplicate albums.
  albums_ = std::move(albums);
  return {};
}

Result<std::optional<int64_t>> TrackStore::resolve_album(const ExtractedTrack& track) {
  auto key = album_key_for(track);
  if (!key) return std::optional<int64_t>{};
  if (albums_) {
    if (auto it = albums_->find(*key); it != albums_->end())
      return std::optional<int64_t>{it->second};
    auto insert = statement(InsertAlbum);
    if (!insert) return std::move(insert).take_error();
    if (auto s = bind_all(**insert, key->title, key->artist, track.year); !s) {
      return std::move(s).take_error();
    }
    if (auto r = (*insert)->execute(); !r) return std::move(r).take_error();
    const int64_t id = conn_.last_insert_rowid();
    // The key is moved only now, after its title and artist were bound. Adding it lets the next
    // file of the album find this id.
    albums_->emplace(std::move(*key), id);
    return std::optional<int64_t>{id};
  }

  auto find = statement(FindAlbum);
  if (!find) return std::move(find).take_error();
  if (auto s = bind_all(**find, key->title, key->artist); !s) return std::move(s).take_error();
  auto row = (*find)->step();
  if (!row) return std::move(row).take_error();
  if (*row) {
    auto id = (*find)->column<int64_t>(0);
    if (!id) return std::move(id).take_error();
    return std::optional<int64_t>{*id};
  }

  // An album keeps the year of the file that created it.
  auto insert = statement(InsertAlbum);
  if (!insert) return std::move(insert).take_error();
  if (auto s = bind_all(**insert, key->title, key->artist, track.year); !s) {
    return std::move(s).take_error();
  }
  if (auto r = (*insert)->execute(); !r) return std::move(r).take_error();
  return std::optional<int64_t>{conn_.last_insert_rowid()};
}

// Fills each gap on its own. "/music/Band/Live/03 - Song.flac" without tags is stored as "Song" by
// "Band", track 3; with only a title tag, the 3 is still taken from the name. If the name is not
// UTF-8, the stem is empty and an untagged title stays NULL.
Status TrackStore::upsert_track_row(const ExtractedTrack& track, int64_t mtime, int64_t size,
                                    std::optional<int64_t> album_id) {
  const StemParts stem = split_stem(file_stem(track.path));

  std::optional<std::string> title;
  if (present(track.title)) {
    title = track.title;
  } else if (!is_blank(stem.title)) {
    title = std::string(stem.title);
  }
  const std::optional<std::string> artist =
      present(track.artist) ? track.artist : album_artist_for(track);
  const std::optional<uint32_t> track_no = track.track_no ? track.track_no : stem.number;

  auto known = statement(HasTrack);
  if (!known) return std::move(known).take_error();
  if (auto s = (*known)->bind(1, track.path); !s) return s;
  auto row = (*known)->step();
  if (!row) return std::move(row).take_error();
  // The plain insert has no conflict clause, so it relies on no other writer adding the path since
  // the check.
  auto stmt = statement(*row ? UpsertTrack : InsertTrack);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(**stmt, track.path, mtime, title, artist, album_id, track_no,
                        track.duration, track.sample_rate, track.bit_depth, track.channels, size,
                        unix_now_secs(), track.format_id, trimmed_or_none(track.genre),
                        trimmed_or_none(track.composer), track.rg_track_gain, track.rg_track_peak,
                        track.rg_album_gain, track.rg_album_peak, track.disc_no);
      !s) {
    return s;
  }
  if (auto r = (*stmt)->execute(); !r) return std::move(r).take_error();
  return {};
}

Status TrackStore::maybe_store_artwork(std::optional<int64_t> album_id,
                                       const std::optional<std::vector<uint8_t>>& artwork) {
  if (!artwork) return {};
  return maybe_store_artwork(album_id, std::span<const uint8_t>(*artwork));
}

Status TrackStore::maybe_store_artwork(std::optional<int64_t> album_id,
                                       std::span<const uint8_t> artwork) {
  // No album or no picture is not an error: there is simply nothing to store.
  if (!album_id || artwork.empty()) return {};
  auto has = statement(HasArtwork);
  if (!has) return std::move(has).take_error();
  if (auto s = (*has)->bind(1, *album_id); !s) return s;
  auto row = (*has)->step();
  if (!row) return std::move(row).take_error();
  // The first picture stored for an album stays; pictures from its later files are ignored.
  if (*row) return {};

  auto insert = statement(InsertArtwork);
  if (!insert) return std::move(insert).take_error();
  if (auto s = (*insert)->bind(1, *album_id); !s) return s;
  if (auto s = (*insert)->bind_blob(2, artwork); !s) return s;
  if (auto r = (*insert)->execute(); !r) return std::move(r).take_error();
  return {};
}

Status TrackStore::store(const ExtractedTrack& track, int64_t mtime, int64_t size) {
  return store(
      track, mtime, size,
      track.artwork ? std::span<const uint8_t>(*track.artwork) : std::span<const uint8_t>{});
}

// No transaction is opened here. If the picture fails to store, the track row has already been
// written, so a caller that wants all or nothing has to wrap the call in one.
Status TrackStore::store(const ExtractedTrack& track, int64_t mtime, int64_t size,
                         std::span<const uint8_t> artwork) {
  auto album_id = resolve_album(track);
  if (!album_id) return std::move(album_id).take_error();
  if (auto s = upsert_track_row(track, mtime, size, *album_id); !s) return s;
  return maybe_store_artwork(*album_id, artwork);
}

}  // namespace kavro::library
