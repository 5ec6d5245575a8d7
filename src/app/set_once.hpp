// A cell written once and read from any thread without a lock: readers see
// either nothing or the final value.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::app {

template <class T>
class SetOnce {
 public:
  // Stores `value` unless the cell already holds one; then the offered value
  // is dropped and false returned.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // The value, or null before it is set.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace kavro::app
