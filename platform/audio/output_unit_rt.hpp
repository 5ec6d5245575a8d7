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

namespace kavro::hw {

// Built by initialize() and read-only to the I/O proc except for the time
// and the counters; freed only after the proc is destroyed.
struct OutputUnitRt {
  RenderFn render = nullptr;
  void* ctx = nullptr;
  double client_rate = 0;
  uint32_t client_channels = 0;
  uint32_t max_slice = 0;
  std::vector<float> scratch;   // client_channels x max_slice
  std::vector<Buffer> buffers;  // client_channels
  double sample_time = 0;
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> mismatched{0};
  std::atomic<uint64_t> errors{0};

  static Status io_proc(void* ctx, const IoCycle& cycle, BufferList& out);
};

// x * 2^(bits-1), clipped to the integer range and rounded to nearest. For
// x = k / 2^(bits-1) the product is exact in double, so k comes back unchanged.
// NaN becomes 0.
inline int32_t float_to_int(float x, double scale, double lo, double hi) {
  double v = static_cast<double>(x) * scale;
  if (!(v >= lo)) v = std::isnan(v) ? 0.0 : lo;
  if (v > hi) v = hi;
  return static_cast<int32_t>(std::lrint(v));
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
