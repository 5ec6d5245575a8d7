// The JSON forms of the online lookups' results, as the pages read them (key
// names and order are part of the wire). The lookups themselves hold no JSON
// of these: only the stored forms of their cache files, which may not follow
// a change of the page's wire. A result that can be one of several shapes
// writes its "status" or "kind" first; the others follow that.
#pragma once

#include <nlohmann/json.hpp>

#include "src/app/wire/wire_name.hpp"
#include "src/online/autoeq.hpp"
#include "src/online/catalog_files.hpp"
#include "src/online/cover.hpp"
#include "src/online/lyrics.hpp"
#include "src/online/metadata.hpp"
#include "src/online/opra.hpp"

namespace kavro::online::catalog {
// {"kind","status","detail"}
void to_json(nlohmann::ordered_json& j, const Failure& f);
}  // namespace kavro::online::catalog

namespace kavro::online::cover {
// {"status":"found","source":"caa"}, {"status":"notfound"}, {"status":"offline"}
void to_json(nlohmann::ordered_json& j, const CoverResult& r);
}  // namespace kavro::online::cover

namespace kavro::online::lyrics {
void to_json(nlohmann::ordered_json& j, const LyricsResult& r);
}  // namespace kavro::online::lyrics

namespace kavro::online::metadata {
// The seven keys, "trackNo" always null; a score that is not finite is null.
void to_json(nlohmann::ordered_json& j, const MetadataMatch& m);
// "status", then for a match its seven keys, for "unavailable" its "kind".
void to_json(nlohmann::ordered_json& j, const MetadataLookupResult& r);
void to_json(nlohmann::ordered_json& j, const MetadataSearchHit& h);
}  // namespace kavro::online::metadata

namespace kavro::online::autoeq {
// {"kind","catalog":{"schema":2,"generatedFrom","count","entries"},"failure"}
void to_json(nlohmann::ordered_json& j, const CatalogResult& r);
void to_json(nlohmann::ordered_json& j, const IndexProfile& p);
}  // namespace kavro::online::autoeq

namespace kavro::online::opra {
void to_json(nlohmann::ordered_json& j, const OpraEntry& e);
// {"kind","catalog":{"count","fetchedAtUnixSecs","entries"},"failure"}
void to_json(nlohmann::ordered_json& j, const CatalogResult& r);
// The entry's keys, then "preampDb" and "filters".
void to_json(nlohmann::ordered_json& j, const OpraProfile& p);
}  // namespace kavro::online::opra

namespace kavro::app {

#define KAVRO_WIRE_NAME(Type, Name)                \
  template <>                                      \
  struct WireName<Type> {                          \
    static constexpr std::string_view name = Name; \
  };
KAVRO_WIRE_NAME(online::cover::CoverResult, "CoverLookup")
KAVRO_WIRE_NAME(online::lyrics::LyricsResult, "LyricsLookup")
KAVRO_WIRE_NAME(online::metadata::MetadataLookupResult, "MetadataLookup")
KAVRO_WIRE_NAME(online::metadata::MetadataSearchHit, "MetadataSearchHit")
KAVRO_WIRE_NAME(online::autoeq::CatalogResult, "AutoEqCatalogReply")
KAVRO_WIRE_NAME(online::autoeq::IndexProfile, "AutoEqProfile")
KAVRO_WIRE_NAME(online::opra::CatalogResult, "OpraCatalogReply")
KAVRO_WIRE_NAME(online::opra::OpraProfile, "OpraProfile")
#undef KAVRO_WIRE_NAME

}  // namespace kavro::app
