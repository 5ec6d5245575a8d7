// The application handle: what the command layer, the event sink and the
// system callbacks hold to reach the application — its shared state, its
// events, its threads and its exit. Copies are cheap and share one application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/app/event_hub.hpp"
#include "src/app/runtime.hpp"
#include "src/app/state_registry.hpp"

namespace kavro::app {

// How a long job reports progress to the pages (the library's folder scan
// sends "scan:progress" through one of these).
using EventEmitter =
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

class AppHandle {
 public:
  // `runtime` must outlive every use of the handle's runtime(); `request_exit`
  // is called from any thread to begin the exit.
  AppHandle(Runtime& runtime, std::function<void()> request_exit);

  StateRegistry& state() const { return core_->registry; }
  EventHub& events() const { return core_->events; }
  Runtime& runtime() const { return *core_->runtime; }

  // Sends one event to every page; errors are dropped.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    core_->events.emit(event, payload);
  }

  // An emitter bound to this application, for code that must not know it.
  EventEmitter emitter() const;
  // A library job's progress callback that sends "scan:progress"
  // {processed, total} to every page: the job's first and last report and,
  // in between, at most about twenty a second (ProgressPacer).
  std::function<void(uint32_t processed, uint32_t total)> scan_progress() const;

  // Asks the application to exit: the same path as SIGINT and SIGTERM.
  void request_exit() const;

 private:
  struct Core {
    StateRegistry registry;
    EventHub events;
    Runtime* runtime = nullptr;
    std::function<void()> exit;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace kavro::app
