// What the lookups read and write in the library: their caches, the terms
// they search by and the settings that allow them. The application hands in
// the library database behind this interface; tests hand in a map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/common/result.hpp"

namespace kavro::online {

struct CoverCacheRow {
  std::string status;
  std::optional<std::string> source;
};

struct LyricsCacheRow {
  std::string status;
  std::optional<std::string> synced;
  std::optional<std::string> plain;
  std::optional<std::string> source;
};

struct MetadataCacheRow {
  std::string status;
  std::optional<std::string> mbid;
  std::optional<std::string> payload;
};

struct AlbumTerms {
  std::string title;  // as stored, never the display override
  std::optional<std::string> artist;
};

struct TrackTerms {
  std::string path;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album_title;
  double duration = 0.0;
};

class LookupStore {
 public:
  virtual ~LookupStore() = default;

  virtual Result<bool> online_lookups() = 0;
  virtual Result<bool> upload_allowed() = 0;
  virtual Result<std::optional<std::string>> client_key() = 0;

  virtual Result<std::optional<AlbumTerms>> album_terms(int64_t album_id) = 0;
  virtual Result<std::optional<std::string>> album_recording_mbid(int64_t album_id) = 0;
  virtual Result<std::optional<CoverCacheRow>> cover_cache_get(int64_t album_id) = 0;
  virtual Status cover_cache_put(int64_t album_id, std::string_view status,
                                 std::optional<std::span<const uint8_t>> image,
                                 const std::optional<std::string>& source) = 0;
  virtual Status cover_cache_delete(int64_t album_id) = 0;

  virtual Result<std::optional<TrackTerms>> track_terms(int64_t track_id) = 0;
  virtual Result<std::optional<std::string>> track_path(int64_t track_id) = 0;
  virtual Result<std::optional<LyricsCacheRow>> lyrics_cache_get(std::string_view path) = 0;
  virtual Status lyrics_cache_put(std::string_view path, const LyricsCacheRow& row) = 0;
  virtual Result<std::optional<MetadataCacheRow>> metadata_cache_get(std::string_view path) = 0;
  virtual Status metadata_cache_put(std::string_view path, const MetadataCacheRow& row) = 0;
};

}  // namespace kavro::online
