// Byte-exact builders for the files the scan tests need: ID3v2 tags, DSF
// headers and RIFF/WAVE chunk layouts. Only what the tests vary is a
// parameter; everything else is a valid default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::scan::test {

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put_synchsafe(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (7 * i)) & 0x7F));
}

// An ID3v2.3 or v2.4 tag built frame by frame.
class Id3Builder {
 public:
  explicit Id3Builder(int major = 3) : major_(major) {}

  // A text frame; several values are NUL-separated (v2.4 style). Text is
  // written as UTF-8 in v2.4 and as Latin-1 in v2.3 (ASCII in the tests).
  Id3Builder& text(std::string_view id, const std::vector<std::string>& values) {
    std::string body(1, major_ >= 4 ? '\x03' : '\x00');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) body.push_back('\0');
      body += values[i];
    }
    return frame(id, body);
  }
  Id3Builder& text(std::string_view id, std::string_view value) { return text(id, std::vector<std::string>{std::string(value)}); }

  Id3Builder& txxx(std::string_view description, std::string_view value) {
    std::string body(1, major_ >= 4 ? '\x03' : '\x00');
    body += description;
    body.push_back('\0');
    body += value;
    return frame("TXXX", body);
  }

  Id3Builder& apic(std::string_view data, char picture_type = 3) {
    std::string body(1, '\0');
    body += "image/png";
    body.push_back('\0');
    body.push_back(picture_type);
    body.push_back('\0');  // empty description
    body += data;
    return frame("APIC", body);
  }

  Id3Builder& frame(std::string_view id, std::string_view body) {
    frames_ += id;
    if (major_ >= 4) {
      put_synchsafe(frames_, static_cast<uint32_t>(body.size()));
    } else {
      put_be(frames_, body.size(), 4);
    }
    frames_ += std::string(2, '\0');
    frames_ += body;
    return *this;
  }

  // The whole tag; `padding` zero bytes follow the frames inside the tag.
  std::string build(size_t padding = 0) const {
    std::string out = "ID3";
    out.push_back(static_cast<char>(major_));
    out.push_back('\0');
    out.push_back('\0');
    put_synchsafe(out, static_cast<uint32_t>(frames_.size() + padding));
    out += frames_;
    out += std::string(padding, '\0');
    return out;
  }

  const std::string& frames() const { return frames_; }

 private:
  int major_;
  std::string frames_;
};

struct DsfSpec {
  uint32_t channels = 2;
  uint32_t sample_rate = 2'822'400;
  uint64_t sample_count = 28'224'000;
  uint64_t metadata_pointer = 0;  // 0: none; kAfterData: right after the data chunk
  std::string tail;               // bytes after the data chunk (usually an ID3 tag)
  std::string magic = "DSD ";
  std::string fmt_id = "fmt ";
};

inline constexpr uint64_t kAfterData = ~uint64_t{0};

// The 80-byte header, a small "data" chunk, then `tail`.
inline std::string build_dsf(const DsfSpec& s) {
  const std::string samples(64, '\x69');  // DSD silence pattern
  const uint64_t data_chunk = 12 + samples.size();
  const uint64_t tail_at = 80 + data_chunk;
  std::string out = s.magic;
  put_le(out, 28, 8);
  put_le(out, tail_at + s.tail.size(), 8);
  put_le(out, s.metadata_pointer == kAfterData ? tail_at : s.metadata_pointer, 8);
  out += s.fmt_id;
  put_le(out, 52, 8);
  put_le(out, 1, 4);     // format version
  put_le(out, 0, 4);     // DSD raw
  put_le(out, 2, 4);     // channel type: stereo
  put_le(out, s.channels, 4);
  put_le(out, s.sample_rate, 4);
  put_le(out, 1, 4);     // bits per sample
  put_le(out, s.sample_count, 8);
  put_le(out, 4096, 4);  // block size per channel
  put_le(out, 0, 4);
  out += "data";
  put_le(out, data_chunk, 8);
  out += samples;
  out += s.tail;
  return out;
}

// A RIFF/WAVE file put together chunk by chunk. The RIFF size is computed
// unless set.
class WavBuilder {
 public:
  WavBuilder& chunk(std::string_view id, std::string_view body, bool pad = true) {
    body_ += id;
    put_le(body_, body.size(), 4);
    body_ += body;
    if (pad && body.size() % 2) body_.push_back('\0');
    return *this;
  }
  // A chunk header whose size field says `size`, followed by `body`.
  WavBuilder& raw_chunk(std::string_view id, uint32_t size, std::string_view body) {
    body_ += id;
    put_le(body_, size, 4);
    body_ += body;
    return *this;
  }
  WavBuilder& fmt(uint16_t channels, uint32_t rate, uint16_t bits, int block_align = -1, int64_t byte_rate = -1) {
    std::string f;
    put_le(f, 1, 2);  // PCM
    put_le(f, channels, 2);
    put_le(f, rate, 4);
    put_le(f, byte_rate >= 0 ? static_cast<uint64_t>(byte_rate) : uint64_t{rate} * channels * (bits / 8), 4);
    put_le(f, block_align >= 0 ? static_cast<uint64_t>(block_align) : (channels * bits) / 8u, 2);
    put_le(f, bits, 2);
    return chunk("fmt ", f);
  }
  WavBuilder& riff_size(uint32_t v) {
    riff_size_ = v;
    return *this;
  }
  std::string build() const {
    std::string out = "RIFF";
    put_le(out, riff_size_ ? riff_size_ : 4 + body_.size(), 4);
    out += "WAVE";
    out += body_;
    return out;
  }

 private:
  std::string body_;
  uint32_t riff_size_ = 0;
};

}  // namespace kavro::scan::test
