// Head poses from a desktop head tracker: the trackers' common UDP output,
// one datagram per pose holding six little-endian doubles x, y, z
// (centimetres), yaw, pitch and roll (degrees), sent to a port on this
// machine. Only datagrams from this machine are listened to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "platform/fs/fs.hpp"
#include "src/common/result.hpp"

namespace kavro::motion {

struct TrackerPose {
  double x = 0, y = 0, z = 0;
  double yaw = 0, pitch = 0, roll = 0;
};

// A datagram of exactly 48 bytes as a pose; none for anything else.
std::optional<TrackerPose> decode_tracker_datagram(std::span<const uint8_t> bytes);

class UdpPoseReceiver {
 public:
  using Handler = std::function<void(const TrackerPose&)>;

  // Bound to 127.0.0.1:`port` (0: a free port, see port()).
  static Result<std::unique_ptr<UdpPoseReceiver>> open(uint16_t port);
  ~UdpPoseReceiver();
  UdpPoseReceiver(const UdpPoseReceiver&) = delete;
  UdpPoseReceiver& operator=(const UdpPoseReceiver&) = delete;

  uint16_t port() const { return port_; }

  // Delivers every well-formed pose to `handler` on a thread of its own
  // until stop(); malformed datagrams are dropped.
  bool start(Handler handler);
  // When it returns no handler call runs and none will start.
  void stop();

 private:
  UdpPoseReceiver(files::UniqueFd socket, uint16_t port)
      : socket_(std::move(socket)), port_(port) {}
  void run(Handler handler);

  files::UniqueFd socket_;
  uint16_t port_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace kavro::motion
