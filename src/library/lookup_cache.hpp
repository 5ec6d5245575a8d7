// What the online lookups remember: artwork per album, lyrics and recording
// identifications per file. Every outcome is kept, failures included, so the
// next lookup of the same album or file can be answered without the network;
// failures are forgotten after fourteen days, results never.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::library {

// A negative row ("error", "notfound", "notfound-v2") older than this many
// seconds reads as absent; exactly this old is still fresh.
inline constexpr int64_t kCacheNegativeTtlSecs = int64_t{14} * 24 * 60 * 60;

// The path-keyed caches. Only these two tables are ever named by a delete,
// so no table name is taken from outside.
enum class CacheTable { Lyrics, Metadata };

// True only for the three negative statuses (byte for byte) when the row is
// older than kCacheNegativeTtlSecs at `now`. The age saturates, so no stored
// time makes it wrap; a time in the future gives a negative age (fresh).
bool is_cache_entry_stale(std::string_view status, int64_t fetched_at, int64_t now);
// The same at unix_now_secs().
bool is_cache_entry_stale(std::string_view status, int64_t fetched_at);

struct CoverCacheEntry {
  std::string status;
  std::optional<std::string> source;

  bool operator==(const CoverCacheEntry&) const = default;
};

struct LyricsCacheEntry {
  std::string status;
  std::optional<std::string> synced;  // LRC text, as the service gave it
  std::optional<std::string> plain;
  std::optional<std::string> source;

  bool operator==(const LyricsCacheEntry&) const = default;
};

struct MetadataCacheEntry {
  std::string status;
  std::optional<std::string> mbid;
  std::optional<std::string> payload;  // the match as JSON text

  bool operator==(const MetadataCacheEntry&) const = default;
};

// What the lyrics search of one track goes by.
struct TrackLyricsInfo {
  std::string path;
  std::optional<std::string> title;
  std::optional<std::string> artist;       // the track's own, else the album's
  std::optional<std::string> album_title;  // as stored, never the display override
  double duration = 0.0;

  bool operator==(const TrackLyricsInfo&) const = default;
};

// The search terms of an album for the artwork lookup: its stored title
// (never the display override) and album artist. JSON keys title, artist.
struct AlbumSearchInfo {
  std::string title;
  std::optional<std::string> artist;

  bool operator==(const AlbumSearchInfo&) const = default;
};

// (modification time in whole seconds, size in bytes) of a file, 0 for what
// cannot be read: scan::file_meta, unless a caller puts another in its place.
using FileMetaFn = std::function<std::pair<int64_t, int64_t>(std::string_view path)>;

}  // namespace kavro::library
