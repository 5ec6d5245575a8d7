// Pictures: how the library names the owners of user covers, how it decides
// what an image is, and the data-URL form in which every picture leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::library {

// The largest uploaded cover, in bytes (5 MiB); exactly this many is allowed.
inline constexpr size_t kMaxCoverBytes = 5'242'880;

// The kind of thing a user cover or a built-in cover choice belongs to.
class CoverEntity {
 public:
  enum class Kind : uint8_t { Album, Playlist, PlaylistFolder };

  constexpr CoverEntity(Kind kind) : kind_(kind) {}  // NOLINT(implicit)

  // "album", "playlist" or "playlist_folder", byte for byte; anything else is
  // "unknown cover entity type: {text}".
  static Result<CoverEntity> from_str(std::string_view text);

  std::string_view as_str() const;
  Kind kind() const { return kind_; }

  // "cover:{type}:{id}", the app_blobs key of an uploaded cover.
  std::string blob_key(int64_t id) const;
  // "cover_builtin:{type}:{id}", the app_settings key of a built-in choice.
  std::string builtin_key(int64_t id) const;

  bool operator==(const CoverEntity&) const = default;

 private:
  Kind kind_;
};

// One element of the flags list: [id, hasUpload, builtinVariant or null].
struct UserCoverFlag {
  int64_t id = 0;
  bool has_upload = false;
  std::optional<uint8_t> builtin_variant;

  bool operator==(const UserCoverFlag&) const = default;
};

// At least 8 bytes beginning with the PNG signature.
bool is_png(std::span<const uint8_t> bytes);
// At least 3 bytes beginning with FF D8 FF.
bool is_jpeg(std::span<const uint8_t> bytes);

// "data:image/png;base64,..." for PNG bytes, "data:image/jpeg;base64,..." for
// anything else; standard padded Base64 without line breaks.
std::string to_data_url(std::span<const uint8_t> bytes);

// What an uploaded cover must be: at most kMaxCoverBytes ("cover image
// exceeds the 5MB limit"), then PNG or JPEG ("cover image must be PNG or JPEG").
Status check_cover_upload(std::span<const uint8_t> bytes);

// Reads an image file named by the user: "failed to read {path}: {error}"
// when it cannot be examined or read, "cover image exceeds the 5MB limit"
// when it holds more than kMaxCoverBytes (checked from its size before
// reading, and again while reading, so a file that grows is cut off). Only
// regular files are read: a FIFO, a device or a socket is refused before it
// is opened, so such a path can neither block the caller nor feed it
// without end. A directory fails at the read, with the system's text.
Result<std::vector<uint8_t>> read_cover_file(const std::string& path);

// The id after `prefix` in `key`: the key must start with exactly `prefix`
// and the rest must be a signed decimal (an optional "+" or "-", then one
// or more ASCII digits) that fits 64 bits.
std::optional<int64_t> parse_entity_id(std::string_view key, std::string_view prefix);

}  // namespace kavro::library
