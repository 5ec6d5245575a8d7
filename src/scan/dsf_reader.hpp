// DSF (DSD stream file) reader: the technical facts from the 80-byte header
// and the ID3v2 tag at the metadata pointer. The tag reader has no DSF
// support, so every DSF file comes here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/result.hpp"
#include "src/scan/byte_source.hpp"
#include "src/scan/extracted_track.hpp"

namespace kavro::scan {

// The facts of a DSF header that passed its checks.
struct DsfHeader {
  uint64_t metadata_pointer = 0;  // file offset of the ID3v2 tag, 0 for none
  uint32_t channels = 0;          // 1..8
  uint32_t sample_rate = 0;       // 1..30,000,000 Hz
  uint64_t sample_count = 0;      // per channel, not 0
};

inline constexpr size_t kDsfHeaderSize = 80;
// ID3 tags larger than this are taken for corruption and ignored.
inline constexpr uint32_t kMaxId3Size = 16u * 1024 * 1024;

// Checks the 80 header bytes; nullopt when any check fails.
std::optional<DsfHeader> parse_dsf_header(std::string_view bytes);

// Reads a DSF file or "dsf header parse failed: <path>". Problems with the
// tag are silent: the result then carries the facts without tag fields.
// `format_id` stays absent; the engine probe is not asked for DSF.
Result<ExtractedTrack> extract_from_dsf_header(std::string_view path);

// The same over any byte source; `path` is only used for the result and the
// error text.
Result<ExtractedTrack> extract_dsf(ByteSource& source, std::string_view path);

}  // namespace kavro::scan
