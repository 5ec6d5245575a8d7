// Album artwork, playlist covers and collages, user covers and built-in
// cover choices. Every picture leaves the library as a data URL that the web
// view can show directly.
#include "src/library/covers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include "platform/fs/fs.hpp"
#include "src/common/text.hpp"
#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"

namespace kavro::library {
namespace {

using sqlite::bind_all;
using sqlite::Blob;
using sqlite::Connection;
using sqlite::run;
using sqlite::run_changed;

constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Turns each three bytes into four characters and pads the last group with "=". For example FF D8
// FF becomes 0xFFD8FF, whose six-bit groups 63, 61, 35, 63 give "/9j/".
std::string base64(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. The missing low bits stay zero: the single byte 4D gives
  // groups 19 and 16, so "TQ==", while two bytes give three characters and one "=".
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Error read_failure(const std::string& path, const std::string& why) {
  return err(fmt::format("failed to read {}: {}", path, why));
}

Error too_large() { return err("cover image exceeds the 5MB limit"); }

// The first column of the first row as a picture, if there is a non-empty one.
Result<std::optional<Blob>> first_picture(Connection& c, std::string_view sql,
                                          const auto&... args) {
  // The SQL must select the picture as its first column. No row, a NULL and a zero-length blob all
  // come back as an empty optional, so callers treat them alike as "no picture"; only a database
  // failure is an error.
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, args...); !s) return std::move(s).take_error();
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<Blob>{};
  auto blob = stmt->column<std::optional<Blob>>(0);
  if (!blob) return std::move(blob).take_error();
  if (!*blob || (*blob)->empty()) return std::optional<Blob>{};
  return std::move(blob).value();
}

// Passes an error or a missing picture through unchanged, so it can wrap first_picture directly.
Result<std::optional<std::string>> as_data_url(Result<std::optional<Blob>> picture) {
  if (!picture) return std::move(picture).take_error();
  if (!*picture) return std::optional<std::string>{};
  return std::optional<std::string>{to_data_url(**picture)};
}

// For use with the lock held: the embedded picture wins over an online one.
Result<std::optional<std::string>> artwork_locked(Connection& c, int64_t album_id) {
  // The online picture is looked up only when the embedded one is absent or empty. A failed query
  // is returned at once rather than treated as a missing picture.
  auto embedded = first_picture(c, "SELECT blob FROM artwork WHERE album_id = ?1", album_id);
  if (!embedded) return std::move(embedded).take_error();
  if (*embedded) return as_data_url(std::move(embedded));
  return as_data_url(first_picture(
      c, "SELECT blob FROM cover_cache WHERE album_id = ?1 AND status = 'found'", album_id));
}

// A variant is a whole number from 1 to 5 written in decimal.
std::optional<uint8_t> parse_variant(std::string_view text) {
  // The empty prefix makes the whole text the number, so "3", "+3" and "03" all give 3, while "6",
  // "3a" and "" give nothing. The range test comes before the cast, which would otherwise cut 257
  // down to 1.
  const auto v = parse_entity_id(text, "");
  if (!v || *v < 1 || *v > 5) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

}  // namespace

// ---- pure conversions ----

Result<CoverEntity> CoverEntity::from_str(std::string_view text) {
  // The match is exact and case-sensitive. These words also become part of stored keys through
  // as_str, so changing one would orphan the rows saved under it.
  if (text == "album") return CoverEntity(Kind::Album);
  if (text == "playlist") return CoverEntity(Kind::Playlist);
  if (text == "playlist_folder") return CoverEntity(Kind::PlaylistFolder);
  return err(fmt::format("unknown cover entity type: {}", text));
}

std::string_view CoverEntity::as_str() const {
  switch (kind_) {
    case Kind::Album:
      return "album";
    case Kind::Playlist:
      return "playlist";
    case Kind::PlaylistFolder:
      return "playlist_folder";
  }
  // The switch returns for each named kind; this line only gives the function a value on the
  // remaining path.
  return "album";
}

// Yields keys such as "cover:album:12". user_cover_flags builds the same prefix by hand to find
// them again, so both must change together.
std::string CoverEntity::blob_key(int64_t id) const {
  return fmt::format("cover:{}:{}", as_str(), id);
}

std::string CoverEntity::builtin_key(int64_t id) const {
  return fmt::format("cover_builtin:{}:{}", as_str(), id);
}

bool is_png(std::span<const uint8_t> bytes) {
  // The length is tested first, so a short or empty input never makes the comparison read past its
  // end.
  return bytes.size() >= kPngSignature.size() &&
         std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
}

bool is_jpeg(std::span<const uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

std::string to_data_url(std::span<const uint8_t> bytes) {
  // Whatever lacks the PNG signature is labelled JPEG, without a test of its own.
  std::string url = is_png(bytes) ? "data:image/png;base64," : "data:image/jpeg;base64,";
  url += base64(bytes);
  return url;
}

// Only the size and the leading bytes are examined; the image is not decoded. Exactly
// kMaxCoverBytes is still accepted. An empty upload fails both signature tests, which fits the
// readers, where an empty blob means no picture.
Status check_cover_upload(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxCoverBytes) return too_large();
  if (!is_png(bytes) && !is_jpeg(bytes)) return err("cover image must be PNG or JPEG");
  return {};
}

// Requires the prefix, at most one sign, and then nothing but digits to the end. With the prefix
// "cover:album:", the key "cover:album:12" gives 12, whereas "cover:album:", "cover:album:-" and
// "cover:album:12a" give nothing.
std::optional<int64_t> parse_entity_id(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the magnitude of
  // every int64_t, minimum included.
  int64_t value = 0;
  for (const char ch : rest) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // For "12" the value goes 0, -1, then -10 - 2 = -12, and is negated at the end. A number too
    // long for the type is refused instead of wrapping round.
    if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
        __builtin_sub_overflow(value, int64_t{ch - '0'}, &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  // "9223372036854775808" without a minus ends up here: its magnitude fits only as a negative, and
  // negating the minimum would overflow. With the minus it was already returned above.
  if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -value;
}

// Reads a picture from disk under the same size limit as an upload, and reports an oversized file
// in the same words. The contents are not checked for PNG or JPEG here; check_cover_upload does
// that when a cover is stored.
Result<std::vector<uint8_t>> read_cover_file(const std::string& path) {
  files::FileBytes file = files::read_regular_file(path, kMaxCoverBytes);
  if (!file.failure) return std::move(file.bytes);
  switch (*file.failure) {
    case files::ReadFailure::TooLarge:
      return too_large();
    case files::ReadFailure::NotRegular:
      return read_failure(path, "not a regular file");
    case files::ReadFailure::System:
      break;
  }
  return read_failure(path, file.error);
}

// ---- album artwork and playlist pictures ----

Result<std::optional<std::string>> LibraryDb::artwork_base64(int64_t album_id) {
  return with_conn([&](Connection& c) { return artwork_locked(c, album_id); });
}

// The walk runs under one hold of the lock, so it sees one state of the
// playlist and its albums from start to end.
Result<std::vector<std::string>> LibraryDb::playlist_collage_art(int64_t playlist_id) {
  return with_conn([&](Connection& c) -> Result<std::vector<std::string>> {
    // The track id settles equal positions, so the same playlist gives the same collage order each
    // time.
    auto stmt = c.prepare(
        "SELECT t.album_id FROM playlist_tracks pt JOIN tracks t ON t.id = pt.track_id "
        "WHERE pt.playlist_id = ?1 ORDER BY pt.position, pt.track_id");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, playlist_id); !s) return std::move(s).take_error();
    std::vector<int64_t> album_ids;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      auto album = stmt->column<std::optional<int64_t>>(0);
      if (!album) return std::move(album).take_error();
      // Tracks without an album have nothing to contribute and are skipped.
      if (*album) album_ids.push_back(**album);
    }

    std::vector<std::string> urls;
    std::set<int64_t> tried;
    for (const int64_t album_id : album_ids) {
      if (urls.size() == 4) break;
      // An album is marked before its artwork is looked up, so one without a picture is not
      // queried again for its other tracks. For albums 7, 7, 9, 4 where 9 has no picture, the
      // result holds 7 and 4; fewer than four pictures is a normal outcome.
      if (!tried.insert(album_id).second) continue;
      auto art = artwork_locked(c, album_id);
      if (!art) return std::move(art).take_error();
      if (*art) urls.push_back(std::move(**art));
    }
    return urls;
  });
}

Result<std::optional<std::string>> LibraryDb::playlist_cover(int64_t playlist_id) {
  return with_conn([&](Connection& c) {
    // A playlist that does not exist looks the same as one without a cover: both give an empty
    // optional, not an error.
    return as_data_url(first_picture(c, "SELECT cover FROM playlists WHERE id = ?1", playlist_id));
  });
}

Status LibraryDb::set_playlist_cover(int64_t playlist_id, std::span<const uint8_t> image) {
  // Checked before the connection is taken, so a refused image never reaches the database.
  if (auto s = check_cover_upload(image); !s) return s;
  auto changed = with_conn([&](Connection& c) -> Result<bool> {
    auto stmt = c.prepare("UPDATE playlists SET cover = ?2 WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, playlist_id); !s) return std::move(s).take_error();
    if (auto s = stmt->bind_blob(2, image); !s) return std::move(s).take_error();
    auto n = stmt->execute();
    if (!n) return std::move(n).take_error();
    // SQLite counts the rows an UPDATE matches, even if the value stays the same, so zero means
    // that no playlist has this id.
    return *n > 0;
  });
  if (!changed) return std::move(changed).take_error();
  if (!*changed) return err("playlist not found");
  return {};
}

Status LibraryDb::clear_playlist_cover(int64_t playlist_id) {
  auto changed = with_conn([&](Connection& c) {
    // Clearing a cover that is already NULL still matches the row and succeeds; only an unknown
    // playlist is reported.
    return run_changed(c, "UPDATE playlists SET cover = NULL WHERE id = ?1", playlist_id);
  });
  if (!changed) return std::move(changed).take_error();
  if (!*changed) return err("playlist not found");
  return {};
}

// ---- user covers and built-in choices ----

Result<std::optional<std::string>> LibraryDb::user_cover(CoverEntity entity, int64_t id) {
  const std::string key = entity.blob_key(id);
  return with_conn([&](Connection& c) {
    return as_data_url(first_picture(c, "SELECT value FROM app_blobs WHERE key = ?1", key));
  });
}

Status LibraryDb::set_user_cover(CoverEntity entity, int64_t id, std::span<const uint8_t> image) {
  if (auto s = check_cover_upload(image); !s) return s;
  const std::string key = entity.blob_key(id);
  return with_conn([&](Connection& c) -> Status {
    // A second upload replaces the first in place. The ON CONFLICT clause depends on a uniqueness
    // constraint on the key column. Unlike set_playlist_cover, nothing here tests whether the
    // entity exists.
    auto stmt = c.prepare(
        "INSERT INTO app_blobs (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, key); !s) return s;
    if (auto s = stmt->bind_blob(2, image); !s) return s;
    if (auto r = stmt->execute(); !r) return std::move(r).take_error();
    return {};
  });
}

Status LibraryDb::clear_user_cover(CoverEntity entity, int64_t id) {
  const std::string key = entity.blob_key(id);
  // Deleting a key that is not there changes no row and still succeeds, so clearing twice is
  // harmless.
  return with_conn(
      [&](Connection& c) { return run(c, "DELETE FROM app_blobs WHERE key = ?1", key); });
}

Status LibraryDb::set_builtin_cover(CoverEntity entity, int64_t id, uint8_t variant) {
  // The same range as in parse_variant; widening only one of them would store choices that are
  // then read back as none.
  if (variant < 1 || variant > 5) {
    return err(fmt::format("built-in cover variant must be 1..=5, got {}", variant));
  }
  const std::string key = entity.builtin_key(id);
  const std::string value = std::to_string(variant);
  return with_conn([&](Connection& c) {
    return run(c,
               "INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               key, value);
  });
}

Status LibraryDb::clear_builtin_cover(CoverEntity entity, int64_t id) {
  const std::string key = entity.builtin_key(id);
  // Removes only the built-in choice; an uploaded cover lives in another table under another key
  // and stays.
  return with_conn(
      [&](Connection& c) { return run(c, "DELETE FROM app_settings WHERE key = ?1", key); });
}

// LIKE ignores ASCII case and takes "_" as a wildcard, so it only narrows the
// rows; the exact prefix test of parse_entity_id decides which keys belong
// to the kind.
Result<std::vector<UserCoverFlag>> LibraryDb::user_cover_flags(CoverEntity entity) {
  // The trailing colon matters: without it the prefix for "playlist" would also begin the keys of
  // "playlist_folder".
  const std::string upload_prefix = fmt::format("cover:{}:", entity.as_str());
  const std::string builtin_prefix = fmt::format("cover_builtin:{}:", entity.as_str());
  // Both tables are read under one hold of the connection and merged by id, uploads first, so an
  // entity with both kinds of cover gets a single entry.
  auto merged = with_conn([&](Connection& c) -> Result<std::map<int64_t, UserCoverFlag>> {
    std::map<int64_t, UserCoverFlag> flags;
    {
      auto stmt = c.prepare("SELECT key FROM app_blobs WHERE key LIKE ?1 || '%'");
      if (!stmt) return std::move(stmt).take_error();
      if (auto s = stmt->bind(1, upload_prefix); !s) return std::move(s).take_error();
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).take_error();
        if (!*row) break;
        auto key = stmt->column<std::string>(0);
        if (!key) continue;  // a key that is not text belongs to nobody
        if (const auto id = parse_entity_id(*key, upload_prefix)) {
          flags[*id] = UserCoverFlag{*id, true, std::nullopt};
        }
      }
    }
    auto stmt = c.prepare("SELECT key, value FROM app_settings WHERE key LIKE ?1 || '%'");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, builtin_prefix); !s) return std::move(s).take_error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      auto key = stmt->column<std::string>(0);
      if (!key) continue;
      const auto id = parse_entity_id(*key, builtin_prefix);
      if (!id) continue;
      auto value = stmt->column<std::string>(1);
      // A value that is not text or not a valid variant leaves the variant empty, but the entity
      // is still listed.
      const auto variant = value ? parse_variant(*value) : std::nullopt;
      // An entry made by the upload pass is kept, with its flag still true. If id 7 has an upload
      // and the stored value "2", it ends as {7, true, 2}; without the upload it is {7, false, 2}.
      auto [it, added] = flags.try_emplace(*id, UserCoverFlag{*id, false, std::nullopt});
      it->second.builtin_variant = variant;
    }
    return flags;
  });
  if (!merged) return std::move(merged).take_error();
  std::vector<UserCoverFlag> out;
  out.reserve(merged->size());
  // The map iterates in key order, so the flags come out by ascending id.
  for (auto& [id, flag] : *merged) out.push_back(flag);
  return out;
}

}  // namespace kavro::library
