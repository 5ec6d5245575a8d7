// Playlists, playlist folders and the records the page receives for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/result.hpp"

namespace kavro::library {

// The longest playlist or folder name, in Unicode scalar values.
inline constexpr size_t kMaxPlaylistNameChars = 120;

// The refusal of add, remove and reorder on a smart playlist.
inline constexpr std::string_view kSmartPlaylistRefusal =
    "this is a smart playlist \u2014 its tracks come from its rule, so they cannot be added, "
    "removed or reordered by hand";

struct PlaylistRow {
  int64_t id = 0;
  std::string name;
  uint32_t track_count = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> folder_id;
  std::optional<std::string> smart_rule;  // the stored rule text, for a smart playlist

  bool operator==(const PlaylistRow&) const = default;
};

struct PlaylistFolderRow {
  int64_t id = 0;
  std::string name;

  bool operator==(const PlaylistFolderRow&) const = default;
};

// The name trimmed of Unicode White_Space; refused when that leaves nothing
// or more than 120 characters. Used for folders too, with the same texts.
Result<std::string> validated_playlist_name(std::string_view name);

}  // namespace kavro::library
