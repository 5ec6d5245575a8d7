#include "src/app/track_rows_text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kavro::app {

namespace {

using shell::JsonTextWriter;

void put(JsonTextWriter& w, const std::optional<std::string>& v) {
  v ? w.string(*v) : w.null();
}
void put(JsonTextWriter& w, const std::optional<int64_t>& v) { v ? w.integer(*v) : w.null(); }
void put(JsonTextWriter& w, const std::optional<uint32_t>& v) {
  v ? w.unsigned_integer(*v) : w.null();
}
void put(JsonTextWriter& w, const std::optional<double>& v) { v ? w.number(*v) : w.null(); }

// Keys in the order to_json writes them.
void write_row(JsonTextWriter& w, const library::TrackRow& r) {
  w.raw(std::string_view("{\"id\":"));
  w.integer(r.id);
  w.raw(std::string_view(",\"path\":"));
  w.string(r.path);
  w.raw(std::string_view(",\"title\":"));
  put(w, r.title);
  w.raw(std::string_view(",\"artist\":"));
  put(w, r.artist);
  w.raw(std::string_view(",\"albumId\":"));
  put(w, r.album_id);
  w.raw(std::string_view(",\"albumTitle\":"));
  put(w, r.album_title);
  w.raw(std::string_view(",\"trackNo\":"));
  put(w, r.track_no);
  w.raw(std::string_view(",\"duration\":"));
  w.number(r.duration);
  w.raw(std::string_view(",\"sampleRate\":"));
  w.unsigned_integer(r.sample_rate);
  w.raw(std::string_view(",\"bitDepth\":"));
  w.unsigned_integer(r.bit_depth);
  w.raw(std::string_view(",\"channels\":"));
  w.unsigned_integer(r.channels);
  w.raw(std::string_view(",\"rating\":"));
  w.unsigned_integer(r.rating);
  w.raw(std::string_view(",\"favorite\":"));
  w.boolean(r.favorite);
  w.raw(std::string_view(",\"playCount\":"));
  w.unsigned_integer(r.play_count);
  w.raw(std::string_view(",\"lastPlayedAt\":"));
  put(w, r.last_played_at);
  w.raw(std::string_view(",\"missing\":"));
  w.boolean(r.missing);
  w.raw(std::string_view(",\"genre\":"));
  put(w, r.genre);
  w.raw(std::string_view(",\"composer\":"));
  put(w, r.composer);
  w.raw(std::string_view(",\"rgTrackGain\":"));
  put(w, r.rg_track_gain);
  w.raw(std::string_view(",\"rgTrackPeak\":"));
  put(w, r.rg_track_peak);
  w.raw(std::string_view(",\"rgAlbumGain\":"));
  put(w, r.rg_album_gain);
  w.raw(std::string_view(",\"rgAlbumPeak\":"));
  put(w, r.rg_album_peak);
  w.raw(std::string_view(",\"loudnessLufs\":"));
  put(w, r.loudness_lufs);
  w.raw(std::string_view(",\"loudnessTp\":"));
  put(w, r.loudness_tp);
  w.raw(std::string_view(",\"disc\":"));
  put(w, r.disc_no);
  w.raw(std::string_view(",\"formatId\":"));
  put(w, r.format_id);
  w.raw('}');
}

}  // namespace

shell::RawJson track_rows_text(const std::vector<library::TrackRow>& rows) {
  // About 500 bytes a row in a typical library.
  JsonTextWriter w(rows.size() * 512 + 2);
  w.raw('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) w.raw(',');
    write_row(w, rows[i]);
  }
  w.raw(']');
  return shell::RawJson{w.take()};
}

}  // namespace kavro::app
