#include "src/app/remote_commands.hpp"

#include "platform/nowplaying/mpris.hpp"
#include "src/app/now_playing_relay.hpp"
#include "src/app/process_cells.hpp"

namespace kavro::app {

void emit_remote_command(const SetOnce<AppHandle>& handle, uint32_t command) {
  using nowplaying::RemoteCommand;
  const AppHandle* app = handle.get();
  if (app == nullptr) return;
  // No page to decide: the player acts on the key itself.
  if (auto relay = app->state().get<NowPlayingRelay>(); relay && !relay->page_connected()) {
    if (command <= static_cast<uint32_t>(RemoteCommand::Stop)) {
      relay->act(static_cast<RemoteCommand>(command));
    }
    return;
  }
  // The front end knows no stop of its own: it pauses.
  if (command == static_cast<uint32_t>(RemoteCommand::Stop)) {
    command = static_cast<uint32_t>(RemoteCommand::Pause);
  }
  app->emit(kEventRemoteCommand, command);
}

void remote_cb(uint32_t command) { emit_remote_command(APP_HANDLE, command); }

}  // namespace kavro::app
