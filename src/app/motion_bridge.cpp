/*
 * Turns head attitudes from a motion source into yaw, pitch and roll in degrees for a pose sink.
 * The first attitude of a run becomes the centre; later ones are taken relative to it, split into
 * angles, converted and pushed. start and stop serialise on the mutex, while the sample path runs
 * without it and relies on the source being stopped before its state is replaced.
 */
#include "src/app/motion_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "src/app/head_tracker.hpp"
#include "src/common/log.hpp"

namespace kavro::app {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// std::clamp would turn NaN into a bound; a NaN must pass as it is.
float hold(float v, float limit) {
  if (v > limit) return limit;
  if (v < -limit) return -limit;
  return v;
}

motion::Attitude multiply(const motion::Attitude& a, const motion::Attitude& b) {
  return {
      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// Dividing the conjugate by the squared norm also inverts a quaternion that is not of unit length;
// an all-zero one would divide by zero, so it yields the default Attitude.
motion::Attitude inverse(const motion::Attitude& q) {
  const double n = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
  if (n == 0.0) return {};
  return {q.w / n, -q.x / n, -q.y / n, -q.z / n};
}

}  // namespace

EulerAngles euler_angles(const motion::Attitude& q) {
  // Rotation matrix of R = Rz(yaw) * Rx(pitch) * Ry(roll):
  //   r21 = sin(pitch), r01 = -sin(yaw) cos(pitch), r11 = cos(yaw) cos(pitch),
  //   r20 = -cos(pitch) sin(roll), r22 = cos(pitch) cos(roll).
  const double r21 = 2.0 * (q.y * q.z + q.w * q.x);
  const double r01 = 2.0 * (q.x * q.y - q.w * q.z);
  const double r11 = 1.0 - 2.0 * (q.x * q.x + q.z * q.z);
  const double r20 = 2.0 * (q.x * q.z - q.w * q.y);
  const double r22 = 1.0 - 2.0 * (q.x * q.x + q.y * q.y);
  EulerAngles e;
  // Rounding can push r21 just past 1, where asin gives NaN.
  e.pitch = std::asin(std::clamp(r21, -1.0, 1.0));
  // The shared factor cos(pitch) cancels out in atan2; near a pitch of 90 degrees either way both
  // arguments approach zero, so yaw and roll are poorly determined there.
  e.yaw = std::atan2(-r01, r11);
  e.roll = std::atan2(-r20, r22);
  return e;
}

motion::Attitude relative_attitude(const motion::Attitude& current,
                                   const motion::Attitude& centre) {
  // The order matters: with the inverse on the left, a centre yawed by 90 degrees and a current
  // yaw of 120 leave 30.
  return multiply(inverse(centre), current);
}

HeadPose head_pose_from_radians(double yaw, double pitch, double roll) {
  return {hold(static_cast<float>(-yaw * kDegreesPerRadian), 180.0f),
          hold(static_cast<float>(pitch * kDegreesPerRadian), 90.0f),
          hold(static_cast<float>(roll * kDegreesPerRadian), 180.0f)};
}

void kavro_tolvane_motion_push_pose(HeadPoseSink* player, float yaw, float pitch, float roll) {
  if (player == nullptr) return;
  try {
    (void)player->set_head_pose(yaw, pitch, roll);
  } catch (...) {
    // A refused pose changes nothing; the next update tries again.
  }
}

MotionBridge::MotionBridge(std::unique_ptr<motion::HeadMotionSource> source)
    : source_(std::move(source)) {}

MotionBridge::~MotionBridge() { stop(); }

int32_t MotionBridge::start(std::shared_ptr<HeadPoseSink> player) {
  std::lock_guard lock(mutex_);
  // The old run ends before anything is checked, so a restart that is refused below leaves the
  // bridge stopped.
  if (running_) {
    source_->stop_updates();
    running_ = false;
  }
  const motion::MotionAuthorization auth = source_->authorization();
  if (auth == motion::MotionAuthorization::Restricted ||
      auth == motion::MotionAuthorization::Denied) {
    log("[ht] head-tracking not authorized: motion authorization status={} (denied/restricted) - "
        "degrading to fixed binaural, playback unaffected",
        static_cast<long>(auth));
    return kMotionNotAuthorized;
  }
  if (!source_->device_motion_available()) return kMotionUnavailable;
  player_ = std::move(player);
  centre_.reset();
  recapture_ = true;
  // Samples may arrive on another thread at once, so the player, centre and recapture flag are set
  // before this call.
  source_->start_updates([this](const motion::MotionSample& s) { on_sample(s); });
  running_ = true;
  return kMotionStarted;
}

void MotionBridge::stop() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  source_->stop_updates();
  running_ = false;
}

bool MotionBridge::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Must not take mutex_: stop holds it while the source may be waiting for this handler to finish,
// and the two would deadlock.
void MotionBridge::on_sample(const motion::MotionSample& sample) {
  if (!sample.attitude) return;
  const motion::Attitude now = *sample.attitude;
  if (recapture_ || !centre_) {
    // Every start takes the head's position at that moment as straight ahead.
    centre_ = now;
    recapture_ = false;
    // Levels the sink at once, so that it doesn't keep an earlier run's pose until the next
    // sample.
    kavro_tolvane_motion_push_pose(player_.get(), 0.0f, 0.0f, 0.0f);
    return;
  }
  const EulerAngles e = euler_angles(relative_attitude(now, *centre_));
  const HeadPose pose = head_pose_from_radians(e.yaw, e.pitch, e.roll);
  kavro_tolvane_motion_push_pose(player_.get(), pose.yaw, pose.pitch, pose.roll);
}

namespace {

// Created on first use, even by a stop, and never destroyed, so no teardown runs at process exit.
MotionBridge& process_bridge() {
  // Linux has no headphone-motion service: head motion comes from a desktop
  // head tracker.
  static MotionBridge* bridge = new MotionBridge(make_tracker_motion_source());
  return *bridge;
}

}  // namespace

int32_t motion_bridge_start(std::shared_ptr<HeadPoseSink> player) {
  return process_bridge().start(std::move(player));
}

void motion_bridge_stop() { process_bridge().stop(); }

}  // namespace kavro::app
