// WAV chunk reader for the WAV files that the tag reader refuses: the
// technical facts from the "fmt " and "data" chunks and the ID3v2 tag of an
// "id3 " chunk. Reads are exact and capped, so a corrupt size field cannot
// make it read or allocate more than 1 MiB for "fmt " or 16 MiB for a tag.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/common/result.hpp"
#include "src/scan/byte_source.hpp"
#include "src/scan/extracted_track.hpp"
#include "src/scan/id3_frames.hpp"

namespace kavro::scan {

inline constexpr uint32_t kMaxWavFmtSize = 1024 * 1024;
inline constexpr uint32_t kMaxWavId3Size = 16u * 1024 * 1024;
// What a streaming writer leaves in a "data" size it could not patch.
inline constexpr uint32_t kWavStreamedDataSize = 0xFFFFFFFFu;

// The file at `path` read by the chunk reader, or one of the
// "wav fallback: ..." errors. `format_id` is left to the caller.
Result<ExtractedTrack> extract_wav_chunks(std::string_view path);

// The same over any byte source; `path` is only used for the result and the
// error texts.
Result<ExtractedTrack> extract_wav_chunks(ByteSource& source, std::string_view path);

// The ID3v2 tag of an "id3 " chunk whose payload is `size` bytes at `offset`.
Result<WavTags> read_wav_id3v2(ByteSource& file, uint64_t offset, uint32_t size);

}  // namespace kavro::scan
