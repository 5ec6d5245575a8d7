// Control side of the equaliser and crossfeed: filter design and publishing.
// Runs on control threads; the render side is in dsp_render.cpp.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include <nlohmann/json.hpp>

#include "kavro-engine/native/dsp.hpp"

namespace {

using kavro::engine::seqlock_write_begin;
using kavro::engine::seqlock_write_end;

// A band gain or preamp beyond this is clamped rather than refused, so a request for +30 dB is
// designed as +24 dB. The Q limits work the same way, but only on values that are already finite
// and positive.
constexpr double kMaxGainDb = 24.0;
constexpr double kMinQ = 0.05;
constexpr double kMaxQ = 40.0;
constexpr double kDefaultRate = 48000.0;

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

struct CrossfeedPreset {
  double fc;
  double level_db;
};
// Indexed by mode - 1, so the rows must stay in the order of the mode numbers. Off has no row.
constexpr CrossfeedPreset kCrossfeedPresets[] = {
    {360.0, 6.0},  // mild
    {500.0, 4.5},  // medium
    {700.0, 3.0},  // strong
};

// Type number for an upper-cased tag, or -1.
int32_t design_type_of(const std::string& tag) {
  // The copy may allocate and throw, so callers need a handler; kavro_eq_set_params_json has one.
  // Only ASCII letters are folded, independent of locale, and the whole tag must match.
  std::string upper(tag);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "PK") return kKavroEqPeaking;
  if (upper == "LSC") return kKavroEqLowShelf;
  if (upper == "HSC") return kKavroEqHighShelf;
  return -1;
}

}  // namespace

extern "C" {

// The lock excludes only other control threads. The render functions never take it, and the fields
// from active_eq on are theirs, so this must not overlap with processing.
void kavro_eq_state_init(KavroDspState* state, double sample_rate) noexcept {
  if (state == nullptr) return;
  KavroDspState& s = *state;
  const std::lock_guard lock(s.writer_lock);
  s.eq_enabled.store(0, std::memory_order_relaxed);
  s.crossfeed_mode.store(kKavroCrossfeedOff, std::memory_order_relaxed);
  // Later designs read this stored rate. Coefficients already published are not recomputed when it
  // changes.
  s.sample_rate = finite_positive(sample_rate) ? sample_rate : kDefaultRate;
  s.published_eq.store(KavroEqSet{});
  s.published_crossfeed.store(KavroCrossfeedParams{});
  s.seq.store(0, std::memory_order_release);

  s.active_eq = s.pending_eq = KavroEqSet{};
  s.active_crossfeed = s.pending_crossfeed = KavroCrossfeedParams{};
  std::memset(s.eq_z1, 0, sizeof s.eq_z1);
  std::memset(s.eq_z2, 0, sizeof s.eq_z2);
  std::memset(s.eq_pending_z1, 0, sizeof s.eq_pending_z1);
  std::memset(s.eq_pending_z2, 0, sizeof s.eq_pending_z2);
  // Equal to the seq stored above, so take_snapshot reports nothing new until the first publish.
  s.last_seq = 0;
  s.snapshot_waiting = false;
  s.eq_crossfading = false;
  s.last_stride = 0;
  s.eq_mix = 0.0;
  s.crossfeed_states = s.crossfeed_pending_states = KavroCrossfeedStates{};
  s.crossfeed_mix = 0.0;
  s.crossfeed_crossfading = false;
}

// Returns 1 with coefficients in *out, or 0 with *out reset to a default KavroBiquad, so a refused
// design never leaves stale values behind.
int kavro_eq_design(int32_t type, KavroBiquad* out, double freq, double gain_db, double q,
                    double sample_rate) noexcept {
  if (out == nullptr) return 0;
  *out = KavroBiquad{};
  const double fs = sample_rate;
  // The frequency must lie strictly below half the sample rate: at 48000 Hz, 24000 is refused.
  if (!finite_positive(fs) || !std::isfinite(gain_db) || !finite_positive(freq) || freq >= fs / 2.0 ||
      !finite_positive(q)) {
    return 0;
  }

  // Dividing by 40 gives the square root of the linear gain, because each shape reaches a * a at
  // its full boost. For +24 dB, a is about 3.98 and a * a about 15.8. At 0 dB a is 1, numerator
  // and denominator coincide, and the filter changes nothing.
  const double a = std::pow(10.0, std::clamp(gain_db, -kMaxGainDb, kMaxGainDb) / 40.0);
  const double w = 2.0 * std::numbers::pi * freq / fs;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * std::clamp(q, kMinQ, kMaxQ));
  const double s = 2.0 * std::sqrt(a) * alpha;

  double b0, b1, b2, a0, a1, a2;
  switch (type) {
    case kKavroEqPeaking:
      b0 = 1.0 + alpha * a;
      b1 = -2.0 * cw;
      b2 = 1.0 - alpha * a;
      a0 = 1.0 + alpha / a;
      a1 = -2.0 * cw;
      a2 = 1.0 - alpha / a;
      break;
    case kKavroEqLowShelf:
      b0 = a * ((a + 1.0) - (a - 1.0) * cw + s);
      b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cw);
      b2 = a * ((a + 1.0) - (a - 1.0) * cw - s);
      a0 = (a + 1.0) + (a - 1.0) * cw + s;
      a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cw);
      a2 = (a + 1.0) + (a - 1.0) * cw - s;
      break;
    case kKavroEqHighShelf:
      b0 = a * ((a + 1.0) + (a - 1.0) * cw + s);
      b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cw);
      b2 = a * ((a + 1.0) + (a - 1.0) * cw - s);
      a0 = (a + 1.0) - (a - 1.0) * cw + s;
      a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cw);
      a2 = (a + 1.0) - (a - 1.0) * cw - s;
      break;
    default:
      return 0;
  }
  if (a0 == 0.0 || !std::isfinite(a0)) return 0;
  // Normalised so that a0 is 1, which is why run_chain needs only five coefficients. It subtracts
  // a1 and a2, so their signs must stay as they are here.
  const KavroBiquad d{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  if (!std::isfinite(d.b0) || !std::isfinite(d.b1) || !std::isfinite(d.b2) || !std::isfinite(d.a1) ||
      !std::isfinite(d.a2)) {
    return 0;
  }
  *out = d;
  return 1;
}

// Replaces the whole set and returns how many filters were kept. A count of 0 is valid and
// publishes the preamp alone.
int kavro_eq_apply(KavroDspState* state, const KavroEqFilter* filters, uint32_t count,
                   double preamp_db) noexcept {
  if (state == nullptr || (filters == nullptr && count > 0)) return -1;
  KavroDspState& s = *state;

  KavroEqSet set;
  const double p = std::isfinite(preamp_db) ? std::clamp(preamp_db, -kMaxGainDb, kMaxGainDb) : 0.0;
  set.preamp = std::pow(10.0, p / 20.0);
  // The limit applies before designing, so a refused filter among the first n is not made up for
  // by a later one.
  const uint32_t n = std::min(count, kKavroEqMaxFilters);
  for (uint32_t i = 0; i < n; ++i) {
    const KavroEqFilter& f = filters[i];
    KavroBiquad b;
    // Refused filters leave no gap: count advances only on success, and run_chain relies on the
    // first count entries being filled.
    if (kavro_eq_design(f.type, &b, f.freq, f.gain_db, f.q, s.sample_rate) == 1) set.biquads[set.count++] = b;
  }

  // All design work is done by now, which keeps the write window short; a block that meets it
  // keeps its old parameters. The lock is needed because the equaliser and the crossfeed publish
  // through the same seq.
  const std::lock_guard lock(s.writer_lock);
  seqlock_write_begin(s.seq);
  s.published_eq.store(set);
  seqlock_write_end(s.seq);
  return static_cast<int>(set.count);
}

// Expects an object such as {"preamp_db": -3, "filters": [["PK", 1000, 4, 1.4]]}, each entry being
// type, frequency, gain in dB and Q. A missing preamp means 0 dB, and missing filters publish an
// empty set.
int kavro_eq_set_params_json(KavroDspState* state, const char* text) noexcept {
  if (state == nullptr || text == nullptr) return -1;
  using nlohmann::json;
  try {
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return -2;

    double preamp_db = 0.0;
    if (const auto it = doc.find("preamp_db"); it != doc.end() && it->is_number()) preamp_db = it->get<double>();

    KavroEqFilter taken[kKavroEqMaxFilters];
    uint32_t n = 0;
    const auto filters = doc.find("filters");
    if (filters != doc.end() && filters->is_array()) {
      for (const json& e : *filters) {
        // Malformed entries are skipped without using a slot, so only well-formed ones count
        // towards the limit.
        if (n == kKavroEqMaxFilters) break;
        if (!e.is_array() || e.size() < 4 || !e[0].is_string()) continue;
        const int32_t type = design_type_of(e[0].get_ref<const std::string&>());
        if (type < 0 || !e[1].is_number() || !e[2].is_number() || !e[3].is_number()) continue;
        taken[n++] = KavroEqFilter{type, e[1].get<double>(), e[2].get<double>(), e[3].get<double>()};
      }
    }
    return kavro_eq_apply(state, taken, n, preamp_db);
  } catch (...) {
    // Only allocation can fail here; the text is then as good as unread.
    return -2;
  }
}

int kavro_eq_set_enabled(KavroDspState* state, int on) noexcept {
  if (state == nullptr) return -1;
  // Kept outside the sequence lock since no other data depends on it. kavro_eq_process reads it
  // once per block and ramps over that block.
  state->eq_enabled.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

int kavro_eq_get_enabled(const KavroDspState* state) noexcept {
  return state != nullptr ? state->eq_enabled.load(std::memory_order_relaxed) : 0;
}

// On failure *out is left untouched; a null out just checks the arguments. Off succeeds at any
// sample rate.
int kavro_crossfeed_design(int32_t mode, double sample_rate, KavroCrossfeedParams* out) noexcept {
  if (mode < kKavroCrossfeedOff || mode > kKavroCrossfeedStrong) return -2;
  KavroCrossfeedParams p;
  if (mode != kKavroCrossfeedOff) {
    const double fs = sample_rate;
    if (!finite_positive(fs)) return -2;
    const CrossfeedPreset& preset = kCrossfeedPresets[mode - 1];
    const double fc = preset.fc;
    const double level = preset.level_db;
    if (fc >= fs / 2.0) return -2;

    // The cross feed is a low-pass at fc that sits `level` dB under the
    // direct path at low frequencies; the direct path is a high-boosting
    // shelf that makes up for the highs the cross feed lacks, and `gain`
    // brings the sum of both paths back to unity at DC.
    const double gb_lo = -(5.0 / 6.0) * level - 3.0;
    // For the 500 Hz, 4.5 dB preset, gb_lo is -6.75 dB and g_lo about 0.46; gb_hi is -2.25 dB and
    // g_hi about 0.23. The direct path thus passes 0.77 at DC, 4.5 dB above the cross feed, and
    // fc_hi comes to about 710 Hz.
    const double g_lo = std::pow(10.0, gb_lo / 20.0);
    const double gb_hi = level / 6.0 - 3.0;
    const double g_hi = 1.0 - std::pow(10.0, gb_hi / 20.0);
    const double fc_hi = fc * std::pow(2.0, (gb_lo - 20.0 * std::log10(g_hi)) / 12.0);

    p.mode = mode;
    p.fc = fc;
    p.level_db = level;
    p.b1_lo = std::exp(-2.0 * std::numbers::pi * fc / fs);
    // The factor 1 - b1_lo cancels the gain of the recursion, leaving exactly g_lo at DC.
    p.a0_lo = g_lo * (1.0 - p.b1_lo);
    p.b1_hi = std::exp(-2.0 * std::numbers::pi * fc_hi / fs);
    p.a0_hi = 1.0 - g_hi * (1.0 - p.b1_hi);
    p.a1_hi = -p.b1_hi;
    p.gain = 1.0 / (1.0 - g_hi + g_lo);

    const double all[] = {gb_lo, g_lo, gb_hi, g_hi, fc_hi, p.b1_lo, p.a0_lo, p.b1_hi, p.a0_hi, p.gain};
    if (!std::all_of(std::begin(all), std::end(all), [](double v) { return std::isfinite(v); }) ||
        !(g_lo > 0.0) || !(g_hi > 0.0 && g_hi < 1.0)) {
      return -2;
    }
  }
  if (out != nullptr) *out = p;
  return 0;
}

int kavro_crossfeed_set_mode(KavroDspState* state, int32_t mode) noexcept {
  if (state == nullptr) return -1;
  KavroDspState& s = *state;
  KavroCrossfeedParams p;
  // Designed before anything is stored, so a refused mode leaves the previous one in force.
  const int rc = kavro_crossfeed_design(mode, s.sample_rate, &p);
  if (rc != 0) return rc;

  const std::lock_guard lock(s.writer_lock);
  s.crossfeed_mode.store(mode, std::memory_order_relaxed);
  seqlock_write_begin(s.seq);
  s.published_crossfeed.store(p);
  seqlock_write_end(s.seq);
  return 0;
}

// Reports the last accepted mode, which the render side may still be fading towards.
int32_t kavro_crossfeed_get_mode(const KavroDspState* state) noexcept {
  return state != nullptr ? state->crossfeed_mode.load(std::memory_order_relaxed) : kKavroCrossfeedOff;
}

}  // extern "C"
