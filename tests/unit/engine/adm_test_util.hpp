// Tiny BW64/RF64/WAV files with ADM metadata, written by the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::engine::test {

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A chunk with an explicit size field (it may lie about the payload).
inline std::string chunk_with_size(const char* id, uint32_t size, const std::string& payload) {
  std::string c(id, 4);
  put_le(c, size, 4);
  c += payload;
  if (payload.size() % 2 == 1) c += '\0';
  return c;
}

inline std::string chunk(const char* id, const std::string& payload) {
  return chunk_with_size(id, static_cast<uint32_t>(payload.size()), payload);
}

inline std::string riff(const char* form, const std::vector<std::string>& chunks) {
  std::string body = "WAVE";
  for (const auto& c : chunks) body += c;
  std::string out(form, 4);
  put_le(out, body.size(), 4);
  return out + body;
}

// `chunks` in a 64-bit form ("RF64" or "BW64"): sizes in a "ds64" chunk
// first, the form's and the data chunk's own size fields all ones.
inline std::string wave64(const char* form, std::vector<std::string> chunks) {
  uint64_t data_size = 0;
  size_t body = 4 + 8 + 28;
  for (auto& c : chunks) {
    body += c.size();
    if (c.compare(0, 4, "data") != 0) continue;
    for (int i = 0; i < 4; ++i) data_size |= uint64_t{static_cast<uint8_t>(c[4 + i])} << (8 * i);
    c.replace(4, 4, "\xFF\xFF\xFF\xFF");
  }
  std::string ds64;
  put_le(ds64, body, 8);
  put_le(ds64, data_size, 8);
  put_le(ds64, 0, 8);  // sample count: not needed for PCM
  put_le(ds64, 0, 4);  // no table
  std::string out(form, 4);
  put_le(out, 0xFFFFFFFFu, 4);
  out += "WAVE" + chunk("ds64", ds64);
  for (const auto& c : chunks) out += c;
  return out;
}

inline std::string fixed_field(const std::string& s, size_t width) {
  std::string f = s.substr(0, width);
  f.resize(width, '\0');
  return f;
}

struct ChnaRow {
  uint16_t track;
  std::string uid, track_format, pack_format;
};

inline std::string chna_payload(const std::vector<ChnaRow>& rows) {
  std::string p;
  put_le(p, rows.size(), 2);
  put_le(p, rows.size(), 2);
  for (const auto& r : rows) {
    put_le(p, r.track, 2);
    p += fixed_field(r.uid, 12) + fixed_field(r.track_format, 14) + fixed_field(r.pack_format, 11) +
         '\0';
  }
  return p;
}

// 16-bit PCM "fmt " and "data" chunks for `frames` frames of `channels`
// channels, sample (frame m, channel c) being `sample(m, c)` (full scale 1.0).
inline std::vector<std::string> pcm_chunks_from(
    uint32_t channels, uint32_t rate, uint32_t frames,
    const std::function<float(uint32_t, uint32_t)>& sample) {
  std::string fmt;
  put_le(fmt, 1, 2);
  put_le(fmt, channels, 2);
  put_le(fmt, rate, 4);
  put_le(fmt, rate * channels * 2, 4);
  put_le(fmt, channels * 2, 2);
  put_le(fmt, 16, 2);
  std::string data;
  data.reserve(static_cast<size_t>(frames) * channels * 2);
  for (uint32_t m = 0; m < frames; ++m) {
    for (uint32_t c = 0; c < channels; ++c) {
      put_le(data, static_cast<uint16_t>(static_cast<int16_t>(sample(m, c) * 32767.0f)), 2);
    }
  }
  return {chunk("fmt ", fmt), chunk("data", data)};
}

// The same with each channel holding the constant `levels[c]`.
inline std::vector<std::string> pcm_chunks(uint32_t channels, uint32_t rate, uint32_t frames,
                                           const std::vector<float>& levels) {
  return pcm_chunks_from(channels, rate, frames, [&](uint32_t, uint32_t c) {
    return c < levels.size() ? levels[c] : 0.0f;
  });
}

// A 48 kHz, 16-bit file of `channels` channels with a speaker mask
// (WAVE_FORMAT_EXTENSIBLE), sample (m, c) being `samples(m, c)`.
inline std::string extensible_wav_from(uint32_t channels, uint32_t mask, uint32_t frames,
                                       const std::function<float(uint32_t, uint32_t)>& samples) {
  std::string fmt;
  put_le(fmt, 0xFFFE, 2);
  put_le(fmt, channels, 2);
  put_le(fmt, 48000, 4);
  put_le(fmt, 48000 * channels * 2, 4);
  put_le(fmt, channels * 2, 2);
  put_le(fmt, 16, 2);
  put_le(fmt, 22, 2);
  put_le(fmt, 16, 2);
  put_le(fmt, mask, 4);
  fmt += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
  auto chunks = pcm_chunks_from(channels, 48000, frames, samples);
  chunks[0] = chunk("fmt ", fmt);
  return riff("RIFF", chunks);
}

inline std::string extensible_wav(uint32_t channels, uint32_t mask, uint32_t frames,
                                  const std::vector<float>& levels) {
  return extensible_wav_from(channels, mask, frames, [&](uint32_t, uint32_t c) {
    return c < levels.size() ? levels[c] : 0.0f;
  });
}

inline constexpr uint32_t kMask714 =
    0x3F | 1u << 9 | 1u << 10 | 1u << 12 | 1u << 14 | 1u << 15 | 1u << 17;

// An ADM document: one channel format per entry of `channels` (id suffix,
// name, blocks XML), each reached from track format AT_<suffix>_01 through
// stream format AS_<suffix>, plus `extra` inside audioFormatExtended.
struct AdmChannel {
  std::string suffix;  // e.g. "00011001"
  std::string name;
  std::string blocks;
};

inline std::string adm_document(const std::vector<AdmChannel>& channels,
                                const std::string& extra = "") {
  std::string x =
      R"(<?xml version="1.0" encoding="UTF-8"?><ebuCoreMain xmlns="urn:ebu:metadata-schema:ebuCore_2016">)"
      R"(<coreMetadata><format><audioFormatExtended>)";
  x += extra;
  for (const auto& c : channels) {
    x += R"(<audioChannelFormat audioChannelFormatID="AC_)" + c.suffix +
         R"(" audioChannelFormatName=")" + c.name + R"(">)" + c.blocks + "</audioChannelFormat>";
    x += R"(<audioStreamFormat audioStreamFormatID="AS_)" + c.suffix +
         R"("><audioChannelFormatIDRef>AC_)" + c.suffix +
         "</audioChannelFormatIDRef></audioStreamFormat>";
    x += R"(<audioTrackFormat audioTrackFormatID="AT_)" + c.suffix +
         R"(_01"><audioStreamFormatIDRef>AS_)" + c.suffix +
         "</audioStreamFormatIDRef></audioTrackFormat>";
  }
  x += "</audioFormatExtended></format></coreMetadata></ebuCoreMain>";
  return x;
}

inline std::string cartesian_block(const std::string& attrs, float x, float y, float z,
                                   const std::string& more = "") {
  return "<audioBlockFormat " + attrs + R"(><cartesian>1</cartesian><position coordinate="X">)" +
         std::to_string(x) + R"(</position><position coordinate="Y">)" + std::to_string(y) +
         R"(</position><position coordinate="Z">)" + std::to_string(z) + "</position>" + more +
         "</audioBlockFormat>";
}

// Two beds (L, R on tracks 1, 2) and one object on track 3 moving from the
// left front corner to the right one between 0 s and 2 s; in the form
// `form` ("RIFF", or the 64-bit "RF64" or "BW64").
inline std::string moving_object_bw64(uint32_t rate, uint32_t frames,
                                      const std::vector<float>& levels, const char* form = "RIFF") {
  const std::string object_blocks =
      cartesian_block(R"(audioBlockFormatID="AB_00031001_00000001" rtime="00:00:00.00000")", -1, 1,
                      0) +
      cartesian_block(
          R"(audioBlockFormatID="AB_00031001_00000002" rtime="00:00:00.00000" duration="00:00:02.00000")",
          1, 1, 0);
  const std::string doc = adm_document(
      {{"00011001", "RoomCentricLeft",
        R"(<audioBlockFormat audioBlockFormatID="AB_00011001_00000001"/>)"},
       {"00011002", "RoomCentricRight",
        R"(<audioBlockFormat audioBlockFormatID="AB_00011002_00000001"/>)"},
       {"00031001", "Object 1", object_blocks}},
      R"(<audioPackFormat audioPackFormatID="AP_00031001" audioPackFormatName="Object pack"/>)"
      R"(<audioObject audioObjectID="AO_1001" audioObjectName="Flyby"><audioTrackUIDRef>ATU_00000003</audioTrackUIDRef></audioObject>)");
  auto chunks = pcm_chunks(3, rate, frames, levels);
  chunks.push_back(
      chunk("chna", chna_payload({{1, "ATU_00000001", "AT_00011001_01", "AP_00010002"},
                                  {2, "ATU_00000002", "AT_00011002_01", "AP_00010002"},
                                  {3, "ATU_00000003", "AT_00031001_01", "AP_00031001"}})));
  chunks.push_back(chunk("axml", doc));
  return std::string(form) == "RIFF" ? riff("RIFF", chunks) : wave64(form, chunks);
}

}  // namespace kavro::engine::test
