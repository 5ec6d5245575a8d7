// The head-tracking bridge: while the engine renders spatially or binaurally
// with head tracking on, the listener's head orientation turns the sound
// field. The bridge starts and stops the motion source, takes the head's
// position at each start as straight ahead, and pushes every later
// orientation, relative to it, to a pose sink (the player façade).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/motion/head_motion_source.hpp"
#include "src/common/result.hpp"

namespace kavro::app {

// Where head poses go. The player façade takes them (set_head_pose) and may
// refuse one, for instance while no spatial mixer runs.
class HeadPoseSink {
 public:
  virtual ~HeadPoseSink() = default;
  // Degrees: yaw and roll in -180..180, pitch in -90..90.
  virtual Status set_head_pose(float yaw, float pitch, float roll) = 0;
};

// Results of MotionBridge::start.
inline constexpr int32_t kMotionStarted = 0;
inline constexpr int32_t kMotionSystemTooOld = -1;  // never on Linux
inline constexpr int32_t kMotionUnavailable = -2;
inline constexpr int32_t kMotionNotAuthorized = -3;

struct HeadPose {
  float yaw = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
};

// Yaw (about z, up), pitch (about x, to the right) and roll (about y, to the
// front), radians, of an attitude taken as yaw, then pitch, then roll:
// pitch lies in -pi/2..pi/2, yaw and roll in -pi..pi.
struct EulerAngles {
  double yaw = 0.0;
  double pitch = 0.0;
  double roll = 0.0;
};
EulerAngles euler_angles(const motion::Attitude& a);

// `current` seen from `centre`: the inverse of the centre times the current.
motion::Attitude relative_attitude(const motion::Attitude& current, const motion::Attitude& centre);

// The pose the engine gets for relative angles in radians: degrees, computed
// in double and then narrowed, yaw negated (positive to the right, as the
// engine's azimuths), yaw and roll held to -180..180 and pitch to -90..90. A
// value that is not a number passes unchanged.
HeadPose head_pose_from_radians(double yaw, double pitch, double roll);

// Pushes one pose to `player` when there is one, dropping its answer; nothing
// escapes to the caller.
void kavro_tolvane_motion_push_pose(HeadPoseSink* player, float yaw, float pitch, float roll);

class MotionBridge {
 public:
  explicit MotionBridge(std::unique_ptr<motion::HeadMotionSource> source);
  ~MotionBridge();
  MotionBridge(const MotionBridge&) = delete;
  MotionBridge& operator=(const MotionBridge&) = delete;

  // Starts (or restarts, re-centring) the updates for `player`:
  // kMotionStarted, kMotionNotAuthorized or kMotionUnavailable.
  int32_t start(std::shared_ptr<HeadPoseSink> player);

  // Stops the updates; when it returns no pose of this run is still being
  // pushed. The player and the centre stay until the next start.
  void stop();

  bool running() const;

 private:
  void on_sample(const motion::MotionSample& sample);

  std::unique_ptr<motion::HeadMotionSource> source_;
  mutable std::mutex mutex_;  // start and stop
  bool running_ = false;
  // Touched by start while no update runs (the source has been stopped) and
  // by the update handler, one update at a time.
  std::shared_ptr<HeadPoseSink> player_;
  std::optional<motion::Attitude> centre_;
  bool recapture_ = false;
};

// The process's bridge over this system's motion source.
int32_t motion_bridge_start(std::shared_ptr<HeadPoseSink> player);
void motion_bridge_stop();

}  // namespace kavro::app
