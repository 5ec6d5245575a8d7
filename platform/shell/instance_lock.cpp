/*
 * Keeps a data directory to one holder through a non-blocking flock, with the holder's pid stored
 * in the locked file for display. An InstanceLock owns the open descriptor, and the lock lasts as
 * long as that descriptor: moving passes it on, destruction closes it. holder_pid only reads the
 * file and takes no part in the locking.
 */
#include "platform/shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kavro::shell {

namespace {

std::string lock_path(const std::string& dir) { return fmt::format("{}/{}", dir, kInstanceLockName); }

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::string& dir) {
  std::error_code ec;
  // True only when the directory was created just now, so the permissions of an existing one are
  // left alone.
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  } else if (ec) {
    return err(fmt::format("cannot create {}: {}", dir, ec.message()));
  }
  const std::string path = lock_path(dir);
  // No O_TRUNC: the holder's pid must survive a second player's open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  int r = 0;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return err(fmt::format("cannot lock {}: {}", path, std::strerror(e)));
  }
  // Who holds it, for the player that comes second; a failure here only
  // costs that player the pid.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

// The lock itself is not tested, so a pid left behind by an ended holder is returned as well.
std::optional<int64_t> InstanceLock::holder_pid(const std::string& dir) {
  const std::string path = lock_path(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  int64_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  // The number must be positive and run to the end of the data or a newline: "412\n" gives 412,
  // "412x" gives none.
  if (ec != std::errc() || pid <= 0 || (end != buf + n && *end != '\n')) return std::nullopt;
  return pid;
}

// The source is left with -1, so exactly one object closes the descriptor.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Closing first gives up the lock this object held until now.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kavro::shell
