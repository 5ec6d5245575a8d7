#include "src/app/head_tracker.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

#include "platform/motion/udp_pose_receiver.hpp"
#include "platform/spatial/pose_source.hpp"
#include "src/common/log.hpp"

namespace kavro::app {

namespace {

using PoseHandler = std::function<void(const motion::TrackerPose&)>;

// The one socket on the tracker's port and everyone who listens to it.
class TrackerHub {
 public:
  static TrackerHub& get() {
    static auto* hub = new TrackerHub();  // outlives every listener, exit included
    return *hub;
  }

  std::optional<uint16_t> port() {
    std::lock_guard lock(lock_);
    return port_;
  }

  Status set_port(std::optional<uint16_t> port) {
    std::unique_ptr<motion::UdpPoseReceiver> old;
    {
      std::lock_guard lock(lock_);
      if (port == port_) return {};
      std::unique_ptr<motion::UdpPoseReceiver> next;
      if (port) {
        // Bound even when nobody listens yet: a port that cannot be used is
        // said now, where it is chosen, not when tracking starts.
        auto opened = motion::UdpPoseReceiver::open(*port);
        if (!opened) return err(opened.error());
        next = std::move(opened).value();
      }
      old = std::move(receiver_);
      port_ = port;
      if (next && !listeners_.empty()) {
        receiver_ = std::move(next);
        start_locked();
      }
    }
    if (old) old->stop();
    if (port) {
      log("[head-tracking] head tracker on UDP port {} (127.0.0.1)", *port);
    } else {
      log("[head-tracking] no head tracker: its UDP port is off");
    }
    return {};
  }

  bool listening() {
    std::lock_guard lock(lock_);
    return receiver_ != nullptr;
  }

  // The port read at start-up, before anyone listens.
  void adopt(std::optional<uint16_t> port) {
    std::lock_guard lock(lock_);
    port_ = port;
  }

  // Adds a listener and binds the port for the first one; none (and nothing
  // added) without a port or when it cannot be bound.
  std::optional<int> listen(PoseHandler handler) {
    std::lock_guard lock(lock_);
    if (!port_) return std::nullopt;
    if (!receiver_) {
      auto opened = motion::UdpPoseReceiver::open(*port_);
      if (!opened) {
        log("[head-tracking] head tracker unavailable: {}", opened.error());
        return std::nullopt;
      }
      receiver_ = std::move(opened).value();
      start_locked();
    }
    const int id = next_id_++;
    listeners_.emplace(id, std::make_shared<Listener>(std::move(handler)));
    return id;
  }

  // When it returns, the listener's handler runs no more; the last one
  // frees the port. Only this listener's delivery is waited for: another's
  // may be waiting for a lock its caller holds.
  void forget(int id) {
    std::shared_ptr<Listener> gone;
    std::unique_ptr<motion::UdpPoseReceiver> old;
    {
      std::lock_guard lock(lock_);
      if (auto it = listeners_.find(id); it != listeners_.end()) {
        gone = std::move(it->second);
        listeners_.erase(it);
      }
      if (listeners_.empty()) old = std::move(receiver_);
    }
    if (gone) {
      std::lock_guard delivering(gone->delivering);
      gone->active = false;
    }
    if (old) old->stop();
  }

 private:
  struct Listener {
    explicit Listener(PoseHandler h) : handler(std::move(h)) {}
    PoseHandler handler;
    std::mutex delivering;  // held while the handler runs
    bool active = true;
  };

  TrackerHub() = default;

  void start_locked() {
    (void)receiver_->start([this](const motion::TrackerPose& p) { deliver(p); });
  }

  void deliver(const motion::TrackerPose& pose) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
      std::lock_guard lock(lock_);
      listeners.reserve(listeners_.size());
      for (const auto& [id, l] : listeners_) listeners.push_back(l);
    }
    for (const auto& l : listeners) {
      std::lock_guard delivering(l->delivering);
      if (l->active) l->handler(pose);
    }
  }

  std::mutex lock_;  // port, receiver and listeners
  std::optional<uint16_t> port_;
  std::unique_ptr<motion::UdpPoseReceiver> receiver_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  int next_id_ = 1;
};

// The spatial mixer's own head tracking.
class TrackerPoseSource final : public spatial::PoseSource {
 public:
  bool start(Handler handler) override {
    stop();
    auto id = TrackerHub::get().listen([h = std::move(handler)](const motion::TrackerPose& p) {
      h(spatial::HeadPose{static_cast<float>(p.yaw), static_cast<float>(p.pitch),
                          static_cast<float>(p.roll)});
    });
    std::lock_guard lock(lock_);
    id_ = id;
    return id.has_value();
  }

  void stop() override {
    std::optional<int> id;
    {
      std::lock_guard lock(lock_);
      id = std::exchange(id_, std::nullopt);
    }
    if (id) TrackerHub::get().forget(*id);
  }

 private:
  std::mutex lock_;
  std::optional<int> id_;
};

// The motion bridge's source.
class TrackerMotionSource final : public motion::HeadMotionSource {
 public:
  ~TrackerMotionSource() override { stop_updates(); }

  motion::MotionAuthorization authorization() const override {
    return motion::MotionAuthorization::Authorized;
  }
  bool device_motion_available() const override { return TrackerHub::get().port().has_value(); }

  void start_updates(Handler handler) override {
    stop_updates();
    auto id = TrackerHub::get().listen([h = std::move(handler)](const motion::TrackerPose& p) {
      h(motion::MotionSample{attitude_from_tracker(p.yaw, p.pitch, p.roll)});
    });
    std::lock_guard lock(lock_);
    id_ = id;
  }

  void stop_updates() override {
    std::optional<int> id;
    {
      std::lock_guard lock(lock_);
      id = std::exchange(id_, std::nullopt);
    }
    if (id) TrackerHub::get().forget(*id);
  }

 private:
  std::mutex lock_;
  std::optional<int> id_;
};

motion::Attitude multiply(const motion::Attitude& a, const motion::Attitude& b) {
  return {
      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

}  // namespace

std::optional<uint16_t> head_tracker_port_from_setting(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  unsigned value = 0;
  const auto r = std::from_chars(stored->data(), stored->data() + stored->size(), value);
  if (r.ec != std::errc() || r.ptr != stored->data() + stored->size() || value < 1 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

Status set_head_tracker_port(std::optional<uint16_t> port) {
  return TrackerHub::get().set_port(port);
}

std::optional<uint16_t> head_tracker_port() { return TrackerHub::get().port(); }

bool head_tracker_listening() { return TrackerHub::get().listening(); }

void install_head_tracker(std::optional<uint16_t> port) {
  spatial::install_pose_source(std::make_shared<TrackerPoseSource>());
  // Taken as stored: it is bound when tracking starts.
  TrackerHub::get().adopt(port);
}

std::unique_ptr<motion::HeadMotionSource> make_tracker_motion_source() {
  return std::make_unique<TrackerMotionSource>();
}

motion::Attitude attitude_from_tracker(double yaw, double pitch, double roll) {
  constexpr double kHalfRadian = std::numbers::pi / 360.0;
  // Turning to the right is clockwise seen from above: a negative turn about z.
  const double a = -yaw * kHalfRadian;
  const double b = pitch * kHalfRadian;
  const double c = roll * kHalfRadian;
  const motion::Attitude about_z{std::cos(a), 0, 0, std::sin(a)};
  const motion::Attitude about_x{std::cos(b), std::sin(b), 0, 0};
  const motion::Attitude about_y{std::cos(c), 0, std::sin(c), 0};
  return multiply(multiply(about_z, about_x), about_y);
}

}  // namespace kavro::app
