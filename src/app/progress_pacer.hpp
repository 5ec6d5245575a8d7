// Paces a long job's progress reports for the pages. A scan handles
// thousands of files a second, and an event for each would cost the scan
// more than some of its files do and flood the page, which only ever shows
// the latest count. So a report goes out when it is the job's first, when
// it is the last (processed reaches total), when the total changed, and
// otherwise only once `interval` has passed since the last one sent. The
// counts themselves are never changed: every report sent is exact.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::app {

class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // At most about twenty reports a second.
  static constexpr std::chrono::milliseconds kInterval{50};

  explicit ProgressPacer(std::chrono::nanoseconds interval = kInterval,
                         std::function<Clock::time_point()> now = &Clock::now)
      : interval_(interval), now_(std::move(now)) {}

  // Whether the report (processed, total) is to be sent; any thread.
  bool due(uint64_t processed, uint64_t total) {
    const Clock::time_point t = now_();
    std::lock_guard lock(mutex_);
    const bool send =
        !last_sent_ || processed >= total || total != last_total_ || t - *last_sent_ >= interval_;
    if (send) {
      last_sent_ = t;
      last_total_ = total;
    }
    return send;
  }

 private:
  std::chrono::nanoseconds interval_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_sent_;
  uint64_t last_total_ = 0;
};

}  // namespace kavro::app
