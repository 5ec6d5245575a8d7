// Channel layouts as the spatial mixer takes them: a layout tag, a speaker
// bitmap, or a list of channel descriptions, with this layer's own label
// and tag numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kavro::spatial {

// Channel labels.
enum ChannelLabel : uint32_t {
  kLabelUnused = 0,
  kLabelLeft = 1,
  kLabelRight = 2,
  kLabelCenter = 3,
  kLabelLfe = 4,
  kLabelLeftSurround = 5,
  kLabelRightSurround = 6,
  kLabelLeftCenter = 7,
  kLabelRightCenter = 8,
  kLabelCenterSurround = 9,
  kLabelLeftSurroundDirect = 10,
  kLabelRightSurroundDirect = 11,
  kLabelTopCenterSurround = 12,
  kLabelVerticalHeightLeft = 13,
  kLabelVerticalHeightCenter = 14,
  kLabelVerticalHeightRight = 15,
  kLabelTopBackLeft = 16,
  kLabelTopBackCenter = 17,
  kLabelTopBackRight = 18,
  kLabelRearSurroundLeft = 33,
  kLabelRearSurroundRight = 34,
  kLabelLeftWide = 35,
  kLabelRightWide = 36,
  kLabelLeftTopRear = 52,
  kLabelRightTopRear = 54,
  kLabelAll = 0xFFFFFFFFu,
};

// Layout tags: the high 16 bits name the layout, the low 16 its channel count.
inline constexpr uint32_t kTagUseChannelDescriptions = 0;
inline constexpr uint32_t kTagUseChannelBitmap = 0x10000;
inline constexpr uint32_t kTagStereo = 0x650002;
inline constexpr uint32_t kTag5_1 = 0x790006;              // L R C LFE Ls Rs
inline constexpr uint32_t kTagAtmos7_1_4 = 0xC0000C;       // the engine's bed order
inline constexpr uint32_t kTagDiscreteInOrder = 0x930000;  // + channel count

struct ChannelDescription {
  uint32_t label = kLabelUnused;
  uint32_t flags = 0;
  float coordinates[3] = {0, 0, 0};
};

struct ChannelLayout {
  uint32_t tag = kTagUseChannelDescriptions;
  uint32_t bitmap = 0;
  std::vector<ChannelDescription> descriptions;

  // The size of the layout record: 12 bytes and 20 per description.
  uint32_t byte_size() const { return 12 + 20 * static_cast<uint32_t>(descriptions.size()); }
};

// The bitmap bit of each label that has one: bit n stands for label n + 1
// (left .. top back right).
inline constexpr uint32_t bitmap_bit(uint32_t label) {
  return label >= kLabelLeft && label <= kLabelTopBackRight ? 1u << (label - 1) : 0;
}

// The descriptions of a known tag, in its channel order; none for a tag this
// layer does not know.
std::optional<ChannelLayout> layout_for_tag(uint32_t tag);
// The descriptions of a bitmap, in ascending bit order.
ChannelLayout layout_for_bitmap(uint32_t bitmap);
// The channel count a tag states (its low 16 bits).
inline constexpr uint32_t channels_for_tag(uint32_t tag) { return tag & 0xFFFFu; }

// The labels of the engine's twelve-channel bed (L R C LFE Ls Rs Lrs Rrs Ltf
// Rtf Ltr Rtr).
inline constexpr uint32_t kAtmos7_1_4Labels[12] = {kLabelLeft,
                                                   kLabelRight,
                                                   kLabelCenter,
                                                   kLabelLfe,
                                                   kLabelLeftSurround,
                                                   kLabelRightSurround,
                                                   kLabelRearSurroundLeft,
                                                   kLabelRearSurroundRight,
                                                   kLabelVerticalHeightLeft,
                                                   kLabelVerticalHeightRight,
                                                   kLabelLeftTopRear,
                                                   kLabelRightTopRear};

// Where a label's speaker stands for a listener facing the front: azimuth in
// degrees counted anticlockwise from the front (positive is left), elevation
// in degrees up. None for the LFE, unused channels and labels without a
// place.
struct Direction {
  float azimuth;
  float elevation;
};
std::optional<Direction> label_direction(uint32_t label);

}  // namespace kavro::spatial
