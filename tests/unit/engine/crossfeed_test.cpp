#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/native/dsp.hpp"
#include "tests/unit/engine/dsp_test_util.hpp"

namespace kavro::test::dsp {
namespace {

std::unique_ptr<KavroDspState> make_state(double fs, int32_t mode) {
  auto s = std::make_unique<KavroDspState>();
  kavro_eq_state_init(s.get(), fs);
  EXPECT_EQ(kavro_crossfeed_set_mode(s.get(), mode), 0);
  return s;
}

// The strengths' published design values at 48 kHz: the cross feed's
// low-pass gain G_lo, the direct path's shelf depth G_hi and corner Fc_hi,
// and the output gain.
struct Preset {
  int32_t mode;
  double fc, level_db, g_lo, g_hi, fc_hi, gain;
};
constexpr Preset kPresets[] = {
    {kKavroCrossfeedMild, 360, 6.0, 0.398107, 0.205672, 501.43, 0.838620},
    {kKavroCrossfeedMedium, 500, 4.5, 0.459727, 0.228208, 710.52, 0.812006},
    {kKavroCrossfeedStrong, 700, 3.0, 0.530884, 0.250106, 1021.17, 0.780775},
};

// The two one-pole paths written from the design values: a low-pass of DC
// gain G_lo for the cross feed, and 1 - G_hi * (low-pass at Fc_hi) for the
// direct path.
Complex cross_path(const Preset& p, double fs, double f) {
  const double pole = std::exp(-2.0 * kPi * p.fc / fs);
  const Complex z1 = std::polar(1.0, -2.0 * kPi * f / fs);
  return p.g_lo * (1.0 - pole) / (1.0 - pole * z1);
}
Complex direct_path(const Preset& p, double fs, double f) {
  const double pole = std::exp(-2.0 * kPi * p.fc_hi / fs);
  const Complex z1 = std::polar(1.0, -2.0 * kPi * f / fs);
  return 1.0 - p.g_hi * (1.0 - pole) / (1.0 - pole * z1);
}

TEST(Crossfeed, PresetsDeriveThePublishedDesignValues) {
  const double fs = 48000;
  for (const auto& p : kPresets) {
    KavroCrossfeedParams c;
    ASSERT_EQ(kavro_crossfeed_design(p.mode, fs, &c), 0) << p.mode;
    EXPECT_EQ(c.mode, p.mode);
    EXPECT_EQ(c.fc, p.fc);
    EXPECT_EQ(c.level_db, p.level_db);
    EXPECT_NEAR(-std::log(c.b1_lo) * fs / (2 * kPi), p.fc, 1e-9) << p.mode;
    EXPECT_NEAR(c.a0_lo / (1.0 - c.b1_lo), p.g_lo, 1e-6) << p.mode;
    EXPECT_NEAR((1.0 - c.a0_hi) / (1.0 - c.b1_hi), p.g_hi, 1e-6) << p.mode;
    EXPECT_NEAR(-std::log(c.b1_hi) * fs / (2 * kPi), p.fc_hi, 0.01) << p.mode;
    EXPECT_EQ(c.a1_hi, -c.b1_hi) << p.mode;
    EXPECT_NEAR(c.gain, p.gain, 1e-6) << p.mode;
  }
  KavroCrossfeedParams off;
  off.gain = 7;
  ASSERT_EQ(kavro_crossfeed_design(kKavroCrossfeedOff, fs, &off), 0);
  EXPECT_EQ(off, KavroCrossfeedParams{});  // all zero, gain 1
}

// A left-only sine: the right output is the cross feed, the left the direct
// path, so R/L is |cross| / |direct| at that frequency, and at DC exactly
// the preset's feed level below.
TEST(Crossfeed, RightToLeftRatioOfLeftOnlySineMatchesOnePoleResponses) {
  const double fs = 48000;
  for (const auto& p : kPresets) {
    for (const double f : {3.0, 50.0, 150.0, 400.0, 1000.0}) {
      auto s = make_state(fs, p.mode);
      const size_t settle = static_cast<size_t>(fs / 2);
      const size_t total = settle + static_cast<size_t>(std::max(fs / 2, 10 * fs / f));
      const std::vector<float> in = sine_block(total, 2, 0b01, f, fs, 0.5);
      std::vector<float> out = in;
      run_crossfeed(*s, out, 2, 1);
      const double l_in = fitted_amplitude(in, 2, 0, settle, total, f, fs);
      const double l = fitted_amplitude(out, 2, 0, settle, total, f, fs);
      const double r = fitted_amplitude(out, 2, 1, settle, total, f, fs);
      const double want_ratio = db(std::abs(cross_path(p, fs, f)) / std::abs(direct_path(p, fs, f)));
      EXPECT_NEAR(db(r / l), want_ratio, 0.1) << p.mode << " at " << f << " Hz";
      EXPECT_NEAR(db(l / l_in), db(p.gain * std::abs(direct_path(p, fs, f))), 0.1) << p.mode << " at " << f;
      if (f < 10) {
        EXPECT_NEAR(db(r / l), -p.level_db, 0.1) << p.mode << " near DC";
      }
    }
  }
}

TEST(Crossfeed, ModeChangesAreCheckedAndRefusalsKeepTheOldMode) {
  struct Case {
    const char* name;
    double fs;
    int32_t mode;
    int result;
    int32_t mode_after;  // starting from medium
  };
  const Case cases[] = {
      {"mild", 48000, 1, 0, 1},
      {"off", 48000, 0, 0, 0},
      {"mode 5", 48000, 5, -2, 2},
      {"negative mode", 48000, -1, -2, 2},
      {"strong at 1200 Hz (700 not below 600)", 1200, 3, -2, 2},
      {"mild at 1200 Hz", 1200, 1, 0, 1},
      {"strong at 1500 Hz", 1500, 3, 0, 3},
      {"mild at a rate of twice its cut-off", 720, 1, -2, 2},
      {"off at any rate", 100, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = std::make_unique<KavroDspState>();
    kavro_eq_state_init(s.get(), c.fs);
    // Medium itself may not be computable at the low rates; start from a
    // published medium regardless so that a refusal is visible.
    const int start = kavro_crossfeed_set_mode(s.get(), kKavroCrossfeedMedium);
    if (start != 0) s->crossfeed_mode.store(kKavroCrossfeedMedium);
    EXPECT_EQ(kavro_crossfeed_set_mode(s.get(), c.mode), c.result) << c.name;
    EXPECT_EQ(kavro_crossfeed_get_mode(s.get()), c.mode_after) << c.name;
  }
  EXPECT_EQ(kavro_crossfeed_set_mode(nullptr, 1), -1);
  EXPECT_EQ(kavro_crossfeed_get_mode(nullptr), 0);
}

TEST(Crossfeed, RefusedModeLeavesTheFilterAsItWas) {
  const double fs = 48000;
  auto a = make_state(fs, kKavroCrossfeedStrong);
  auto b = make_state(fs, kKavroCrossfeedStrong);
  EXPECT_EQ(kavro_crossfeed_set_mode(b.get(), 9), -2);
  std::vector<float> x = noise(2 * 4096, 1), y = x;
  run_crossfeed(*a, x, 2, 1);
  run_crossfeed(*b, y, 2, 1);
  EXPECT_TRUE(same_bits(x, y));
}

TEST(Crossfeed, OnlyEngagedStereoIsProcessed) {
  struct Case {
    const char* name;
    int32_t mode;
    uint32_t channels;
    int engaged;
    bool changed;
  };
  const Case cases[] = {
      {"engaged stereo", kKavroCrossfeedMild, 2, 1, true},
      {"5.1 block", kKavroCrossfeedMild, 6, 1, false},
      {"mono block", kKavroCrossfeedStrong, 1, 1, false},
      {"stereo, conditions not met", kKavroCrossfeedMild, 2, 0, false},
      {"stereo, crossfeed off", kKavroCrossfeedOff, 2, 1, false},
  };
  for (const auto& c : cases) {
    auto s = make_state(48000, c.mode);
    const std::vector<float> in = noise(c.channels * 4096, c.channels);
    std::vector<float> out = in;
    run_crossfeed(*s, out, c.channels, c.engaged);
    EXPECT_EQ(!same_bits(in, out), c.changed) << c.name;
  }
  auto s = make_state(48000, kKavroCrossfeedMild);
  kavro_crossfeed_process(s.get(), nullptr, 128, 0, 1);  // no channels: nothing at all
  kavro_crossfeed_process(nullptr, nullptr, 128, 2, 1);
}

// Losing the render conditions stops the crossfeed at once; regaining them
// ramps it in over one block, from filters at rest.
TEST(Crossfeed, StopsAtOnceAndRampsBackInOverOneBlock) {
  const double fs = 48000;
  const uint32_t n = 512;
  auto s = make_state(fs, kKavroCrossfeedMedium);
  std::vector<float> warm = noise(2 * n * 4, 11);
  run_crossfeed(*s, warm, 2, 1, n);

  const std::vector<float> in = noise(2 * n, 12);
  std::vector<float> stopped = in;
  kavro_crossfeed_process(s.get(), stopped.data(), n, 2, 0);
  EXPECT_TRUE(same_bits(in, stopped));

  // Fully wet output from rest: a second state ramped in on silence, which
  // leaves its filters at rest.
  auto wet_ref = make_state(fs, kKavroCrossfeedMedium);
  std::vector<float> silence(2 * n, 0.0f);
  kavro_crossfeed_process(wet_ref.get(), silence.data(), n, 2, 1);
  std::vector<float> wet = in;
  kavro_crossfeed_process(wet_ref.get(), wet.data(), n, 2, 1);

  std::vector<float> ramp = in;
  kavro_crossfeed_process(s.get(), ramp.data(), n, 2, 1);
  for (uint32_t k = 0; k < n; ++k) {
    const double m = static_cast<double>(k + 1) / n;
    for (uint32_t ch = 0; ch < 2; ++ch) {
      const double x = in[2 * k + ch];
      ASSERT_NEAR(ramp[2 * k + ch], x + m * (wet[2 * k + ch] - x), 1e-6) << k;
    }
  }
}

// A new strength while audible crossfades over one block: the output never
// steps further than the steady signals themselves do, plus the per-frame
// share of their difference.
TEST(Crossfeed, StrengthChangesWhileAudibleHaveNoSteps) {
  struct Case {
    int32_t from, to;
  };
  const Case cases[] = {{1, 3}, {3, 1}, {2, 0}, {0, 2}};
  const double fs = 48000, f = 200;
  const uint32_t n = 512, blocks = 12, at = 6;
  const std::vector<float> in = sine_block(n * blocks, 2, 0b01, f, fs, 0.5);
  for (const auto& c : cases) {
    std::vector<float> ref_from = in, ref_to = in, out = in;
    auto a = make_state(fs, c.from);
    auto b = make_state(fs, c.to);
    run_crossfeed(*a, ref_from, 2, 1, n);
    run_crossfeed(*b, ref_to, 2, 1, n);

    auto s = make_state(fs, c.from);
    for (uint32_t k = 0; k < blocks; ++k) {
      if (k == at) {
        ASSERT_EQ(kavro_crossfeed_set_mode(s.get(), c.to), 0);
      }
      kavro_crossfeed_process(s.get(), out.data() + 2 * n * k, n, 2, 1);
    }
    for (uint32_t ch = 0; ch < 2; ++ch) {
      const size_t from = n, to = n * blocks;  // past the first ramp-in
      double diff = 0.0;
      for (size_t k = from; k < to; ++k) {
        diff = std::max(diff, std::fabs(static_cast<double>(ref_from[2 * k + ch]) - ref_to[2 * k + ch]));
      }
      const double own = std::max(max_step(ref_from, 2, ch, from, to), max_step(ref_to, 2, ch, from, to));
      const double got = max_step(out, 2, ch, from, to);
      EXPECT_LE(got, own + 2.0 * diff / n) << c.from << "->" << c.to << " channel " << ch;
      // And the change did happen: the last block follows the new strength.
      const size_t last = n * (blocks - 1);
      EXPECT_NEAR(out[2 * last + ch + 2 * (n - 1)], ref_to[2 * last + ch + 2 * (n - 1)], 1e-3);
    }
  }
}

TEST(Crossfeed, NonFiniteSamplesDoNotReachTheFilters) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    auto a = make_state(48000, kKavroCrossfeedStrong);
    auto b = make_state(48000, kKavroCrossfeedStrong);
    std::vector<float> x = noise(2 * 4096, 8), y = x;
    x[2 * 1500] = bad;
    y[2 * 1500] = 0.0f;
    run_crossfeed(*a, x, 2, 1);
    run_crossfeed(*b, y, 2, 1);
    EXPECT_TRUE(same_bits(x, y));
  }
}

// A snapshot taken by the crossfeed step carries the equaliser's new set too;
// the equaliser installs it at its next block.
TEST(Crossfeed, SnapshotTakenByCrossfeedReachesTheEqualiser) {
  auto s = make_state(48000, kKavroCrossfeedOff);
  kavro_eq_set_enabled(s.get(), 1);
  std::vector<float> block(2 * 256, 0.25f);
  kavro_eq_process(s.get(), block.data(), 256, 2);  // installs the empty set, ramps in
  kavro_eq_apply(s.get(), nullptr, 0, 6.0);
  kavro_crossfeed_process(s.get(), block.data(), 256, 2, 1);  // takes the snapshot
  EXPECT_TRUE(s->snapshot_waiting);
  for (int i = 0; i < 2; ++i) {
    std::fill(block.begin(), block.end(), 0.25f);
    kavro_eq_process(s.get(), block.data(), 256, 2);
  }
  EXPECT_FALSE(s->snapshot_waiting);
  EXPECT_FLOAT_EQ(block.back(), static_cast<float>(0.25 * std::pow(10.0, 6.0 / 20.0)));
}

}  // namespace
}  // namespace kavro::test::dsp
