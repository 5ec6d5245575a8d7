// Tiny DSF files built at test time: a header with every field settable and
// sample data laid out in interleaved blocks from per-channel byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::engine::test {

struct DsfSpec {
  uint64_t dsd_chunk_size = 28;
  uint64_t fmt_chunk_size = 52;
  uint32_t format_version = 1;
  uint32_t format_id = 0;
  uint32_t channel_type = 2;
  uint32_t channel_num = 2;
  uint32_t sample_rate = 2822400;
  uint32_t bits_per_sample = 1;
  uint64_t sample_count = 0;  // 0: 8 × the first channel's byte count
  uint32_t block_size = 4096;
  std::optional<uint64_t> data_chunk_size;  // default: 12 + the data written
  std::vector<std::vector<uint8_t>> channels;
};

inline void put_le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The file's bytes; the last group's blocks are padded to the block size.
inline std::string build_dsf(const DsfSpec& spec) {
  const size_t per_channel = spec.channels.empty() ? 0 : spec.channels[0].size();
  const uint64_t samples = spec.sample_count != 0 ? spec.sample_count : per_channel * 8;
  std::string data;
  const size_t b = spec.block_size;
  for (size_t k = 0; b != 0 && k * b < per_channel; ++k) {
    for (const auto& ch : spec.channels) {
      for (size_t i = 0; i < b; ++i)
        data.push_back(static_cast<char>(k * b + i < ch.size() ? ch[k * b + i] : 0));
    }
  }
  std::string f = "DSD ";
  put_le(f, spec.dsd_chunk_size, 8);
  put_le(f, 92 + data.size(), 8);
  put_le(f, 0, 8);
  f += "fmt ";
  put_le(f, spec.fmt_chunk_size, 8);
  put_le(f, spec.format_version, 4);
  put_le(f, spec.format_id, 4);
  put_le(f, spec.channel_type, 4);
  put_le(f, spec.channel_num, 4);
  put_le(f, spec.sample_rate, 4);
  put_le(f, spec.bits_per_sample, 4);
  put_le(f, samples, 8);
  put_le(f, spec.block_size, 4);
  put_le(f, 0, 4);
  f += "data";
  put_le(f, spec.data_chunk_size.value_or(12 + data.size()), 8);
  return f + data;
}

// Stereo DSD bytes that differ per channel and per position, so that any
// swap, drop or repeat shows.
inline std::vector<std::vector<uint8_t>> pattern_channels(size_t bytes, uint32_t seed = 1) {
  std::vector<std::vector<uint8_t>> ch(2, std::vector<uint8_t>(bytes));
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < bytes; ++i) {
    for (auto& c : ch) {
      x = x * 1664525u + 1013904223u;
      c[i] = static_cast<uint8_t>(x >> 24);
    }
  }
  return ch;
}

}  // namespace kavro::engine::test
