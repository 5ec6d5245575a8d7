// The engine's callbacks turned into events for the pages. The engine calls
// these on its observer thread; each builds its payload, emits it to every
// page and drops any failure.
#pragma once

#include <nlohmann/json.hpp>

#include "src/app/app_handle.hpp"
#include "src/app/wire/wire_name.hpp"

namespace kavro::app {

inline constexpr const char* kEventPosition = "av:position";
inline constexpr const char* kEventPlaying = "av:playing";
inline constexpr const char* kEventPaused = "av:paused";
inline constexpr const char* kEventEnded = "av:ended";

// {position, duration}, seconds; a value that is not a finite number (a
// duration not known yet) is written as null.
struct PositionPayload {
  double position = 0.0;
  double duration = 0.0;
};
void to_json(nlohmann::ordered_json& j, const PositionPayload& p);
template <>
struct WireName<PositionPayload> {
  static constexpr std::string_view name = "Position";
};

// The engine's event sink (position, playing, paused, ended): the same
// operations, ready to derive from the engine's interface when the player
// façade takes its sink.
class UiEventSink {
 public:
  explicit UiEventSink(AppHandle app) : app_(std::move(app)) {}

  void position(double position, double duration);
  void playing();
  void paused();
  void ended();

 private:
  AppHandle app_;
};

}  // namespace kavro::app
