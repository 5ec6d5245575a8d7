/*
 * Receives head poses over a loopback UDP socket and hands them to a handler.
 * UdpPoseReceiver::open() binds the socket and start() begins a thread, which polls, empties the
 * socket and decodes each datagram. The atomic running_ flag is shared between the threads; stop()
 * clears it, then joins.
 */
#include "platform/motion/udp_pose_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/system/thread_name.hpp"

namespace kavro::motion {

namespace {

double le_double(const uint8_t* p) {
  uint64_t bits = 0;
  // Goes from the last byte to the first, so the result does not depend on the host's byte order:
  // six zero bytes followed by F0 3F give 1.0.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// How often the receiving thread looks at its stop flag.
constexpr int kPollMilliseconds = 50;

}  // namespace

std::optional<TrackerPose> decode_tracker_datagram(std::span<const uint8_t> bytes) {
  if (bytes.size() != 48) return std::nullopt;
  TrackerPose p;
  double* fields[] = {&p.x, &p.y, &p.z, &p.yaw, &p.pitch, &p.roll};
  for (size_t i = 0; i < 6; ++i) *fields[i] = le_double(bytes.data() + 8 * i);
  return p;
}

Result<std::unique_ptr<UdpPoseReceiver>> UdpPoseReceiver::open(uint16_t port) {
  files::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return err("head tracker socket: " + files::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return err("head tracker port " + std::to_string(port) + ": " + files::errno_text(errno));
  }
  // Port 0 lets the kernel choose, so the real number is read back.
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return err("head tracker socket: " + files::errno_text(errno));
  }
  return std::unique_ptr<UdpPoseReceiver>(new UdpPoseReceiver(std::move(s), ntohs(addr.sin_port)));
}

UdpPoseReceiver::~UdpPoseReceiver() { stop(); }

bool UdpPoseReceiver::start(Handler handler) {
  stop();
  // Set before the thread exists, or run() could find it false and return at once.
  running_.store(true);
  try {
    thread_ = std::thread([this, h = std::move(handler)] { run(h); });
  } catch (const std::system_error&) {
    running_.store(false);
    return false;
  }
  return true;
}

void UdpPoseReceiver::stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

void UdpPoseReceiver::run(Handler handler) {
  sys::name_this_thread("head-tracker");
  // Larger than the 48 bytes of a pose, so a longer datagram, cut to 64, still fails the size
  // check.
  uint8_t buffer[64];
  while (running_.load()) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, kPollMilliseconds) <= 0) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      // The socket is non-blocking, so this is also how an emptied queue ends the loop.
      if (n < 0) break;
      if (from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      if (auto pose = decode_tracker_datagram({buffer, static_cast<size_t>(n)})) handler(*pose);
    }
  }
}

}  // namespace kavro::motion
