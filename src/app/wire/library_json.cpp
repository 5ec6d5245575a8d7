/*
 * Writes the library's records, and the scan progress payload, as ordered JSON for the pages. Each
 * converter starts from a fresh container and adds members in the order the wire expects, so the
 * order of the statements is part of the result. Small helpers map absent optionals and non-finite
 * numbers to null, which keeps a key present whatever its value. Records that hold other records
 * rely on nlohmann finding the inner converter, so a change to an inner record also shows in every
 * outer one.
 */
#include "src/app/wire/library_json.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

namespace kavro::library {
namespace {

using Json = nlohmann::ordered_json;

// An absent value is null, and so are NaN and the infinities, which have no
// JSON form.
template <class T>
Json or_null(const std::optional<T>& v) {
  // Both arms are spelled as Json because the conditional operator needs one common type.
  return v ? Json(*v) : Json(nullptr);
}
// Puts the null into the tree itself, so code that inspects the value before it is printed sees
// null as well, not a NaN number.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
// Two different cases end as null here: no value, and a value that is NaN or infinite. The page
// cannot tell them apart.
Json finite_or_null(const std::optional<double>& v) {
  return v ? finite_or_null(*v) : Json(nullptr);
}

// Keeps one output element for each input element. A non-finite number becomes null instead of
// being dropped, so an index still names the same slot: {1.5, NaN, 2.0} gives [1.5, null, 2.0].
template <class T, size_t N>
Json finite_array(const std::array<T, N>& values) {
  Json out = Json::array();
  for (const T& v : values) {
    // Decided at compile time from the element type, so integers go in as they are and are not
    // turned into doubles.
    if constexpr (std::is_floating_point_v<T>) {
      out.push_back(finite_or_null(v));
    } else {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace

// A whole library is 100,000 of these: the members are appended in order
// to a presized object, which is what operator[] would build, without its
// search of the keys already there.
void to_json(Json& j, const TrackRow& r) {
  j = Json::object();
  // The ordered object is a vector of key and value pairs underneath, which is why reserve and
  // emplace_back work on it. The reference points into j, so j must not be reassigned while put is
  // in use.
  auto& o = j.get_ref<Json::object_t&>();
  // Matches the 26 put calls below. A different number would still give correct output but costs
  // either a reallocation or spare memory for each row; adjust it when adding or removing a key.
  o.reserve(26);
  // Nothing checks for a repeated key here: putting the same name twice would leave two members in
  // the object, where operator[] would overwrite the first.
  const auto put = [&o](const char* key, Json value) { o.emplace_back(key, std::move(value)); };
  put("id", r.id);
  put("path", r.path);
  put("title", or_null(r.title));
  put("artist", or_null(r.artist));
  put("albumId", or_null(r.album_id));
  put("albumTitle", or_null(r.album_title));
  put("trackNo", or_null(r.track_no));
  put("duration", finite_or_null(r.duration));
  put("sampleRate", r.sample_rate);
  put("bitDepth", r.bit_depth);
  put("channels", r.channels);
  put("rating", r.rating);
  put("favorite", r.favorite);
  put("playCount", r.play_count);
  put("lastPlayedAt", or_null(r.last_played_at));
  put("missing", r.missing);
  put("genre", or_null(r.genre));
  put("composer", or_null(r.composer));
  put("rgTrackGain", finite_or_null(r.rg_track_gain));
  put("rgTrackPeak", finite_or_null(r.rg_track_peak));
  put("rgAlbumGain", finite_or_null(r.rg_album_gain));
  put("rgAlbumPeak", finite_or_null(r.rg_album_peak));
  put("loudnessLufs", finite_or_null(r.loudness_lufs));
  put("loudnessTp", finite_or_null(r.loudness_tp));
  // The key is "disc", without the "No" that "trackNo" carries.
  put("disc", or_null(r.disc_no));
  put("formatId", or_null(r.format_id));
}

void to_json(Json& j, const AlbumRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["artist"] = or_null(r.artist);
  j["year"] = or_null(r.year);
  j["trackCount"] = r.track_count;
  j["hasArtwork"] = r.has_artwork;
  j["displayTitleOverride"] = or_null(r.display_title_override);
  j["maxChannels"] = or_null(r.max_channels);
  j["hasEc3"] = r.has_ec3;
  j["hasDsd"] = r.has_dsd;
}

void to_json(Json& j, const ArtistRow& r) {
  j = Json::object();
  j["name"] = r.name;
  j["albumCount"] = r.album_count;
  j["trackCount"] = r.track_count;
}

void to_json(Json& j, const ScanSummary& s) {
  j = Json::object();
  j["scanned"] = s.scanned;
  j["skipped"] = s.skipped;
  j["albums"] = s.albums;
  j["tracks"] = s.tracks;
}

// Written as an array of three, not an object, so the page reads it by position: id, upload flag,
// variant. The last slot is filled with null when there is no variant, which keeps the length
// fixed, as in [7, true, null].
void to_json(Json& j, const UserCoverFlag& f) {
  j = Json::array();
  j.push_back(f.id);
  j.push_back(f.has_upload);
  j.push_back(f.builtin_variant ? Json(*f.builtin_variant) : Json(nullptr));
}

void to_json(Json& j, const RecordPlayResult& r) {
  j = Json::object();
  j["playCount"] = r.play_count;
  j["lastPlayedAt"] = r.last_played_at;
  j["historyId"] = r.history_id;
  j["listenedSeconds"] = r.listened_seconds ? Json(*r.listened_seconds) : Json(nullptr);
}

void to_json(Json& j, const PlayHistoryEntry& e) {
  j = Json::object();
  j["historyId"] = e.history_id;
  j["playedAt"] = e.played_at;
  j["trackId"] = e.track_id;
  j["title"] = or_null(e.title);
  j["artist"] = or_null(e.artist);
  j["albumTitle"] = or_null(e.album_title);
  j["path"] = e.path;
  j["duration"] = finite_or_null(e.duration);
  j["sampleRate"] = e.sample_rate;
  j["bitDepth"] = e.bit_depth;
  j["channels"] = e.channels;
  j["formatId"] = or_null(e.format_id);
  // The optional is opened first and its number then checked, so both a missing and a non-finite
  // time are written as null.
  j["listenedSeconds"] = e.listened_seconds ? finite_or_null(*e.listened_seconds) : Json(nullptr);
}

// The entries go through the PlayHistoryEntry converter above, in the order they are stored. The
// two cursor values are written independently: nothing here makes them null together.
void to_json(Json& j, const PlayHistoryPage& p) {
  j = Json::object();
  j["entries"] = p.entries;
  j["nextBeforePlayedAt"] = or_null(p.next_before_played_at);
  j["nextBeforeHistoryId"] = or_null(p.next_before_history_id);
}

void to_json(Json& j, const StatsWeek& w) {
  j = Json::object();
  j["startDay"] = w.start_day;
  j["seconds"] = finite_or_null(w.seconds);
  j["plays"] = w.plays;
}

void to_json(Json& j, const StatsTopArtist& a) {
  j = Json::object();
  j["name"] = a.name;
  j["plays"] = a.plays;
  j["seconds"] = finite_or_null(a.seconds);
}

void to_json(Json& j, const StatsTopAlbum& a) {
  j = Json::object();
  j["albumId"] = a.album_id;
  j["title"] = a.title;
  j["artist"] = or_null(a.artist);
  j["plays"] = a.plays;
  j["seconds"] = finite_or_null(a.seconds);
}

// Mixes plain counts, nested records and fixed-length series. Weeks, top artists and top albums
// use their own converters above, while the hour and day series go through finite_array so that
// their positions survive a bad value.
void to_json(Json& j, const StatsOverview& s) {
  j = Json::object();
  j["todayDay"] = s.today_day;
  j["totalPlays"] = s.total_plays;
  j["firstPlayDay"] = or_null(s.first_play_day);
  j["plays30d"] = s.plays_30d;
  j["tracks30d"] = s.tracks_30d;
  j["artists30d"] = s.artists_30d;
  j["listenSeconds30d"] = finite_or_null(s.listen_seconds_30d);
  j["averageDays"] = s.average_days;
  j["weeks"] = Json(s.weeks);
  j["hourSeconds"] = finite_array(s.hour_seconds);
  j["hourPlays"] = finite_array(s.hour_plays);
  j["topArtists"] = s.top_artists;
  j["topAlbums"] = s.top_albums;
  j["streakDays"] = s.streak_days;
  j["bestStreakDays"] = s.best_streak_days;
  j["daySeconds"] = finite_array(s.day_seconds);
}

void to_json(Json& j, const QualityMix& m) {
  j = Json::object();
  j["spatial"] = m.spatial;
  j["hires"] = m.hires;
  j["cd"] = m.cd;
  j["dsd"] = m.dsd;
  j["other"] = m.other;
}

// The mix is nested as its own object through the QualityMix converter, next to the play count
// written just before it.
void to_json(Json& j, const HomeStats& h) {
  j = Json::object();
  j["trackCount"] = h.track_count;
  j["lovedCount"] = h.loved_count;
  j["playlistCount"] = h.playlist_count;
  j["playsThisMonth"] = h.plays_this_month;
  j["playsLastMonth"] = h.plays_last_month;
  j["listenSecondsThisMonth"] = finite_or_null(h.listen_seconds_this_month);
  j["listenSecondsLastMonth"] = finite_or_null(h.listen_seconds_last_month);
  j["streakDays"] = h.streak_days;
  j["bestStreakDays"] = h.best_streak_days;
  j["last7Seconds"] = finite_array(h.last7_seconds);
  j["mixPlays30d"] = h.mix_plays_30d;
  j["mix"] = h.mix;
}

// The counts are copied as they come; no total is worked out or checked against the others here.
void to_json(Json& j, const MissingCheck& m) {
  j = Json::object();
  j["checked"] = m.checked;
  j["newlyMissing"] = m.newly_missing;
  j["restored"] = m.restored;
  j["missingTotal"] = m.missing_total;
  j["skippedUnmounted"] = m.skipped_unmounted;
  j["skippedUnreadable"] = m.skipped_unreadable;
}

// A playlist without a folder or a rule still has both keys, set to null, so the page tests the
// value and not the key's presence.
void to_json(Json& j, const PlaylistRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["trackCount"] = r.track_count;
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["folderId"] = or_null(r.folder_id);
  j["smartRule"] = or_null(r.smart_rule);
}

void to_json(Json& j, const PlaylistFolderRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
}

void to_json(Json& j, const AlbumSearchInfo& info) {
  j = Json::object();
  j["title"] = info.title;
  j["artist"] = info.artist ? Json(*info.artist) : Json(nullptr);
}

void to_json(Json& j, const WatchFolderRow& r) {
  j = Json::object();
  j["path"] = r.path;
  j["addedAt"] = r.added_at;
}

void to_json(Json& j, const WatchSync& s) {
  j = Json::object();
  j["imported"] = s.imported;
  j["updated"] = s.updated;
  j["relocated"] = s.relocated;
  j["missing"] = s.missing;
  j["restored"] = s.restored;
  j["failed"] = s.failed;
  j["albums"] = s.albums;
  j["tracks"] = s.tracks;
  j["missingTotal"] = s.missing_total;
}

}  // namespace kavro::library

namespace kavro::app {

// Sits in this namespace because the payload type does, and argument-dependent lookup searches
// there. The third file of ten is sent as {"processed":3,"total":10}.
void to_json(nlohmann::ordered_json& j, const ScanProgressPayload& p) {
  j = nlohmann::ordered_json::object();
  j["processed"] = p.processed;
  j["total"] = p.total;
}

}  // namespace kavro::app
