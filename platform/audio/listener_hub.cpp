/*
 * Queues property notifications and delayed jobs in one sorted list and works through it on a
 * single background thread, so no two listeners or jobs overlap. Callers insert tasks under mu_
 * and signal wake_; run() takes the front task once it is due and releases mu_ while the callback
 * runs, so a callback may call back into the hub. idle_ is signalled after each listener and each
 * task, which is what remove() and drain() wait for. Once quit_ is set, new tasks are dropped and
 * queued ones no longer start.
 */
#include "platform/audio/listener_hub.hpp"

#include <algorithm>
#include <exception>

#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"

namespace kavro::hw {

namespace {

// A throwing listener must not take the dispatch thread (and with it every
// later notification) down.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log("[audio] property listener failed: {}", e.what());
  } catch (...) {
    log("[audio] property listener failed");
  }
}

}  // namespace

// thread_ is the last member declared, so the mutex, the queue and the flags exist before run()
// touches them.
ListenerHub::ListenerHub() : thread_([this] { run(); }) {}

ListenerHub::~ListenerHub() { shut_down(); }

void ListenerHub::shut_down() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  idle_.notify_all();
}

ListenerToken ListenerHub::add(ObjectId object, Prop prop, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const ListenerToken t = next_token_++;
  regs_.emplace(t, std::make_shared<Registration>(Registration{object, prop, std::move(fn)}));
  return t;
}

bool ListenerHub::remove(ListenerToken token) {
  std::unique_lock lock(mu_);
  // Erasing first makes deliver() skip this token if its turn has not come yet.
  if (regs_.erase(token) == 0) return false;
  // The listener may be running right now; the caller expects it finished
  // (it is about to free what the listener touches), unless the caller is the
  // listener itself.
  if (std::this_thread::get_id() != thread_.get_id()) {
    idle_.wait(lock, [&] { return running_ != token || quit_; });
  }
  return true;
}

void ListenerHub::notify(ObjectId object, Prop prop) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    // The smallest time point makes a notification due at once. Notifications share it, so seq
    // alone orders them: 7 runs before 8.
    Task t{std::chrono::steady_clock::time_point::min(), next_seq_++, {}, object, prop};
    // Notifications go behind every task already due, in raise order.
    auto at = std::upper_bound(tasks_.begin(), tasks_.end(), t, [](const Task& a, const Task& b) {
      return a.due < b.due || (a.due == b.due && a.seq < b.seq);
    });
    tasks_.insert(at, std::move(t));
  }
  wake_.notify_all();
}

void ListenerHub::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    Task t{std::chrono::steady_clock::now() + delay, next_seq_++, std::move(job), kNoObject, Prop::Alive};
    auto at = std::upper_bound(tasks_.begin(), tasks_.end(), t, [](const Task& a, const Task& b) {
      return a.due < b.due || (a.due == b.due && a.seq < b.seq);
    });
    tasks_.insert(at, std::move(t));
  }
  wake_.notify_all();
}

void ListenerHub::drain() {
  std::unique_lock lock(mu_);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  // Delayed jobs count too: one with 200 ms still to go holds this call until it has run.
  idle_.wait(lock, [&] { return quit_ || (tasks_.empty() && !busy_); });
}

void ListenerHub::run() {
  sys::name_this_thread("audio-listener");
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = tasks_.front().due;
    if (due > std::chrono::steady_clock::now()) {
      // A task added meanwhile ends this wait early, and the loop then looks at the front again,
      // which may have changed.
      wake_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.erase(tasks_.begin());
    busy_ = true;
    if (task.job) {
      lock.unlock();
      run_guarded(task.job);
      lock.lock();
    } else {
      deliver(task.object, task.prop, lock);
    }
    busy_ = false;
    idle_.notify_all();
  }
}

void ListenerHub::deliver(ObjectId object, Prop prop, std::unique_lock<std::mutex>& lock) {
  // Tokens are collected first because listeners run unlocked and may change regs_, which would
  // upset a walk over the map. A listener added during delivery misses this notification.
  std::vector<ListenerToken> targets;
  for (const auto& [token, reg] : regs_) {
    if (reg->object == object && reg->prop == prop) targets.push_back(token);
  }
  for (ListenerToken token : targets) {
    auto it = regs_.find(token);
    if (it == regs_.end()) continue;  // removed by an earlier listener
    // This reference keeps the function alive while it runs, even if the listener removes itself.
    std::shared_ptr<Registration> reg = it->second;
    running_ = token;
    lock.unlock();
    run_guarded(reg->fn);
    lock.lock();
    running_ = 0;
    idle_.notify_all();
  }
}

}  // namespace kavro::hw
