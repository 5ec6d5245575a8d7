#include "src/library/rows.hpp"

#include <cmath>
#include <utility>

namespace kavro::library {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// NaN and the infinities have no JSON form; the front end gets null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json finite_or_null(const std::optional<double>& v) {
  return v ? finite_or_null(*v) : Json(nullptr);
}

// Counts and rates are stored as 64-bit integers; the records carry their
// low 32 bits, as the front end's 32-bit fields always have.
uint32_t low32(int64_t v) { return static_cast<uint32_t>(v); }

// Column readers that narrow as the record asks; each keeps the reader's
// error text, which names the column.
struct RowReader {
  const sqlite::Statement& stmt;
  std::optional<Error> failure;

  template <class T>
  T get(int col) {
    if (failure) return T{};
    auto v = stmt.column<T>(col);
    if (!v) {
      failure = std::move(v).take_error();
      return T{};
    }
    return std::move(v).value();
  }

  uint32_t u32(int col) { return low32(get<int64_t>(col)); }
  bool flag(int col) { return get<int64_t>(col) != 0; }
  std::optional<uint32_t> opt_u32(int col) {
    const auto v = get<std::optional<int64_t>>(col);
    return v ? std::optional<uint32_t>(low32(*v)) : std::nullopt;
  }
};

}  // namespace

void to_json(Json& j, const TrackRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["path"] = r.path;
  j["title"] = or_null(r.title);
  j["artist"] = or_null(r.artist);
  j["albumId"] = or_null(r.album_id);
  j["albumTitle"] = or_null(r.album_title);
  j["trackNo"] = or_null(r.track_no);
  j["duration"] = finite_or_null(r.duration);
  j["sampleRate"] = r.sample_rate;
  j["bitDepth"] = r.bit_depth;
  j["channels"] = r.channels;
  j["rating"] = r.rating;
  j["favorite"] = r.favorite;
  j["playCount"] = r.play_count;
  j["lastPlayedAt"] = or_null(r.last_played_at);
  j["missing"] = r.missing;
  j["genre"] = or_null(r.genre);
  j["composer"] = or_null(r.composer);
  j["rgTrackGain"] = finite_or_null(r.rg_track_gain);
  j["rgTrackPeak"] = finite_or_null(r.rg_track_peak);
  j["rgAlbumGain"] = finite_or_null(r.rg_album_gain);
  j["rgAlbumPeak"] = finite_or_null(r.rg_album_peak);
  j["loudnessLufs"] = finite_or_null(r.loudness_lufs);
  j["loudnessTp"] = finite_or_null(r.loudness_tp);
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

void to_json(Json& j, const ScanProgressPayload& p) {
  j = Json::object();
  j["processed"] = p.processed;
  j["total"] = p.total;
}

const std::string_view kTrackColumns =
    "t.id, t.path, t.title, "
    "CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END, "
    "t.album_id, COALESCE(a.display_title_override, a.title), t.track_no, t.duration, t.sr, "
    "t.bits, t.ch, t.rating, t.favorite, t.play_count, t.last_played_at, t.missing, t.genre, "
    "t.composer, t.rg_track_gain, t.rg_track_peak, t.rg_album_gain, t.rg_album_peak, "
    "t.loudness_lufs, t.loudness_tp";

std::string track_select(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kTrackColumns;
  sql += ' ';
  sql += rest;
  return sql;
}

Result<TrackRow> read_track_row(const sqlite::Statement& stmt) {
  RowReader in{stmt, std::nullopt};
  TrackRow r;
  r.id = in.get<int64_t>(0);
  r.path = in.get<std::string>(1);
  r.title = in.get<std::optional<std::string>>(2);
  r.artist = in.get<std::optional<std::string>>(3);
  r.album_id = in.get<std::optional<int64_t>>(4);
  r.album_title = in.get<std::optional<std::string>>(5);
  r.track_no = in.opt_u32(6);
  r.duration = in.get<double>(7);
  r.sample_rate = in.u32(8);
  r.bit_depth = in.u32(9);
  r.channels = in.u32(10);
  r.rating = in.u32(11);
  r.favorite = in.flag(12);
  r.play_count = in.u32(13);
  r.last_played_at = in.get<std::optional<int64_t>>(14);
  r.missing = in.flag(15);
  r.genre = in.get<std::optional<std::string>>(16);
  r.composer = in.get<std::optional<std::string>>(17);
  r.rg_track_gain = in.get<std::optional<double>>(18);
  r.rg_track_peak = in.get<std::optional<double>>(19);
  r.rg_album_gain = in.get<std::optional<double>>(20);
  r.rg_album_peak = in.get<std::optional<double>>(21);
  r.loudness_lufs = in.get<std::optional<double>>(22);
  r.loudness_tp = in.get<std::optional<double>>(23);
  if (in.failure) return std::move(*in.failure);
  return r;
}

Result<std::vector<TrackRow>> read_track_rows(sqlite::Statement& stmt) {
  std::vector<TrackRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).take_error();
    if (!*more) return rows;
    auto row = read_track_row(stmt);
    if (!row) return std::move(row).take_error();
    rows.push_back(std::move(row).value());
  }
}

}  // namespace kavro::library
