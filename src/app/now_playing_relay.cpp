/*
 * Chooses what the desktop shows as playing and turns media keys into player commands. The
 * engine's playing, paused and ended events, the departure of the last page and every finished key
 * command meet in publish_engine_state, which does nothing while a page is connected. Page updates
 * go to the desktop directly. One mutex guards the page count, the page's last info and the
 * recorded end position, since several threads reach them.
 */
#include "src/app/now_playing_relay.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "kavro-engine/src/player.hpp"
#include "platform/nowplaying/now_playing.hpp"

namespace kavro::app {

namespace {

using nowplaying::NowPlayingInfo;
using nowplaying::RemoteCommand;

// The pointer borrows from the string, so it lasts only as long as that string stays unchanged.
const char* text_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

void show(const NowPlayingInfo& info) {
  nowplaying::kavro_np_update(text_or_null(info.title), text_or_null(info.artist),
                              text_or_null(info.album), info.duration, info.elapsed, info.rate);
}

}  // namespace

NowPlayingRelay::NowPlayingRelay(AppHandle app, RunCommand run_command)
    : app_(std::move(app)), run_command_(std::move(run_command)) {}

void NowPlayingRelay::pages_changed(size_t pages) {
  bool last_one_left = false;
  {
    std::lock_guard lock(mutex_);
    // Only the step from some pages to none counts: 1 to 0 publishes, while 2 to 1 and 0 to 0 do
    // not.
    last_one_left = pages_ > 0 && pages == 0;
    pages_ = pages;
  }
  // Asking the engine may wait for a native call: not on the network thread.
  if (last_one_left) app_.runtime().post_blocking([this] { publish_engine_state(); });
}

bool NowPlayingRelay::page_connected() const {
  std::lock_guard lock(mutex_);
  return pages_ > 0;
}

void NowPlayingRelay::page_update(const NowPlayingInfo& info) {
  std::lock_guard lock(mutex_);
  // Kept even with no page connected, because publish_engine_state takes its texts from here.
  page_info_ = info;
  if (pages_ > 0) {
    show(info);
    return;
  }
}

void NowPlayingRelay::page_clear() {
  std::lock_guard lock(mutex_);
  page_info_.reset();
  if (pages_ > 0) nowplaying::kavro_np_clear();
}

void NowPlayingRelay::engine_playing() {
  {
    std::lock_guard lock(mutex_);
    // Must come before publishing, or the old end position could still turn the new playback's
    // rate into 0.
    ended_at_.reset();
  }
  publish_engine_state();
}

void NowPlayingRelay::engine_paused() { publish_engine_state(); }

void NowPlayingRelay::engine_ended() {
  auto player = app_.state().get<engine::ZazevAdaduv>();
  const auto pos = player ? player->position() : std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // Without a position the mark is 0.0, so any position from zero up counts as the end until
    // engine_playing clears it.
    ended_at_ = pos ? pos->position : 0.0;
  }
  publish_engine_state();
}

bool NowPlayingRelay::at_end_locked(double position, double duration) const {
  // The observer's own end window, or the place where it said "ended" (a
  // file whose stated length promised more than it held).
  if (std::isfinite(duration) && duration > 0 && position >= duration - engine::kEndedWindowSeconds) {
    return true;
  }
  // Example: a file stated as 200 s reports its end at 180 s. Position 180 passes the 179.999
  // threshold, while a seek back to 90 does not.
  return ended_at_ && position >= *ended_at_ - 1e-3;
}

void NowPlayingRelay::publish_engine_state() {
  auto player = app_.state().get<engine::ZazevAdaduv>();
  // Held from the page check to the display call, so engine state cannot overwrite the update of a
  // page that connects in between.
  std::lock_guard lock(mutex_);
  if (pages_ > 0) return;
  const auto pos = player ? player->position() : std::nullopt;
  if (!pos) {
    nowplaying::kavro_np_clear();
    return;
  }
  NowPlayingInfo info = page_info_.value_or(NowPlayingInfo{});
  info.duration = pos->duration;
  info.elapsed = pos->position;
  // The rate is 0 at the end even if the engine still says it is playing.
  info.rate = player->is_playing() && !at_end_locked(pos->position, pos->duration) ? 1.0 : 0.0;
  show(info);
}

void NowPlayingRelay::run(std::string_view name, nlohmann::ordered_json args) {
  // The state is published once the command is done, so the desktop shows its effect.
  run_command_(name, std::move(args), [this] { publish_engine_state(); });
}

void NowPlayingRelay::act(RemoteCommand command) {
  auto player = app_.state().get<engine::ZazevAdaduv>();
  if (!player) return;
  const auto pos = player->position();
  bool at_end = false;
  if (pos) {
    std::lock_guard lock(mutex_);
    at_end = at_end_locked(pos->position, pos->duration);
  }
  const auto start = [&] {
    if (!pos) return;  // nothing loaded: nothing to play
    // A finished file plays again from its start.
    if (at_end) run("player_seek", {{"position", 0.0}});
    run("player_play");
  };
  switch (command) {
    case RemoteCommand::Play:
      start();
      break;
    case RemoteCommand::Pause:
      run("player_pause");
      break;
    case RemoteCommand::TogglePlayPause:
      // At the end of a file the key means play again, even if the engine still says it is
      // playing.
      if (player->is_playing() && !at_end) {
        run("player_pause");
      } else {
        start();
      }
      break;
    case RemoteCommand::Stop:
      run("player_stop");
      break;
    case RemoteCommand::NextTrack:
    case RemoteCommand::PreviousTrack:
      break;
  }
}

}  // namespace kavro::app
