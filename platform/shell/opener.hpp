// Hands a file or an address to the desktop's opener (xdg-open).
#pragma once

#include <string>

#include "src/common/result.hpp"

namespace kavro::shell {

// True when a graphical session is there to show a browser (DISPLAY or
// WAYLAND_DISPLAY is set).
bool have_display();

// Starts `xdg-open target` (found on PATH, no shell involved, its output
// discarded) and returns its process id. The caller reaps it with
// wait_for_opener.
Result<int> spawn_opener(const std::string& target);

// Waits for the opener to end; returns its exit status (or -1 when it could
// not be waited for).
int wait_for_opener(int pid);

}  // namespace kavro::shell
