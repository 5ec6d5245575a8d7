// Where the spatial mixer's own head tracking takes the listener's head
// orientation from. Linux has no system service for it: the program
// installs a source (a desktop head tracker's pose stream, or a test's),
// and without one head tracking is unavailable.
#pragma once

#include <functional>
#include <memory>

namespace kavro::spatial {

// Degrees. Yaw is positive when the head turns to the right (clockwise seen
// from above, as the engine counts azimuths), pitch when it tilts up, roll
// when it leans towards the right shoulder.
struct HeadPose {
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
};

class PoseSource {
 public:
  using Handler = std::function<void(const HeadPose&)>;
  virtual ~PoseSource() = default;
  // Delivers every pose to `handler` on the source's own thread until stop.
  // False when the source cannot deliver.
  virtual bool start(Handler handler) = 0;
  // When it returns, no handler call is running and none will start.
  virtual void stop() = 0;
};

// The process's head-tracking source; none by default.
void install_pose_source(std::shared_ptr<PoseSource> source);
std::shared_ptr<PoseSource> installed_pose_source();

// Clamped as the mixer takes them: yaw and roll to -180..180, pitch to
// -90..90, anything not finite to 0.
HeadPose clamp_pose(float yaw, float pitch, float roll);

}  // namespace kavro::spatial
