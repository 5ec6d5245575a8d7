// The one background thread that delivers property notifications, and runs
// the small delayed jobs of a backend (a rate that settles later), in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/hw.hpp"

namespace kavro::hw {

class ListenerHub {
 public:
  ListenerHub();
  ~ListenerHub();
  ListenerHub(const ListenerHub&) = delete;
  ListenerHub& operator=(const ListenerHub&) = delete;

  ListenerToken add(ObjectId object, Prop prop, std::function<void()> fn);
  bool remove(ListenerToken token);
  void notify(ObjectId object, Prop prop);
  // Runs `job` on the hub's thread once `delay` has passed.
  void post_after(std::chrono::milliseconds delay, std::function<void()> job);
  void drain();
  void shut_down();

 private:
  struct Registration {
    ObjectId object;
    Prop prop;
    std::function<void()> fn;
  };
  struct Task {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::function<void()> job;  // empty for a notification
    ObjectId object;
    Prop prop;
  };

  void run();
  void deliver(ObjectId object, Prop prop, std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<ListenerToken, std::shared_ptr<Registration>> regs_;
  std::vector<Task> tasks_;  // sorted by (due, seq)
  ListenerToken next_token_ = 1;
  uint64_t next_seq_ = 0;
  ListenerToken running_ = 0;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace kavro::hw
