// Whether an MP4 or QuickTime file carries a video track, read from its box
// tree: only box headers and each track's handler type are looked at.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "src/common/result.hpp"

namespace kavro::scan::video {

// True when some "moov"/"trak"/"mdia" path leads to an "hdlr" box whose
// handler type is "vide". A file too short for one box header answers false.
// Errors: "open failed: {}", "stat failed: {}", "tell failed: {}",
// "box header read failed: {}", "largesize read failed: {}",
// "malformed box '{}': size {} < header {}", "malformed box '{}': box size
// overflow", "malformed box '{}': extends past parent/file bounds",
// "hdlr handler_type read failed: {}", "seek failed: {}".
Result<bool> has_video_track(std::string_view path);

// The recursive step: the boxes from the reader's position up to `end`, at
// nesting depth `depth` (the file's top level is 0; depth 9 and deeper are
// not read). `file` is read through a buffer of its own.
Result<bool> walk_boxes(std::FILE* file, uint64_t end, unsigned depth);

}  // namespace kavro::scan::video
