// Where the player keeps its per-user data on Linux.
#pragma once

#include <string>

#include "src/common/result.hpp"

namespace kavro::app {

inline constexpr const char* kAppIdentifier = "com.brelham.kavro.player.tolvane";
inline constexpr const char* kLibraryDbName = "kavro-player-library.db";
// What the native window learnt about the display's drawing (one word).
inline constexpr const char* kWindowDrawingFile = "window-drawing";

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when
// XDG_DATA_HOME is unset, empty or relative (as the XDG rules say). The
// directory is not created here; opening the library creates it owner-only.
Result<std::string> app_data_dir();

}  // namespace kavro::app
