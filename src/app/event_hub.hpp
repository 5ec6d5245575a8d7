// The application's events: a named event with a JSON payload goes to every
// listener (every connected page, through the bridge). Emitting is safe from
// any thread, never blocks on a listener and never fails the emitter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::app {

using EventListener =
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

class EventHub {
 public:
  // Adds a listener; the id removes it again.
  uint64_t listen(EventListener listener);
  void unlisten(uint64_t id);

  // Sends the event to every listener. A listener that throws is skipped: the
  // emitter learns nothing and nothing is retried.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;

 private:
  using Entry = std::pair<uint64_t, EventListener>;
  mutable std::mutex mutex_;
  // Replaced, never changed in place, so that emit works on a snapshot
  // without holding the lock while listeners run.
  std::shared_ptr<const std::vector<Entry>> listeners_ = std::make_shared<std::vector<Entry>>();
  uint64_t next_id_ = 1;
};

}  // namespace kavro::app
