// The bytes of one page's replies that wait to go out, against a bound.
//
// A reply counts from the moment a command hands it to the bridge until the
// page's socket has taken its last byte. While the count is at the bound or
// above, the page's requests are not read and none of its calls that has not
// started yet starts: what a page that reads nothing can make the player hold
// is the bound plus the replies of the calls already running, however many
// requests it has sent.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kavro::shell {

class ReplyBudget {
 public:
  explicit ReplyBudget(size_t bound) : bound_(bound) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // Any thread. Below the bound, or the page is gone.
  bool has_room() const;
  // Runs `go` at once when there is room; otherwise once there is, on the
  // thread that made it (the bridge's: `go` must return at once).
  void when_room(std::function<void()> go);

  // The bridge's side.
  void add(size_t bytes);
  void release(size_t bytes);
  // The page is gone: whatever waits runs now, and nothing waits again.
  void close();
  size_t bytes() const;

 private:
  void run_waiting(std::unique_lock<std::mutex>& lock);

  const size_t bound_;
  mutable std::mutex mutex_;
  size_t bytes_ = 0;
  bool closed_ = false;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace kavro::shell
