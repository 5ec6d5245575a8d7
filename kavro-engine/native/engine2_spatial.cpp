// The spatial mixer of render modes 1 and 2: its set-up for the player's
// bed, its input layout, and the input callback that hands it the bed.

#include <algorithm>
#include <bit>
#include <cstring>

#include "kavro-engine/native/engine2_player.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

namespace {

using spatial::ChannelDescription;
using spatial::ChannelLayout;

// Prepares a mixer that takes the twelve-channel bed and returns stereo for headphones. Set-up
// chooses an input layout, either the source file's or the engine's 7.1.4 order, configures and
// initialises the mixer, and only then makes it visible to the render core. While rendering, the
// core publishes the bed in handover_bed and calls the mixer, which pulls the samples back through
// the input callback here. The player owns the mixer and the core holds a plain pointer to it.
// Set-up and teardown take no lock, so the render callback must not be running during either.
bool has_label(const ChannelLayout& l, uint32_t label, size_t first = SIZE_MAX) {
  // The default limit searches the whole list; a smaller one looks only at that many leading
  // descriptions.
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
  // The mixer may ask for more frames than the core handed over; the rest is filled with silence
  // below. No read position is kept, so each call starts at the bed's first frame.
  const uint32_t n = std::min(frames, c.handover_frames);
  for (uint32_t j = 0; j < channels; ++j) {
    float* out = buffers[j];
    uint32_t copied = 0;
    if (c.handover_bed != nullptr && j < kBedChannels) {
      // The bed is interleaved and the mixer wants one buffer per channel: channel 3 of frame 2 is
      // read from index 3 + 2 * 12 = 27.
      const float* x = c.handover_bed + j;
      for (; copied < n; ++copied, x += kBedChannels) out[copied] = *x;
    }
    // Covers the missing frames, and the whole buffer when there is no bed or the channel lies
    // beyond the twelfth.
    std::fill(out + copied, out + frames, 0.0f);
  }
  return spatial::kOk;
}

}  // namespace

std::optional<ChannelLayout> layout_from_mask(uint64_t mask, uint32_t channels) {
  // The mask must name exactly as many speakers as the stream has channels. 0x3F has six bits set,
  // so it fits 6 channels and yields nothing for 8.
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
    // The table covers bits 0 to 17. Mask 0x3F gives left, right, centre, LFE, rear left and rear
    // right, in that order.
    if (bit < std::size(kLabelOfBit)) {
      d.label = kLabelOfBit[bit];
    } else if (bit == 31) {
      d.label = spatial::kLabelLeftWide;
    } else if (bit == 32) {
      d.label = spatial::kLabelRightWide;
    } else {
      // Still added, so that the channels after it keep their positions. Bit 33, for instance,
      // becomes 0x10021.
      d.label = 0x10000 + bit;  // a speaker without a place here
    }
    l.descriptions.push_back(d);
  }
  return l;
}

namespace {

// The channel count a layout states; none for one that says nothing usable.
std::optional<uint32_t> stated_channels(const ChannelLayout& layout) {
  if (layout.tag == spatial::kTagUseChannelBitmap)
    return static_cast<uint32_t>(std::popcount(layout.bitmap));
  if (layout.tag == spatial::kTagUseChannelDescriptions) {
    bool any_label = false;
    for (const ChannelDescription& d : layout.descriptions) {
      // One such label makes the whole list unusable, and so does a list whose labels are all
      // unused.
      if (d.label == spatial::kLabelAll) return std::nullopt;
      any_label = any_label || d.label != spatial::kLabelUnused;
    }
    if (layout.descriptions.empty() || !any_label) return std::nullopt;
    return static_cast<uint32_t>(layout.descriptions.size());
  }
  // Only the upper 16 bits are compared, so these tags are recognised whatever their lower half
  // holds.
  if ((layout.tag >> 16) == 0xFFFF || (layout.tag >> 16) == (spatial::kTagDiscreteInOrder >> 16)) {
    return std::nullopt;
  }
  return spatial::channels_for_tag(layout.tag);
}

// Brings all three forms of layout to a list that can be edited entry by entry. The result can be
// empty, which the caller checks.
std::optional<ChannelLayout> as_descriptions(const ChannelLayout& layout) {
  if (layout.tag == spatial::kTagUseChannelBitmap) return spatial::layout_for_bitmap(layout.bitmap);
  if (layout.tag == spatial::kTagUseChannelDescriptions) return layout;
  return spatial::layout_for_tag(layout.tag);
}

// Rear surrounds with no side surrounds are what a 5.1 file calls its
// surrounds: the mixer is told so.
void rear_surrounds_as_sides(ChannelLayout& l) {
  const bool rears = has_label(l, spatial::kLabelRearSurroundLeft) ||
                     has_label(l, spatial::kLabelRearSurroundRight);
  const bool sides =
      has_label(l, spatial::kLabelLeftSurround) || has_label(l, spatial::kLabelRightSurround);
  // A layout with both pairs, such as 7.1, needs its rear labels and stays as it is.
  if (!rears || sides) return;
  const auto five_one = spatial::layout_for_tag(spatial::kTag5_1);
  for (ChannelDescription& d : l.descriptions) {
    // The whole description is replaced, not just the label, with entries 4 and 5 of the 5.1
    // layout serving as left and right surround.
    if (d.label == spatial::kLabelRearSurroundLeft) d = five_one->descriptions[4];
    if (d.label == spatial::kLabelRearSurroundRight) d = five_one->descriptions[5];
  }
}

}  // namespace

// Fits a source layout to the mixer's twelve inputs. One or two channels yield nothing; three to
// eleven are expanded and padded, so a 6-channel layout ends with twelve descriptions, the last
// six default ones.
std::optional<ChannelLayout> capture_source_layout(const ChannelLayout& layout,
                                                   uint32_t stream_channels) {
  const auto count = stated_channels(layout);
  if (!count || *count <= 2) return std::nullopt;
  // Passed back untouched, so a result is not necessarily twelve descriptions long;
  // set_input_layout tests size and tag itself.
  if (*count >= kBedChannels || *count != stream_channels) return layout;
  auto expanded = as_descriptions(layout);
  if (!expanded || expanded->descriptions.size() != stream_channels) return std::nullopt;
  rear_surrounds_as_sides(*expanded);
  // The descriptions now hold the layout, so tag and bitmap must say so or the mixer would be
  // given the earlier form.
  expanded->tag = spatial::kTagUseChannelDescriptions;
  expanded->bitmap = 0;
  expanded->descriptions.resize(kBedChannels);
  return expanded;
}

void spatial_mixer_teardown(Engine2Player& p) {
  // The core's pointer is cleared before reset destroys the object it points to. A player without
  // a mixer may be passed too.
  p.core.mixer = nullptr;
  p.core.handover_bed = nullptr;
  p.core.handover_frames = 0;
  p.mixer.reset();
}

namespace {

// The input layout, in the order of preference: the engine's 7.1.4 order
// when the bed is the engine's own, else the file's own layout when it names
// twelve channels the mixer takes. False when not even 7.1.4 is accepted.
bool set_input_layout(Engine2Player& p, spatial::Mixer& m) {
  const char* reason = nullptr;
  // A matrix or schedule writes the bed in engine order, so labelling it with the file's speakers
  // would put sounds in the wrong places.
  if (schedule_engaged(p.core) || matrix_engaged(p.core) || !p.source_is_lpcm) {
    reason = p.source_is_lpcm ? "render matrix/schedule engaged, callback output is engine order"
                              : "compressed source, reader normalised to Atmos_7_1_4";
  } else if (auto from_file = layout_from_mask(p.source_mask, p.stream_channels); !from_file) {
    reason = "LPCM source has no positional AudioChannelLayout";
  } else if (auto captured = capture_source_layout(*from_file, p.stream_channels);
             !captured || captured->descriptions.size() != kBedChannels ||
             captured->tag != spatial::kTagUseChannelDescriptions) {
    reason = "LPCM source layout channel count is not the AU's 12ch input bus";
  } else if (const spatial::Status st = m.set_input_layout(*captured); st != spatial::kOk) {
    // This branch logs the status itself and leaves reason null, so the line after the chain is
    // not logged as well.
    log("[zezuz2] spatial input layout: Atmos_7_1_4 tag — AU rejected the source layout (st={})",
        st);
  } else {
    // Used for the log only: yes means that side and rear surrounds both occur among the first
    // twelve entries.
    const bool rear_first = (has_label(*captured, spatial::kLabelLeftSurround, 12) ||
                             has_label(*captured, spatial::kLabelRightSurround, 12)) &&
                            (has_label(*captured, spatial::kLabelRearSurroundLeft, 12) ||
                             has_label(*captured, spatial::kLabelRearSurroundRight, 12));
    log("[zezuz2] spatial input layout: source layout verbatim — {} (tag=0x{:08x} size={} "
        "channels={} "
        "rearFirst={})",
        "LPCM source layout passed through verbatim", captured->tag, captured->byte_size(),
        captured->descriptions.size(), rear_first ? "yes" : "no");
    return true;
  }
  if (reason != nullptr) log("[zezuz2] spatial input layout: Atmos_7_1_4 tag — {}", reason);
  // Reached from every branch but the accepted source layout. If this is refused too, set-up
  // fails.
  return m.set_input_layout(ChannelLayout{spatial::kTagAtmos7_1_4, 0, {}}) == spatial::kOk;
}

// Headphone rendering of an ambience bed, with the source mode read back.
bool set_rendering(spatial::Mixer& m) {
  if (m.set_algorithm(spatial::Algorithm::UseOutputType) != spatial::kOk) return false;
  if (const spatial::Status st = m.set_source_mode(spatial::SourceMode::AmbienceBed);
      st != spatial::kOk) {
    log("[zezuz2] spatial setup fail: SourceMode=AmbienceBed set st={}", st);
    return false;
  }
  uint32_t mode = 0;
  uint32_t size = 0;
  // Success from the setter is not taken as proof: the mode read back must be four bytes long and
  // equal to the one set.
  if (const spatial::Status st = m.get_source_mode(mode, size);
      st != spatial::kOk || size != 4 ||
      mode != static_cast<uint32_t>(spatial::SourceMode::AmbienceBed)) {
    log("[zezuz2] spatial setup fail: SourceMode readback {} (size {}) != AmbienceBed st={}", mode,
        size, st);
    return false;
  }
  return m.set_output_type(spatial::OutputType::Headphones) == spatial::kOk;
}

}  // namespace

// Replaces the player's mixer. Any failure leaves the player without one, and modes 1 and 2 then
// fall back to the stereo downmix.
int32_t spatial_mixer_setup(Engine2Player& p, bool head_tracking) {
  // Written as a negation so that NaN is refused along with zero and negative rates.
  if (!(p.core.sample_rate > 0)) return kZezuz2SpatialFailed;
  spatial_mixer_teardown(p);
  auto m = std::make_unique<spatial::Mixer>();
  const double rate = p.core.sample_rate;
  // The chain stops at the first refusal. The callback is given the address of p.core, so the core
  // must stay in place as long as the mixer lives.
  if (m->set_input_format(rate, kBedChannels) != spatial::kOk || !set_input_layout(p, *m) ||
      m->set_output_format(rate, 2) != spatial::kOk || !set_rendering(*m) ||
      m->set_input_callback(&engine2_spatial_input_callback, &p.core) != spatial::kOk) {
    return kZezuz2SpatialFailed;
  }
  // Has its own code, so the caller can tell this from a general failure; no mixer is installed in
  // this case either.
  if (head_tracking && m->set_head_tracking(true) != spatial::kOk) return kZezuz2NoHeadTracking;
  if (const spatial::Status st = m->initialize(); st != spatial::kOk) {
    log("[zezuz2] spatial setup fail: initialise st={}", st);
    return kZezuz2SpatialFailed;
  }
  p.mixer = std::move(m);
  // Set only after initialize has succeeded, so the callback cannot meet a half-configured mixer.
  p.core.mixer = p.mixer.get();
  // Otherwise LFE samples held back under the previous mixer would sound at the start of this one.
  std::fill(p.core.lfe_delay.begin(), p.core.lfe_delay.end(), 0.0f);
  p.core.lfe_delay_at = 0;
  return kZezuz2Ok;
}

}  // namespace kavro::engine
