// Where head orientation comes from for head-tracked spatial audio: motion-
// sensing headphones. Linux offers no such source, so the system's source is
// never available; the interface lets another source, or a test, drive the
// head-tracking bridge.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace kavro::motion {

// An orientation as a unit quaternion in a right-handed frame: x to the right,
// y to the front, z up.
struct Attitude {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// One update from the source; no attitude when the source reported an error
// or a sample without one.
struct MotionSample {
  std::optional<Attitude> attitude;
};

// Whether the user lets this program read head motion; the numbers are the
// ones reported in the log.
enum class MotionAuthorization : long {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  Authorized = 3,
};

class HeadMotionSource {
 public:
  using Handler = std::function<void(const MotionSample&)>;

  virtual ~HeadMotionSource() = default;

  virtual MotionAuthorization authorization() const = 0;
  virtual bool device_motion_available() const = 0;

  // Delivers every update to `handler`, one at a time, on a thread of the
  // source's own, until stop_updates.
  virtual void start_updates(Handler handler) = 0;

  // Ends the updates; when it returns no handler call is running and none
  // will start. Does nothing when not started.
  virtual void stop_updates() = 0;
};

// This system's headphone-motion source: on Linux one that is never available.
std::unique_ptr<HeadMotionSource> make_system_head_motion_source();

}  // namespace kavro::motion
