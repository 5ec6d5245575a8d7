// Byte-exact WAV files built in the test itself, for checks that need to know
// every sample (exact decodes, NaN samples, odd channel counts).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kavro::test {

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A canonical 44-byte RIFF/WAVE header followed by `data`. `format` is the
// WAVE format tag: 1 integer PCM, 3 IEEE float.
inline std::string wav_file(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data) {
  const uint16_t block_align = static_cast<uint16_t>(channels * (bits / 8));
  std::string out = "RIFF";
  put_le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, format, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, uint64_t{rate} * block_align, 4);
  put_le(out, block_align, 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, data.size(), 4);
  out += data;
  if (data.size() % 2) out.push_back('\0');
  return out;
}

// Integer PCM of 8, 16, 24 or 32 bits; `samples` interleaved, each within the
// width's signed range (8-bit WAV is stored unsigned, offset by 128).
inline std::string wav_pcm(uint32_t rate, uint16_t channels, uint16_t bits, const std::vector<int32_t>& samples) {
  std::string data;
  data.reserve(samples.size() * (bits / 8));
  for (int32_t s : samples) {
    if (bits == 8) {
      data.push_back(static_cast<char>(s + 128));
    } else {
      put_le(data, static_cast<uint32_t>(s), bits / 8);
    }
  }
  return wav_file(1, channels, rate, bits, data);
}

// 32-bit IEEE float PCM; any bit pattern, NaN and infinity included, is kept.
inline std::string wav_float(uint32_t rate, uint16_t channels, const std::vector<float>& samples) {
  std::string data(samples.size() * sizeof(float), '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    std::string le;
    put_le(le, bits, 4);
    data.replace(i * 4, 4, le);
  }
  return wav_file(3, channels, rate, 32, data);
}

// A DSF (DSD stream file): 1-bit samples, LSB first, `blocks` blocks of 4096
// bytes per channel, every data byte `fill`; no metadata chunk.
inline std::string dsf_file(uint32_t dsd_rate, uint32_t channels, uint8_t fill, uint32_t blocks = 1) {
  const uint64_t block_size = 4096;
  const uint64_t data_size = 12 + uint64_t{channels} * blocks * block_size;
  std::string out = "DSD ";
  put_le(out, 28, 8);
  put_le(out, 28 + 52 + data_size, 8);
  put_le(out, 0, 8);  // metadata offset: none
  out += "fmt ";
  put_le(out, 52, 8);
  put_le(out, 1, 4);                                  // format version
  put_le(out, 0, 4);                                  // DSD raw
  put_le(out, channels == 1 ? 1 : channels == 2 ? 2 : 7, 4);  // channel type (7: 5.1)
  put_le(out, channels, 4);
  put_le(out, dsd_rate, 4);
  put_le(out, 1, 4);  // bits per sample: LSB first
  put_le(out, uint64_t{blocks} * block_size * 8, 8);  // samples per channel
  put_le(out, block_size, 4);
  put_le(out, 0, 4);
  out += "data";
  put_le(out, data_size, 8);
  out += std::string(data_size - 12, static_cast<char>(fill));
  return out;
}

// An ID3v2.3 tag of Latin-1 text frames, e.g. {{"TALB", "Album"}, {"TPOS", "2/3"}}.
inline std::string id3v23_tag(const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, text] : frames) {
    const uint32_t size = static_cast<uint32_t>(text.size() + 1);
    body += id;
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((size >> shift) & 0xFF));
    body += std::string(2, '\0');  // flags
    body.push_back('\0');           // Latin-1
    body += text;
  }
  std::string out = "ID3";
  out.push_back(3);
  out.push_back(0);
  out.push_back(0);
  const auto n = static_cast<uint32_t>(body.size());
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<char>((n >> shift) & 0x7F));
  return out + body;
}

// `wav` (a whole RIFF/WAVE file) with an "id3 " chunk holding `tag` appended.
inline std::string wav_with_id3(std::string wav, const std::string& tag) {
  wav += "id3 ";
  put_le(wav, tag.size(), 4);
  wav += tag;
  if (tag.size() % 2) wav.push_back('\0');
  const uint64_t riff = wav.size() - 8;
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
  return wav;
}

}  // namespace kavro::test
