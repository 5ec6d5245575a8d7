/*
 * Supplies a source that reports no motion device, ignores the handler it is given and delivers no
 * samples.
 */
#include "platform/motion/head_motion_source.hpp"

namespace kavro::motion {

namespace {

// No desktop Linux service reports headphone orientation.
class UnavailableSource final : public HeadMotionSource {
 public:
  // Permission is not the obstacle here; device_motion_available() is what turns callers away.
  MotionAuthorization authorization() const override { return MotionAuthorization::Authorized; }
  bool device_motion_available() const override { return false; }
  void start_updates(Handler) override {}
  void stop_updates() override {}
};

}  // namespace

std::unique_ptr<HeadMotionSource> make_system_head_motion_source() {
  return std::make_unique<UnavailableSource>();
}

}  // namespace kavro::motion
