// Helpers of the audio-layer tests: a WAV reader written from the RIFF layout
// (not from our writer), little-endian sample codecs, and a render callback
// that plays a fixed block of float samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/hw.hpp"
#include "platform/audio/output_unit.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::hw::test {

struct WavInfo {
  uint16_t tag = 0;           // fmt chunk's format tag
  uint16_t sub_tag = 0;       // first two bytes of the extensible sub-format GUID
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t block_align = 0;
  uint16_t container_bits = 0;
  uint16_t valid_bits = 0;
  uint32_t riff_size = 0;
  std::vector<uint8_t> data;
};

inline uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline std::optional<WavInfo> read_wav(const std::string& path) {
  const std::string bytes = kavro::test::read_file(path);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return std::nullopt;
  WavInfo w;
  w.riff_size = le32(b + 4);
  size_t at = 12;
  bool have_fmt = false;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = le32(b + at + 4);
    const uint8_t* body = b + at + 8;
    if (at + 8 + size > bytes.size()) return std::nullopt;
    if (std::memcmp(b + at, "fmt ", 4) == 0) {
      w.tag = le16(body);
      w.channels = le16(body + 2);
      w.rate = le32(body + 4);
      w.block_align = le16(body + 12);
      w.container_bits = le16(body + 14);
      w.valid_bits = w.container_bits;
      if (w.tag == 0xFFFE && size >= 40) {
        w.valid_bits = le16(body + 18);
        w.sub_tag = le16(body + 24);
      }
      have_fmt = true;
    } else if (std::memcmp(b + at, "data", 4) == 0) {
      w.data.assign(body, body + size);
      return have_fmt ? std::optional<WavInfo>(w) : std::nullopt;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Little-endian bytes of `v` in `bytes` bytes (two's complement).
inline void put_int(std::vector<uint8_t>& out, int64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

// Plays `samples` (channel-major: samples[c][i]) once, then reports silence
// and sets `done`.
struct BlockSource {
  std::vector<std::vector<float>> samples;
  size_t pos = 0;
  std::atomic<bool> done{false};
  bool not_ready_after_end = false;

  static Status render(void* ctx, uint32_t& flags, const TimeStamp&, uint32_t, uint32_t frames, BufferList& io) {
    auto* s = static_cast<BlockSource*>(ctx);
    const size_t total = s->samples.empty() ? 0 : s->samples[0].size();
    if (s->pos >= total) {
      s->done = true;
      if (s->not_ready_after_end) return kIoNotReady;
      flags |= kRenderOutputIsSilence;
      return kOk;
    }
    const size_t n = std::min<size_t>(frames, total - s->pos);
    for (uint32_t c = 0; c < io.count; ++c) {
      auto* dst = static_cast<float*>(io.buffers[c].data);
      for (size_t i = 0; i < frames; ++i) dst[i] = (i < n && c < s->samples.size()) ? s->samples[c][s->pos + i] : 0.0f;
    }
    s->pos += n;
    return kOk;
  }
};

}  // namespace kavro::hw::test
