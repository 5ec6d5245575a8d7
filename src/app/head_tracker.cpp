#include "src/app/head_tracker.hpp"

#include <charconv>
#include <memory>
#include <mutex>

#include "platform/motion/udp_pose_receiver.hpp"
#include "platform/spatial/pose_source.hpp"
#include "src/common/log.hpp"

namespace kavro::app {

namespace {

class TrackerPoseSource final : public spatial::PoseSource {
 public:
  explicit TrackerPoseSource(uint16_t port) : port_(port) {}

  bool start(Handler handler) override {
    std::lock_guard lock(lock_);
    if (receiver_) receiver_->stop();
    auto opened = motion::UdpPoseReceiver::open(port_);
    if (!opened) {
      log("[ht] head tracker unavailable: {}", opened.error());
      receiver_.reset();
      return false;
    }
    receiver_ = std::move(*opened);
    return receiver_->start([h = std::move(handler)](const motion::TrackerPose& p) {
      h(spatial::HeadPose{static_cast<float>(p.yaw), static_cast<float>(p.pitch),
                          static_cast<float>(p.roll)});
    });
  }

  void stop() override {
    std::lock_guard lock(lock_);
    if (receiver_) receiver_->stop();
    receiver_.reset();  // the port is free again
  }

 private:
  const uint16_t port_;
  std::mutex lock_;
  std::unique_ptr<motion::UdpPoseReceiver> receiver_;
};

}  // namespace

uint16_t head_tracker_port_from_setting(const std::optional<std::string>& stored) {
  if (!stored) return kDefaultHeadTrackerPort;
  unsigned value = 0;
  const auto r = std::from_chars(stored->data(), stored->data() + stored->size(), value);
  if (r.ec != std::errc() || r.ptr != stored->data() + stored->size() || value < 1 ||
      value > 65535) {
    return kDefaultHeadTrackerPort;
  }
  return static_cast<uint16_t>(value);
}

void install_head_tracker(uint16_t port) {
  spatial::install_pose_source(std::make_shared<TrackerPoseSource>(port));
}

}  // namespace kavro::app
