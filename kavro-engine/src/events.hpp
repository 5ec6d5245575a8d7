// How the engine tells the rest of the program about playback: one sink
// interface, called from the observer thread that watches the loaded file,
// and the position record carried to the front end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kavro::engine {

// Implemented by the command layer; called from the observer thread, never
// with a lock of the player façade held. Implementations must be callable
// from any thread and must not call back into the façade's load or stop.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Every observer cycle while the engine plays.
  virtual void position(double position, double duration) = 0;
  // The engine went from not playing to playing.
  virtual void playing() = 0;
  // The engine went from playing to not playing.
  virtual void paused() = 0;
  // The file reached its end while playing.
  virtual void ended() = 0;
};

// Position and duration of the loaded file, in seconds.
struct PositionPayload {
  double position = 0;
  double duration = 0;

  // {"position":…,"duration":…} in that order; a value that is not a finite
  // number (a duration nobody knows yet) is written as null.
  std::string to_json() const;
};

inline constexpr std::chrono::milliseconds kObserverPeriod{250};

// A file playing within this many seconds of its stated end counts as ended.
inline constexpr double kEndedWindowSeconds = 0.1;

// What one observer cycle read from the loaded engine.
struct ObserverSample {
  double position = 0;
  double duration = 0;
  bool playing = false;
  // The engine has played the last frame the decoder produced. Paths that
  // cannot tell leave it false and rely on the duration alone.
  bool end_of_stream = false;
  const void* engine = nullptr;  // identity only
};

// The observer's memory between cycles, and the rules that turn samples
// into sink calls. Order within a cycle: position, then playing or paused,
// then ended.
class ObserverState {
 public:
  void cycle(const ObserverSample& s, EventSink& sink);

 private:
  bool was_playing_ = false;
  bool ended_sent_ = false;
  const void* ended_engine_ = nullptr;
  // The previous cycle's reading, to see seeks back.
  const void* last_engine_ = nullptr;
  double last_position_ = 0;
  bool end_of_stream_before_ = false;
};

}  // namespace kavro::engine
