// Integrity analysis of one audio file: a window of up to 60 seconds from
// the middle of the file, checked for padded bit depth, clipping, DC offset,
// silent and identical channels, and (spectral stage) for a lossy or
// band-limited source, upsampling and digital silence above the content.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/system/large_buffer.hpp"
#include "src/common/result.hpp"
#include "src/scan/analysis/integrity_report.hpp"

namespace kavro::scan::integrity {

inline constexpr std::string_view kDsdReason =
    "DSD streams are not analysed by this engine version.";
inline constexpr std::string_view kNoDecoderReason =
    "no supported decoder for this container or codec";

// The report, or "file not found", "stat failed: {}", "open failed: {}".
// Files it cannot decode give the UNSUPPORTED report.
Result<IntegrityReport> analyze_file(std::string_view path);

// ---- the stages, for the passes and their tests ----

// One channel of the analysis window, as floats in -1..1. A minute of audio
// takes megabytes: its storage comes in large pages where the system has
// them.
using Channel = std::vector<float, sys::LargeBufferAllocator<float>>;
using Channels = std::vector<Channel>;

// Frames of the analysis window: 60 seconds, fewer when that many samples of
// every channel would take more than kMaxWindowBytes (a header may claim
// any rate and channel count).
inline constexpr uint64_t kMaxWindowBytes = 384ULL << 20;
uint64_t window_frames(uint32_t sample_rate, uint32_t channels);
// First frame of the window for a stream of `total` frames.
uint64_t window_start(uint64_t total, uint64_t window);

// The bit-level tally over samples left-justified to 32 bits.
struct BitTally {
  uint64_t max_magnitude = 0;
  uint32_t or_mask = 0;
  void add(int64_t left_justified) {
    or_mask |= static_cast<uint32_t>(left_justified);
    const uint64_t mag = left_justified < 0 ? static_cast<uint64_t>(-left_justified)
                                            : static_cast<uint64_t>(left_justified);
    if (mag > max_magnitude) max_magnitude = mag;
  }
};
struct BitDepth {
  uint32_t effective = 0;
  bool padded = false;
};
BitDepth bit_depth(const BitTally& tally, uint32_t claimed);

struct Levels {
  std::vector<double> means;
  // Channels whose mean is an offset rather than slow drift, in order.
  std::vector<uint32_t> dc_offset;
  std::vector<uint32_t> silent;
  double peak_dbfs = -200.0;
  uint64_t clipped = 0;
  uint64_t runs = 0;
  bool identical = false;
  bool all_silent = false;
};
Levels measure_levels(const Channels& channels);

struct Spectral {
  uint32_t analysis_channel = 0;
  double cutoff_hz = 0;
  double wall_depth_db = 0;
  double wall_slope_db_per_khz = 0;
  double upper_silence_frac = 0;
  double mid_silence_frac = 0;
  uint64_t mid_silence_tiles = 0;
  std::vector<Finding> findings;
};
Spectral spectral_stage(const Channels& channels, uint32_t sample_rate, std::string_view codec,
                        bool lossless, std::optional<uint32_t> kbps);

// Geometry of the wall spectrum for a channel of `length` samples; none
// when the channel is too short.
struct WallGeometry {
  uint32_t n = 0;    // FFT size
  uint64_t hop = 0;  // hop before striding
  uint64_t stride = 1;
  uint32_t frames = 0;  // F
};
std::optional<WallGeometry> wall_geometry(uint64_t length);
// Hop of the channel-choice tiles for a channel of `length` samples.
uint64_t choice_hop(uint64_t length);
// The analysis channel: most energy above 5 kHz, else most energy.
uint32_t choose_channel(const Channels& channels, uint32_t sample_rate);

// 0 for an empty list; the mean of the two middle values for an even count.
double median(std::span<const double> values);

}  // namespace kavro::scan::integrity
