// Album artwork from the web: the cover cache, then the Cover Art Archive
// front image of a release matched earlier by identification, then an album
// search on the iTunes Search API. Network trouble is never an error: it is
// the reply "offline" and an "error" row in the cover cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/result.hpp"
#include "src/online/lookup_store.hpp"
#include "src/online/services.hpp"

namespace kavro::online::cover {

enum class CoverSource { Itunes, Caa };

struct CoverResult {
  enum class Status { Found, NotFound, Offline };
  Status status = Status::NotFound;
  CoverSource source = CoverSource::Itunes;  // when found

  bool operator==(const CoverResult&) const = default;
};

struct ItunesResult {
  std::optional<std::string> artist_name;
  std::optional<std::string> collection_name;
  std::optional<std::string> artwork_url100;
};

using CoverDone = std::function<void(Result<CoverResult>)>;

void fetch_cover(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
                 int64_t album_id, CoverDone done);
// Forgets the album's cached cover first (its failure is the reply).
void refetch_cover(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
                   int64_t album_id, CoverDone done);

// The first release id of a MusicBrainz recording, when it is an id.
std::optional<std::string> parse_release_mbid(const nlohmann::json& recording);
// The best-scoring result with artwork; ties go to the first.
std::optional<ItunesResult> pick_best_itunes_match(const std::vector<ItunesResult>& results,
                                                   std::string_view album_title,
                                                   const std::optional<std::string>& artist);
std::string itunes_100_to_600(std::string_view url);
// PNG (8-byte signature) or JPEG (FF D8 FF).
bool is_png_or_jpeg(std::string_view body);

// An image download through the one-second gate: the image, none (404 or not
// PNG/JPEG), or a failure text.
void fetch_image_bytes(const std::shared_ptr<OnlineServices>& services, std::string url,
                       std::function<void(Result<std::optional<std::string>>)> done);
// The iTunes album search: its own spacing and cool-down, no one-second gate.
void itunes_search(const std::shared_ptr<OnlineServices>& services, std::string term,
                   std::function<void(Result<std::vector<ItunesResult>>)> done);

}  // namespace kavro::online::cover
