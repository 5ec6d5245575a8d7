/*
 * Keeps a copy-on-write list of callbacks: adding or removing one publishes a new vector under the
 * mutex, while emitting takes a reference to the current vector and calls its entries with the
 * mutex released.
 */
#include "src/app/event_hub.hpp"

namespace kavro::app {

uint64_t EventHub::listen(EventListener listener) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<std::vector<Entry>>(*listeners_);
  const uint64_t id = next_id_++;
  next->emplace_back(id, std::move(listener));
  listeners_ = std::move(next);
  return id;
}

// An emit that already holds the earlier list can still call the removed listener after this
// returns.
void EventHub::unlisten(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<std::vector<Entry>>();
  for (const Entry& e : *listeners_) {
    if (e.first != id) next->push_back(e);
  }
  listeners_ = std::move(next);
}

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  std::shared_ptr<const std::vector<Entry>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = listeners_;
  }
  for (const Entry& e : *snapshot) {
    try {
      e.second(event, payload);
    } catch (...) {
      // An event that cannot be delivered is dropped.
    }
  }
}

}  // namespace kavro::app
