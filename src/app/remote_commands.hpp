// Media keys and the desktop's remote commands, on their way to the pages.
// The queue lives in the front end, so the back end only passes the command's
// number on as the event "kavro://remote-command".
#pragma once

#include <cstdint>

#include "src/app/app_handle.hpp"
#include "src/app/set_once.hpp"

namespace kavro::app {

inline constexpr const char* kEventRemoteCommand = "kavro://remote-command";

// The callback the setup hook registers with the now-playing bridge. Runs on
// the bus thread; a command arriving before the application handle is stored
// is dropped.
void remote_cb(uint32_t command);

// remote_cb against a given cell.
void emit_remote_command(const SetOnce<AppHandle>& handle, uint32_t command);

}  // namespace kavro::app
