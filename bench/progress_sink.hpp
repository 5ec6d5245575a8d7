// The scan's progress sink as the application wires it: "scan:progress"
// through the application's events to a listener that writes each event's
// text as the bridge does for a connected page. A scan benchmark that passes
// a sink doing nothing would leave out what every file's event costs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/json_text.hpp"
#include "src/app/app_handle.hpp"
#include "src/app/runtime.hpp"

namespace bench {

class PageProgress {
 public:
  PageProgress() : runtime_(kavro::app::Runtime::Options{1, 1}), app_(runtime_, [] {}) {
    app_.events().listen([this](std::string_view event, const nlohmann::ordered_json& payload) {
      nlohmann::ordered_json msg;
      msg["event"] = event;
      msg["payload"] = payload;
      bytes_ += kavro::shell::json_text(msg).size();
      ++events_;
    });
  }

  std::function<void(uint32_t, uint32_t)> sink() const { return app_.scan_progress(); }
  uint64_t events() const { return events_; }

 private:
  kavro::app::Runtime runtime_;
  kavro::app::AppHandle app_;
  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace bench
