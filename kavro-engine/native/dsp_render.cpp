// Render side of the equaliser and crossfeed.
//
// REAL-TIME: everything in this file runs on the render thread. No lock, no
// allocation, no logging, no exception, no system call. Parameters arrive
// only through the sequence lock in KavroDspState.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "kavro-engine/native/dsp.hpp"

namespace {

using kavro::engine::seqlock_read_begin;
using kavro::engine::seqlock_read_validate;

// Filter states are flushed below this magnitude after every block so that a
// decaying tail never lingers in denormals, which are slow on most CPUs.
constexpr double kFlushBelow = 1e-30;

using EqStates = double[kKavroEqMaxFilters][kKavroDspMaxChannels];

// A NaN or infinity from upstream would stick in a recursive filter for
// good; the filters see silence in its place.
inline double input_sample(float x) {
  const double d = x;
  return std::isfinite(d) ? d : 0.0;
}

inline void flush(double& z) {
  const double m = std::fabs(z);
  if (!(m >= kFlushBelow && m <= DBL_MAX)) z = 0.0;
}

// Copies the published parameters into the pending slots when a writer has
// published since the last snapshot and none is publishing now; a torn copy
// is dropped and the next block tries again.
bool take_snapshot(KavroDspState& s) {
  const uint32_t begin = seqlock_read_begin(s.seq);
  if ((begin & 1u) != 0 || begin == s.last_seq) return false;
  const KavroEqSet eq = s.published_eq.load();
  const KavroCrossfeedParams crossfeed = s.published_crossfeed.load();
  if (!seqlock_read_validate(s.seq, begin)) return false;
  s.pending_eq = eq;
  s.pending_crossfeed = crossfeed;
  s.last_seq = begin;
  return true;
}

// ---- Equaliser ----

// The preamp and then every biquad of the set, transposed direct form II.
inline double run_chain(const KavroEqSet& set, double x, double* z1, double* z2) {
  double u = x * set.preamp;
  for (uint32_t i = 0; i < set.count; ++i) {
    const KavroBiquad& b = set.biquads[i];
    const double y = b.b0 * u + z1[i];
    z1[i] = b.b1 * u - b.a1 * y + z2[i];
    z2[i] = b.b2 * u - b.a2 * y;
    u = y;
  }
  return u;
}

// One channel of a block. Without a ramp the wet share is 1 (the caller
// skips a block that is dry throughout), so the output is the wet signal.
template <bool kCrossfade>
void eq_channel(KavroDspState& s, float* block, uint32_t frames, uint32_t stride, uint32_t c, double target) {
  double z1[kKavroEqMaxFilters], z2[kKavroEqMaxFilters];
  double pz1[kKavroEqMaxFilters], pz2[kKavroEqMaxFilters];
  for (uint32_t i = 0; i < kKavroEqMaxFilters; ++i) {
    z1[i] = s.eq_z1[i][c];
    z2[i] = s.eq_z2[i][c];
    if constexpr (kCrossfade) {
      pz1[i] = s.eq_pending_z1[i][c];
      pz2[i] = s.eq_pending_z2[i][c];
    }
  }

  const KavroEqSet& active = s.active_eq;
  const KavroEqSet& pending = s.pending_eq;
  const double mix0 = s.eq_mix;
  const bool ramp = mix0 != target;
  const double n = frames;
  float* p = block + c;
  for (uint32_t k = 0; k < frames; ++k, p += stride) {
    const double x = input_sample(*p);
    double wet = run_chain(active, x, z1, z2);
    if (kCrossfade || ramp) {
      const double w = static_cast<double>(k + 1) / n;
      if constexpr (kCrossfade) wet = (1.0 - w) * wet + w * run_chain(pending, x, pz1, pz2);
      if (ramp) {
        const double mix = mix0 + (target - mix0) * w;
        wet = x * (1.0 - mix) + mix * wet;
      }
    }
    *p = static_cast<float>(wet);
  }

  for (uint32_t i = 0; i < kKavroEqMaxFilters; ++i) {
    s.eq_z1[i][c] = z1[i];
    s.eq_z2[i][c] = z2[i];
    if constexpr (kCrossfade) {
      s.eq_pending_z1[i][c] = pz1[i];
      s.eq_pending_z2[i][c] = pz2[i];
    }
  }
}

// Two channels side by side in one vector register: the steady state (no
// ramp, no crossfade) is where the time goes, and running a channel pair
// through the chain at once halves its arithmetic.
typedef double Pair __attribute__((vector_size(16)));

// A sample passing through the chain waits for each section in turn, so a
// plain frame-by-frame loop is bound by that latency rather than by the
// arithmetic. Here the sections are skewed in time instead: at step k
// section i works on frame k - i, taking what section i - 1 produced in the
// previous step, so all sections of a step are independent of each other.
// Each section still sees its samples in order and performs the same
// operations as run_chain, so the output is identical.
void eq_pair_steady(KavroDspState& s, float* block, uint32_t frames, uint32_t stride, uint32_t c) {
  const KavroEqSet& set = s.active_eq;
  const uint32_t n = set.count;
  const Pair preamp = {set.preamp, set.preamp};
  float* in = block + c;
  if (n == 0) {
    for (uint32_t k = 0; k < frames; ++k, in += stride) {
      const Pair u = Pair{input_sample(in[0]), input_sample(in[1])} * preamp;
      in[0] = static_cast<float>(u[0]);
      in[1] = static_cast<float>(u[1]);
    }
    return;
  }

  Pair b0[kKavroEqMaxFilters], b1[kKavroEqMaxFilters], b2[kKavroEqMaxFilters];
  Pair a1[kKavroEqMaxFilters], a2[kKavroEqMaxFilters];
  Pair z1[kKavroEqMaxFilters], z2[kKavroEqMaxFilters];
  Pair d[kKavroEqMaxFilters];  // each section's output of the previous step
  for (uint32_t i = 0; i < n; ++i) {
    const KavroBiquad& b = set.biquads[i];
    b0[i] = Pair{b.b0, b.b0};
    b1[i] = Pair{b.b1, b.b1};
    b2[i] = Pair{b.b2, b.b2};
    a1[i] = Pair{b.a1, b.a1};
    a2[i] = Pair{b.a2, b.a2};
    z1[i] = Pair{s.eq_z1[i][c], s.eq_z1[i][c + 1]};
    z2[i] = Pair{s.eq_z2[i][c], s.eq_z2[i][c + 1]};
  }

  const auto section = [&](uint32_t i, Pair u) {
    const Pair y = b0[i] * u + z1[i];
    z1[i] = b1[i] * u - a1[i] * y + z2[i];
    z2[i] = b2[i] * u - a2[i] * y;
    d[i] = y;
  };

  float* out = block + c;  // trails `in` by n - 1 frames, so in-place is safe
  const uint32_t steps = frames + n - 1;
  for (uint32_t k = 0; k < steps; ++k) {
    const uint32_t first = k >= frames ? k - frames + 1 : 0;  // sections with a frame at this step
    const uint32_t last = std::min(k, n - 1);
    // Downwards, so that d[i - 1] still holds the previous step's value.
    for (uint32_t i = last; i >= std::max(first, 1u); --i) section(i, d[i - 1]);
    if (first == 0) {
      section(0, Pair{input_sample(in[0]), input_sample(in[1])} * preamp);
      in += stride;
    }
    if (last == n - 1) {
      out[0] = static_cast<float>(d[n - 1][0]);
      out[1] = static_cast<float>(d[n - 1][1]);
      out += stride;
    }
  }

  for (uint32_t i = 0; i < n; ++i) {
    s.eq_z1[i][c] = z1[i][0];
    s.eq_z1[i][c + 1] = z1[i][1];
    s.eq_z2[i][c] = z2[i][0];
    s.eq_z2[i][c + 1] = z2[i][1];
  }
}

void clear(EqStates& z) { std::memset(z, 0, sizeof z); }

// ---- Crossfeed ----

// One frame through one parameter set: the low-passed cross feed plus the
// high-boosted direct path. Mode 0 passes the frame through and keeps its
// filters at rest.
inline void crossfeed_frame(const KavroCrossfeedParams& p, KavroCrossfeedStates& st, const double x[2],
                            double wet[2]) {
  if (p.mode == kKavroCrossfeedOff) {
    st = KavroCrossfeedStates{};
    for (int ch = 0; ch < 2; ++ch) {
      st.prev[ch] = x[ch];
      wet[ch] = x[ch];
    }
    return;
  }
  for (int ch = 0; ch < 2; ++ch) {
    st.lo[ch] = p.a0_lo * x[ch] + p.b1_lo * st.lo[ch];
    st.hi[ch] = p.a0_hi * x[ch] + p.a1_hi * st.prev[ch] + p.b1_hi * st.hi[ch];
    st.prev[ch] = x[ch];
  }
  wet[0] = p.gain * (st.hi[0] + st.lo[1]);
  wet[1] = p.gain * (st.hi[1] + st.lo[0]);
}

// The steady state of an audible crossfeed: one parameter set at full mix,
// with its states kept in locals for the whole block.
void crossfeed_steady(const KavroCrossfeedParams& p, KavroCrossfeedStates& st, float* block, uint32_t frames) {
  const double a0_lo = p.a0_lo, b1_lo = p.b1_lo;
  const double a0_hi = p.a0_hi, a1_hi = p.a1_hi, b1_hi = p.b1_hi, gain = p.gain;
  double lo_l = st.lo[0], lo_r = st.lo[1], hi_l = st.hi[0], hi_r = st.hi[1];
  double prev_l = st.prev[0], prev_r = st.prev[1];
  for (uint32_t k = 0; k < frames; ++k) {
    float* f = block + 2 * static_cast<size_t>(k);
    const double xl = input_sample(f[0]), xr = input_sample(f[1]);
    lo_l = a0_lo * xl + b1_lo * lo_l;
    lo_r = a0_lo * xr + b1_lo * lo_r;
    hi_l = a0_hi * xl + a1_hi * prev_l + b1_hi * hi_l;
    hi_r = a0_hi * xr + a1_hi * prev_r + b1_hi * hi_r;
    prev_l = xl;
    prev_r = xr;
    f[0] = static_cast<float>(gain * (hi_l + lo_r));
    f[1] = static_cast<float>(gain * (hi_r + lo_l));
  }
  st.lo[0] = lo_l;
  st.lo[1] = lo_r;
  st.hi[0] = hi_l;
  st.hi[1] = hi_r;
  st.prev[0] = prev_l;
  st.prev[1] = prev_r;
}

void flush(KavroCrossfeedStates& st) {
  for (int ch = 0; ch < 2; ++ch) {
    flush(st.lo[ch]);
    flush(st.hi[ch]);
    flush(st.prev[ch]);
  }
}

}  // namespace

extern "C" {

void kavro_eq_process(KavroDspState* state, float* block, uint32_t frames, uint32_t stride) noexcept {
  if (state == nullptr) return;
  KavroDspState& s = *state;
  const bool enabled = s.eq_enabled.load(std::memory_order_relaxed) != 0;

  if (take_snapshot(s) || s.snapshot_waiting) {
    s.snapshot_waiting = false;
    if (!enabled && s.eq_mix == 0.0 && !s.eq_crossfading) {
      s.active_eq = s.pending_eq;  // inaudible: no need to crossfade
      clear(s.eq_z1);
      clear(s.eq_z2);
    } else {
      // The new chain starts from the old chain's states, so that filters
      // that stayed similar continue without a transient.
      std::memcpy(s.eq_pending_z1, s.eq_z1, sizeof s.eq_z1);
      std::memcpy(s.eq_pending_z2, s.eq_z2, sizeof s.eq_z2);
      s.eq_crossfading = true;
    }
  }

  if (!enabled && s.eq_mix == 0.0 && !s.eq_crossfading) return;  // bit-exact pass-through
  if (block == nullptr || frames == 0 || stride == 0) return;

  if (stride != s.last_stride) {
    // The states belong to the old channel layout.
    clear(s.eq_z1);
    clear(s.eq_z2);
    clear(s.eq_pending_z1);
    clear(s.eq_pending_z2);
    s.last_stride = stride;
  }

  const double target = enabled ? 1.0 : 0.0;
  // Fully dry (off, ramped out, with a new set still marked for a crossfade):
  // the block stays as it is and the set is installed below.
  const uint32_t channels =
      target == 0.0 && s.eq_mix == 0.0 ? 0 : std::min(stride, kKavroDspMaxChannels);
  const bool steady = !s.eq_crossfading && s.eq_mix == target;
  for (uint32_t c = 0; c < channels;) {
    if (steady && c + 1 < channels) {
      eq_pair_steady(s, block, frames, stride, c);
      c += 2;
      continue;
    }
    if (s.eq_crossfading) {
      eq_channel<true>(s, block, frames, stride, c, target);
    } else {
      eq_channel<false>(s, block, frames, stride, c, target);
    }
    ++c;
  }
  s.eq_mix = target;

  if (s.eq_crossfading) {
    s.active_eq = s.pending_eq;
    std::memcpy(s.eq_z1, s.eq_pending_z1, sizeof s.eq_z1);
    std::memcpy(s.eq_z2, s.eq_pending_z2, sizeof s.eq_z2);
    s.eq_crossfading = false;
  }
  if (s.eq_mix == 0.0) {
    // Ramped out: the next enable starts the filters from rest rather than
    // from a tail of long-gone audio.
    clear(s.eq_z1);
    clear(s.eq_z2);
  }
  for (uint32_t i = 0; i < kKavroEqMaxFilters; ++i) {
    for (uint32_t c = 0; c < kKavroDspMaxChannels; ++c) {
      // Slots past the set's count stay at rest for a later, longer set.
      if (i >= s.active_eq.count) {
        s.eq_z1[i][c] = 0.0;
        s.eq_z2[i][c] = 0.0;
      } else {
        flush(s.eq_z1[i][c]);
        flush(s.eq_z2[i][c]);
      }
    }
  }
}

void kavro_crossfeed_process(KavroDspState* state, float* block, uint32_t frames, uint32_t channels,
                             int engaged) noexcept {
  if (state == nullptr || channels == 0) return;
  KavroDspState& s = *state;
  if (take_snapshot(s)) s.snapshot_waiting = true;  // the equaliser installs its part next block

  const bool on = channels == 2 && engaged != 0;
  if (!(s.pending_crossfeed == s.active_crossfeed)) {
    if (on && (s.crossfeed_mix != 0.0 || s.crossfeed_crossfading)) {
      s.crossfeed_crossfading = true;
      s.crossfeed_pending_states =
          s.pending_crossfeed.mode != kKavroCrossfeedOff ? s.crossfeed_states : KavroCrossfeedStates{};
    } else {
      s.active_crossfeed = s.pending_crossfeed;
      s.crossfeed_states = KavroCrossfeedStates{};
      s.crossfeed_pending_states = KavroCrossfeedStates{};
    }
  }

  if (!on) {
    // Lost the render conditions: stop at once, without a ramp.
    s.crossfeed_mix = 0.0;
    s.active_crossfeed = s.pending_crossfeed;
    s.crossfeed_states = KavroCrossfeedStates{};
    s.crossfeed_pending_states = KavroCrossfeedStates{};
    s.crossfeed_crossfading = false;
    return;
  }

  const bool crossfading = s.crossfeed_crossfading;
  const KavroCrossfeedParams& in_force = crossfading ? s.pending_crossfeed : s.active_crossfeed;
  const double target = in_force.mode != kKavroCrossfeedOff ? 1.0 : 0.0;
  if (!crossfading && s.crossfeed_mix == 0.0 && s.active_crossfeed.mode == kKavroCrossfeedOff) return;
  if (block == nullptr || frames == 0) return;

  if (!crossfading && s.crossfeed_mix == 1.0 && target == 1.0) {
    crossfeed_steady(s.active_crossfeed, s.crossfeed_states, block, frames);
    flush(s.crossfeed_states);
    return;
  }

  const KavroCrossfeedParams active = s.active_crossfeed;
  const KavroCrossfeedParams pending = s.pending_crossfeed;
  KavroCrossfeedStates st = s.crossfeed_states;
  KavroCrossfeedStates pst = s.crossfeed_pending_states;
  const double mix0 = s.crossfeed_mix;
  const double n = frames;
  for (uint32_t k = 0; k < frames; ++k) {
    float* f = block + 2 * static_cast<size_t>(k);
    const double x[2] = {input_sample(f[0]), input_sample(f[1])};
    double wet[2];
    crossfeed_frame(active, st, x, wet);
    const double w = static_cast<double>(k + 1) / n;
    if (crossfading) {
      double wet_pending[2];
      crossfeed_frame(pending, pst, x, wet_pending);
      for (int ch = 0; ch < 2; ++ch) wet[ch] = (1.0 - w) * wet[ch] + w * wet_pending[ch];
    }
    const double mix = mix0 + (target - mix0) * w;
    for (int ch = 0; ch < 2; ++ch) f[ch] = static_cast<float>(wet[ch] * mix + x[ch] * (1.0 - mix));
  }

  s.crossfeed_mix = target;
  if (crossfading) {
    s.active_crossfeed = pending;
    s.crossfeed_states = pst;
    s.crossfeed_pending_states = KavroCrossfeedStates{};
    s.crossfeed_crossfading = false;
  } else {
    s.crossfeed_states = st;
  }
  flush(s.crossfeed_states);
  flush(s.crossfeed_pending_states);
}

}  // extern "C"
