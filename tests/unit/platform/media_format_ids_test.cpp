/*
 * Checks how FFmpeg codec ids and AAC profiles become four-character format codes, and how those
 * codes turn into text and back. Codes are compared as text, so the mapping tests also depend on
 * the text conversion, which has a test of its own with plain numbers. The last test covers the
 * step before the mapping: finding the AAC profile in the configuration bytes of a stream.
 */
#include "platform/media/format_ids.hpp"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kavro::media {
namespace {

// One expected mapping. The profile matters for the AAC codecs alone; the other rows mostly pass
// the unknown value.
struct CodecCase {
  AVCodecID codec;
  int profile;
  const char* text;
};

TEST(FormatIds, EveryCodecFamilyMapsToItsPlatformCode) {
  const std::vector<CodecCase> cases = {
      // Linear PCM in every width, order and layout is one format.
      {AV_CODEC_ID_PCM_S16LE, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_S16BE, FF_PROFILE_UNKNOWN, "lpcm"},  // AIFF
      {AV_CODEC_ID_PCM_S24LE, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_S24BE, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_S32LE, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_U8, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_F32LE, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_F64BE, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_S24LE_PLANAR, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_BLURAY, FF_PROFILE_UNKNOWN, "lpcm"},
      {AV_CODEC_ID_PCM_SGA, FF_PROFILE_UNKNOWN, "lpcm"},  // the last of FFmpeg's PCM block
      // Companded PCM is not linear.
      {AV_CODEC_ID_PCM_MULAW, FF_PROFILE_UNKNOWN, "ulaw"},
      {AV_CODEC_ID_PCM_ALAW, FF_PROFILE_UNKNOWN, "alaw"},
      {AV_CODEC_ID_PCM_VIDC, FF_PROFILE_UNKNOWN, "????"},
      // AAC and its HE variants.
      {AV_CODEC_ID_AAC, FF_PROFILE_UNKNOWN, "aac "},
      {AV_CODEC_ID_AAC, FF_PROFILE_AAC_LOW, "aac "},
      {AV_CODEC_ID_AAC, FF_PROFILE_AAC_HE, "aach"},
      {AV_CODEC_ID_AAC, FF_PROFILE_AAC_HE_V2, "aacp"},
      {AV_CODEC_ID_AAC_LATM, FF_PROFILE_AAC_HE, "aach"},
      // A profile number means nothing outside AAC.
      {AV_CODEC_ID_MP3, FF_PROFILE_AAC_HE, ".mp3"},
      {AV_CODEC_ID_ALAC, FF_PROFILE_UNKNOWN, "alac"},
      {AV_CODEC_ID_FLAC, FF_PROFILE_UNKNOWN, "flac"},
      {AV_CODEC_ID_MP3, FF_PROFILE_UNKNOWN, ".mp3"},
      {AV_CODEC_ID_AC3, FF_PROFILE_UNKNOWN, "ac-3"},
      {AV_CODEC_ID_EAC3, FF_PROFILE_UNKNOWN, "ec-3"},
      {AV_CODEC_ID_OPUS, FF_PROFILE_UNKNOWN, "opus"},
      {AV_CODEC_ID_DSD_LSBF, FF_PROFILE_UNKNOWN, "DSD "},
      {AV_CODEC_ID_DSD_MSBF, FF_PROFILE_UNKNOWN, "DSD "},
      {AV_CODEC_ID_DSD_LSBF_PLANAR, FF_PROFILE_UNKNOWN, "DSD "},
      {AV_CODEC_ID_DSD_MSBF_PLANAR, FF_PROFILE_UNKNOWN, "DSD "},
      // Codecs without a code.
      {AV_CODEC_ID_VORBIS, FF_PROFILE_UNKNOWN, "vorb"},
      {AV_CODEC_ID_MP2, FF_PROFILE_UNKNOWN, "????"},
      {AV_CODEC_ID_ADPCM_IMA_QT, FF_PROFILE_UNKNOWN, "????"},
      {AV_CODEC_ID_DTS, FF_PROFILE_UNKNOWN, "????"},
      {AV_CODEC_ID_NONE, FF_PROFILE_UNKNOWN, "????"},
      {AV_CODEC_ID_H264, FF_PROFILE_UNKNOWN, "????"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_id_text(format_id_for(c.codec, c.profile)), c.text)
        << avcodec_get_name(c.codec) << " profile " << c.profile;
  }
}

TEST(FormatIds, FloatFlagBelongsToFloatPcmOnly) {
  EXPECT_TRUE(is_float_pcm(AV_CODEC_ID_PCM_F32LE));
  EXPECT_TRUE(is_float_pcm(AV_CODEC_ID_PCM_F64BE));
  // Less common float widths count as well; the flag is not tied to 32 and 64 bits.
  EXPECT_TRUE(is_float_pcm(AV_CODEC_ID_PCM_F24LE));
  EXPECT_FALSE(is_float_pcm(AV_CODEC_ID_PCM_S32LE));
  EXPECT_FALSE(is_float_pcm(AV_CODEC_ID_AAC));
}

// The highest byte is the first character: 0x6C in 0x6C70636D is the "l" of "lpcm". Bytes from
// 0x20 to 0x7E are kept and each other byte becomes one "?", so the text stays four characters
// long.
TEST(FormatIds, TextIsBigEndianWithUnprintableBytesReplaced) {
  struct Case {
    uint32_t id;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0x6C70636D, "lpcm"},
      {0, "????"},
      {0x6C706301, "lpc?"},   // a control byte at the end
      {0x7F202020, "?   "},   // DEL is not printable, space is
      {0x80FF7E20, "??~ "},   // high bytes; 0x7E is the last printable one
  };
  for (const auto& c : cases) EXPECT_EQ(format_id_text(c.id), c.text) << std::hex << c.id;
  // The opposite direction uses the same order, with "e" as 0x65 in the highest byte.
  EXPECT_EQ(fourcc("ec-3"), 0x65632D33u);
}

// The profile is the object type minus one, so LC, type 2, gives 1 and the escaped type 33 gives
// 32. SBR and PS signalling changes the answer to the HE profiles, but only when its flag is set:
// the row with the flag off stays LC. Input that yields no valid type gives -1.
TEST(FormatIds, AacProfileFromAudioSpecificConfig) {
  struct Case {
    const char* what;
    std::vector<uint8_t> config;
    int profile;
  };
  const std::vector<Case> cases = {
      {"AAC LC, 44.1 kHz stereo", {0x12, 0x10}, FF_PROFILE_AAC_LOW},
      {"AAC Main", {0x0A, 0x10}, FF_PROFILE_AAC_MAIN},
      // Explicit hierarchical signalling: object type 5 (SBR) or 29 (PS) first.
      {"HE-AAC, 22.05 kHz core, 44.1 kHz output", {0x2B, 0x92, 0x08, 0x00}, FF_PROFILE_AAC_HE},
      {"HE-AAC v2", {0xEB, 0x09, 0x88, 0x00}, FF_PROFILE_AAC_HE_V2},
      // Backward-compatible signalling: LC core, then sync extension 0x2B7 with SBR.
      {"LC + SBR sync extension", {0x13, 0x10, 0x56, 0xE5, 0x98}, FF_PROFILE_AAC_HE},
      {"LC + SBR + PS sync extensions", {0x13, 0x10, 0x56, 0xE5, 0x9D, 0x48, 0x80}, FF_PROFILE_AAC_HE_V2},
      {"sync extension with SBR flag off", {0x13, 0x10, 0x56, 0xE5, 0x00}, FF_PROFILE_AAC_LOW},
      {"escaped object type 33 (layer 2)", {0xF8, 0x28, 0x40}, 32},
      {"too short", {0x12}, -1},
      {"object type 0", {0x00, 0x00}, -1},
  };
  for (const auto& c : cases) {
    // The length is passed along with the bytes, so a configuration that ends early must be
    // noticed from it, as in the one-byte row.
    EXPECT_EQ(aac_profile_from_config(c.config.data(), c.config.size()), c.profile) << c.what;
  }
  // The length claims four bytes, so the null pointer itself has to be checked before anything is
  // read.
  EXPECT_EQ(aac_profile_from_config(nullptr, 4), -1);
}

}  // namespace
}  // namespace kavro::media
