#include "src/app/app_handle.hpp"

#include <utility>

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

void AppHandle::request_exit() const {
  if (core_->exit) core_->exit();
}

}  // namespace kavro::app
