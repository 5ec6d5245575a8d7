// The reply text of a track list, written straight from its rows: byte for
// byte the compact text of the rows' JSON value (to_json in rows.hpp), without
// building that value first. A whole library is tens of MB of text.
#pragma once

#include <vector>

#include "platform/shell/json_text.hpp"
#include "src/library/rows.hpp"

namespace kavro::app {

shell::RawJson track_rows_text(const std::vector<library::TrackRow>& rows);

}  // namespace kavro::app
