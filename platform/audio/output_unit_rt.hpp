// The output unit's real-time half: the state its I/O proc reads and the
// sample conversions. Everything here runs on a device I/O thread: no lock,
// no allocation, no log, no exception.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audio/output_unit.hpp"
#include "platform/audio/output_unit_resampler.hpp"

namespace kavro::hw {

// Built by initialize() and read-only to the I/O proc except for the time
// and the counters; freed only after the proc is destroyed.
struct OutputUnitRt {
  RenderFn render = nullptr;
  void* ctx = nullptr;
  double client_rate = 0;
  double device_rate = 0;  // the device's rate when the unit was initialised
  uint32_t client_channels = 0;
  uint32_t max_slice = 0;
  std::vector<float> scratch;   // client_channels x max_slice
  std::vector<Buffer> buffers;  // client_channels
  // Present only when the client and device rates differ.
  std::unique_ptr<RateConverter> converter;
  double sample_time = 0;
  // The renderer flagged the end of its stream; reset by every start.
  bool source_ended = false;
  // ...and everything up to that end has been handed to the device.
  std::atomic<bool> drained{false};
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> mismatched{0};
  std::atomic<uint64_t> errors{0};

  static Status io_proc(void* ctx, const IoCycle& cycle, BufferList& out);

  // Pulls `n` client frames into `scratch`; `list` then points at them.
  Status pull(uint32_t n, const IoCycle& cycle, BufferList& list, uint32_t& flags);
  // One device cycle through the converter.
  Status converted_cycle(SampleKind kind, const IoCycle& cycle, uint8_t* base, uint32_t frames, uint32_t mapped);
};

// x * 2^(bits-1), clipped to the integer range and rounded to nearest (ties
// to even). For x = k / 2^(bits-1) the product is exact in double, so k comes
// back unchanged. NaN becomes 0.
inline int32_t float_to_int(float x, double scale, double lo, double hi) {
  if (x >= -1.0f && x < 1.0f) {
    // The usual case: nothing to clip below, and above only where rounding
    // reaches 2^(bits-1). Adding and taking away 1.5 x 2^52 leaves no
    // fraction bits, so the FPU's round-to-nearest-even does the rounding
    // without a call into libm for every sample.
    constexpr double kRound = 6755399441055744.0;
    const auto r = static_cast<int64_t>((static_cast<double>(x) * scale + kRound) - kRound);
    const auto top = static_cast<int64_t>(hi);
    return static_cast<int32_t>(r < top ? r : top);
  }
  if (x >= 1.0f) return static_cast<int32_t>(hi);
  if (x < -1.0f) return static_cast<int32_t>(lo);
  return 0;
}

// Writes `n` samples of one channel into an interleaved buffer: `dst` points
// at the channel's first sample, `stride` is the frame size in bytes.
inline void write_channel(SampleKind kind, const float* src, uint32_t n, uint8_t* dst, uint32_t stride) {
  switch (kind) {
    case SampleKind::S16:
      for (uint32_t i = 0; i < n; ++i, dst += stride) {
        const int32_t v = float_to_int(src[i], 32768.0, -32768.0, 32767.0);
        dst[0] = static_cast<uint8_t>(v);
        dst[1] = static_cast<uint8_t>(v >> 8);
      }
      break;
    case SampleKind::S24Packed:
      for (uint32_t i = 0; i < n; ++i, dst += stride) {
        const int32_t v = float_to_int(src[i], 8388608.0, -8388608.0, 8388607.0);
        dst[0] = static_cast<uint8_t>(v);
        dst[1] = static_cast<uint8_t>(v >> 8);
        dst[2] = static_cast<uint8_t>(v >> 16);
      }
      break;
    case SampleKind::S24In32Low:
      for (uint32_t i = 0; i < n; ++i, dst += stride) {
        const int32_t v = float_to_int(src[i], 8388608.0, -8388608.0, 8388607.0);
        std::memcpy(dst, &v, 4);  // sign-extended, as the low-aligned layout expects
      }
      break;
    case SampleKind::S32:
      for (uint32_t i = 0; i < n; ++i, dst += stride) {
        const int32_t v = float_to_int(src[i], 2147483648.0, -2147483648.0, 2147483647.0);
        std::memcpy(dst, &v, 4);
      }
      break;
    case SampleKind::F32:
      for (uint32_t i = 0; i < n; ++i, dst += stride) std::memcpy(dst, &src[i], 4);
      break;
  }
}

}  // namespace kavro::hw
