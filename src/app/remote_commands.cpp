#include "src/app/remote_commands.hpp"

#include "src/app/process_cells.hpp"

namespace kavro::app {

void emit_remote_command(const SetOnce<AppHandle>& handle, uint32_t command) {
  const AppHandle* app = handle.get();
  if (app == nullptr) return;
  app->emit(kEventRemoteCommand, command);
}

void remote_cb(uint32_t command) { emit_remote_command(APP_HANDLE, command); }

}  // namespace kavro::app
