#include "kavro-engine/native/bed_layout.hpp"

#include <bit>
#include <cstring>

namespace kavro::engine {

namespace {

// Speaker bits of the decoder layer's layouts (FFmpeg's channel numbering).
enum SpeakerBit : uint32_t {
  kFL = 0, kFR = 1, kFC = 2, kLFE = 3, kBL = 4, kBR = 5, kFLC = 6, kFRC = 7, kBC = 8, kSL = 9, kSR = 10,
  kTC = 11, kTFL = 12, kTFC = 13, kTFR = 14, kTBL = 15, kTBC = 16, kTBR = 17,
  kDL = 29, kDR = 30, kWL = 31, kWR = 32, kSDL = 33, kSDR = 34, kLFE2 = 35, kTSL = 36, kTSR = 37,
  kBFC = 38, kBFL = 39, kBFR = 40,
};

constexpr float kHalfPower = 0.70710677f;

bool has(uint64_t mask, uint32_t bit) { return (mask >> bit) & 1u; }

// Where one speaker lands on the bed. A speaker between two bed positions is
// shared between them at equal power; one the bed lacks goes to the nearest.
void place(uint64_t mask, uint32_t bit, uint32_t source, std::vector<BedTap>& out) {
  auto to = [&](uint32_t slot, float gain = 1.0f) { out.push_back({source, slot, gain}); };
  // Back speakers are the rear pair of a layout that also has sides, and the
  // surround pair of one that has none (5.1 "back" is 5.1 with surrounds).
  const bool sides = has(mask, kSL) || has(mask, kSR);
  switch (bit) {
    case kFL: case kBFL: to(kBedL); break;
    case kFR: case kBFR: to(kBedR); break;
    case kFC: case kBFC: to(kBedC); break;
    case kLFE: case kLFE2: to(kBedLfe); break;
    case kSL: case kSDL: to(kBedLs); break;
    case kSR: case kSDR: to(kBedRs); break;
    case kBL: to(sides ? kBedLrs : kBedLs); break;
    case kBR: to(sides ? kBedRrs : kBedRs); break;
    case kBC:
      to(sides ? kBedLrs : kBedLs, kHalfPower);
      to(sides ? kBedRrs : kBedRs, kHalfPower);
      break;
    case kFLC: to(kBedL, kHalfPower); to(kBedC, kHalfPower); break;
    case kFRC: to(kBedR, kHalfPower); to(kBedC, kHalfPower); break;
    case kWL: to(kBedL, kHalfPower); to(kBedLs, kHalfPower); break;
    case kWR: to(kBedR, kHalfPower); to(kBedRs, kHalfPower); break;
    case kTFL: to(kBedLtf); break;
    case kTFR: to(kBedRtf); break;
    case kTBL: to(kBedLtr); break;
    case kTBR: to(kBedRtr); break;
    case kTFC: to(kBedLtf, kHalfPower); to(kBedRtf, kHalfPower); break;
    case kTBC: to(kBedLtr, kHalfPower); to(kBedRtr, kHalfPower); break;
    case kTSL: to(kBedLtf, kHalfPower); to(kBedLtr, kHalfPower); break;
    case kTSR: to(kBedRtf, kHalfPower); to(kBedRtr, kHalfPower); break;
    case kTC:
      for (uint32_t s : {kBedLtf, kBedRtf, kBedLtr, kBedRtr}) to(s, 0.5f);
      break;
    // A stereo downmix carried beside the full layout would count twice.
    case kDL: if (!has(mask, kFL)) to(kBedL); break;
    case kDR: if (!has(mask, kFR)) to(kBedR); break;
    default: break;  // a speaker with no place on the bed stays silent
  }
}

}  // namespace

std::vector<BedTap> bed_taps_for_mask(uint64_t mask, uint32_t channels) {
  if (mask == 0 || static_cast<uint32_t>(std::popcount(mask)) != channels) return {};
  std::vector<BedTap> taps;
  uint32_t source = 0;
  for (uint32_t bit = 0; bit < 64; ++bit) {
    if (!has(mask, bit)) continue;
    place(mask, bit, source++, taps);
  }
  return taps;
}

const float* ChannelAdapter::adapt(const float* in, uint32_t channels, size_t frames) {
  const uint32_t w = ring_channels_;
  // A block of another width than the layout described is placed in file order.
  const bool bed = !bed_.empty() && channels == bed_sources_;
  if (!bed && channels == w) return in;
  out_.assign(frames * w, 0.0f);
  float* out = out_.data();
  if (bed) {
    for (size_t f = 0; f < frames; ++f) {
      const float* x = in + f * channels;
      float* y = out + f * w;
      for (const BedTap& t : bed_) {
        if (t.slot < w) y[t.slot] += x[t.source] * t.gain;
      }
    }
  } else if (channels == 1 && w >= 2) {
    // Mono is one source heard from both sides, not a left channel alone.
    for (size_t f = 0; f < frames; ++f) out[f * w] = out[f * w + 1] = in[f];
  } else {
    const uint32_t keep = channels < w ? channels : w;
    for (size_t f = 0; f < frames; ++f) std::memcpy(out + f * w, in + f * channels, keep * sizeof(float));
  }
  return out;
}

}  // namespace kavro::engine
