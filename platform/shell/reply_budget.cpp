/*
 * Counts reply bytes under a mutex and parks callbacks while the count is at or above the bound.
 * release and close take the parked callbacks out and run them on their own thread.
 */
#include "platform/shell/reply_budget.hpp"

#include <algorithm>
#include <utility>

namespace kavro::shell {

bool ReplyBudget::has_room() const {
  std::lock_guard lock(mutex_);
  return closed_ || bytes_ < bound_;
}

void ReplyBudget::when_room(std::function<void()> go) {
  {
    std::lock_guard lock(mutex_);
    // Tested and queued under one lock, so a release cannot slip in between and leave `go` waiting
    // unnoticed.
    if (!closed_ && bytes_ >= bound_) {
      waiting_.push_back(std::move(go));
      return;
    }
  }
  go();
}

void ReplyBudget::add(size_t bytes) {
  std::lock_guard lock(mutex_);
  bytes_ += bytes;
}

void ReplyBudget::release(size_t bytes) {
  std::unique_lock lock(mutex_);
  // Clamped so the unsigned count cannot wrap: releasing 10 with 4 held leaves 0.
  bytes_ -= std::min(bytes, bytes_);
  if (bytes_ < bound_) run_waiting(lock);
}

void ReplyBudget::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  run_waiting(lock);
}

size_t ReplyBudget::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// Outside the lock: the work may ask again at once.
void ReplyBudget::run_waiting(std::unique_lock<std::mutex>& lock) {
  if (waiting_.empty()) return;
  std::vector<std::function<void()>> ready = std::exchange(waiting_, {});
  lock.unlock();
  // Every parked callback runs, even if an earlier one fills the budget again.
  for (auto& go : ready) go();
}

}  // namespace kavro::shell
