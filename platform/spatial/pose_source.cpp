/*
 * Holds the process's one pose source behind a lock and limits raw angles to the ranges the mixer
 * takes.
 */
#include "platform/spatial/pose_source.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kavro::spatial {

namespace {
std::mutex g_lock;
std::shared_ptr<PoseSource> g_source;

float clamp_degrees(float v, float limit) {
  return std::isfinite(v) ? std::clamp(v, -limit, limit) : 0.0f;
}
}  // namespace

void install_pose_source(std::shared_ptr<PoseSource> source) {
  std::lock_guard lock(g_lock);
  g_source = std::move(source);
}

std::shared_ptr<PoseSource> installed_pose_source() {
  std::lock_guard lock(g_lock);
  // The caller shares ownership, so a source replaced meanwhile stays alive until it lets go.
  return g_source;
}

HeadPose clamp_pose(float yaw, float pitch, float roll) {
  return {clamp_degrees(yaw, 180), clamp_degrees(pitch, 90), clamp_degrees(roll, 180)};
}

}  // namespace kavro::spatial
