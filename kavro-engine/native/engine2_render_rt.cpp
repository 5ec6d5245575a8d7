// The native engine's render callback.
//
// REAL-TIME: everything in this file runs on the output unit's I/O thread.
// No lock, no allocation, no logging, no exception, no blocking call. It
// reads control values once per call from atomics; the matrix and schedule
// arrays change only while the unit is stopped.
//
// Order of one call: take frames from the ring, render them to the bed
// (schedule, matrix or pass-through), meter the bed, spatial rendering or
// stereo downmix by render mode, equaliser, crossfeed, volume and soft
// limiter, then copy into the unit's buffers.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "kavro-engine/native/engine2_player.hpp"

namespace kavro::engine {

namespace {

using hw::BufferList;
using hw::Status;

void silence(BufferList& io) {
  for (uint32_t b = 0; b < io.count; ++b) {
    if (io.buffers[b].data != nullptr) std::memset(io.buffers[b].data, 0, io.buffers[b].bytes);
  }
}

// Gains from `a` at the call's first frame to `b` at its end, blended per
// frame; zero samples cost nothing.
void render_schedule(const float* src, uint32_t frames, uint32_t n, uint32_t width, const float* a, const float* b,
                     float* out) {
  std::memset(out, 0, sizeof(float) * frames * kBedChannels);
  for (uint32_t m = 0; m < frames; ++m) {
    const float w = n > 1 ? static_cast<float>(m) / static_cast<float>(n) : 0.0f;
    const float* x = src + static_cast<size_t>(m) * width;
    float* y = out + static_cast<size_t>(m) * kBedChannels;
    for (uint32_t i = 0; i < width; ++i) {
      const float v = x[i];
      if (v == 0.0f) continue;
      const float* ga = a + static_cast<size_t>(i) * kBedChannels;
      const float* gb = b + static_cast<size_t>(i) * kBedChannels;
      for (uint32_t j = 0; j < kBedChannels; ++j) y[j] += v * (ga[j] + w * (gb[j] - ga[j]));
    }
  }
}

void render_matrix(const float* src, uint32_t frames, uint32_t width, const float* gains, float* out) {
  std::memset(out, 0, sizeof(float) * frames * kBedChannels);
  for (uint32_t m = 0; m < frames; ++m) {
    const float* x = src + static_cast<size_t>(m) * width;
    float* y = out + static_cast<size_t>(m) * kBedChannels;
    for (uint32_t i = 0; i < width; ++i) {
      const float v = x[i];
      if (v == 0.0f) continue;
      const float* g = gains + static_cast<size_t>(i) * kBedChannels;
      for (uint32_t j = 0; j < kBedChannels; ++j) y[j] += v * g[j];
    }
  }
}

void measure(RenderCore& c, const float* block, uint32_t frames, uint32_t width) {
  for (uint32_t ch = 0; ch < kBedChannels; ++ch) {
    float rms = 0.0f;
    float peak = 0.0f;
    if (ch < width) {
      double sum = 0.0;
      const float* x = block + ch;
      for (uint32_t m = 0; m < frames; ++m, x += width) {
        const float v = *x;
        sum += static_cast<double>(v) * v;
        peak = std::max(peak, std::fabs(v));
      }
      rms = static_cast<float>(std::sqrt(sum / frames));
    }
    c.meters.rms[ch].store(rms, std::memory_order_relaxed);
    c.meters.peak[ch].store(peak, std::memory_order_relaxed);
  }
  c.meters.channel_count.store(static_cast<int32_t>(width), std::memory_order_relaxed);
  c.meters.sequence.fetch_add(1, std::memory_order_release);
}

void downmix(const float* src, uint32_t frames, uint32_t width, float lfe_gain, float* out) {
  const bool lfe = width > 3;
  for (uint32_t m = 0; m < frames; ++m) {
    const float* x = src + static_cast<size_t>(m) * width;
    float l = 0.0f, r = 0.0f;
    for (uint32_t c = 0; c < width; ++c) {
      if (kDownmixLeft[c] != 0.0f) l += x[c] * kDownmixLeft[c];
      if (kDownmixRight[c] != 0.0f) r += x[c] * kDownmixRight[c];
    }
    if (lfe) {
      l += x[kBedLfe] * lfe_gain;
      r += x[kBedLfe] * lfe_gain;
    }
    out[2 * m] = l;
    out[2 * m + 1] = r;
  }
}

// The bed through the spatial mixer into stereo_block, the LFE set aside
// and added back to both ears. False (the bed as it was) without a mixer
// or when it fails.
bool render_spatial(RenderCore& c, float* block, uint32_t taken, float lfe_gain) noexcept {
  if (c.mixer == nullptr || c.spatial_left.empty()) return false;
  float* lfe = c.lfe_aside.data();
  for (uint32_t m = 0; m < taken; ++m) {
    float& x = block[static_cast<size_t>(m) * kBedChannels + kBedLfe];
    lfe[m] = x;
    x = 0.0f;
  }
  c.handover_bed = block;
  c.handover_frames = taken;
  const spatial::Status st = c.mixer->render(taken, c.spatial_left.data(), c.spatial_right.data());
  c.handover_bed = nullptr;
  c.handover_frames = 0;
  if (st != spatial::kOk) {
    for (uint32_t m = 0; m < taken; ++m) block[static_cast<size_t>(m) * kBedChannels + kBedLfe] = lfe[m];
    return false;
  }
  float* out = c.stereo_block.data();
  const uint32_t delay = static_cast<uint32_t>(c.lfe_delay.size());
  for (uint32_t m = 0; m < taken; ++m) {
    float held = lfe[m];
    if (delay != 0) {
      std::swap(held, c.lfe_delay[c.lfe_delay_at]);
      c.lfe_delay_at = c.lfe_delay_at + 1 == delay ? 0 : c.lfe_delay_at + 1;
    }
    out[2 * static_cast<size_t>(m)] = c.spatial_left[m] + held * lfe_gain;
    out[2 * static_cast<size_t>(m) + 1] = c.spatial_right[m] + held * lfe_gain;
  }
  return true;
}

void gain_and_limit(float* block, size_t samples, float volume, bool limiter) {
  if (volume == 1.0f && !limiter) return;
  for (size_t i = 0; i < samples; ++i) {
    float y = block[i] * volume;
    block[i] = limiter ? soft_limit(y) : y;
  }
}

// Frames [0, rendered) of the `width`-channel block into the unit's buffers,
// everything after them silent.
void deliver(const float* block, uint32_t width, uint32_t rendered, uint32_t requested, uint32_t n,
             BufferList& io) {
  if (io.count == 1) {
    hw::Buffer& buf = io.buffers[0];
    if (buf.data == nullptr) return;
    const uint32_t ch = buf.channels != 0 ? buf.channels : width;
    const uint32_t frames = std::min({requested, buf.bytes / (ch * 4u), n});
    const uint32_t copy = std::min(frames, rendered);
    auto* out = static_cast<float*>(buf.data);
    for (uint32_t m = 0; m < copy; ++m) {
      for (uint32_t k = 0; k < ch; ++k) {
        out[static_cast<size_t>(m) * ch + k] = k < width ? block[static_cast<size_t>(m) * width + k] : 0.0f;
      }
    }
    const size_t used = static_cast<size_t>(copy) * ch * 4u;
    std::memset(static_cast<uint8_t*>(buf.data) + used, 0, buf.bytes - used);
    return;
  }
  for (uint32_t k = 0; k < io.count; ++k) {
    hw::Buffer& buf = io.buffers[k];
    if (buf.data == nullptr) continue;
    auto* out = static_cast<float*>(buf.data);
    uint32_t copy = 0;
    if (k < width) {
      copy = std::min({buf.bytes / 4u, requested, n, rendered});
      const float* x = block + k;
      for (uint32_t m = 0; m < copy; ++m, x += width) out[m] = *x;
    }
    std::memset(out + copy, 0, buf.bytes - static_cast<size_t>(copy) * 4u);
  }
}

}  // namespace

uint32_t bed_width(const RenderCore& c) {
  if (c.schedule || c.matrix_channels != 0) return kBedChannels;
  const uint32_t s = c.source_channels;
  return s == 0 ? 2 : std::min(s, kBedChannels);
}

bool schedule_engaged(const RenderCore& c) {
  const RenderSchedule* s = c.schedule.get();
  const uint32_t w = c.ring.channels() == 0 ? 2 : std::min(c.ring.channels(), kMaxSourceChannels);
  return s != nullptr && !s->matrices.empty() && !s->work_a.empty() && !s->work_b.empty() && s->count >= 2 &&
         s->channels == w && c.sample_rate > 0 && !c.render_block.empty();
}

bool matrix_engaged(const RenderCore& c) {
  const uint32_t w = c.ring.channels() == 0 ? 2 : std::min(c.ring.channels(), kMaxSourceChannels);
  return !c.matrix.empty() && c.matrix_channels == w && !c.render_block.empty();
}

void evaluate_schedule(const RenderSchedule& s, double t, float* out) {
  const size_t size = static_cast<size_t>(s.channels) * kBedChannels;
  const float* first = s.matrices.data();
  if (!(t > s.times.front())) {  // also NaN
    std::memcpy(out, first, size * sizeof(float));
    return;
  }
  if (t >= s.times[s.count - 1]) {
    std::memcpy(out, first + static_cast<size_t>(s.count - 1) * size, size * sizeof(float));
    return;
  }
  // times[k - 1] <= t < times[k]: a time exactly on a keyframe starts its segment.
  const auto it = std::upper_bound(s.times.begin(), s.times.begin() + s.count, t);
  const size_t k = static_cast<size_t>(it - s.times.begin());
  const double span = s.times[k] - s.times[k - 1];
  const float f = span > 0 ? static_cast<float>((t - s.times[k - 1]) / span) : 0.0f;
  const float* a = first + (k - 1) * size;
  const float* b = first + k * size;
  for (size_t i = 0; i < size; ++i) out[i] = a[i] + f * (b[i] - a[i]);
}

namespace {

// What one render call takes from the ring, and how much silence it feeds
// through the mixer after the source's end.
struct Take {
  uint32_t taken = 0;
  uint32_t flush = 0;
  uint32_t owed = 0;  // what the mixer holds after the frames taken
  bool end = false;   // the stream ends with this call
};

Take plan_take(RenderCore& c, uint32_t n, uint32_t bed, int32_t mode) noexcept {
  Take t;
  // A call takes a whole block or, while the decoder is still delivering,
  // nothing: the frames that are there stay for the next call, so a clock
  // that can wait (and a capture of it) sees the audio without a gap. Only
  // at the end of the source is a short block the last one.
  const bool source_done = c.source_done.load(std::memory_order_acquire);
  const uint64_t available = c.ring.readable();
  if (available >= n) {
    t.taken = n;
  } else if (source_done) {
    t.taken = static_cast<uint32_t>(available);
  } else if (!c.awaiting_first.load(std::memory_order_relaxed) &&
             !c.source_done.load(std::memory_order_acquire)) {
    // (Looked at again: a decoder that finished just now is the end arriving.)
    c.underruns.fetch_add(1, std::memory_order_relaxed);
  }
  // In modes 1 and 2 the mixer holds the last stretch of what it was given
  // (its latency): once the source is done, silence is fed through it until
  // that stretch is out too.
  const bool mixing = (mode == 1 || mode == 2) && c.mixer != nullptr && bed == kBedChannels;
  if (mixing) t.owed = t.taken > 0 ? spatial::kLatency : c.mixer_tail;
  const bool last = source_done && available <= n;
  if (last) t.flush = std::min(n - t.taken, t.owed);
  // The decoder is done and this call takes what is left: the stream ends
  // here, and the output unit passes on whatever it still holds of it.
  t.end = last && t.flush == t.owed;
  return t;
}

}  // namespace

Status render_core(RenderCore& c, uint32_t& flags, const hw::TimeStamp& /*time*/, uint32_t frames,
                   BufferList& io) noexcept {
  if (frames == 0 || io.count == 0 || io.buffers == nullptr) return hw::kOk;
  if (c.source_block.empty()) {
    silence(io);
    return hw::kOk;
  }
  const uint32_t n = std::min(frames, kMaxFramesPerCall);
  const uint32_t width = c.ring.channels();
  const uint32_t bed = bed_width(c);

  const int32_t mode = c.render_mode.load(std::memory_order_relaxed);
  const Take take = plan_take(c, n, bed, mode);
  const uint32_t taken = take.taken;
  const uint32_t flush = take.flush;
  if (take.end) flags |= hw::kRenderEndOfStream;
  if (taken == 0 && flush == 0) {
    silence(io);
    flags |= hw::kRenderOutputIsSilence;
    return hw::kIoNotReady;
  }
  if (taken > 0) {
    c.ring.read(c.source_block.data(), taken);
    c.awaiting_first.store(false, std::memory_order_relaxed);
  }

  // ---- the bed ----
  float* block = c.source_block.data();
  uint32_t out_width = bed;
  if (schedule_engaged(c)) {
    RenderSchedule& s = *c.schedule;
    const uint64_t start = c.rendered_frames.load(std::memory_order_relaxed);
    evaluate_schedule(s, static_cast<double>(start) / c.sample_rate, s.work_a.data());
    evaluate_schedule(s, static_cast<double>(start + n) / c.sample_rate, s.work_b.data());
    render_schedule(block, taken, n, width, s.work_a.data(), s.work_b.data(), c.render_block.data());
    block = c.render_block.data();
    out_width = kBedChannels;
  } else if (matrix_engaged(c)) {
    render_matrix(block, taken, width, c.matrix.data(), c.render_block.data());
    block = c.render_block.data();
    out_width = kBedChannels;
  } else if (width != bed) {
    const uint32_t keep = std::min(width, bed);
    float* dst = c.render_block.data();
    for (uint32_t m = 0; m < taken; ++m) {
      std::memcpy(dst + static_cast<size_t>(m) * bed, block + static_cast<size_t>(m) * width, keep * sizeof(float));
      std::fill(dst + static_cast<size_t>(m) * bed + keep, dst + static_cast<size_t>(m + 1) * bed, 0.0f);
    }
    block = dst;
  }

  if (taken > 0) measure(c, block, taken, out_width);
  if (flush > 0) {
    std::fill(block + static_cast<size_t>(taken) * out_width,
              block + static_cast<size_t>(taken + flush) * out_width, 0.0f);
  }
  const uint32_t out_frames = taken + flush;

  // ---- render mode ----
  // Modes 1 and 2 render the twelve-channel bed binaurally through the
  // spatial mixer, the LFE taken out first and added back to both ears at
  // the LFE gain; without a mixer (or when it fails) they fall back to the
  // stereo downmix, which is mode 3.
  float* work = block;
  const float lfe_gain = c.lfe_downmix_gain.load(std::memory_order_relaxed);
  c.mixer_tail = 0;
  if ((mode == 1 || mode == 2) && out_width == kBedChannels && render_spatial(c, block, out_frames, lfe_gain)) {
    work = c.stereo_block.data();
    out_width = 2;
    c.mixer_tail = take.owed - flush;
  }
  if ((mode == 1 || mode == 2 || mode == 3) && out_width > 2) {
    downmix(block, out_frames, out_width, lfe_gain, c.stereo_block.data());
    work = c.stereo_block.data();
    out_width = 2;
  }

  // ---- processing ----
  kavro_eq_process(&c.dsp, work, out_frames, out_width);
  const int crossfeed = mode == 0 && width == 2 && out_width == 2;
  kavro_crossfeed_process(&c.dsp, work, out_frames, out_width, crossfeed);
  gain_and_limit(work, static_cast<size_t>(out_frames) * std::min(out_width, kBedChannels),
                 c.volume.load(std::memory_order_relaxed), c.limiter_on.load(std::memory_order_relaxed));

  c.rendered_frames.fetch_add(taken, std::memory_order_relaxed);
  deliver(work, out_width, out_frames, frames, n, io);
  return hw::kOk;
}

Status engine2_RenderCallback(void* player, uint32_t& flags, const hw::TimeStamp& time, uint32_t /*bus*/,
                              uint32_t frames, BufferList& io) {
  if (player == nullptr) return hw::kOk;
  return render_core(static_cast<Engine2Player*>(player)->core, flags, time, frames, io);
}

}  // namespace kavro::engine
