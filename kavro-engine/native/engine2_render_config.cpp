// The control side of rendering: the render core's set-up, the render matrix
// and schedule, LFE gain, limiter, meters, underruns, and the equaliser and
// crossfeed functions over the player's DSP state.

#include <charconv>
#include <cmath>
#include <new>
#include <string>

#include "kavro-engine/native/engine2_player.hpp"
#include "kavro-engine/native/json_text.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

// Builds the state the render callback works on and changes it from the control side. The core's
// buffers are sized here once for the largest call, so the callback never allocates. A new matrix
// or schedule is checked and copied first, then installed under control_lock only while playback
// is stopped, because the callback reads both without a lock. LFE gain and limiter are atomics and
// may change during playback. Meters flow the other way: the callback stores them and meter_json
// turns them into text.
void init_render_core(RenderCore& c, double sample_rate, uint32_t source_channels) {
  c.sample_rate = sample_rate;
  c.source_channels = source_channels;
  c.ring.allocate(ring_capacity_for(sample_rate), source_channels);
  c.source_block.assign(static_cast<size_t>(source_channels) * kMaxFramesPerCall, 0.0f);
  // Sized for the full bed even for a stereo source, since a matrix or schedule can be installed
  // later without touching this buffer.
  c.render_block.assign(static_cast<size_t>(kBedChannels) * kMaxFramesPerCall, 0.0f);
  c.stereo_block.assign(size_t{2} * kMaxFramesPerCall, 0.0f);
  c.spatial_left.assign(kMaxFramesPerCall, 0.0f);
  c.spatial_right.assign(kMaxFramesPerCall, 0.0f);
  c.lfe_aside.assign(kMaxFramesPerCall, 0.0f);
  c.lfe_delay.assign(spatial::kLatency, 0.0f);
  c.lfe_delay_at = 0;
  kavro_eq_state_init(&c.dsp, sample_rate);
  // bed_width reads source_channels, so this comes after the assignments above. Without a matrix
  // or schedule, 2 source channels give 2 and 16 give 12.
  c.meters.channel_count.store(static_cast<int32_t>(bed_width(c)), std::memory_order_relaxed);
}

namespace {

// The level as the meter text prints it.
float meter_value(float v) {
  // JSON has no NaN or infinity, so those print as 0. There is no lower bound because measure
  // stores only roots and absolute values.
  if (!std::isfinite(v)) return 0.0f;
  return v > 1.0f ? 1.0f : v;
}

}  // namespace

std::string meter_json(const RenderCore* c) {
  if (c == nullptr) return R"({"available":false,"channels":[]})";
  // The text is built in a fixed buffer of this size; entries stop once it
  // is this long, so "]}" always fits.
  constexpr size_t kCapacity = 1024;
  constexpr size_t kCutOff = 980;
  const int32_t count = c->meters.channel_count.load(std::memory_order_relaxed);
  // A count of zero or less lists two channels, and the upper bound keeps i inside kBedLabels.
  const uint32_t entries = count <= 0 ? 2 : std::min<uint32_t>(static_cast<uint32_t>(count), kBedChannels);
  // Pairs with the release increment in measure: the levels read below are at least as new as this
  // sequence. They may already be newer, as the callback can be storing the next block meanwhile.
  const uint32_t sequence = c->meters.sequence.load(std::memory_order_acquire);
  std::string text;
  text.reserve(kCapacity);
  text += R"({"available":true,"mode":")";
  text += count > 2 ? "multichannel" : "stereo";
  text += R"(","sequence":)";
  text += std::to_string(sequence);
  text += R"(,"channels":[)";
  // Numbers are written by to_chars: five decimals with a point whatever
  // locale the process runs in.
  auto number = [&](float v) {
    char buf[32];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(meter_value(v)), std::chars_format::fixed, 5);
    text.append(buf, r.ptr);
  };
  for (uint32_t i = 0; i < entries; ++i) {
    if (i > 0 && text.size() >= kCutOff) break;
    if (i > 0) text += ',';
    text += R"({"label":")";
    text += kBedLabels[i];
    text += R"(","rms":)";
    number(c->meters.rms[i].load(std::memory_order_relaxed));
    text += R"(,"peak":)";
    number(c->meters.peak[i].load(std::memory_order_relaxed));
    text += '}';
  }
  text += "]}";
  return text;
}

}  // namespace kavro::engine

using kavro::engine::kBedChannels;
using kavro::engine::kMaxSourceChannels;

extern "C" {

// Installs a fixed matrix of channels x 12 gains, where gains[i * 12 + j] is what source channel i
// adds to bed channel j. A refused call leaves the old matrix in place. While a schedule is
// engaged, the callback uses that instead.
int32_t zezuz2_set_render_matrix(Engine2Player* p, const float* gains, uint32_t channels, size_t gains_len) {
  if (p == nullptr || gains == nullptr || channels < 1 || channels > kMaxSourceChannels) return kZezuz2BadArgument;
  const size_t size = static_cast<size_t>(channels) * kBedChannels;
  // Lengths count floats: 6 channels need 72, and anything beyond that is ignored.
  if (gains_len < size) return kZezuz2ShortBuffer;
  if (channels != p->core.ring.channels()) return kZezuz2ChannelMismatch;
  std::vector<float> copy;
  try {
    copy.assign(gains, gains + size);
  } catch (const std::bad_alloc&) {
    return kZezuz2OutOfMemory;
  }
  std::lock_guard lock(p->control_lock);
  if (p->playing.load()) return kZezuz2RefusedNow;
  p->core.matrix = std::move(copy);
  p->core.matrix_channels = channels;
  if (p->mixer) {
    kavro::log(
        "[zezuz2] set_render_matrix installed under a live spatial mixer — input layout was declared before the "
        "matrix existed; rebuild the mixer (set_render_mode 0 then 1/2) or positions will be wrong");
  }
  p->core.meters.channel_count.store(static_cast<int32_t>(kBedChannels), std::memory_order_relaxed);
  // The bed is twelve channels wide from now on; the device should hear all of them.
  if (p->core.render_mode.load() == 0 && p->unit_channels != kBedChannels) {
    kavro::engine::reconfigure_output_unit(*p, {.channels = kBedChannels});
  }
  return kZezuz2Ok;
}

// Installs keyframed matrices: times are seconds of rendered audio, and each keyframe has its own
// channels x 12 gains, stored one after another.
int32_t zezuz2_set_render_schedule(Engine2Player* p, const double* times, const float* gains, uint32_t count,
                                   uint32_t channels, size_t times_len, size_t gains_len) {
  if (p == nullptr || times == nullptr || gains == nullptr || count < 2 || channels < 1 ||
      channels > kMaxSourceChannels) {
    return kZezuz2BadArgument;
  }
  const size_t per_key = static_cast<size_t>(channels) * kBedChannels;
  // Dividing avoids an overflow in per_key * count. With 2 channels per_key is 24, so 71 floats
  // hold 2 whole keyframes and a count of 3 is refused.
  if (times_len < count || gains_len / per_key < count) return kZezuz2ShortBuffer;
  if (channels != p->core.ring.channels()) return kZezuz2ChannelMismatch;
  // The evaluation searches the times; out of order they would pick
  // arbitrary keyframes, so such a schedule is refused outright.
  for (uint32_t k = 0; k < count; ++k) {
    // Equal times are allowed and make a jump: with keys at 0, 5, 5 and 10, a time of 5 starts
    // from the second key at 5.
    if (!std::isfinite(times[k]) || (k > 0 && times[k] < times[k - 1])) return kZezuz2BadArgument;
  }
  std::unique_ptr<kavro::engine::RenderSchedule> s;
  try {
    s = std::make_unique<kavro::engine::RenderSchedule>();
    s->times.assign(times, times + count);
    s->matrices.assign(gains, gains + per_key * count);
    // Room for the gains at the start and end of one render call, allocated here because the
    // callback may not.
    s->work_a.assign(per_key, 0.0f);
    s->work_b.assign(per_key, 0.0f);
  } catch (const std::bad_alloc&) {
    return kZezuz2OutOfMemory;
  }
  s->count = count;
  s->channels = channels;
  std::lock_guard lock(p->control_lock);
  if (p->playing.load()) return kZezuz2RefusedNow;
  p->core.schedule = std::move(s);
  if (p->mixer) {
    kavro::log(
        "[zezuz2] set_render_schedule installed under a live spatial mixer — input layout was declared before the "
        "schedule existed; rebuild the mixer (set_render_mode 0 then 1/2) or positions will be wrong");
  }
  p->core.meters.channel_count.store(static_cast<int32_t>(kBedChannels), std::memory_order_relaxed);
  return kZezuz2Ok;
}

uint32_t zezuz2_get_source_channels(Engine2Player* p) { return p ? p->core.ring.channels() : 0; }

int32_t zezuz2_get_render_matrix_engaged(Engine2Player* p) {
  if (p == nullptr) return kZezuz2BadArgument;
  std::lock_guard lock(p->control_lock);
  // Being installed is not enough: these are the callback's own tests, which also compare the
  // channel count with the ring's.
  return kavro::engine::schedule_engaged(p->core) || kavro::engine::matrix_engaged(p->core) ? 1 : 0;
}

void zezuz2_set_lfe_downmix_gain(Engine2Player* p, float gain) {
  if (p == nullptr) return;
  // Checked before the clamp, which would let NaN through. A gain of 6 becomes 4 and -1 becomes 0.
  if (!std::isfinite(gain)) gain = 0.5f;
  p->core.lfe_downmix_gain.store(std::clamp(gain, 0.0f, 4.0f));
}

void zezuz2_set_output_limiter(Engine2Player* p, int32_t on) {
  if (p != nullptr) p->core.limiter_on.store(on != 0);
}

uint64_t zezuz2_get_underrun_count(Engine2Player* p) { return p ? p->core.underruns.load() : 0; }

char* zezuz2_get_meter_json(Engine2Player* p) {
  try {
    const std::string text = kavro::engine::meter_json(p ? &p->core : nullptr);
    // No exception may cross the C boundary, so a failure returns null, while a null player still
    // gets text saying the meters are unavailable.
    return kavro::engine::json_text_copy(text.data(), text.size());
  } catch (...) {
    return nullptr;
  }
}

int32_t zezuz2_eq_set_params(Engine2Player* p, const char* json) {
  // A null player is passed on as a null state, here and in the functions below, so the result for
  // it is the callee's.
  return kavro_eq_set_params_json(p ? &p->core.dsp : nullptr, json);
}

int32_t zezuz2_eq_set_enabled(Engine2Player* p, int32_t on) {
  return kavro_eq_set_enabled(p ? &p->core.dsp : nullptr, on);
}

int32_t zezuz2_eq_get_enabled(Engine2Player* p) { return kavro_eq_get_enabled(p ? &p->core.dsp : nullptr); }

int32_t atmos_crossfeed_set_mode(Engine2Player* p, int32_t mode) {
  // The callback asks for crossfeed only in mode 0 with a two-channel source and two-channel
  // output, whatever mode is set here.
  return kavro_crossfeed_set_mode(p ? &p->core.dsp : nullptr, mode);
}

int32_t atmos_crossfeed_get_mode(Engine2Player* p) { return kavro_crossfeed_get_mode(p ? &p->core.dsp : nullptr); }

}  // extern "C"
