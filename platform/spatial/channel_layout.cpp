/*
 * Builds channel lists from a layout tag or a bitmap, and maps a channel label to the direction
 * its sound comes from. Both kinds of list hold one description per channel, in channel order.
 * Tags and labels without an entry give none, which callers have to handle.
 */
#include "platform/spatial/channel_layout.hpp"

namespace kavro::spatial {

namespace {

ChannelLayout from_labels(std::initializer_list<uint32_t> labels) {
  ChannelLayout l;
  for (const uint32_t label : labels) {
    ChannelDescription d;
    d.label = label;
    l.descriptions.push_back(d);
  }
  return l;
}

}  // namespace

std::optional<ChannelLayout> layout_for_tag(uint32_t tag) {
  switch (tag) {
    case kTagStereo:
      return from_labels({kLabelLeft, kLabelRight});
    case kTag5_1:
      return from_labels({kLabelLeft, kLabelRight, kLabelCenter, kLabelLfe, kLabelLeftSurround,
                          kLabelRightSurround});
    case kTagAtmos7_1_4: {
      ChannelLayout l;
      // The channel order is that of the label table.
      for (const uint32_t label : kAtmos7_1_4Labels)
        l.descriptions.push_back({label, 0, {0, 0, 0}});
      return l;
    }
    default:
      return std::nullopt;
  }
}

// Channels come out in ascending label order. Bits that belong to no label in the loop's range are
// ignored, and a bitmap of 0 gives an empty layout.
ChannelLayout layout_for_bitmap(uint32_t bitmap) {
  ChannelLayout l;
  for (uint32_t label = kLabelLeft; label <= kLabelTopBackRight; ++label) {
    if ((bitmap & bitmap_bit(label)) != 0) l.descriptions.push_back({label, 0, {0, 0, 0}});
  }
  return l;
}

// Angles are in degrees: first the azimuth, 0 in front and positive to the left, then the
// elevation. Left is {30, 0}, Right {-30, 0}, and straight overhead {0, 90}. Left and right
// partners differ only in the sign of the azimuth, so change them together.
std::optional<Direction> label_direction(uint32_t label) {
  switch (label) {
    case kLabelLeft:
      return Direction{30, 0};
    case kLabelRight:
      return Direction{-30, 0};
    case kLabelCenter:
      return Direction{0, 0};
    case kLabelLeftSurround:
      return Direction{100, 0};
    case kLabelRightSurround:
      return Direction{-100, 0};
    case kLabelLeftCenter:
      return Direction{15, 0};
    case kLabelRightCenter:
      return Direction{-15, 0};
    case kLabelCenterSurround:
      return Direction{180, 0};
    case kLabelLeftSurroundDirect:
      return Direction{90, 0};
    case kLabelRightSurroundDirect:
      return Direction{-90, 0};
    case kLabelTopCenterSurround:
      return Direction{0, 90};
    case kLabelVerticalHeightLeft:
      return Direction{45, 45};
    case kLabelVerticalHeightCenter:
      return Direction{0, 45};
    case kLabelVerticalHeightRight:
      return Direction{-45, 45};
    case kLabelTopBackLeft:
      return Direction{135, 45};
    case kLabelTopBackCenter:
      return Direction{180, 45};
    case kLabelTopBackRight:
      return Direction{-135, 45};
    case kLabelRearSurroundLeft:
      return Direction{145, 0};
    case kLabelRearSurroundRight:
      return Direction{-145, 0};
    case kLabelLeftWide:
      return Direction{60, 0};
    case kLabelRightWide:
      return Direction{-60, 0};
    // The same direction as kLabelTopBackLeft; the two labels differ, but their sound is placed
    // alike.
    case kLabelLeftTopRear:
      return Direction{135, 45};
    case kLabelRightTopRear:
      return Direction{-135, 45};
    // kLabelLfe ends up here as well: it has no direction, although the 5.1 layout contains it.
    default:
      return std::nullopt;
  }
}

}  // namespace kavro::spatial
