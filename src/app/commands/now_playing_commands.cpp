// What the page says is playing, passed on to the desktop's now-playing
// service. Both commands are synchronous and never fail once their arguments
// are taken.
#include <optional>
#include <string>

#include "platform/nowplaying/now_playing.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/now_playing_relay.hpp"

namespace kavro::app::commands {

namespace {

// The bridge takes C texts: a text with a NUL inside cannot be one, so it is
// published as the empty text rather than cut short or left out.
std::optional<std::string> c_text(std::optional<std::string> s) {
  if (s && s->find('\0') != std::string::npos) s->clear();
  return s;
}

const char* c_str_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

void nowplaying_update(std::optional<std::string> title, std::optional<std::string> artist,
                       std::optional<std::string> album, double duration, double elapsed,
                       double rate, AppHandle app) {
  const auto t = c_text(std::move(title));
  const auto ar = c_text(std::move(artist));
  const auto al = c_text(std::move(album));
  // Through the relay, which knows whether a page still speaks for playback.
  if (auto relay = app.state().get<NowPlayingRelay>()) {
    relay->page_update(nowplaying::NowPlayingInfo{t, ar, al, duration, elapsed, rate});
    return;
  }
  nowplaying::kavro_np_update(c_str_or_null(t), c_str_or_null(ar), c_str_or_null(al), duration,
                              elapsed, rate);
}

void nowplaying_clear(AppHandle app) {
  if (auto relay = app.state().get<NowPlayingRelay>()) {
    relay->page_clear();
    return;
  }
  nowplaying::kavro_np_clear();
}

}  // namespace

std::span<const CommandDef> now_playing_commands() {
  static const CommandDef table[] = {
      command<&nowplaying_update>(
          "nowplaying_update", CommandMode::Sync, Arg<std::optional<std::string>>{"title"},
          Arg<std::optional<std::string>>{"artist"}, Arg<std::optional<std::string>>{"album"},
          Arg<double>{"duration"}, Arg<double>{"elapsed"}, Arg<double>{"rate"}, kApp),
      command<&nowplaying_clear>("nowplaying_clear", CommandMode::Sync, kApp),
  };
  return table;
}

}  // namespace kavro::app::commands
