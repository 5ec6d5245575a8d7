// The binaural mixer: its convolution against a direct reference, the
// measured responses placing a speaker on the right side of the head, head
// rotation, the crossfade of a filter change, layouts and head tracking.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/spatial/convolver.hpp"
#include "platform/spatial/mixer.hpp"

namespace kavro::spatial {
namespace {

// Given to both the input and the output format, so no test here asks for a rate conversion. The
// crossfade test also takes its tone's phase and its slope limit from it.
constexpr double kRate = 48000;

TEST(PartitionedConvolver, MatchesDirectConvolution) {
  constexpr uint32_t kP = 64;
  // 200 taps fill three blocks of 64 and 8 taps of a fourth, so a response that is no whole number
  // of blocks is covered.
  constexpr uint32_t kTaps = 200;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<std::vector<float>> left(2, std::vector<float>(kTaps)),
      right(2, std::vector<float>(kTaps));
  for (auto* set : {&left, &right}) {
    for (auto& ir : *set) {
      for (float& v : ir) v = u(rng);
    }
  }
  // Ten blocks make 640 samples, well past the 200 taps, so from sample 199 on every tap takes
  // part in the sum.
  std::vector<std::vector<float>> input(2, std::vector<float>(kP * 10));
  for (auto& ch : input) {
    for (float& v : ch) v = u(rng);
  }
  PartitionedConvolver conv(2, kP, kTaps);
  ASSERT_TRUE(conv.valid());
  auto filters = conv.prepare(left, right);
  ASSERT_TRUE(filters);
  std::vector<float> out_l, out_r;
  for (uint32_t b = 0; b < 10; ++b) {
    // Each call sees only its own 64 samples, while the reference reaches back up to 199. The
    // convolver therefore has to carry input over from earlier calls, and the blocks must be fed
    // in order.
    const float* in[2] = {input[0].data() + b * kP, input[1].data() + b * kP};
    std::vector<float> l(kP), r(kP);
    conv.process(in, l.data(), r.data(), *filters, nullptr);
    out_l.insert(out_l.end(), l.begin(), l.end());
    out_r.insert(out_r.end(), r.begin(), r.end());
  }
  for (size_t n = 0; n < out_l.size(); ++n) {
    double want_l = 0, want_r = 0;
    for (size_t i = 0; i < 2; ++i) {
      // Input before the first sample counts as silence: at n = 5 only taps 0 to 5 contribute. The
      // bound also keeps the unsigned n - k from wrapping.
      for (size_t k = 0; k < kTaps && k <= n; ++k) {
        want_l += static_cast<double>(left[i][k]) * input[i][n - k];
        want_r += static_cast<double>(right[i][k]) * input[i][n - k];
      }
    }
    // Both sides use the same index n, so the output must come without added delay as well as with
    // the right values.
    ASSERT_NEAR(out_l[n], want_l, 1e-3) << n;
    ASSERT_NEAR(out_r[n], want_r, 1e-3) << n;
  }
}

// A mixer over a bed the test fills: channel `c` of the next render.
struct Bed {
  std::vector<std::vector<float>> channels =
      std::vector<std::vector<float>>(12, std::vector<float>(kMaxFrames));
  // Copies from the start of each channel on every call and keeps no read position, so a bed left
  // unchanged plays the same samples again at the next render. `ctx` must be the Bed given at
  // registration, with n at most 12 and frames at most kMaxFrames.
  static Status pull(void* ctx, uint32_t frames, float* const* buffers, uint32_t n) {
    auto* bed = static_cast<Bed*>(ctx);
    for (uint32_t c = 0; c < n; ++c) std::copy_n(bed->channels[c].begin(), frames, buffers[c]);
    return kOk;
  }
  void clear() {
    for (auto& ch : channels) std::fill(ch.begin(), ch.end(), 0.0f);
  }
};

// The mixer is handed the bed's address, so the bed must outlive every render; the tests declare
// it before the mixer for that. The settings come before initialize(), which fails without an
// output format. EXPECT is used because gtest's ASSERT macros cannot return from a function that
// has a result.
std::unique_ptr<Mixer> make_mixer(Bed& bed) {
  auto m = std::make_unique<Mixer>();
  EXPECT_EQ(m->set_input_format(kRate, 12), kOk);
  EXPECT_EQ(m->set_input_layout(ChannelLayout{kTagAtmos7_1_4, 0, {}}), kOk);
  EXPECT_EQ(m->set_output_format(kRate, 2), kOk);
  EXPECT_EQ(m->set_algorithm(Algorithm::UseOutputType), kOk);
  EXPECT_EQ(m->set_source_mode(SourceMode::AmbienceBed), kOk);
  EXPECT_EQ(m->set_output_type(OutputType::Headphones), kOk);
  EXPECT_EQ(m->set_input_callback(&Bed::pull, &bed), kOk);
  EXPECT_EQ(m->initialize(), kOk);
  return m;
}

struct Ears {
  std::vector<float> left, right;
  double energy(const std::vector<float>& x) const {
    double e = 0;
    for (float v : x) e += static_cast<double>(v) * v;
    return e;
  }
  // Finds the first sample that reaches a tenth of this ear's own peak, so a quiet ear and a loud
  // one are timed alike: with a peak of 0.5 the threshold is 0.05. An all-zero signal gives 0, as
  // its threshold is zero too.
  size_t onset(const std::vector<float>& x) const {
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::fabs(x[i]) >= 0.1f * peak) return i;
    }
    return x.size();
  }
};

// The response of both ears to an impulse on bed channel `channel`.
Ears impulse_response(uint32_t channel, float yaw) {
  Bed bed;
  auto m = make_mixer(bed);
  EXPECT_EQ(m->set_parameter(kHeadYaw, yaw), kOk);
  // Silence first: the new orientation's filters are faded in by then.
  std::vector<float> l(512), r(512);
  for (int block = 0; block < 2; ++block) EXPECT_EQ(m->render(512, l.data(), r.data()), kOk);
  Ears ears;
  for (int block = 0; block < 8; ++block) {
    // Without clearing, the impulse would be pulled again in each of the eight blocks. With it,
    // the 4096 collected samples hold the response to a single one.
    bed.clear();
    if (block == 0) bed.channels[channel][0] = 1.0f;
    EXPECT_EQ(m->render(512, l.data(), r.data()), kOk);
    ears.left.insert(ears.left.end(), l.begin(), l.end());
    ears.right.insert(ears.right.end(), r.begin(), r.end());
  }
  return ears;
}

TEST(SpatialMixer, LeftSpeakerReachesTheLeftEarFirstAndLouder) {
  const Ears e = impulse_response(0, 0);
  for (const auto* x : {&e.left, &e.right}) {
    for (float v : *x) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_LT(std::fabs(v), 1.0f);
    }
  }
  // The two cues are checked apart: more than twice the energy, about 3 dB, and then the earlier
  // arrival, which does not depend on level.
  EXPECT_GT(e.energy(e.left), 2 * e.energy(e.right));
  EXPECT_LT(e.onset(e.left), e.onset(e.right));
}

TEST(SpatialMixer, TurningTheHeadSwapsTheLouderEar) {
  // Yaw -90: the head turns left, so the front-left speaker is now on the
  // listener's right; +90 (to the right) puts it behind the left ear.
  const Ears left_turn = impulse_response(0, -90);
  const Ears right_turn = impulse_response(0, 90);
  EXPECT_GT(left_turn.energy(left_turn.right), left_turn.energy(left_turn.left));
  EXPECT_GT(right_turn.energy(right_turn.left), right_turn.energy(right_turn.right));
}

TEST(SpatialMixer, APoseChangeMidStreamIsCrossfaded) {
  Bed bed;
  auto m = make_mixer(bed);
  const double f = 440;
  std::vector<float> out;
  uint64_t t = 0;
  for (int block = 0; block < 60; ++block) {
    // `t` runs on across blocks to keep the tone's phase continuous. A block of 480 holds 4.4
    // cycles, so restarting at each block would put jumps into the input that look like a failed
    // crossfade.
    for (uint32_t n = 0; n < 480; ++n, ++t) {
      bed.channels[2][n] =
          0.5f *
          static_cast<float>(std::sin(2 * std::numbers::pi * f * static_cast<double>(t) / kRate));
    }
    if (block == 30) {
      ASSERT_EQ(m->set_parameter(kHeadYaw, 120), kOk);
      ASSERT_EQ(m->set_parameter(kHeadPitch, 30), kOk);
    }
    std::vector<float> l(480), r(480);
    ASSERT_EQ(m->render(480, l.data(), r.data()), kOk);
    out.insert(out.end(), l.begin(), l.end());
  }
  // A 440 Hz tone moves at most 2 pi f / rate of its peak per sample; the
  // switch to new filters may add little to that.
  float peak = 0;
  // The first ten blocks are left out so that start-up does not count. The pose changes at sample
  // 14400, well inside the measured part.
  for (size_t i = 4800; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
  float worst = 0;
  for (size_t i = 4801; i < out.size(); ++i)
    worst = std::max(worst, std::fabs(out[i] - out[i - 1]));
  // For 440 Hz at 48000 this is about 0.058 of the peak, so the limit below allows steps of about
  // 0.086 of it. The check on the peak keeps a nearly silent output from passing.
  const float smooth = static_cast<float>(2 * std::numbers::pi * f / kRate) * peak;
  EXPECT_GT(peak, 0.01f);
  EXPECT_LT(worst, 1.5f * smooth);
}

TEST(SpatialMixer, LayoutsItCanAndCannotPlace) {
  Mixer m;
  ASSERT_EQ(m.set_input_format(kRate, 12), kOk);
  // The refused count must leave the earlier format of 12 channels in force, since the next line
  // still expects a layout of twelve to be accepted.
  EXPECT_EQ(m.set_input_format(kRate, 11), kFormatNotSupported);
  EXPECT_EQ(m.set_input_layout(ChannelLayout{kTagAtmos7_1_4, 0, {}}), kOk);
  ChannelLayout five_one = *layout_for_tag(kTag5_1);
  EXPECT_EQ(m.set_input_layout(five_one), kFormatNotSupported);  // six descriptions, not twelve
  // The six added descriptions keep their default values and are accepted, so the label set below
  // is the only cause of the next refusal.
  five_one.descriptions.resize(12);
  EXPECT_EQ(m.set_input_layout(five_one), kOk);
  five_one.descriptions[11].label = 999;
  EXPECT_EQ(m.set_input_layout(five_one), kFormatNotSupported);
  EXPECT_EQ(m.set_input_layout(ChannelLayout{0x12345678, 0, {}}), kFormatNotSupported);
  EXPECT_EQ(m.initialize(), kFormatNotSupported);  // no output format yet
}

// Keeps the handler it was started with, so the test can send poses by hand. send() calls the
// handler under the lock: once stop() returns, no call is running or can follow. For the same
// reason a handler must not call back into this source, as the mutex is not recursive.
class FakePoseSource : public PoseSource {
 public:
  bool start(Handler h) override {
    std::lock_guard lock(lock_);
    handler_ = std::move(h);
    return true;
  }
  void stop() override {
    std::lock_guard lock(lock_);
    handler_ = nullptr;
  }
  bool send(const HeadPose& p) {
    std::lock_guard lock(lock_);
    if (!handler_) return false;
    handler_(p);
    return true;
  }

 private:
  std::mutex lock_;
  Handler handler_;
};

TEST(SpatialMixer, HeadTrackingFollowsTheInstalledSource) {
  Bed bed;
  auto m = make_mixer(bed);
  // The installed source is shared by the whole process, so the test removes it first, to see the
  // unsupported case, and again at the end.
  install_pose_source(nullptr);
  EXPECT_FALSE(m->head_tracking_supported());
  EXPECT_EQ(m->set_head_tracking(true), kInvalidProperty);

  auto source = std::make_shared<FakePoseSource>();
  install_pose_source(source);
  EXPECT_TRUE(m->head_tracking_supported());
  ASSERT_EQ(m->set_head_tracking(true), kOk);
  uint32_t on = 0;
  ASSERT_EQ(m->get_head_tracking(on), kOk);
  EXPECT_EQ(on, 1u);
  // Poses are delivered on the calling thread, so the count can be read straight after. Each one
  // raises it by one, the clamped one included.
  const uint64_t before = m->filter_generation();
  ASSERT_TRUE(source->send({45, 0, 0}));
  ASSERT_TRUE(source->send({std::nanf(""), 1e9f, -1e9f}));  // clamped, never poisons the filters
  EXPECT_EQ(m->filter_generation(), before + 2);
  std::vector<float> l(512), r(512);
  // Both renders pull this same impulse, as the bed is not cleared between them. The second
  // overwrites the buffers, so the finite check sees only its output.
  bed.channels[0][0] = 1;
  ASSERT_EQ(m->render(512, l.data(), r.data()), kOk);
  ASSERT_EQ(m->render(512, l.data(), r.data()), kOk);
  for (size_t i = 0; i < l.size(); ++i) ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]));
  ASSERT_EQ(m->set_head_tracking(false), kOk);
  EXPECT_FALSE(source->send({10, 0, 0}));  // stopped
  install_pose_source(nullptr);
}

TEST(SpatialMixer, MissingResponsesFailInitialisation) {
  // The path is process-wide, so it is put back for later tests. That happens before the last
  // check, which shows that a good path alone does not revive a mixer whose initialisation failed.
  const std::string saved = hrtf_path();
  set_hrtf_path("/nonexistent/none.sofa");
  Bed bed;
  Mixer m;
  ASSERT_EQ(m.set_input_format(kRate, 12), kOk);
  ASSERT_EQ(m.set_input_layout(ChannelLayout{kTagAtmos7_1_4, 0, {}}), kOk);
  ASSERT_EQ(m.set_output_format(kRate, 2), kOk);
  ASSERT_EQ(m.set_input_callback(&Bed::pull, &bed), kOk);
  EXPECT_EQ(m.initialize(), kFailedInitialization);
  set_hrtf_path(saved);
  std::vector<float> l(16), r(16);
  EXPECT_EQ(m.render(16, l.data(), r.data()), kUninitialized);
}

}  // namespace
}  // namespace kavro::spatial
