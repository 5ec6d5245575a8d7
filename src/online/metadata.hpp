// Recording identification (a fingerprint through AcoustID, then the
// recording on MusicBrainz) and the MusicBrainz recording text search.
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

namespace kavro::online::metadata {

struct MetadataMatch {
  std::string mbid;
  double score = 0.0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<int32_t> year;
};
// Needs "mbid" (string) and "score" (number); none when the text breaks that.
std::optional<MetadataMatch> read_match(std::string_view payload);
// The cached form of a match, as read_match reads it: "mbid", "score" (null
// when not finite), "title", "artist", "album", "year", "trackNo" (always
// null). Throws as nlohmann::json::dump does on text that is not UTF-8.
std::string match_text(const MetadataMatch& m);

struct MetadataLookupResult {
  enum class Status { Found, NotFound, Disabled, Unavailable, Offline };
  Status status = Status::NotFound;
  std::optional<MetadataMatch> match;  // when found
  bool missing_key = false;            // unavailable: "missingClientKey", else "fingerprint"
};

struct MetadataSearchHit {
  std::string mbid;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<int32_t> year;
  std::optional<int64_t> score;
};

struct FingerprintResult {
  std::string fingerprint;  // compressed, URL-safe Base64 without "="
  uint32_t duration = 1;
};
// Blocking; runs on the blocking executor.
using Fingerprinter = std::function<Result<FingerprintResult>(const std::string& path)>;
// The client key from the environment when none is stored.
using EnvReader = std::function<std::optional<std::string>(const char*)>;

struct MusicBrainzFields {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<int32_t> year;
};
MusicBrainzFields parse_musicbrainz_fields(const nlohmann::json& recording);

// (recording id, score) of the AcoustID reply's choice; none when no result
// has a recording; an error for a reply that does not read or says no.
Result<std::optional<std::pair<std::string, double>>> choose_acoustid_result(std::string_view body);

std::string escape_lucene_phrase(std::string_view text);
std::vector<MetadataSearchHit> parse_search_hits(const nlohmann::json& reply);

using LookupDone = std::function<void(Result<MetadataLookupResult>)>;
using SearchDone = std::function<void(Result<std::vector<MetadataSearchHit>>)>;

void lookup(std::shared_ptr<OnlineServices> services, std::shared_ptr<LookupStore> store,
            Fingerprinter fingerprint, EnvReader env, int64_t track_id, LookupDone done);

void search_text(const std::shared_ptr<OnlineServices>& services, LookupStore& store,
                 std::string title, std::optional<std::string> artist, SearchDone done);

}  // namespace kavro::online::metadata
