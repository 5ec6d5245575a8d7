// Fills tracks.format_id for MP4-family and CAF files that were stored
// without one, using the engine's container probe. Runs at every open.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "kavro-engine/src/probe.hpp"
#include "src/common/result.hpp"
#include "src/library/sqlite.hpp"

namespace kavro::library {

using ProbeFn = std::function<Result<engine::FileProbeInfo>(std::string_view path)>;

// Rows whose probe failed are remembered here with the file's path, mtime
// and size, so the next open does not probe an unchanged file again.
inline constexpr std::string_view kFormatIdBackfillTriedTable = "format_id_backfill_tried";

Status backfill_track_format_ids(sqlite::Connection& conn, const ProbeFn& probe);

}  // namespace kavro::library
