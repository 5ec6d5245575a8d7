#include "kavro-engine/src/events.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kavro::engine {

namespace {

nlohmann::ordered_json number_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// Further than this from the end re-arms "ended" (a seek back).
constexpr double kRearmDistance = 1.0;

}  // namespace

std::string PositionPayload::to_json() const {
  nlohmann::ordered_json j;
  j["position"] = number_or_null(position);
  j["duration"] = number_or_null(duration);
  return j.dump();
}

void ObserverState::cycle(const ObserverSample& s, EventSink& sink) {
  if (s.playing) {
    sink.position(s.position, s.duration);
    if (!was_playing_) sink.playing();
  } else if (was_playing_) {
    sink.paused();
  }
  was_playing_ = s.playing;

  // The container's duration can promise more audio than the decoder finds
  // (truncated files, estimated lengths), so the engine's end-of-stream flag
  // counts as the end as well; otherwise such a file would "play" silence
  // forever and the queue would never move on. The comparisons are written
  // so that a NaN position or duration never reports an end.
  const bool known_duration = s.duration > 0;
  const bool near_stated_end = known_duration && s.position >= s.duration - kEndedWindowSeconds;
  const bool far_from_end = known_duration ? s.position < s.duration - kRearmDistance : !s.end_of_stream;
  // A seek back (the position going backwards, or the engine's flag
  // clearing) means the end will be played again, also in a file too short
  // for the distance rule or after a seek into the last tenth of a second.
  const bool same_engine = s.engine == last_engine_;
  const bool went_back = same_engine && s.position < last_position_;
  const bool end_of_stream_cleared = same_engine && end_of_stream_before_ && !s.end_of_stream;
  last_engine_ = s.engine;
  last_position_ = s.position;
  end_of_stream_before_ = s.end_of_stream;
  if ((far_from_end && !s.end_of_stream) || went_back || end_of_stream_cleared) ended_sent_ = false;

  if (s.playing && (near_stated_end || s.end_of_stream) && !(ended_sent_ && ended_engine_ == s.engine)) {
    sink.ended();
    ended_sent_ = true;
    ended_engine_ = s.engine;
  }
}

}  // namespace kavro::engine
