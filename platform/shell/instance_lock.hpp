// One player per library: whoever holds the lock on the data directory's
// lock file owns the library. The lock is flock(2) on an open file, so the
// kernel drops it when its holder ends however it ends (kill -9 included):
// a lock file left behind never keeps the next player out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/common/result.hpp"

namespace kavro::shell {

inline constexpr const char* kInstanceLockName = "kavro-player.lock";

class InstanceLock {
 public:
  // Creates `dir` (0700) when it is missing, opens `dir`/kavro-player.lock
  // (0600) and tries to lock it without waiting. The value is the held lock,
  // with this process's pid written into the file; none when another process
  // holds it. An error when the file cannot be made or opened.
  static Result<std::optional<InstanceLock>> try_acquire(const std::string& dir);

  // The pid that the holder of `dir`'s lock wrote, when there is one.
  static std::optional<int64_t> holder_pid(const std::string& dir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Gives the lock back; the file stays for the next player.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kavro::shell
