// EBU R128 integrated loudness and true peak of one audio file, for the
// library's loudness pass (volume levelling).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::scan::loudness {

struct Measurement {
  double lufs = 0;  // integrated (gated) loudness
  double dbtp = 0;  // true peak, the largest over the channels
};

// Decodes the whole file and meters every sample. No value (no measurement)
// for DSD files (the name decides, the file is not touched), containers and
// codecs the analysis does not read, undecodable files, silence and audio
// shorter than one gating block. Errors: "file not found: {path}", "open
// failed: {cause}", the meter's refusal of the channel count or rate, and
// "cancelled" (the flag is read once every 64 decoded blocks).
Result<std::optional<Measurement>> measure_file(std::string_view path,
                                                const std::atomic<bool>& cancel);

// One decoded block as the meter takes it: `meter_channels` samples per
// frame, interleaved; meter channel j reads the block's channel
// min(j, block_channels - 1). `planes` holds one pointer per block channel
// for planar data, or one pointer to interleaved data.
enum class SampleKind { U8, U16, U24, U32, S8, S16, S24, S32, F32, F64 };
void push_interleaved(SampleKind kind, const void* const* planes, bool planar,
                      uint32_t block_channels, size_t frames, uint32_t meter_channels,
                      std::vector<float>& out);

}  // namespace kavro::scan::loudness
