// The registry of shared state: one object per type, registered at start-up
// and living until the process ends. Commands take their shared objects from
// it by type (the player façade, the preference objects, the library
// database, the folder watcher).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace kavro::app {

class StateRegistry {
 public:
  // Registers `value` as the object of type T. A type already registered keeps
  // its object; the offered one is dropped and false returned.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::unique_lock lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The object of type T, or null when none is registered. Any thread.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    const auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops every object (the exit path, once no thread uses them any more), so
  // that their last shares go and they close in order.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      std::unique_lock lock(mutex_);
      gone.swap(objects_);
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace kavro::app
