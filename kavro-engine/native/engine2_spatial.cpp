// The spatial mixer of render modes 1 and 2: its set-up for the player's
// bed, its input layout, and the input callback that hands it the bed.

#include <bit>
#include <cstring>

#include "kavro-engine/native/engine2_player.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

namespace {

using spatial::ChannelDescription;
using spatial::ChannelLayout;

bool has_label(const ChannelLayout& l, uint32_t label, size_t first = SIZE_MAX) {
  const size_t n = std::min(first, l.descriptions.size());
  for (size_t i = 0; i < n; ++i) {
    if (l.descriptions[i].label == label) return true;
  }
  return false;
}

// REAL-TIME: inside the mixer's render, on the render thread.
spatial::Status engine2_spatial_input_callback(void* context, uint32_t frames,
                                               float* const* buffers, uint32_t channels) {
  auto& c = *static_cast<RenderCore*>(context);
  const uint32_t n = std::min(frames, c.handover_frames);
  for (uint32_t j = 0; j < channels; ++j) {
    float* out = buffers[j];
    uint32_t copied = 0;
    if (c.handover_bed != nullptr && j < kBedChannels) {
      const float* x = c.handover_bed + j;
      for (; copied < n; ++copied, x += kBedChannels) out[copied] = *x;
    }
    std::fill(out + copied, out + frames, 0.0f);
  }
  return spatial::kOk;
}

}  // namespace

std::optional<ChannelLayout> layout_from_mask(uint64_t mask, uint32_t channels) {
  if (mask == 0 || static_cast<uint32_t>(std::popcount(mask)) != channels) return std::nullopt;
  // FFmpeg's speaker bits in ascending order are the file's channel order.
  // Back speakers are rear surrounds, side speakers the surrounds; heights
  // beyond those named here are speakers the mixer cannot place.
  static constexpr uint32_t kLabelOfBit[] = {
      spatial::kLabelLeft,
      spatial::kLabelRight,
      spatial::kLabelCenter,
      spatial::kLabelLfe,
      spatial::kLabelRearSurroundLeft,
      spatial::kLabelRearSurroundRight,
      spatial::kLabelLeftCenter,
      spatial::kLabelRightCenter,
      spatial::kLabelCenterSurround,
      spatial::kLabelLeftSurround,
      spatial::kLabelRightSurround,
      spatial::kLabelTopCenterSurround,
      spatial::kLabelVerticalHeightLeft,
      spatial::kLabelVerticalHeightCenter,
      spatial::kLabelVerticalHeightRight,
      spatial::kLabelTopBackLeft,
      spatial::kLabelTopBackCenter,
      spatial::kLabelTopBackRight,
  };
  ChannelLayout l;
  for (uint32_t bit = 0; bit < 64; ++bit) {
    if ((mask & (uint64_t{1} << bit)) == 0) continue;
    ChannelDescription d;
    if (bit < std::size(kLabelOfBit)) {
      d.label = kLabelOfBit[bit];
    } else if (bit == 31) {
      d.label = spatial::kLabelLeftWide;
    } else if (bit == 32) {
      d.label = spatial::kLabelRightWide;
    } else {
      d.label = 0x10000 + bit;  // a speaker without a place here
    }
    l.descriptions.push_back(d);
  }
  return l;
}

std::optional<ChannelLayout> capture_source_layout(const ChannelLayout& layout,
                                                   uint32_t stream_channels) {
  uint32_t count = 0;
  if (layout.tag == spatial::kTagUseChannelBitmap) {
    count = static_cast<uint32_t>(std::popcount(layout.bitmap));
  } else if (layout.tag == spatial::kTagUseChannelDescriptions) {
    count = static_cast<uint32_t>(layout.descriptions.size());
    bool any_label = false;
    for (const ChannelDescription& d : layout.descriptions) {
      if (d.label == spatial::kLabelAll) return std::nullopt;
      any_label = any_label || d.label != spatial::kLabelUnused;
    }
    if (count == 0 || !any_label) return std::nullopt;
  } else {
    if ((layout.tag >> 16) == 0xFFFF ||
        (layout.tag >> 16) == (spatial::kTagDiscreteInOrder >> 16)) {
      return std::nullopt;
    }
    count = spatial::channels_for_tag(layout.tag);
  }
  if (count <= 2) return std::nullopt;
  if (count >= kBedChannels || count != stream_channels) return layout;

  ChannelLayout expanded;
  if (layout.tag == spatial::kTagUseChannelBitmap) {
    expanded = spatial::layout_for_bitmap(layout.bitmap);
  } else if (layout.tag == spatial::kTagUseChannelDescriptions) {
    expanded = layout;
  } else if (auto known = spatial::layout_for_tag(layout.tag)) {
    expanded = *known;
  } else {
    return std::nullopt;
  }
  if (expanded.descriptions.size() != stream_channels) return std::nullopt;
  // Rear surrounds with no side surrounds are what a 5.1 file calls its
  // surrounds: the mixer is told so.
  if ((has_label(expanded, spatial::kLabelRearSurroundLeft) ||
       has_label(expanded, spatial::kLabelRearSurroundRight)) &&
      !has_label(expanded, spatial::kLabelLeftSurround) &&
      !has_label(expanded, spatial::kLabelRightSurround)) {
    const auto five_one = spatial::layout_for_tag(spatial::kTag5_1);
    const ChannelDescription& ls = five_one->descriptions[4];
    const ChannelDescription& rs = five_one->descriptions[5];
    for (ChannelDescription& d : expanded.descriptions) {
      if (d.label == spatial::kLabelRearSurroundLeft) d = ls;
      if (d.label == spatial::kLabelRearSurroundRight) d = rs;
    }
  }
  expanded.tag = spatial::kTagUseChannelDescriptions;
  expanded.bitmap = 0;
  expanded.descriptions.resize(kBedChannels);
  return expanded;
}

void spatial_mixer_teardown(Engine2Player& p) {
  p.core.mixer = nullptr;
  p.core.handover_bed = nullptr;
  p.core.handover_frames = 0;
  p.mixer.reset();
}

int32_t spatial_mixer_setup(Engine2Player& p, bool head_tracking) {
  if (!(p.core.sample_rate > 0)) return kZezuz2SpatialFailed;
  spatial_mixer_teardown(p);
  auto m = std::make_unique<spatial::Mixer>();
  const double rate = p.core.sample_rate;
  if (m->set_input_format(rate, kBedChannels) != spatial::kOk) return kZezuz2SpatialFailed;

  const ChannelLayout atmos{spatial::kTagAtmos7_1_4, 0, {}};
  const char* reason = nullptr;
  std::optional<ChannelLayout> captured;
  if (schedule_engaged(p.core) || matrix_engaged(p.core) || !p.source_is_lpcm) {
    reason = p.source_is_lpcm ? "render matrix/schedule engaged, callback output is engine order"
                              : "compressed source, reader normalised to Atmos_7_1_4";
  } else if (auto from_file = layout_from_mask(p.source_mask, p.stream_channels); !from_file) {
    reason = "LPCM source has no positional AudioChannelLayout";
  } else if (captured = capture_source_layout(*from_file, p.stream_channels);
             !captured || captured->descriptions.size() != kBedChannels ||
             captured->tag != spatial::kTagUseChannelDescriptions) {
    reason = "LPCM source layout channel count is not the AU's 12ch input bus";
  } else if (const spatial::Status st = m->set_input_layout(*captured); st == spatial::kOk) {
    const bool rear_first = (has_label(*captured, spatial::kLabelLeftSurround, 12) ||
                             has_label(*captured, spatial::kLabelRightSurround, 12)) &&
                            (has_label(*captured, spatial::kLabelRearSurroundLeft, 12) ||
                             has_label(*captured, spatial::kLabelRearSurroundRight, 12));
    log("[zezuz2] spatial input layout: source layout verbatim — {} (tag=0x{:08x} size={} "
        "channels={} "
        "rearFirst={})",
        "LPCM source layout passed through verbatim", captured->tag, captured->byte_size(),
        captured->descriptions.size(), rear_first ? "yes" : "no");
  } else {
    log("[zezuz2] spatial input layout: Atmos_7_1_4 tag — AU rejected the source layout (st={})",
        st);
    reason = "";
  }
  if (reason != nullptr) {
    if (*reason != '\0') log("[zezuz2] spatial input layout: Atmos_7_1_4 tag — {}", reason);
    if (m->set_input_layout(atmos) != spatial::kOk) return kZezuz2SpatialFailed;
  }

  if (m->set_output_format(rate, 2) != spatial::kOk) return kZezuz2SpatialFailed;
  if (m->set_algorithm(spatial::Algorithm::UseOutputType) != spatial::kOk)
    return kZezuz2SpatialFailed;
  if (const spatial::Status st = m->set_source_mode(spatial::SourceMode::AmbienceBed);
      st != spatial::kOk) {
    log("[zezuz2] spatial setup fail: SourceMode=AmbienceBed set st={}", st);
    return kZezuz2SpatialFailed;
  }
  uint32_t mode = 0;
  uint32_t size = 0;
  if (const spatial::Status st = m->get_source_mode(mode, size);
      st != spatial::kOk || size != 4 ||
      mode != static_cast<uint32_t>(spatial::SourceMode::AmbienceBed)) {
    log("[zezuz2] spatial setup fail: SourceMode readback {} (size {}) != AmbienceBed st={}", mode,
        size, st);
    return kZezuz2SpatialFailed;
  }
  if (m->set_output_type(spatial::OutputType::Headphones) != spatial::kOk)
    return kZezuz2SpatialFailed;
  if (m->set_input_callback(&engine2_spatial_input_callback, &p.core) != spatial::kOk)
    return kZezuz2SpatialFailed;
  if (head_tracking && m->set_head_tracking(true) != spatial::kOk) return kZezuz2NoHeadTracking;
  if (const spatial::Status st = m->initialize(); st != spatial::kOk) {
    log("[zezuz2] spatial setup fail: initialise st={}", st);
    return kZezuz2SpatialFailed;
  }
  p.mixer = std::move(m);
  p.core.mixer = p.mixer.get();
  return kZezuz2Ok;
}

}  // namespace kavro::engine
