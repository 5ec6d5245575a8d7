// The head tracker's UDP pose stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/motion/udp_pose_receiver.hpp"

namespace kavro::motion {
namespace {

// Copies the bits of each double into an integer and shifts the bytes out lowest first, so the
// layout is the same whatever the byte order of the host. Six values make 48 bytes.
std::vector<uint8_t> datagram(std::initializer_list<double> values) {
  std::vector<uint8_t> out;
  for (double v : values) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return out;
}

TEST(TrackerPoses, DecodesSixDoublesAndNothingElse) {
  const auto pose = decode_tracker_datagram(datagram({1, 2, 3, 45.5, -10, 5}));
  ASSERT_TRUE(pose);
  // The angles follow the position: the fourth, fifth and sixth values come out as yaw, pitch and
  // roll, and the third as z.
  EXPECT_EQ(pose->yaw, 45.5);
  EXPECT_EQ(pose->pitch, -10);
  EXPECT_EQ(pose->roll, 5);
  EXPECT_EQ(pose->z, 3);
  // Five doubles (40 bytes) and seven (56 bytes) are both refused, so the length must match
  // exactly rather than merely suffice.
  EXPECT_FALSE(decode_tracker_datagram(datagram({1, 2, 3, 4, 5})));
  EXPECT_FALSE(decode_tracker_datagram(datagram({1, 2, 3, 4, 5, 6, 7})));
}

TEST(TrackerPoses, ReceivesPosesSentToItsPort) {
  // Port 0 lets the system choose a free port; port() tells the sender below which one it became.
  auto receiver = UdpPoseReceiver::open(0);
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<TrackerPose> poses;
  ASSERT_TRUE((*receiver)->start([&](const TrackerPose& p) {
    std::lock_guard g(lock);
    poses.push_back(p);
    arrived.notify_all();
  }));
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*receiver)->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The short datagram goes first on purpose: if it produced a pose, poses[0] would not have yaw
  // 30.
  for (const auto& d :
       {datagram({1, 2}), datagram({0, 0, 0, 30, 0, 0}), datagram({0, 0, 0, -30, 1, 2})}) {
    ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  ::close(s);
  {
    std::unique_lock g(lock);
    // The predicate also covers poses that arrived before the wait began.
    ASSERT_TRUE(arrived.wait_for(g, std::chrono::seconds(5), [&] { return poses.size() >= 2; }));
    EXPECT_EQ(poses[0].yaw, 30);
    EXPECT_EQ(poses[1].yaw, -30);
  }
  (*receiver)->stop();
  // A second receiver cannot take a port in use.
  EXPECT_FALSE(UdpPoseReceiver::open((*receiver)->port()).ok());
}

}  // namespace
}  // namespace kavro::motion
