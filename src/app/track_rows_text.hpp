// The reply text of a track list, written straight from its rows: byte for
// byte the compact text of the rows' JSON value (to_json in rows.hpp), without
// building that value first. A whole library is tens of MB of text.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/shell/json_text.hpp"
#include "src/common/result.hpp"
#include "src/library/library_db.hpp"
#include "src/library/rows.hpp"

namespace kavro::app {

shell::RawJson track_rows_text(const std::vector<library::TrackRow>& rows);

// The text of db.all_tracks(), or of the slice of that list that starts at
// `offset` and holds at most `limit` rows, read and written without a
// TrackRow in between. A long reply's memory goes back to the system once
// it has been sent.
Result<shell::RawJson> all_tracks_text(library::LibraryDb& db, uint64_t offset,
                                       std::optional<uint64_t> limit);

}  // namespace kavro::app
