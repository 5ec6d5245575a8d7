/*
 * Tests the equaliser at three levels: the coefficients of a single biquad against an analog
 * prototype, the block processor against that same analytic response, and the JSON text that feeds
 * it. A processing test makes a state for a sample rate, publishes a filter set and preamp, and
 * runs interleaved float blocks through it in place. Switching on is a separate step: a new state
 * is off and passes its input through, whatever has been published. Enabling or replacing a set
 * ramps over one block, so exact comparisons of the settled signal start after the first one. The
 * tests share no state; each builds its own.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/native/dsp.hpp"
#include "kavro-engine/src/eq_params.hpp"
#include "tests/unit/engine/dsp_test_util.hpp"

namespace kavro::test::dsp {
namespace {

// Non-finite values for frequency, gain, Q, preamp and rate: a filter that has one is refused,
// while a preamp or player rate falls back to a default.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One design request with the gain and Q its result must show. The request goes to the code under
// test, ref_gain and ref_q only to the analog reference, so they differ just where a limit acts:
// +30 dB requested, 24 expected.
struct DesignCase {
  const char* name;
  int32_t type;
  double f0, gain, q, fs;
  double ref_gain, ref_q;  // what the design is expected to realise after its limits
};

// Compares complex responses, so a wrong phase fails as surely as a wrong magnitude.
TEST(EqDesign, MatchesAnalogPrototypeUnderBilinearTransformIncludingLimits) {
  const DesignCase cases[] = {
      {"peak 1k +6", kKavroEqPeaking, 1000, 6, 1, 48000, 6, 1},
      {"notch-like cut", kKavroEqPeaking, 100, -12, 4, 44100, -12, 4},
      {"peak near the top", kKavroEqPeaking, 15000, 3, 0.7, 96000, 3, 0.7},
      {"narrow low peak at high rate", kKavroEqPeaking, 20, 9, 10, 192000, 9, 10},
      {"low shelf boost", kKavroEqLowShelf, 100, 6, 0.707, 48000, 6, 0.707},
      {"low shelf cut", kKavroEqLowShelf, 300, -9, 1.2, 44100, -9, 1.2},
      {"high shelf boost", kKavroEqHighShelf, 8000, 4, 0.7, 48000, 4, 0.7},
      {"high shelf cut", kKavroEqHighShelf, 3000, -6, 2, 192000, -6, 2},
      {"gain +30 limited to +24", kKavroEqPeaking, 1000, 30, 1, 48000, 24, 1},
      {"gain -30 limited to -24", kKavroEqPeaking, 1000, -30, 1, 48000, -24, 1},
      {"Q 100 limited to 40", kKavroEqPeaking, 1000, 6, 100, 48000, 6, 40},
      {"Q 0.01 limited to 0.05", kKavroEqPeaking, 1000, 6, 0.01, 48000, 6, 0.05},
      {"shelf gain limited", kKavroEqLowShelf, 200, 40, 0.7, 48000, 24, 0.7},
      {"shelf gain and Q limited", kKavroEqHighShelf, 5000, -40, 0.001, 48000, -24, 0.05},
  };
  for (const auto& c : cases) {
    KavroBiquad b;
    ASSERT_EQ(kavro_eq_design(c.type, &b, c.f0, c.gain, c.q, c.fs), 1) << c.name;
    // Steps by a ratio, about three points per octave, and stops below half the rate, where the
    // digital response ends.
    for (double f = 10.0; f < c.fs / 2.0; f *= 1.25) {
      const Complex got = biquad_response(b, f, c.fs);
      const Complex want = analog_eq_response(c.type, c.f0, c.ref_gain, c.ref_q, c.fs, f);
      // The error is relative, which keeps deep cuts as strictly checked as boosts: at -24 dB the
      // wanted magnitude is about 0.063, so only about 6e-9 of absolute error passes.
      EXPECT_LT(std::abs(got - want) / std::abs(want), 1e-7) << c.name << " at " << f << " Hz";
    }
  }
}

// Marks the border between limiting and refusing. A finite gain of 40 dB or a Q of 0.01 is pulled
// into range by the test above, but an infinite gain or a Q of 0 yields no filter at all.
TEST(EqDesign, RejectsUndesignableFiltersWithIdentityOutput) {
  struct Case {
    const char* name;
    int32_t type;
    double f0, gain, q, fs;
  };
  const Case cases[] = {
      {"f0 at half the rate", kKavroEqPeaking, 24000, 6, 1, 48000},
      {"f0 above half the rate", kKavroEqHighShelf, 30000, 6, 1, 48000},
      {"f0 zero", kKavroEqPeaking, 0, 6, 1, 48000},
      {"f0 negative", kKavroEqLowShelf, -5, 6, 1, 48000},
      {"f0 NaN", kKavroEqPeaking, kNaN, 6, 1, 48000},
      {"f0 infinite", kKavroEqPeaking, kInf, 6, 1, 48000},
      {"gain NaN", kKavroEqPeaking, 1000, kNaN, 1, 48000},
      {"gain infinite", kKavroEqLowShelf, 1000, -kInf, 1, 48000},
      {"Q zero", kKavroEqPeaking, 1000, 6, 0, 48000},
      {"Q negative", kKavroEqPeaking, 1000, 6, -1, 48000},
      {"Q NaN", kKavroEqHighShelf, 1000, 6, kNaN, 48000},
      {"rate zero", kKavroEqPeaking, 1000, 6, 1, 0},
      {"rate NaN", kKavroEqPeaking, 1000, 6, 1, kNaN},
      {"unknown type", 3, 1000, 6, 1, 48000},
      {"negative type", -1, 1000, 6, 1, 48000},
  };
  // A leading 1 and four zeros make the output equal the input, so a caller that ignores the
  // return value still gets a harmless filter.
  const KavroBiquad identity{1.0, 0.0, 0.0, 0.0, 0.0};
  for (const auto& c : cases) {
    // Filled with sevens first, so a refusal that returned without writing the output would be
    // noticed.
    KavroBiquad b{7, 7, 7, 7, 7};
    EXPECT_EQ(kavro_eq_design(c.type, &b, c.f0, c.gain, c.q, c.fs), 0) << c.name;
    EXPECT_EQ(b, identity) << c.name;
  }
}

// The processed signal, measured, against the designed transfer function.
TEST(EqProcessing, MeasuredSineGainsFollowTheAnalyticResponse) {
  struct Case {
    const char* name;
    KavroEqFilter filter;
    double fs;
    std::vector<double> freqs;
  };
  const Case cases[] = {
      {"peak 1k +6 Q1", {kKavroEqPeaking, 1000, 6, 1}, 48000, {50, 100, 300, 700, 1000, 1400, 3000, 10000, 20000}},
      {"low shelf 100 +6", {kKavroEqLowShelf, 100, 6, 0.707}, 48000, {20, 60, 100, 200, 1000, 10000}},
      {"high shelf 8k -4", {kKavroEqHighShelf, 8000, -4, 0.7}, 44100, {100, 2000, 6000, 8000, 12000, 20000}},
      {"narrow cut at 96k", {kKavroEqPeaking, 2500, -10, 8}, 96000, {2000, 2400, 2500, 2600, 3000, 40000}},
  };
  for (const auto& c : cases) {
    // Each frequency gets a fresh state, which keeps the filter memory and enable ramp of one
    // measurement out of the next.
    for (double f : c.freqs) {
      auto s = make_state(c.fs);
      ASSERT_EQ(kavro_eq_apply(s.get(), &c.filter, 1, 0.0), 1) << c.name;
      kavro_eq_set_enabled(s.get(), 1);
      const double want =
          db(std::abs(analog_eq_response(c.filter.type, c.filter.freq, c.filter.gain_db, c.filter.q, c.fs, f)));
      // 0.05 dB is about 0.6 percent of amplitude.
      EXPECT_NEAR(measured_eq_gain_db(*s, f, c.fs), want, 0.05) << c.name << " at " << f << " Hz";
    }
  }
}

// The 6 dB is a literal, since a peak's gain at its centre is its set gain; a mistake in the
// analytic reference cannot hide here. Strides 1, 2 and 3 give a lone channel, a pair, and a pair
// with one left over.
TEST(EqProcessing, PeakOf6dBAt1kHzMeasuresSixDecibels) {
  for (uint32_t stride : {1u, 2u, 3u}) {
    auto s = make_state(48000);
    const KavroEqFilter pk{kKavroEqPeaking, 1000, 6, 1};
    ASSERT_EQ(kavro_eq_apply(s.get(), &pk, 1, 0.0), 1);
    kavro_eq_set_enabled(s.get(), 1);
    EXPECT_NEAR(measured_eq_gain_db(*s, 1000, 48000, stride), 6.0, 0.05) << stride;
  }
}

// Channels are processed in pairs where possible; every channel must come
// out exactly as if it had been processed alone, for any set size, channel
// layout and block length.
TEST(EqProcessing, EachChannelIsProcessedAsIfAlone) {
  // Cycles through the three types with alternating boosts and cuts. The frequencies run from 80
  // Hz to 80 * 10 * 10 = 8000 Hz, below half of 44100, so none of the ten is dropped as
  // undesignable.
  std::vector<KavroEqFilter> filters;
  for (int i = 0; i < 10; ++i) {
    filters.push_back({i % 3, 80.0 * (i + 1) * (i + 1), (i % 2 ? -4.0 : 5.0), 0.6 + 0.4 * i});
  }
  for (uint32_t count : {0u, 1u, 2u, 5u, 10u}) {
    // 2 is a single pair, 3 and 5 leave an odd channel, 12 is the most that are processed, and 14
    // adds two that pass through.
    for (uint32_t stride : {2u, 3u, 5u, 12u, 14u}) {
      for (uint32_t block : {1u, 7u, 64u, 513u}) {
        const size_t frames = 2000;
        const std::vector<float> in = noise(frames * stride, count * 100 + stride);
        auto multi = make_state(44100);
        kavro_eq_apply(multi.get(), filters.data(), count, -1.5);
        kavro_eq_set_enabled(multi.get(), 1);
        std::vector<float> out = in;
        run_eq(*multi, out, stride, block);
        // Channels from the thirteenth on are left out: they pass unprocessed, while the mono copy
        // would be filtered.
        for (uint32_t c = 0; c < std::min(stride, 12u); ++c) {
          std::vector<float> mono(frames);
          for (size_t k = 0; k < frames; ++k) mono[k] = in[k * stride + c];
          // The mono run needs the same block length as the multichannel one, because the enable
          // ramp is as long as the first block and would otherwise differ.
          auto single = make_state(44100);
          kavro_eq_apply(single.get(), filters.data(), count, -1.5);
          kavro_eq_set_enabled(single.get(), 1);
          run_eq(*single, mono, 1, block);
          size_t mismatches = 0;
          for (size_t k = 0; k < frames; ++k) {
            // Compares bits, so even 0.0 against -0.0 counts. Mismatches are summed to report one
            // failure per channel instead of one per sample.
            if (std::memcmp(&mono[k], &out[k * stride + c], sizeof(float)) != 0) ++mismatches;
          }
          EXPECT_EQ(mismatches, 0u) << count << " filters, stride " << stride << ", block " << block
                                    << ", channel " << c;
        }
      }
    }
  }
}

// Limits are checked on the measured signal, not on coefficients. The preamp has the same 24 dB
// bounds as a filter, and its gain adds in dB: a +6 peak at its centre with a -3 preamp gives 3.
TEST(EqProcessing, GainAndPreampLimitsApplyToTheSignal) {
  struct Case {
    const char* name;
    std::vector<KavroEqFilter> filters;
    double preamp_db;
    double f;
    double want_db;
  };
  const Case cases[] = {
      {"filter +30 acts as +24", {{kKavroEqPeaking, 1000, 30, 1}}, 0, 1000, 24},
      {"filter -30 acts as -24", {{kKavroEqPeaking, 1000, -30, 1}}, 0, 1000, -24},
      {"preamp -40 acts as -24", {}, -40, 1000, -24},
      {"preamp +40 acts as +24", {}, 40, 1000, 24},
      {"preamp -6", {}, -6, 1000, -6},
      {"preamp NaN acts as 0", {}, kNaN, 1000, 0},
      {"preamp infinite acts as 0", {}, kInf, 1000, 0},
      {"preamp and filter add", {{kKavroEqPeaking, 1000, 6, 1}}, -3, 1000, 3},
  };
  for (const auto& c : cases) {
    auto s = make_state(48000);
    // The preamp-only cases pass an empty vector, whose data() may be null; with a count of 0 that
    // is a valid call and returns 0.
    EXPECT_EQ(kavro_eq_apply(s.get(), c.filters.data(), static_cast<uint32_t>(c.filters.size()), c.preamp_db),
              static_cast<int>(c.filters.size()))
        << c.name;
    kavro_eq_set_enabled(s.get(), 1);
    EXPECT_NEAR(measured_eq_gain_db(*s, c.f, 48000), c.want_db, 0.01) << c.name;
  }
}

// The return value counts the filters in effect, not those passed in: five go in and one stays.
TEST(EqProcessing, UndesignableFiltersAreDroppedAndNotCounted) {
  auto s = make_state(48000);
  const KavroEqFilter filters[] = {
      {kKavroEqPeaking, 30000, 6, 1},   // above half the rate
      {kKavroEqPeaking, 1000, 6, 1},    // the only one that stays
      {kKavroEqPeaking, 24000, 6, 1},   // at half the rate
      {kKavroEqPeaking, 2000, kNaN, 1}, // NaN gain
      {kKavroEqLowShelf, 100, 6, 0},    // Q of 0
  };
  ASSERT_EQ(kavro_eq_apply(s.get(), filters, 5, 0.0), 1);
  kavro_eq_set_enabled(s.get(), 1);
  // The points lie where a dropped filter would show: 2000 Hz for the NaN gain, 20000 Hz towards
  // the two at or above 24 kHz, and 60 Hz inside the low shelf.
  for (double f : {1000.0, 2000.0, 20000.0, 60.0}) {
    const double want = db(std::abs(analog_eq_response(kKavroEqPeaking, 1000, 6, 1, 48000, f)));
    EXPECT_NEAR(measured_eq_gain_db(*s, f, 48000), want, 0.05) << f;
  }
  EXPECT_EQ(kavro_eq_apply(nullptr, filters, 1, 0.0), -1);
  // A null array is an error only when filters are announced; with a count of 0 it publishes an
  // empty set.
  EXPECT_EQ(kavro_eq_apply(s.get(), nullptr, 1, 0.0), -1);
  EXPECT_EQ(kavro_eq_apply(s.get(), nullptr, 0, 0.0), 0);
}

// Ten equal 1 dB peaks in series add up to 10 dB at their centre. Had the eleventh been used, the
// result would be 16.
TEST(EqProcessing, OnlyTheFirstTenFiltersAreDesigned) {
  auto s = make_state(48000);
  std::vector<KavroEqFilter> filters(10, KavroEqFilter{kKavroEqPeaking, 1000, 1, 1});
  filters.push_back({kKavroEqPeaking, 1000, 6, 1});  // an eleventh that would add 6 dB
  ASSERT_EQ(kavro_eq_apply(s.get(), filters.data(), 11, 0.0), 10);
  kavro_eq_set_enabled(s.get(), 1);
  EXPECT_NEAR(measured_eq_gain_db(*s, 1000, 48000), 10.0, 0.05);
}

// Off means untouched to the bit, whatever has been published.
TEST(EqProcessing, DisabledEqualiserPassesBlocksBitExact) {
  for (uint32_t stride : {1u, 2u, 6u, 14u}) {
    auto s = make_state(48000);
    const KavroEqFilter pk{kKavroEqPeaking, 1000, 12, 2};
    // Publishes a strong peak and a preamp but never enables them, so any leak into the dry path
    // would change bits.
    kavro_eq_apply(s.get(), &pk, 1, -6.0);
    const std::vector<float> in = noise(4096 * stride, stride);
    std::vector<float> out = in;
    run_eq(*s, out, stride, 256);
    EXPECT_TRUE(same_bits(in, out)) << stride;
  }
}

// Zero filters at 0 dB: only the ramp block may round; after it the wet
// signal is the input itself.
TEST(EqProcessing, NeutralEqualiserIsBitExactAfterTheFirstBlock) {
  for (uint32_t stride : {1u, 2u, 8u}) {
    auto s = make_state(44100);
    kavro_eq_apply(s.get(), nullptr, 0, 0.0);
    kavro_eq_set_enabled(s.get(), 1);
    const uint32_t block = 333;
    const std::vector<float> in = noise(block * 20 * stride, 7 + stride);
    std::vector<float> out = in;
    run_eq(*s, out, stride, block);
    // Cuts off the first block, counted in samples: at stride 2 that is 333 * 2 = 666.
    const std::vector<float> in_tail(in.begin() + block * stride, in.end());
    const std::vector<float> out_tail(out.begin() + block * stride, out.end());
    EXPECT_TRUE(same_bits(in_tail, out_tail)) << stride;
  }
}

TEST(EqProcessing, ChannelsBeyondTwelvePassUnchanged) {
  auto s = make_state(48000);
  // 12 dB is a factor of about 3.98, so a channel that is processed by mistake, or missed, stands
  // out clearly.
  kavro_eq_apply(s.get(), nullptr, 0, 12.0);
  kavro_eq_set_enabled(s.get(), 1);
  const uint32_t stride = 14;
  const std::vector<float> in = noise(1024 * stride, 99);
  std::vector<float> out = in;
  run_eq(*s, out, stride, 256);
  // Starts at frame 256 because the first block is still ramping from dry to wet.
  for (size_t k = 256; k < 1024; ++k) {
    for (uint32_t c = 0; c < stride; ++c) {
      const float x = in[k * stride + c], y = out[k * stride + c];
      if (c < 12) {
        EXPECT_FLOAT_EQ(y, static_cast<float>(x * std::pow(10.0, 12.0 / 20.0))) << k << "/" << c;
      } else {
        EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << k << "/" << c;
      }
    }
  }
}

// With preamp-only sets the wet signal is g x, so the expected output of a
// ramp or crossfade block is known exactly: x (1 + (g_new - 1) w) for an
// enable, x ((1 - w) g_old + w g_new) for a new set, with w = (k + 1) / n.
TEST(EqProcessing, SwitchesRampLinearlyOverOneBlockWithoutSteps) {
  struct Case {
    const char* name;
    bool on_before, on_after;
    double preamp_before, preamp_after;  // dB; the after-set is published at the switch
    bool new_set;
  };
  const Case cases[] = {
      {"enable", false, true, 12, 12, false},
      {"disable", true, false, 12, 12, false},
      {"new set while on", true, true, 12, -12, true},
      {"new set while off", false, false, 12, -12, true},
  };
  const double fs = 48000, f = 200;
  const uint32_t n = 256;
  for (const auto& c : cases) {
    auto s = make_state(fs);
    kavro_eq_apply(s.get(), nullptr, 0, c.preamp_before);
    kavro_eq_set_enabled(s.get(), c.on_before);
    std::vector<float> buf = sine_block(n * 12, 1, 1, f, fs, 0.25);
    const std::vector<float> in = buf;
    // Four blocks before the switch: one takes the start-up ramp, the other three show the steady
    // gain g0.
    for (uint32_t b = 0; b < 4; ++b) kavro_eq_process(s.get(), buf.data() + b * n, n, 1);
    if (c.new_set) kavro_eq_apply(s.get(), nullptr, 0, c.preamp_after);
    // In the new-set cases this repeats the current setting, and the expected gains leave no room
    // for a second ramp caused by that.
    kavro_eq_set_enabled(s.get(), c.on_after);
    for (uint32_t b = 4; b < 12; ++b) kavro_eq_process(s.get(), buf.data() + b * n, n, 1);

    // Off counts as a gain of 1. 12 dB is about 3.981 and -12 dB about 0.251, so a new set while
    // off expects 1 on both sides and no change.
    const double g0 = c.on_before ? std::pow(10.0, c.preamp_before / 20.0) : 1.0;
    const double g1 = c.on_after ? std::pow(10.0, c.preamp_after / 20.0) : 1.0;
    // The first block is the start-up ramp; the switch happens at block 4.
    double largest_jump = 0.0;
    for (uint32_t k = n; k < 12 * n; ++k) {
      double g = k < 4 * n ? g0 : g1;
      if (k >= 4 * n && k < 5 * n) {
        // The + 1 makes the last frame of the block reach w = 1 exactly, so the next block
        // continues at g1 without a step. When enabling, the first frame gets 1 + 2.981 / 256,
        // about 1.012.
        const double w = static_cast<double>(k - 4 * n + 1) / n;
        g = g0 + (g1 - g0) * w;
      }
      ASSERT_NEAR(buf[k], in[k] * g, 1e-6) << c.name << " frame " << k;
      // The jump an abrupt switch could cause at this sample; a linear ramp spreads it over n
      // frames, hence the division by n in the bound below.
      largest_jump = std::max(largest_jump, std::fabs(in[k]) * std::fabs(g1 - g0));
    }
    // No step beyond the louder steady signal's own plus one ramp increment.
    const double own = max_step(in, 1, 0) * std::max(g0, g1);
    EXPECT_LE(max_step(buf, 1, 0, n), own + largest_jump / n + 1e-6) << c.name;
  }
}

// A new set's chain starts from the old chain's filter states, so
// republishing the very same filters mid-stream is inaudible.
TEST(EqProcessing, NewSetContinuesFromTheOldChainsStates) {
  // Two states get the same input, and only b is given the set a second time. A chain that started
  // from zero states would blend its onset transient into b's output.
  const KavroEqFilter filters[] = {{kKavroEqPeaking, 120, 9, 3}, {kKavroEqLowShelf, 200, -6, 0.7}};
  auto a = make_state(48000), b = make_state(48000);
  for (auto* s : {a.get(), b.get()}) {
    kavro_eq_apply(s, filters, 2, -2.0);
    kavro_eq_set_enabled(s, 1);
  }
  std::vector<float> x = sine_block(512 * 16, 2, 0b11, 100, 48000, 0.4), y = x;
  for (uint32_t blk = 0; blk < 16; ++blk) {
    // Halfway through, long after the enable ramp, so the crossfade to the new set is the only
    // difference.
    if (blk == 8) kavro_eq_apply(b.get(), filters, 2, -2.0);
    kavro_eq_process(a.get(), x.data() + 2 * 512 * blk, 512, 2);
    kavro_eq_process(b.get(), y.data() + 2 * 512 * blk, 512, 2);
  }
  double diff = 0.0;
  for (size_t i = 0; i < x.size(); ++i) diff = std::max(diff, std::fabs(static_cast<double>(x[i]) - y[i]));
  // Not compared by bits, because a crossfade between two equal signals may still round.
  EXPECT_LT(diff, 1e-6);
}

TEST(EqProcessing, StrideChangeRestartsFiltersFromRest) {
  // The unchanged stride is the control: its ringing must be heard in the silence, which proves
  // the states were not already zero when the changed stride gives pure zeros.
  for (const bool change : {false, true}) {
    auto s = make_state(48000);
    const KavroEqFilter pk{kKavroEqPeaking, 300, 12, 8};  // long ring-down
    kavro_eq_apply(s.get(), &pk, 1, 0.0);
    kavro_eq_set_enabled(s.get(), 1);
    std::vector<float> a = noise(2 * 2048, 3);
    run_eq(*s, a, 2);
    std::vector<float> silence(2048, 0.0f);
    // The same 2048 zeros are 2048 frames at stride 1 but 1024 at stride 2.
    run_eq(*s, silence, change ? 1 : 2);
    const bool all_zero = std::all_of(silence.begin(), silence.end(), [](float v) { return v == 0.0f; });
    EXPECT_EQ(all_zero, change) << (change ? "new stride" : "same stride");
  }
}

// Fed with silence, a recursive filter shrinks geometrically and would drift through the subnormal
// range, where many processors calculate far more slowly. The states must reach exact zero without
// entering it.
TEST(EqProcessing, StatesDecayToExactZeroWithoutDenormals) {
  auto s = make_state(48000);
  const KavroEqFilter filters[] = {{kKavroEqPeaking, 50, 12, 20}, {kKavroEqLowShelf, 80, 9, 0.7}};
  kavro_eq_apply(s.get(), filters, 2, 0.0);
  kavro_eq_set_enabled(s.get(), 1);
  std::vector<float> buf(2 * 256, 0.0f);
  buf[0] = 1.0f;
  buf[1] = -1.0f;
  bool reached_zero = false;
  // An upper bound of 4000 * 256 frames, about 21 seconds at 48 kHz; the loop ends as soon as all
  // states are zero.
  for (int block = 0; block < 4000 && !reached_zero; ++block) {
    kavro_eq_process(s.get(), buf.data(), 256, 2);
    // Processing is in place, so without this the output would be fed back as the next input.
    std::fill(buf.begin(), buf.end(), 0.0f);
    // Assumed true until a state disagrees; the loops cover each filter slot and channel, used or
    // not.
    reached_zero = true;
    for (uint32_t i = 0; i < kKavroEqMaxFilters; ++i) {
      for (uint32_t c = 0; c < kKavroDspMaxChannels; ++c) {
        for (const double z : {s->eq_z1[i][c], s->eq_z2[i][c]}) {
          ASSERT_NE(std::fpclassify(z), FP_SUBNORMAL) << "block " << block;
          if (z != 0.0) reached_zero = false;
        }
      }
    }
  }
  EXPECT_TRUE(reached_zero);
}

// A NaN or infinite sample must not poison the recursive filters: the
// equaliser treats it as silence, so the output equals that of a zero there.
TEST(EqProcessing, NonFiniteSamplesDoNotReachTheFilters) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto a = make_state(48000), b = make_state(48000);
    const KavroEqFilter pk{kKavroEqPeaking, 1000, 6, 4};
    for (auto* s : {a.get(), b.get()}) {
      kavro_eq_apply(s, &pk, 1, 0.0);
      kavro_eq_set_enabled(s, 1);
    }
    std::vector<float> x = noise(2 * 4096, 5), y = x;
    // Frame 1000 of the second channel, with a zero at the same place in the other run. Were the
    // bad value to enter a filter state, the feedback would keep it there for the rest of the
    // signal.
    x[2 * 1000 + 1] = bad;
    y[2 * 1000 + 1] = 0.0f;
    run_eq(*a, x, 2);
    run_eq(*b, y, 2);
    EXPECT_TRUE(same_bits(x, y));
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); }));
  }
}

// The native reader of the parameter text is lenient: it skips what it
// cannot use and reports how many filters took effect. The effect is
// measured at 1 kHz against the filters that should have been taken.
TEST(EqParamsNative, LenientTextReaderTakesUsableEntries) {
  // Ten 1 dB peaks and an eleventh of 6 dB, the textual counterpart of the ten-filter limit above.
  std::string eleven = "{\"filters\":[";
  for (int i = 0; i < 10; ++i) eleven += "[\"PK\",1000,1,1],";
  eleven += "[\"PK\",1000,6,1]]}";
  const KavroEqFilter pk3{kKavroEqPeaking, 1000, 3, 1};
  struct Case {
    const char* name;
    std::string text;
    int result;
    double preamp_db;
    std::vector<KavroEqFilter> in_effect;
  };
  // Text that is not a JSON object gives -2, while a bad member inside an object only loses its
  // own effect: a preamp given as a string counts as 0. An entry with too few values or a wrong
  // type is skipped, but a surplus value is tolerated, so the five-element LSC entry is taken.
  const Case cases[] = {
      {"array text", "[]", -2, 0, {}},
      {"not JSON", "{\"filters\":", -2, 0, {}},
      {"number text", "3", -2, 0, {}},
      {"empty object", "{}", 0, 0, {}},
      {"preamp alone", R"({"preamp_db":-6})", 0, -6, {}},
      {"preamp not a number", R"({"preamp_db":"3","filters":"x"})", 0, 0, {}},
      {"lower-case tag taken", R"({"filters":[["pk",1000,3,1]]})", 1, 0, {pk3}},
      {"unknown tag skipped", R"({"filters":[["BP",1000,3,1],["PK",1000,3,1]]})", 1, 0, {pk3}},
      {"malformed entries skipped",
       R"({"filters":[["PK",1000,3],["PK","1000",3,1],[1,1000,3,1],"PK",null,["LSC",500,3,1,0]]})", 1, 0,
       {{kKavroEqLowShelf, 500, 3, 1}}},
      {"eleventh ignored", eleven, 10, 0, std::vector<KavroEqFilter>(10, KavroEqFilter{kKavroEqPeaking, 1000, 1, 1})},
      {"undesignable entry not counted", R"({"filters":[["PK",30000,6,1],["PK",1000,-4,1]],"preamp_db":1})", 1, 1,
       {{kKavroEqPeaking, 1000, -4, 1}}},
  };
  for (const auto& c : cases) {
    auto s = make_state(48000);
    EXPECT_EQ(kavro_eq_set_params_json(s.get(), c.text.c_str()), c.result) << c.name;
    // Refused text publishes nothing, so there is no effect to measure.
    if (c.result < 0) continue;
    // Filters in series multiply, so their decibels add to the preamp: 1 dB with a -4 dB peak
    // gives -3.
    double want = c.preamp_db;
    for (const auto& f : c.in_effect) {
      want += db(std::abs(analog_eq_response(f.type, f.freq, f.gain_db, f.q, 48000, 1000)));
    }
    kavro_eq_set_enabled(s.get(), 1);
    EXPECT_NEAR(measured_eq_gain_db(*s, 1000, 48000), want, 0.05) << c.name;
  }
  auto s = make_state(48000);
  EXPECT_EQ(kavro_eq_set_params_json(nullptr, "{}"), -1);
  EXPECT_EQ(kavro_eq_set_params_json(s.get(), nullptr), -1);
}

// One state goes through all the bad texts, so damage from an earlier one would still be seen
// later. The set in place measures 6 - 2 = 4 dB. Three of the texts are valid JSON but not
// objects; the lone brace does not parse.
TEST(EqParamsNative, RejectedTextLeavesTheSetInPlace) {
  auto s = make_state(48000);
  ASSERT_EQ(kavro_eq_set_params_json(s.get(), R"({"filters":[["PK",1000,6,1]],"preamp_db":-2})"), 1);
  kavro_eq_set_enabled(s.get(), 1);
  for (const char* bad : {"[]", "{", "null", "\"text\""}) {
    EXPECT_EQ(kavro_eq_set_params_json(s.get(), bad), -2) << bad;
    EXPECT_NEAR(measured_eq_gain_db(*s, 1000, 48000), 4.0, 0.05) << bad;
  }
}

// The normal form written by the parameter module is what the engine reads.
TEST(EqParamsNative, NormalFormDrivesTheEqualiser) {
  const auto parsed = kavro::engine::EqParams::from_json(
      R"({"preamp_db":-4,"filters":[["pk",1000,-3,1.41],["HSC",8000,2.5,0.7]]})");
  ASSERT_TRUE(parsed.ok());
  auto s = make_state(48000);
  // Both filters must survive the round trip, including the one whose tag was given in lower case.
  ASSERT_EQ(kavro_eq_set_params_json(s.get(), parsed->params.to_json().c_str()), 2);
  kavro_eq_set_enabled(s.get(), 1);
  for (double f : {100.0, 1000.0, 5000.0, 15000.0}) {
    // The complex responses are multiplied before taking the magnitude, and the preamp is added in
    // dB.
    const double want = -4.0 + db(std::abs(analog_eq_response(kKavroEqPeaking, 1000, -3, 1.41, 48000, f) *
                                           analog_eq_response(kKavroEqHighShelf, 8000, 2.5, 0.7, 48000, f)));
    EXPECT_NEAR(measured_eq_gain_db(*s, f, 48000), want, 0.05) << f;
  }
}

TEST(EqParamsNative, EnableSwitchAndNullStates) {
  auto s = make_state(48000);
  EXPECT_EQ(kavro_eq_get_enabled(s.get()), 0);
  // Any non-zero value means on and is read back as 1; the return value is a status, not the
  // former setting.
  EXPECT_EQ(kavro_eq_set_enabled(s.get(), 5), 0);
  EXPECT_EQ(kavro_eq_get_enabled(s.get()), 1);
  EXPECT_EQ(kavro_eq_set_enabled(s.get(), 0), 0);
  EXPECT_EQ(kavro_eq_get_enabled(s.get()), 0);
  EXPECT_EQ(kavro_eq_set_enabled(nullptr, 1), -1);
  // A null state reads as off, not as an error, unlike the setter's -1.
  EXPECT_EQ(kavro_eq_get_enabled(nullptr), 0);
  kavro_eq_process(nullptr, nullptr, 16, 2);  // must not crash
}

// An invalid design rate falls back to 48 kHz.
TEST(EqParamsNative, InvalidPlayerRateDesignsAt48k) {
  for (const double rate : {0.0, -44100.0, kNaN, kInf}) {
    auto s = make_state(rate);
    EXPECT_EQ(s->sample_rate, 48000.0);
    const KavroEqFilter pk{kKavroEqPeaking, 1000, 6, 1};
    ASSERT_EQ(kavro_eq_apply(s.get(), &pk, 1, 0.0), 1);
    kavro_eq_set_enabled(s.get(), 1);
    // Measured at 48000 as well, which confirms the design and not just the stored field:
    // coefficients made for 44100 would put the peak near 1088 Hz.
    EXPECT_NEAR(measured_eq_gain_db(*s, 1000, 48000), 6.0, 0.05) << rate;
  }
}

}  // namespace
}  // namespace kavro::test::dsp
