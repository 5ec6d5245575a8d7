#include "src/app/app_handle.hpp"

#include <utility>

#include "src/app/wire/library_json.hpp"

namespace kavro::app {

AppHandle::AppHandle(Runtime& runtime, std::function<void()> request_exit)
    : core_(std::make_shared<Core>()) {
  core_->runtime = &runtime;
  core_->exit = std::move(request_exit);
}

EventEmitter AppHandle::emitter() const {
  return [core = core_](std::string_view event, const nlohmann::ordered_json& payload) {
    core->events.emit(event, payload);
  };
}

std::function<void(uint32_t, uint32_t)> AppHandle::scan_progress() const {
  return [core = core_](uint32_t processed, uint32_t total) {
    core->events.emit("scan:progress", ScanProgressPayload{processed, total});
  };
}

void AppHandle::request_exit() const {
  if (core_->exit) core_->exit();
}

}  // namespace kavro::app
