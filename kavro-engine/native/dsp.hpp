// The native engine's output processing: a parametric equaliser of up to ten
// biquads with a preamp, and a headphone crossfeed with three strengths.
//
// Control threads set parameters (design, publish); the render thread runs
// the process functions on each output block, the equaliser first. The two
// sides meet only in a sequence lock and two plain atomics, so the render
// thread never waits for a control thread. Changes are ramped or crossfaded
// over one render block.
//
// The player's flat API applies these functions to its own state and
// forwards a null handle as a null state, which these functions answer with
// the documented null results:
//   zezuz2_eq_set_params(h, text)      -> kavro_eq_set_params_json(h ? &h->dsp : nullptr, text)
//   zezuz2_eq_set_enabled(h, on)       -> kavro_eq_set_enabled(...)
//   zezuz2_eq_get_enabled(h)           -> kavro_eq_get_enabled(...)
//   atmos_crossfeed_set_mode(h, mode)  -> kavro_crossfeed_set_mode(...)
//   atmos_crossfeed_get_mode(h)        -> kavro_crossfeed_get_mode(...)
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kavro-engine/native/seqlock.hpp"

inline constexpr uint32_t kKavroEqMaxFilters = 10;
inline constexpr uint32_t kKavroDspMaxChannels = 12;

// Filter design types.
inline constexpr int32_t kKavroEqPeaking = 0;    // "PK"
inline constexpr int32_t kKavroEqLowShelf = 1;   // "LSC"
inline constexpr int32_t kKavroEqHighShelf = 2;  // "HSC"

// `CrossfeedMode`.
inline constexpr int32_t kKavroCrossfeedOff = 0;
inline constexpr int32_t kKavroCrossfeedMild = 1;    // 360 Hz, 6.0 dB
inline constexpr int32_t kKavroCrossfeedMedium = 2;  // 500 Hz, 4.5 dB
inline constexpr int32_t kKavroCrossfeedStrong = 3;  // 700 Hz, 3.0 dB

struct KavroEqFilter {
  int32_t type = kKavroEqPeaking;
  double freq = 0.0;     // Hz
  double gain_db = 0.0;  // dB
  double q = 0.0;
};

// Coefficients normalised by a0.
struct KavroBiquad {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

  bool operator==(const KavroBiquad&) const = default;
};

// One equaliser set as the render thread takes it: the first `count` biquads
// run in order after the preamp.
struct KavroEqSet {
  uint32_t count = 0;
  uint32_t reserved = 0;  // keeps the layout free of padding for the sequence lock
  double preamp = 1.0;    // linear gain
  KavroBiquad biquads[kKavroEqMaxFilters];

  bool operator==(const KavroEqSet&) const = default;
};
static_assert(sizeof(KavroEqSet) == 16 + kKavroEqMaxFilters * sizeof(KavroBiquad));

struct KavroCrossfeedParams {
  int32_t mode = kKavroCrossfeedOff;
  int32_t reserved = 0;  // keeps the layout free of padding for the sequence lock
  double fc = 0.0;        // cut-off of the cross-feed low-pass, Hz
  double level_db = 0.0;  // feed level, dB
  double a0_lo = 0.0, b1_lo = 0.0;
  double a0_hi = 0.0, a1_hi = 0.0, b1_hi = 0.0;
  double gain = 1.0;

  bool operator==(const KavroCrossfeedParams&) const = default;
};
static_assert(sizeof(KavroCrossfeedParams) == 8 + 8 * sizeof(double));

// Per-side states of one crossfeed path (index 0 left, 1 right).
struct KavroCrossfeedStates {
  double lo[2] = {0.0, 0.0};    // low-pass of the cross feed
  double hi[2] = {0.0, 0.0};    // high boost of the direct path
  double prev[2] = {0.0, 0.0};  // previous input sample

  bool operator==(const KavroCrossfeedStates&) const = default;
};

struct KavroDspState {
  // Shared between threads.
  std::atomic<int32_t> eq_enabled{0};
  std::atomic<uint32_t> seq{0};  // odd while a writer publishes
  std::atomic<int32_t> crossfeed_mode{kKavroCrossfeedOff};

  // Written only by kavro_eq_state_init; read by writers.
  double sample_rate = 48000.0;

  // Written by control threads under `seq` (and `writer_lock`).
  kavro::engine::SeqlockCell<KavroEqSet> published_eq;
  kavro::engine::SeqlockCell<KavroCrossfeedParams> published_crossfeed;

  // Everything below belongs to the render thread alone.
  KavroEqSet active_eq, pending_eq;
  KavroCrossfeedParams active_crossfeed, pending_crossfeed;
  double eq_z1[kKavroEqMaxFilters][kKavroDspMaxChannels] = {};
  double eq_z2[kKavroEqMaxFilters][kKavroDspMaxChannels] = {};
  double eq_pending_z1[kKavroEqMaxFilters][kKavroDspMaxChannels] = {};
  double eq_pending_z2[kKavroEqMaxFilters][kKavroDspMaxChannels] = {};
  uint32_t last_seq = 0;
  bool snapshot_waiting = false;  // taken by the crossfeed step, not yet installed by the equaliser
  bool eq_crossfading = false;
  uint32_t last_stride = 0;
  double eq_mix = 0.0;  // wet share at the end of the previous block
  KavroCrossfeedStates crossfeed_states, crossfeed_pending_states;
  double crossfeed_mix = 0.0;
  bool crossfeed_crossfading = false;

  // Serialises the publishing writers (two at once would break the sequence
  // lock). Never taken by the render thread.
  std::mutex writer_lock;
};

extern "C" {

// ---- Control side: any thread but the render thread. ----

// Resets the whole state for a player running at `sample_rate` (48000 when
// not finite or not positive): equaliser off with no filters, crossfeed off.
// Not to be called while the render thread may process with this state.
void kavro_eq_state_init(KavroDspState* state, double sample_rate) noexcept;

// Designs one peaking or shelving biquad. Gain is limited to +-24 dB and Q
// to 0.05..40. Returns 1, or 0 when rejected (non-finite or non-positive
// values, f0 >= fs/2, unknown type, unusable coefficients); `out` then holds
// the identity.
int kavro_eq_design(int32_t type, KavroBiquad* out, double freq, double gain_db, double q,
                    double sample_rate) noexcept;

// Designs the first min(count, 10) filters at the state's rate, drops the
// rejected ones, and publishes the set with the preamp (non-finite -> 0 dB,
// limited to +-24 dB). Returns the number of filters kept; -1 for a null
// state, or null filters with a non-zero count.
int kavro_eq_apply(KavroDspState* state, const KavroEqFilter* filters, uint32_t count,
                   double preamp_db) noexcept;

// Reads an `EqParams` text leniently (entries that are not [tag, number,
// number, number] with a known tag are skipped, at most ten taken) and
// applies it. Returns the number of filters in effect (0..10); -1 for a null
// state or text; -2 when the text is not a JSON object.
int kavro_eq_set_params_json(KavroDspState* state, const char* text) noexcept;

// 0, or -1 for a null state. The change ramps in or out over the next block.
int kavro_eq_set_enabled(KavroDspState* state, int on) noexcept;
// 1 or 0; 0 for a null state.
int kavro_eq_get_enabled(const KavroDspState* state) noexcept;

// Derives the crossfeed coefficients of `mode` at `sample_rate`. Returns 0,
// or -2 when the mode is not 0..3 or its cut-off is not below fs/2.
int kavro_crossfeed_design(int32_t mode, double sample_rate, KavroCrossfeedParams* out) noexcept;

// Returns 0; -1 for a null state; -2 when the mode is not 0..3 or cannot be
// computed at the state's rate, in which case mode and parameters stay.
int kavro_crossfeed_set_mode(KavroDspState* state, int32_t mode) noexcept;
// The mode last set; 0 for a null state.
int32_t kavro_crossfeed_get_mode(const KavroDspState* state) noexcept;

// ---- Render thread only: no lock, no allocation, no system call. ----

// Equalises `frames` interleaved frames of `stride` channels in place; the
// first min(stride, 12) channels are processed, the rest pass unchanged.
// While the equaliser is off and fully ramped out, the block is untouched.
void kavro_eq_process(KavroDspState* state, float* block, uint32_t frames, uint32_t stride) noexcept;

// Crossfeeds interleaved stereo in place. `engaged` is non-zero only when the
// render conditions call for it (stereo output from a stereo source without
// spatial rendering); with it off, or `channels` other than 2, the block is
// untouched and the crossfeed stops at once.
void kavro_crossfeed_process(KavroDspState* state, float* block, uint32_t frames, uint32_t channels,
                             int engaged) noexcept;

}  // extern "C"
