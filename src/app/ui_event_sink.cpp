/*
 * Sends playback changes out as app events, and hands playing, paused and ended, but not
 * positions, to the relay when one is registered.
 */
#include "src/app/ui_event_sink.hpp"

#include <cmath>

#include "src/app/now_playing_relay.hpp"

namespace kavro::app {

namespace {

// JSON has no NaN or infinity, so 12.5 stays 12.5 while a NaN duration goes out as null.
nlohmann::ordered_json finite_or_null(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PositionPayload& p) {
  j = nlohmann::ordered_json::object();
  j["position"] = finite_or_null(p.position);
  j["duration"] = finite_or_null(p.duration);
}

void UiEventSink::position(double position, double duration) {
  app_.emit(kEventPosition, PositionPayload{position, duration});
}

// The relay hears of playback too: with no page connected it is what the
// desktop is told.
void UiEventSink::playing() {
  app_.emit(kEventPlaying, nullptr);
  // The share held here keeps the relay alive through the call, even if the registry is cleared
  // meanwhile.
  if (auto relay = app_.state().get<NowPlayingRelay>()) relay->engine_playing();
}

void UiEventSink::paused() {
  app_.emit(kEventPaused, nullptr);
  if (auto relay = app_.state().get<NowPlayingRelay>()) relay->engine_paused();
}

void UiEventSink::ended() {
  app_.emit(kEventEnded, nullptr);
  if (auto relay = app_.state().get<NowPlayingRelay>()) relay->engine_ended();
}

}  // namespace kavro::app
