// The engine's twelve-channel bed (7.1.4: L R C LFE Ls Rs Lrs Rrs Ltf Rtf Ltr
// Rtr) and the way decoded channels reach the sample ring: in file order for
// linear PCM, placed on the bed by speaker position for compressed sources of
// more than two channels, and mono on both channels of a stereo pair.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavro::engine {

inline constexpr uint32_t kBedChannels = 12;
enum BedSlot : uint32_t {
  kBedL,
  kBedR,
  kBedC,
  kBedLfe,
  kBedLs,
  kBedRs,
  kBedLrs,
  kBedRrs,
  kBedLtf,
  kBedRtf,
  kBedLtr,
  kBedRtr
};
inline constexpr std::array<const char*, kBedChannels> kBedLabels = {"L",   "R",   "C",   "LFE", "Ls",  "Rs",
                                                                     "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};

// The stereo downmix rows in bed order (the LFE is folded apart, at its own
// gain); 0.70710677 is 1/sqrt(2) in single precision.
inline constexpr std::array<float, kBedChannels> kDownmixLeft = {
    1, 0, 0.70710677f, 0, 0.70710677f, 0, 0.70710677f, 0, 0.70710677f, 0, 0.70710677f, 0};
inline constexpr std::array<float, kBedChannels> kDownmixRight = {
    0, 1, 0.70710677f, 0, 0, 0.70710677f, 0, 0.70710677f, 0, 0.70710677f, 0, 0.70710677f};

// The output soft limiter of folded output: everything up to the knee is
// left alone, what lies above it is bent towards knee + width, so the
// output never reaches full scale.
inline constexpr float kLimiterKnee = 0.99f;
inline constexpr float kLimiterWidth = 0.009999990463256836f;  // just below 0.01 in single precision
inline float soft_limit(float y) {
  const float mag = std::fabs(y);
  if (mag <= kLimiterKnee) return y;
  return std::copysign(kLimiterKnee + kLimiterWidth * std::tanh((mag - kLimiterKnee) / kLimiterWidth), y);
}

// One contribution of a decoded channel to a bed slot.
struct BedTap {
  uint32_t source;
  uint32_t slot;
  float gain;
};

// The taps that place the channels of a layout on the bed. `mask` holds the
// speaker bits of the decoder layer's ChannelLayout (FFmpeg's numbering,
// front left = bit 0), with the channels in ascending bit order. Empty when
// the mask does not describe `channels` channels (then nothing is known of
// their positions).
std::vector<BedTap> bed_taps_for_mask(uint64_t mask, uint32_t channels);

// Turns decoded blocks of any width into frames of the ring's width.
// Not for the real-time thread (it may grow its buffer).
class ChannelAdapter {
 public:
  // `bed`: taps from bed_taps_for_mask, or empty for file order.
  ChannelAdapter(uint32_t ring_channels, std::vector<BedTap> bed)
      : ring_channels_(ring_channels), bed_(std::move(bed)), bed_sources_(bed_.empty() ? 0 : bed_.back().source + 1) {}

  // `frames` frames of `channels` interleaved samples as ring-wide frames; the
  // result is `in` itself when nothing needs to move, else valid until the
  // next call.
  const float* adapt(const float* in, uint32_t channels, size_t frames);

 private:
  uint32_t ring_channels_;
  std::vector<BedTap> bed_;
  uint32_t bed_sources_;  // the channel count the taps were made for
  std::vector<float> out_;
};

}  // namespace kavro::engine
