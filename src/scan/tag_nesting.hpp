// A look at how deeply a file's tag structures nest, taken before the tag
// reader sees the file. The tag reader follows MP4 boxes and the frames that
// ID3v2 chapters embed by recursion without a bound, so a crafted file
// (a few hundred KB of boxes inside boxes) would exhaust the stack of the
// thread reading it and end the process. This walk keeps its own stack and
// refuses such a file as unreadable; real files nest a handful of levels.
#pragma once

#include <string_view>

#include "src/common/result.hpp"
#include "src/scan/byte_source.hpp"

namespace kavro::scan {

// Levels of MP4 container boxes, or of ID3v2 frames embedded in chapter
// frames, that a file may have.
inline constexpr int kMaxTagNesting = 32;

// The refusal.
inline constexpr std::string_view kTagsNestedTooDeeply = "tags nested too deeply";

// Checks the structures the tag reader will follow for a file of extension
// `ext` (lower case): MP4 boxes of the MP4 family, the ID3v2 tag at the start
// of MPEG, FLAC and TrueAudio files, the ID3 chunk of WAV and AIFF files.
// Other extensions pass unread. Read errors pass too: the tag reader meets
// them and reports them in its own words.
Status check_tag_nesting(ByteSource& file, std::string_view ext);

// The parts, for tests and fuzzing.
Status check_mp4_nesting(ByteSource& file);
// `tag` starts with an ID3v2 header ("ID3").
Status check_id3v2_nesting(std::string_view tag);

}  // namespace kavro::scan
