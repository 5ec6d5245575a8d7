// Four-character format ids: the one mapping from FFmpeg's codec ids to the
// codes every subsystem stores and compares ("lpcm", "aac ", "ec-3", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace kavro::media {

// A format id packs its four characters big-endian, first character in the
// most significant byte, as the platform's own codes do ('lpcm' = 0x6C70636D).
constexpr uint32_t fourcc(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr uint32_t kFormatLinearPcm = fourcc("lpcm");
inline constexpr uint32_t kFormatAac = fourcc("aac ");
inline constexpr uint32_t kFormatHeAac = fourcc("aach");
inline constexpr uint32_t kFormatHeAacV2 = fourcc("aacp");
inline constexpr uint32_t kFormatAlac = fourcc("alac");
inline constexpr uint32_t kFormatFlac = fourcc("flac");
inline constexpr uint32_t kFormatMp3 = fourcc(".mp3");
inline constexpr uint32_t kFormatAc3 = fourcc("ac-3");
inline constexpr uint32_t kFormatEac3 = fourcc("ec-3");
inline constexpr uint32_t kFormatOpus = fourcc("opus");
inline constexpr uint32_t kFormatVorbis = fourcc("vorb");
inline constexpr uint32_t kFormatDsd = fourcc("DSD ");
inline constexpr uint32_t kFormatULaw = fourcc("ulaw");
inline constexpr uint32_t kFormatALaw = fourcc("alaw");
// No code: renders as "????".
inline constexpr uint32_t kFormatUnknown = 0;

// The format id of a codec; `profile` is FFmpeg's profile number and only
// tells the AAC family apart. kFormatUnknown for codecs without a code.
uint32_t format_id_for(AVCodecID codec, int profile);

// The four characters of `id`, most significant byte first, each byte outside
// printable ASCII (0x20..0x7E) replaced by '?'; so kFormatUnknown is "????".
std::string format_id_text(uint32_t id);

// True for the 1-bit DSD codecs. FFmpeg decodes them to PCM at an eighth of
// the DSD bit rate; the stream facts report the DSD rate itself.
bool is_dsd(AVCodecID codec);

// True for the linear PCM codecs whose samples are floating point.
bool is_float_pcm(AVCodecID codec);

// The AAC profile (FFmpeg's numbering: audio object type - 1) named by an
// MPEG-4 AudioSpecificConfig, or -1 when the bytes do not hold one. Explicit
// SBR/PS signalling (object types 5 and 29) yields the HE-AAC profiles, which
// a container header declares without anything being decoded.
int aac_profile_from_config(const uint8_t* config, size_t size);

}  // namespace kavro::media
