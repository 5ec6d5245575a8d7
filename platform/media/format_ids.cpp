#include "platform/media/format_ids.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kavro::media {

// The codes are the platform's own format ids, because the library stores them
// and the front end and the load path compare them as text:
//  - every linear PCM layout FFmpeg distinguishes (endianness, width, float,
//    planar, DVD/Blu-ray framing) is one format, "lpcm"; the file's word size
//    and float-ness are separate facts of the stream;
//  - companded 8-bit PCM is not linear: mu-law and A-law keep their own codes
//    "ulaw" and "alaw", and Acorn's logarithmic VIDC has none;
//  - AAC is "aac ", except that HE-AAC is "aach" and HE-AAC v2 "aacp", so the
//    two stay distinguishable from plain AAC in stored rows (LATM is only a
//    transport of the same codec);
//  - DSD in any bit order or layout is "DSD "; its stream rate is reported as
//    the 1-bit DSD rate (eight times FFmpeg's), e.g. 2,822,400 Hz for DSD64;
//  - Vorbis, which the platform never names, is "vorb" (as Opus is "opus"),
//    so that a stored Ogg Vorbis row says what its stream holds;
//  - everything else has no code (0, shown as "????"); its channel count
//    and rate are still reported.
uint32_t format_id_for(AVCodecID codec, int profile) {
  switch (codec) {
    case AV_CODEC_ID_PCM_MULAW:
      return kFormatULaw;
    case AV_CODEC_ID_PCM_ALAW:
      return kFormatALaw;
    case AV_CODEC_ID_PCM_VIDC:
      return kFormatUnknown;
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
      if (profile == FF_PROFILE_AAC_HE) return kFormatHeAac;
      if (profile == FF_PROFILE_AAC_HE_V2) return kFormatHeAacV2;
      return kFormatAac;
    case AV_CODEC_ID_ALAC:
      return kFormatAlac;
    case AV_CODEC_ID_FLAC:
      return kFormatFlac;
    case AV_CODEC_ID_MP3:
      return kFormatMp3;
    case AV_CODEC_ID_AC3:
      return kFormatAc3;
    case AV_CODEC_ID_EAC3:
      return kFormatEac3;
    case AV_CODEC_ID_OPUS:
      return kFormatOpus;
    case AV_CODEC_ID_VORBIS:
      return kFormatVorbis;
    default:
      break;
  }
  if (is_dsd(codec)) return kFormatDsd;
  // FFmpeg numbers all its PCM codecs in one block below the ADPCM ones.
  if (codec >= AV_CODEC_ID_PCM_S16LE && codec < AV_CODEC_ID_ADPCM_IMA_QT) return kFormatLinearPcm;
  return kFormatUnknown;
}

std::string format_id_text(uint32_t id) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>(id >> (24 - 8 * i));
    if (byte >= 0x20 && byte <= 0x7E) text[static_cast<size_t>(i)] = static_cast<char>(byte);
  }
  return text;
}

bool is_dsd(AVCodecID codec) {
  return codec == AV_CODEC_ID_DSD_LSBF || codec == AV_CODEC_ID_DSD_MSBF ||
         codec == AV_CODEC_ID_DSD_LSBF_PLANAR || codec == AV_CODEC_ID_DSD_MSBF_PLANAR;
}

bool is_float_pcm(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_PCM_F16LE:
    case AV_CODEC_ID_PCM_F24LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_F64LE:
      return true;
    default:
      return false;
  }
}

namespace {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}

  size_t left() const { return bits_ - pos_; }

  // The next `n` bits (n <= 32), most significant first; 0 past the end, which
  // the caller notices through ok().
  uint32_t read(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      v <<= 1;
      if (pos_ < bits_) v |= (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
      ++pos_;
    }
    return v;
  }
  uint32_t peek(unsigned n) {
    const size_t saved = pos_;
    const uint32_t v = read(n);
    pos_ = saved;
    return v;
  }
  bool ok() const { return pos_ <= bits_; }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
};

uint32_t read_object_type(BitReader& br) {
  uint32_t aot = br.read(5);
  if (aot == 31) aot = 32 + br.read(6);
  return aot;
}

void skip_sampling_frequency(BitReader& br) {
  if (br.read(4) == 0xF) br.read(24);
}

constexpr uint32_t kAotSbr = 5;
constexpr uint32_t kAotPs = 29;

}  // namespace

int aac_profile_from_config(const uint8_t* config, size_t size) {
  if (config == nullptr || size < 2) return -1;
  BitReader br(config, size);
  const uint32_t aot = read_object_type(br);
  if (aot == 0) return -1;
  skip_sampling_frequency(br);
  const uint32_t channel_config = br.read(4);
  if (!br.ok()) return -1;
  // Explicit hierarchical signalling: the extension's type comes first.
  if (aot == kAotSbr) return FF_PROFILE_AAC_HE;
  if (aot == kAotPs) return FF_PROFILE_AAC_HE_V2;

  // Backward-compatible signalling: a sync extension after the core's
  // GASpecificConfig. Only the common shape is followed: an AAC core with a
  // fixed channel configuration (a program config element ends the search).
  constexpr uint32_t kAotAacLc = 2;
  if (aot != kAotAacLc || channel_config == 0) return static_cast<int>(aot) - 1;
  br.read(1);                 // frameLengthFlag
  if (br.read(1)) br.read(14);  // dependsOnCoreCoder, coreCoderDelay
  br.read(1);                 // extensionFlag (0 for AAC LC)
  if (!br.ok() || br.left() < 16 || br.peek(11) != 0x2B7) return static_cast<int>(aot) - 1;
  br.read(11);
  if (read_object_type(br) != kAotSbr || br.read(1) == 0) return static_cast<int>(aot) - 1;
  skip_sampling_frequency(br);
  if (br.ok() && br.left() >= 12 && br.peek(11) == 0x548) {
    br.read(11);
    if (br.read(1) == 1 && br.ok()) return FF_PROFILE_AAC_HE_V2;
  }
  return br.ok() ? FF_PROFILE_AAC_HE : static_cast<int>(aot) - 1;
}

}  // namespace kavro::media
