// Lyrics of one track: the lyrics cache, the file's own tag, then LRCLIB's
// exact match and its search (first with a cleaned title).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"
#include "src/online/lookup_store.hpp"
#include "src/online/services.hpp"

namespace kavro::online::lyrics {

struct LyricsResult {
  enum class Status { Found, NotFound, Unavailable, Offline };
  Status status = Status::NotFound;
  std::optional<std::string> synced;
  std::optional<std::string> plain;
  bool embedded = false;          // source: "embedded", else "lrclib"
  bool missing_metadata = false;  // unavailable: "missingMetadata", else "onlineLookupsDisabled"
};

struct LrclibSearchResult {
  std::optional<double> duration;
  bool instrumental = false;
  std::optional<std::string> synced;
  std::optional<std::string> plain;
};

using LyricsDone = std::function<void(Result<LyricsResult>)>;

// `read_embedded` reads the file's tag lyrics (text, synced); it runs on the
// blocking executor.
struct EmbeddedText {
  std::string text;
  bool synced = false;
};
using EmbeddedReader = std::function<std::optional<EmbeddedText>(const std::string& path)>;

void lookup(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
            EmbeddedReader read_embedded, int64_t track_id, LyricsDone done);

std::string trim_title_edges(std::string_view text);
std::string cleaned_lrclib_title(std::string_view title, std::string_view artist);
// Whole seconds: rounded half away from zero; negative or NaN -> 0; held to u32.
uint32_t whole_seconds(double seconds);
std::optional<size_t> pick_best_search_result(const std::vector<LrclibSearchResult>& list,
                                              std::optional<uint32_t> wanted);

}  // namespace kavro::online::lyrics
