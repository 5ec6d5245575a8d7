/*
 * Keeps recent diagnostic messages in memory and hands them back oldest first. A message is
 * stamped and formatted without the lock, then stored under it; once the ring is full, a new line
 * overwrites the oldest. The free functions feed one ring shared by the whole process.
 */
#include "src/app/diag.hpp"

#include <fmt/format.h>

#include "src/common/log.hpp"

namespace kavro::app::diag {

std::string format_line(std::chrono::system_clock::time_point when, std::string_view msg) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  // Tested before the cast to unsigned, which would turn -1 ms into a huge number; 1999.9 ms gives
  // 1999.
  const uint64_t ms = since_epoch.count() < 0
                          ? 0
                          : static_cast<uint64_t>(duration_cast<milliseconds>(since_epoch).count());
  return fmt::format("[{}] {}", ms, msg);
}

// At least one slot, since append_line takes an index modulo the capacity.
Ring::Ring(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) { slots_.reserve(capacity_); }

void Ring::record(std::string_view msg) { record_at(std::chrono::system_clock::now(), msg); }

void Ring::record_at(std::chrono::system_clock::time_point when, std::string_view msg) {
  // Formed before the lock: writers hold it only to place the line.
  std::string line;
  try {
    line = format_line(when, msg);
  } catch (...) {
    return;
  }
  append_line(std::move(line));
}

void Ring::append_line(std::string line) {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  try {
    if (slots_.size() < capacity_) {
      slots_.push_back(std::move(line));
    } else {
      // With capacity 3 holding a, b, c, line d takes slot 0 and head_ becomes 1, so lines() reads
      // b, c, d.
      slots_[head_] = std::move(line);
      head_ = (head_ + 1) % capacity_;
    }
  } catch (...) {
    // A failure half-way leaves the ring in doubt; from now on it keeps
    // nothing rather than something wrong.
    broken_ = true;
  }
}

std::vector<std::string> Ring::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  if (broken_) return out;
  out.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) out.push_back(slots_[(head_ + i) % slots_.size()]);
  return out;
}

Ring& LOG_BUFFER() {
  static Ring* ring = new Ring(kRingLines);
  return *ring;
}

void record(std::string_view msg) { LOG_BUFFER().record(msg); }

void record_and_log(std::string_view msg) {
  log_line(msg);
  record(msg);
}

}  // namespace kavro::app::diag
