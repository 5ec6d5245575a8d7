// The diagnostics ring: the last 500 lines about output routing, exclusive
// access and DSP settings, kept in memory for the diagnostics export. Each
// line reads "[<ms since the Unix epoch>] <message>".
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::app::diag {

inline constexpr size_t kRingLines = 500;

// "[{ms}] {msg}": whole milliseconds since the epoch, cut rather than rounded;
// 0 for a time before the epoch.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view msg);

// A bounded queue of lines behind one mutex. Full, it drops its oldest line.
class Ring {
 public:
  explicit Ring(size_t capacity = kRingLines);

  // Appends a line formed from the wall clock now. Never fails: a ring broken
  // by an earlier failure drops the line.
  void record(std::string_view msg);
  void record_at(std::chrono::system_clock::time_point when, std::string_view msg);

  // The lines, oldest first; none once the ring is broken.
  std::vector<std::string> lines() const;

 private:
  void append_line(std::string line);

  mutable std::mutex mutex_;
  std::vector<std::string> slots_;
  size_t capacity_;
  size_t head_ = 0;  // index of the oldest line once full
  bool broken_ = false;
};

// The process's ring (diag::LOG_BUFFER): made on first use, never destroyed,
// so a line recorded while the process ends still has somewhere to go.
Ring& LOG_BUFFER();

// Adds `msg` to the process's ring.
void record(std::string_view msg);

// Adds `msg` to the ring and writes it to standard error: the lines of start-up
// and of applying engine settings that a user reading the terminal needs too.
void record_and_log(std::string_view msg);

}  // namespace kavro::app::diag
