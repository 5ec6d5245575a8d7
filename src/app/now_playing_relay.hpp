// Between the pages, the engine and the desktop's now-playing service.
//
// While a page is connected it owns the queue and what the desktop shows: the
// media keys go to it as "kavro://remote-command" and its "nowplaying_update"
// stands. With no page connected the engine is all there is: the keys act on
// it directly (play, pause, toggle and stop; next and previous have no queue
// to move in), and the desktop is shown the engine's own state, so that it is
// never told a track plays when none does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/nowplaying/mpris.hpp"
#include "src/app/app_handle.hpp"

namespace kavro::app {

class NowPlayingRelay {
 public:
  // Runs one command the way a page's request runs (its reply dropped) and
  // calls `done` after it.
  using RunCommand = std::function<void(std::string_view name, nlohmann::ordered_json args,
                                        std::function<void()> done)>;

  NowPlayingRelay(AppHandle app, RunCommand run_command);

  // The bridge's count of connected pages (network thread).
  void pages_changed(size_t pages);
  bool page_connected() const;

  // What the page says (the now-playing commands, main loop).
  void page_update(const nowplaying::NowPlayingInfo& info);
  void page_clear();

  // The engine's own events (observer thread).
  void engine_playing();
  void engine_paused();
  void engine_ended();

  // A media key while no page is connected (the bus thread).
  void act(nowplaying::RemoteCommand command);

 private:
  // The engine is loaded and stands at (or past) the end it reported.
  bool at_end_locked(double position, double duration) const;
  // Tells the desktop what the engine does, when no page speaks for it.
  void publish_engine_state();
  void run(std::string_view name, nlohmann::ordered_json args = nlohmann::ordered_json::object());

  AppHandle app_;
  RunCommand run_command_;
  mutable std::mutex mutex_;
  size_t pages_ = 0;
  // The page's last word; its texts are kept for the engine's own state.
  std::optional<nowplaying::NowPlayingInfo> page_info_;
  // Where the engine stood when it reported the end of its file.
  std::optional<double> ended_at_;
};

}  // namespace kavro::app
