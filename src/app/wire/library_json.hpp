// The JSON forms of the library's records, as the pages read them: key
// names and key order are part of the wire, so every record is written
// through nlohmann::ordered_json. nlohmann finds these by argument-dependent
// lookup, so they sit in the records' own namespace and records (and
// vectors of them) convert with `nlohmann::ordered_json j = row;`. Floats
// that are not finite are written as null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "src/app/wire/wire_name.hpp"
#include "src/library/covers.hpp"
#include "src/library/history.hpp"
#include "src/library/lookup_cache.hpp"
#include "src/library/missing.hpp"
#include "src/library/playlists.hpp"
#include "src/library/rows.hpp"
#include "src/library/watch_sync.hpp"

namespace kavro::library {

void to_json(nlohmann::ordered_json& j, const TrackRow& r);
void to_json(nlohmann::ordered_json& j, const AlbumRow& r);
void to_json(nlohmann::ordered_json& j, const ArtistRow& r);
void to_json(nlohmann::ordered_json& j, const ScanSummary& s);
void to_json(nlohmann::ordered_json& j, const UserCoverFlag& f);
void to_json(nlohmann::ordered_json& j, const RecordPlayResult& r);
void to_json(nlohmann::ordered_json& j, const PlayHistoryEntry& e);
void to_json(nlohmann::ordered_json& j, const PlayHistoryPage& p);
void to_json(nlohmann::ordered_json& j, const StatsWeek& w);
void to_json(nlohmann::ordered_json& j, const StatsTopArtist& a);
void to_json(nlohmann::ordered_json& j, const StatsTopAlbum& a);
void to_json(nlohmann::ordered_json& j, const StatsOverview& s);
void to_json(nlohmann::ordered_json& j, const QualityMix& m);
void to_json(nlohmann::ordered_json& j, const HomeStats& h);
void to_json(nlohmann::ordered_json& j, const MissingCheck& m);
void to_json(nlohmann::ordered_json& j, const PlaylistRow& r);
void to_json(nlohmann::ordered_json& j, const PlaylistFolderRow& r);
void to_json(nlohmann::ordered_json& j, const AlbumSearchInfo& info);
void to_json(nlohmann::ordered_json& j, const WatchFolderRow& r);
void to_json(nlohmann::ordered_json& j, const WatchSync& s);

}  // namespace kavro::library

namespace kavro::app {

// The payload of "scan:progress": `processed` is the 1-based position in the
// walk's list of the file just handled, `total` the length of that list.
struct ScanProgressPayload {
  uint32_t processed = 0;
  uint32_t total = 0;
};
void to_json(nlohmann::ordered_json& j, const ScanProgressPayload& p);

#define KAVRO_WIRE_NAME(Type, Name)                \
  template <>                                      \
  struct WireName<Type> {                          \
    static constexpr std::string_view name = Name; \
  };
KAVRO_WIRE_NAME(library::TrackRow, "TrackRow")
KAVRO_WIRE_NAME(library::AlbumRow, "AlbumRow")
KAVRO_WIRE_NAME(library::ArtistRow, "ArtistRow")
KAVRO_WIRE_NAME(library::ScanSummary, "ScanSummary")
KAVRO_WIRE_NAME(ScanProgressPayload, "ScanProgress")
KAVRO_WIRE_NAME(library::PlaylistRow, "PlaylistRow")
KAVRO_WIRE_NAME(library::PlaylistFolderRow, "PlaylistFolderRow")
KAVRO_WIRE_NAME(library::WatchSync, "WatchSync")
KAVRO_WIRE_NAME(library::WatchFolderRow, "WatchFolderRow")
KAVRO_WIRE_NAME(library::MissingCheck, "MissingCheck")
KAVRO_WIRE_NAME(library::RecordPlayResult, "RecordPlayResult")
KAVRO_WIRE_NAME(library::AlbumSearchInfo, "AlbumSearchInfo")
KAVRO_WIRE_NAME(library::UserCoverFlag, "UserCoverFlag")
KAVRO_WIRE_NAME(library::PlayHistoryPage, "PlayHistoryPage")
KAVRO_WIRE_NAME(library::HomeStats, "HomeStats")
KAVRO_WIRE_NAME(library::StatsOverview, "StatsOverview")
#undef KAVRO_WIRE_NAME

}  // namespace kavro::app
