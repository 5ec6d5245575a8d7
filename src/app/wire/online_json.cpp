/*
 * Writes the results of the online lookups as ordered JSON for the pages. Results with several
 * outcomes put their status or kind first and then add what belongs to that outcome: cover, lyrics
 * and metadata replies leave out keys that do not apply, while both catalog replies always carry
 * "catalog" and "failure", null when there is nothing to say. Helpers shared by all the namespaces
 * handle absent optionals, non-finite numbers and equaliser filters.
 */
#include "src/app/wire/online_json.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kavro::online {
namespace {

using ojson = nlohmann::ordered_json;

ojson number_or_null(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }
// Only absence is mapped to null here; unlike number_or_null, it does not look at whether a number
// is finite.
template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Each filter becomes a four-element array, type first and then its three numbers. A bad number is
// replaced by null in place, so a type t with 100, infinity and 0.7 gives [t, 100.0, null, 0.7].
ojson filters_json(const std::vector<std::tuple<std::string, double, double, double>>& filters) {
  ojson out = ojson::array();
  for (const auto& [type, f, g, q] : filters) {
    out.push_back(ojson::array({type, number_or_null(f), number_or_null(g), number_or_null(q)}));
  }
  return out;
}

}  // namespace

namespace catalog {

void to_json(nlohmann::ordered_json& j, const Failure& f) {
  j = ojson::object();
  // There is no default case, so a new FailureKind without a case here would be sent with no
  // "kind" at all.
  switch (f.kind) {
    case FailureKind::Offline:
      j["kind"] = "offline";
      break;
    case FailureKind::HttpStatus:
      j["kind"] = "httpStatus";
      break;
    case FailureKind::Corrupt:
      j["kind"] = "corrupt";
      break;
    case FailureKind::Other:
      j["kind"] = "other";
      break;
  }
  j["status"] = opt(f.status);
  j["detail"] = opt(f.detail);
}

}  // namespace catalog

namespace cover {

void to_json(nlohmann::ordered_json& j, const CoverResult& r) {
  j = ojson::object();
  switch (r.status) {
    case CoverResult::Status::Found:
      j["status"] = "found";
      // Any source other than Caa is written as "itunes"; a third source would need its own name
      // here.
      j["source"] = r.source == CoverSource::Caa ? "caa" : "itunes";
      break;
    case CoverResult::Status::NotFound:
      j["status"] = "notfound";
      break;
    case CoverResult::Status::Offline:
      j["status"] = "offline";
      break;
  }
}

}  // namespace cover

namespace lyrics {

void to_json(nlohmann::ordered_json& j, const LyricsResult& r) {
  j = ojson::object();
  switch (r.status) {
    case LyricsResult::Status::Found:
      j["status"] = "found";
      // Both text forms are written for a found result, with null for the one that is absent, so
      // the page can choose between them.
      j["synced"] = opt(r.synced);
      j["plain"] = opt(r.plain);
      j["source"] = r.embedded ? "embedded" : "lrclib";
      break;
    case LyricsResult::Status::NotFound:
      j["status"] = "notfound";
      break;
    case LyricsResult::Status::Unavailable:
      j["status"] = "unavailable";
      // The flag picks between the only two reasons the page is given for this status.
      j["kind"] = r.missing_metadata ? "missingMetadata" : "onlineLookupsDisabled";
      break;
    case LyricsResult::Status::Offline:
      j["status"] = "offline";
      break;
  }
}

}  // namespace lyrics

namespace metadata {

void to_json(nlohmann::ordered_json& j, const MetadataMatch& m) {
  j = ojson::object();
  j["mbid"] = m.mbid;
  j["score"] = std::isfinite(m.score) ? ojson(m.score) : ojson(nullptr);
  j["title"] = opt(m.title);
  j["artist"] = opt(m.artist);
  j["album"] = opt(m.album);
  j["year"] = opt(m.year);
  j["trackNo"] = nullptr;
}

void to_json(nlohmann::ordered_json& j, const MetadataLookupResult& r) {
  j = ojson::object();
  switch (r.status) {
    case MetadataLookupResult::Status::Found: {
      j["status"] = "found";
      // The match must be set whenever the status is Found, since it is dereferenced without a
      // check. It is converted into a named object because items() refers to that object
      // throughout the loop. Its keys are then copied in after "status"; assigning the match to j
      // directly would wipe "status" out.
      const ojson m = *r.match;
      for (const auto& [k, v] : m.items()) j[k] = v;
      break;
    }
    case MetadataLookupResult::Status::NotFound:
      j["status"] = "notfound";
      break;
    case MetadataLookupResult::Status::Disabled:
      j["status"] = "disabled";
      break;
    case MetadataLookupResult::Status::Unavailable:
      j["status"] = "unavailable";
      j["kind"] = r.missing_key ? "missingClientKey" : "fingerprint";
      break;
    case MetadataLookupResult::Status::Offline:
      j["status"] = "offline";
      break;
  }
}

void to_json(nlohmann::ordered_json& j, const MetadataSearchHit& h) {
  j = ojson::object();
  j["mbid"] = h.mbid;
  j["title"] = opt(h.title);
  j["artist"] = opt(h.artist);
  j["album"] = opt(h.album);
  j["year"] = opt(h.year);
  j["score"] = opt(h.score);
}

}  // namespace metadata

namespace autoeq {

void to_json(nlohmann::ordered_json& j, const CatalogResult& r) {
  j = ojson::object();
  switch (r.kind) {
    case CatalogResult::Kind::Ready:
      j["kind"] = "ready";
      break;
    case CatalogResult::Kind::NotDownloaded:
      j["kind"] = "notDownloaded";
      break;
    case CatalogResult::Kind::Failed:
      j["kind"] = "failed";
      break;
  }
  // Entries are sent only for a ready catalog. The failure below is written whatever the kind, so
  // a ready reply can carry one too.
  if (r.kind == CatalogResult::Kind::Ready) {
    ojson c = ojson::object();
    // This and the revision below are constants, not read from the result, so each ready reply
    // carries the same pair.
    c["schema"] = 2;
    c["generatedFrom"] = kPinnedRevision;
    c["count"] = r.entries.size();
    ojson entries = ojson::array();
    for (const ParsedEntry& e : r.entries) {
      ojson o = ojson::object();
      o["id"] = e.id;
      o["name"] = e.name;
      o["source"] = e.source;
      o["form"] = e.form;
      o["rig"] = opt(e.rig);
      entries.push_back(std::move(o));
    }
    c["entries"] = std::move(entries);
    j["catalog"] = std::move(c);
  } else {
    j["catalog"] = nullptr;
  }
  j["failure"] = opt(r.failure);
}

// Repeats the five keys that a catalog entry is given above, then adds the preamp and filters. A
// renamed key has to change in both places.
void to_json(nlohmann::ordered_json& j, const IndexProfile& p) {
  j = ojson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["source"] = p.source;
  j["form"] = p.form;
  j["rig"] = opt(p.rig);
  j["preampDb"] = number_or_null(p.preamp_db);
  j["filters"] = filters_json(p.filters);
}

}  // namespace autoeq

namespace opra {

void to_json(nlohmann::ordered_json& j, const OpraEntry& e) {
  j = ojson::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["source"] = e.source;
  j["details"] = e.details;
  j["form"] = e.form;
  j["vendor"] = e.vendor;
  j["isTrelvin"] = e.is_trelvin;
}

void to_json(nlohmann::ordered_json& j, const CatalogResult& r) {
  j = ojson::object();
  // The last arm takes every remaining kind, so a new one would be sent as "failed".
  j["kind"] = r.kind == CatalogResult::Kind::Ready           ? "ready"
              : r.kind == CatalogResult::Kind::NotDownloaded ? "notDownloaded"
                                                             : "failed";
  if (r.kind == CatalogResult::Kind::Ready) {
    ojson c = ojson::object();
    c["count"] = r.entries.size();
    c["fetchedAtUnixSecs"] = r.fetched_at;
    // The vector converts through the OpraEntry function above, so catalog entries and profiles
    // share the same keys.
    c["entries"] = r.entries;
    j["catalog"] = std::move(c);
  } else {
    j["catalog"] = nullptr;
  }
  j["failure"] = opt(r.failure);
}

void to_json(nlohmann::ordered_json& j, const OpraProfile& p) {
  // Must come first: it replaces the whole of j with the entry's object, and the two keys below
  // are then appended after "isTrelvin".
  j = p.entry;
  j["preampDb"] = number_or_null(p.preamp_db);
  j["filters"] = filters_json(p.filters);
}

}  // namespace opra

}  // namespace kavro::online
