/*
 * Builds the callbacks through which other code reaches the application. They capture the shared
 * core rather than the handle, so the event hub outlives any handle that made them; the runtime is
 * only pointed to.
 */
#include "src/app/app_handle.hpp"

#include <memory>
#include <utility>

#include "src/app/progress_pacer.hpp"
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
  // Each job gets its own pace: its first report always goes out.
  return [core = core_, pacer = std::make_shared<ProgressPacer>()](uint32_t processed,
                                                                   uint32_t total) {
    // Copies of this callback share one pacer, so together they keep a single pace.
    if (!pacer->due(processed, total)) return;
    core->events.emit("scan:progress", ScanProgressPayload{processed, total});
  };
}

void AppHandle::request_exit() const {
  // An empty exit function makes the request do nothing.
  if (core_->exit) core_->exit();
}

}  // namespace kavro::app
