#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/native/bed_layout.hpp"

namespace kavro::engine {
namespace {

// Speaker bits of the decoder layer (FFmpeg's numbering), spelled out here
// from the channel order the layouts are known by.
constexpr uint64_t bit(int n) { return uint64_t{1} << n; }
constexpr uint64_t FL = bit(0), FR = bit(1), FC = bit(2), LFE = bit(3), BL = bit(4), BR = bit(5), BC = bit(8),
                   SL = bit(9), SR = bit(10), TFL = bit(12), TFR = bit(14), TBL = bit(15), TBR = bit(17);

// Where each decoded channel lands: slot per source channel for single taps.
std::vector<int> slots_of(uint64_t mask, uint32_t channels) {
  std::vector<int> slot(channels, -1);
  for (const BedTap& t : bed_taps_for_mask(mask, channels)) {
    if (t.gain == 1.0f) slot[t.source] = static_cast<int>(t.slot);
  }
  return slot;
}

TEST(BedLayout, SpeakersLandOnTheirBedSlots) {
  struct Case {
    const char* layout;
    uint64_t mask;
    uint32_t channels;
    std::vector<int> slots;
  };
  const Case cases[] = {
      {"5.1 with sides", FL | FR | FC | LFE | SL | SR, 6, {kBedL, kBedR, kBedC, kBedLfe, kBedLs, kBedRs}},
      // Back speakers of a layout without sides are its surrounds, not rear surrounds.
      {"5.1 with backs", FL | FR | FC | LFE | BL | BR, 6, {kBedL, kBedR, kBedC, kBedLfe, kBedLs, kBedRs}},
      {"7.1", FL | FR | FC | LFE | BL | BR | SL | SR, 8,
       {kBedL, kBedR, kBedC, kBedLfe, kBedLrs, kBedRrs, kBedLs, kBedRs}},
      {"7.1.4", FL | FR | FC | LFE | BL | BR | SL | SR | TFL | TFR | TBL | TBR, 12,
       {kBedL, kBedR, kBedC, kBedLfe, kBedLrs, kBedRrs, kBedLs, kBedRs, kBedLtf, kBedRtf, kBedLtr, kBedRtr}},
      {"quad", FL | FR | BL | BR, 4, {kBedL, kBedR, kBedLs, kBedRs}},
  };
  for (const Case& c : cases) EXPECT_EQ(slots_of(c.mask, c.channels), c.slots) << c.layout;
}

TEST(BedLayout, ASpeakerBetweenTwoSlotsIsSharedAtEqualPower) {
  // 6.1: the back centre goes to both rear surrounds.
  const auto taps = bed_taps_for_mask(FL | FR | FC | LFE | BC | SL | SR, 7);
  float lrs = 0, rrs = 0;
  for (const BedTap& t : taps) {
    if (t.source != 4) continue;
    if (t.slot == kBedLrs) lrs += t.gain;
    if (t.slot == kBedRrs) rrs += t.gain;
  }
  EXPECT_FLOAT_EQ(lrs, 0.70710677f);
  EXPECT_FLOAT_EQ(rrs, 0.70710677f);
}

TEST(BedLayout, AMaskThatDoesNotDescribeTheChannelsPlacesNothing) {
  EXPECT_TRUE(bed_taps_for_mask(0, 6).empty());
  EXPECT_TRUE(bed_taps_for_mask(FL | FR | FC, 6).empty());
}

TEST(ChannelAdapter, BringsEveryBlockToTheRingWidth) {
  struct Case {
    const char* what;
    uint32_t ring;
    uint32_t in_channels;
    std::vector<BedTap> bed;
    std::vector<float> in;    // one frame
    std::vector<float> want;  // one ring frame
  };
  const Case cases[] = {
      {"mono plays on both channels", 2, 1, {}, {0.5f}, {0.5f, 0.5f}},
      {"fewer channels: the rest silent", 12, 6, {}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}},
      {"more channels: the first ones", 2, 3, {}, {1, 2, 3}, {1, 2}},
      {"bed placement", 12, 2, {{0, kBedC, 1.0f}, {1, kBedLfe, 0.5f}}, {0.4f, 0.2f},
       {0, 0, 0.4f, 0.1f, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a block of another width than the layout: file order", 12, 3, {{0, kBedC, 1.0f}, {1, kBedLfe, 1.0f}},
       {1, 2, 3}, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ChannelAdapter a(c.ring, c.bed);
    const float* out = a.adapt(c.in.data(), c.in_channels, 1);
    EXPECT_EQ(std::vector<float>(out, out + c.ring), c.want) << c.what;
  }
  // Blocks that already have the ring's width are not copied.
  ChannelAdapter same(2, {});
  const float frame[2] = {1, 2};
  EXPECT_EQ(same.adapt(frame, 2, 1), frame);
}

}  // namespace
}  // namespace kavro::engine
