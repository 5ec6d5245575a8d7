// Render modes 1 and 2 through the spatial mixer, head tracking and head
// pose on a player, the mixer's input layout, and an ADM file played with
// its plan through the façade.

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/native/engine2_player.hpp"
#include "kavro-engine/src/player.hpp"
#include "platform/spatial/mixer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/engine/adm_test_util.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::engine::test {
namespace {

using kavro::test::TempDir;

// Accepts the start and drops the handler, so no pose ever arrives. That is enough for this test,
// which asks only whether tracking counts as engaged.
class FakePoseSource : public spatial::PoseSource {
 public:
  // The true result is what lets mode 1 report tracking as engaged.
  bool start(Handler) override { return true; }
  void stop() override {}
};

// Ties the installed pose source to a scope. The destructor installs null rather than the earlier
// source, so nesting two of these would leave none installed once the inner one ends.
struct ScopedPoseSource {
  explicit ScopedPoseSource(std::shared_ptr<spatial::PoseSource> s) {
    spatial::install_pose_source(std::move(s));
  }
  ~ScopedPoseSource() { spatial::install_pose_source(nullptr); }
};

// One player is taken through the modes in a fixed order, and each step relies on what the one
// before it left behind: the tracking request, the mixer and the pose source.
TEST(SpatialModes, SwitchTrackingAndPose) {
  // Declared before the player, so it is destroyed after it and the device outlives its user.
  VirtualAudio audio({device("dac", hw::SampleKind::F32, 2, {{48000, 48000}})});
  TempDir dir;
  const std::string path = dir.file("bed.wav");
  kavro::test::write_file(path, extensible_wav(12, kMask714, 4800, {0.1f}));
  Player p = create(path);
  ASSERT_TRUE(p);

  // Asked for before any mixer exists: remembered, and honoured once mode 1 runs.
  ASSERT_EQ(zezuz2_set_spatial_head_tracking(p.get(), 1), kZezuz2Ok);
  // The getter has three answers: -1 while there is no mixer to ask, 0 for a mixer that is not
  // tracking, 1 for one that is.
  EXPECT_EQ(zezuz2_get_head_tracking_engaged(p.get()), -1);
  {
    ScopedPoseSource source(std::make_shared<FakePoseSource>());
    ASSERT_EQ(zezuz2_set_render_mode(p.get(), 1), kZezuz2Ok);
    // The file has twelve channels, but the unit is fed two, because the mixer's output is already
    // binaural.
    EXPECT_EQ(p->unit_channels, 2u);
    EXPECT_EQ(zezuz2_get_head_tracking_engaged(p.get()), 1);
    // Mode 2 keeps the mixer and never tracks.
    const spatial::Mixer* mixer = p->mixer.get();
    ASSERT_EQ(zezuz2_set_render_mode(p.get(), 2), kZezuz2Ok);
    // Comparing addresses shows that the switch from mode 1 to mode 2 reuses the mixer instead of
    // building another.
    EXPECT_EQ(p->mixer.get(), mixer);
    EXPECT_EQ(zezuz2_get_head_tracking_engaged(p.get()), 0);
    // In mode 2 the request is accepted without an error, yet the state below stays 0, even with a
    // working source installed.
    EXPECT_EQ(zezuz2_set_spatial_head_tracking(p.get(), 1), kZezuz2Ok);
    EXPECT_EQ(zezuz2_get_head_tracking_engaged(p.get()), 0);
  }
  // Without a pose source, mode 1 renders untracked and says why.
  ASSERT_EQ(zezuz2_set_render_mode(p.get(), 1), kZezuz2Ok);
  EXPECT_EQ(zezuz2_get_head_tracking_engaged(p.get()), 0);
  // The mode switch succeeded without tracking; an explicit request in mode 1 is where the lack of
  // a source comes back as an error code.
  EXPECT_EQ(zezuz2_set_spatial_head_tracking(p.get(), 1), kZezuz2NoHeadTracking);

  // Out-of-range angles are clamped, not wrapped: yaw 270 becomes 180 rather than -90, and pitch
  // -120 becomes -90. A NaN roll becomes 0, so it cannot spread into the rendering.
  ASSERT_EQ(zezuz2_set_head_pose(p.get(), 270, -120, std::nanf("")), kZezuz2Ok);
  // Roll starts at 1 so that the 0 expected below can only come from the mixer.
  float yaw = 0, pitch = 0, roll = 1;
  ASSERT_EQ(p->mixer->get_parameter(spatial::kHeadYaw, yaw), spatial::kOk);
  ASSERT_EQ(p->mixer->get_parameter(spatial::kHeadPitch, pitch), spatial::kOk);
  ASSERT_EQ(p->mixer->get_parameter(spatial::kHeadRoll, roll), spatial::kOk);
  EXPECT_EQ(yaw, 180.0f);
  EXPECT_EQ(pitch, -90.0f);
  EXPECT_EQ(roll, 0.0f);

  // Mode 3 does not go through the mixer, so a pose is refused for now and the tracking state is
  // back to -1. A null player is a different error, a bad argument.
  ASSERT_EQ(zezuz2_set_render_mode(p.get(), 3), kZezuz2Ok);
  EXPECT_EQ(zezuz2_set_head_pose(p.get(), 0, 0, 0), kZezuz2RefusedNow);
  EXPECT_EQ(zezuz2_get_head_tracking_engaged(p.get()), -1);
  EXPECT_EQ(zezuz2_set_head_pose(nullptr, 0, 0, 0), kZezuz2BadArgument);
}

TEST(SpatialModes, AFailedMixerSetUpLeavesTheModeAlone) {
  VirtualAudio audio({device("dac", hw::SampleKind::F32, 2, {{48000, 48000}})});
  TempDir dir;
  const std::string path = dir.file("bed.wav");
  kavro::test::write_file(path, extensible_wav(12, kMask714, 480, {0.1f}));
  Player p = create(path);
  ASSERT_TRUE(p);
  // Starting from mode 3 means a mixer has to be set up for mode 2, which is the step made to fail
  // here.
  ASSERT_EQ(zezuz2_set_render_mode(p.get(), 3), kZezuz2Ok);
  // The HRTF path is shared by the whole process, so it is put back right after the failing call;
  // otherwise later tests would fail to set up their mixers.
  const std::string saved = spatial::hrtf_path();
  spatial::set_hrtf_path(dir.file("missing.sofa"));
  EXPECT_EQ(zezuz2_set_render_mode(p.get(), 2), kZezuz2SpatialFailed);
  spatial::set_hrtf_path(saved);
  EXPECT_EQ(zezuz2_get_render_mode(p.get()), 3);
  EXPECT_FALSE(p->mixer);
}

// The bed of a render core through the mixer: an impulse on L in mode 2.
TEST(SpatialModes, BinauralImpulseOnTheLeftBedChannel) {
  // The core is driven by hand, without a file, device or decoder thread: the test fills the ring
  // and calls the render function itself.
  Engine2Player p;
  init_render_core(p.core, 48000, 12);
  // With the limiter on, the levels measured below would not be the mixer's alone.
  p.core.limiter_on = false;
  ASSERT_EQ(spatial_mixer_setup(p, false), kZezuz2Ok);
  // Set directly on the core, and only after the mixer exists, since this test does not use the
  // call that normally switches modes.
  p.core.render_mode = 2;
  std::vector<float> frames(12 * 4096, 0.0f);
  frames[0] = 1.0f;  // L, first frame
  // The ring counts in frames, not samples: 4096 frames here are 49152 interleaved floats.
  ASSERT_EQ(p.core.ring.write(frames.data(), 4096), 4096u);
  std::vector<float> left(4096), right(4096);
  // The output is one mono buffer per ear, each 4096 frames of 4 bytes, or 16384 bytes.
  hw::Buffer bufs[2] = {{1, 4096 * 4, left.data()}, {1, 4096 * 4, right.data()}};
  hw::BufferList list{2, bufs};
  uint32_t flags = 0;
  ASSERT_EQ(render_core(p.core, flags, hw::TimeStamp{}, 4096, list), hw::kOk);
  double el = 0, er = 0;
  // 4096 is one past the last index and means that no onset has been found yet.
  size_t first_l = 4096, first_r = 4096;
  float peak = 0;
  for (size_t i = 0; i < 4096; ++i) {
    ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
    el += left[i] * left[i];
    er += right[i] * right[i];
    peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
  }
  // A second pass is needed because the onset threshold is a tenth of the peak over both ears,
  // which is known only once the first pass is done.
  for (size_t i = 0; i < 4096; ++i) {
    if (first_l == 4096 && std::fabs(left[i]) > 0.1f * peak) first_l = i;
    if (first_r == 4096 && std::fabs(right[i]) > 0.1f * peak) first_r = i;
  }
  // A source on the left must be louder at the left ear, here by more than twice the energy, and
  // must reach it first.
  EXPECT_GT(el, 2 * er);
  EXPECT_LT(first_l, first_r);
  EXPECT_GT(peak, 0.01f);
  EXPECT_LT(peak, 1.0f);
}

// The LFE bypasses the mixer but leaves with the speakers: held back by the
// mixer's latency, across render calls of any size.
TEST(SpatialModes, TheLfeLeavesInStepWithTheSpeakers) {
  Engine2Player p;
  init_render_core(p.core, 48000, 12);
  p.core.limiter_on = false;
  // The impulse of 0.8 should therefore come out as 0.8 * 0.5 = 0.4 on both sides.
  p.core.lfe_downmix_gain = 0.5f;
  ASSERT_EQ(spatial_mixer_setup(p, false), kZezuz2Ok);
  p.core.render_mode = 2;
  constexpr uint32_t kFrames = 3000;
  constexpr uint32_t kAt = 1000;
  std::vector<float> frames(12 * kFrames, 0.0f);
  // Frames are interleaved, so this is sample 12 * 1000 + 3, the fourth channel of frame 1000.
  frames[12 * kAt + 3] = 0.8f;  // LFE only
  ASSERT_EQ(p.core.ring.write(frames.data(), kFrames), kFrames);
  std::vector<float> left, right;
  // The sizes add up to 3000. Frame 1000 is read in the fourth call, which covers frames 801 to
  // 1055, so the delay has to carry over between calls of unequal length.
  for (const uint32_t n : {700u, 100u, 1u, 255u, 944u, 1000u}) {
    std::vector<float> l(n), r(n);
    hw::Buffer bufs[2] = {{1, n * 4, l.data()}, {1, n * 4, r.data()}};
    hw::BufferList list{2, bufs};
    uint32_t flags = 0;
    ASSERT_EQ(render_core(p.core, flags, hw::TimeStamp{}, n, list), hw::kOk);
    left.insert(left.end(), l.begin(), l.end());
    right.insert(right.end(), r.begin(), r.end());
  }
  ASSERT_EQ(left.size(), size_t{kFrames});
  for (size_t i = 0; i < kFrames; ++i) {
    // Exact comparison works because halving a float loses nothing, and the silent speaker
    // channels must leave the mixer as true zeros.
    const float expected = i == kAt + spatial::kLatency ? 0.4f : 0.0f;
    ASSERT_EQ(left[i], expected) << "frame " << i;
    ASSERT_EQ(right[i], expected) << "frame " << i;
  }
}

// What the mixer still holds when the file ends is played out before the
// stream ends: an impulse on the file's last frame is heard.
TEST(SpatialModes, TheMixersLastStretchIsPlayedOutAtTheEnd) {
  Engine2Player p;
  init_render_core(p.core, 48000, 12);
  p.core.limiter_on = false;
  ASSERT_EQ(spatial_mixer_setup(p, false), kZezuz2Ok);
  p.core.render_mode = 2;
  constexpr uint32_t kFrames = 1000;
  std::vector<float> frames(12 * kFrames, 0.0f);
  frames[12 * (kFrames - 1)] = 1.0f;  // L, last frame
  ASSERT_EQ(p.core.ring.write(frames.data(), kFrames), kFrames);
  // Marks the ring's contents as the whole file, so that running dry is the end of the stream.
  p.core.source_done = true;
  std::vector<float> left;
  uint32_t flags = 0;
  // The flags carry over from call to call, as the loop condition reads them. Ten calls are the
  // upper bound, so a missing end flag fails the check below instead of hanging.
  for (int call = 0; call < 10 && (flags & hw::kRenderEndOfStream) == 0; ++call) {
    std::vector<float> l(200), r(200);
    hw::Buffer bufs[2] = {{1, 200 * 4, l.data()}, {1, 200 * 4, r.data()}};
    hw::BufferList list{2, bufs};
    ASSERT_EQ(render_core(p.core, flags, hw::TimeStamp{}, 200, list), hw::kOk) << "call " << call;
    left.insert(left.end(), l.begin(), l.end());
  }
  ASSERT_NE(flags & hw::kRenderEndOfStream, 0u);
  // The file and the mixer's latency, in whole calls.
  EXPECT_EQ(left.size(), size_t{1400});
  double heard = 0;
  // The impulse sits at frame 999, so its sound is looked for from 999 plus the latency onwards.
  // That lies past the file's 1000 frames, in the part that exists only if the mixer is drained.
  for (size_t i = kFrames - 1 + spatial::kLatency; i < left.size(); ++i) heard += left[i] * left[i];
  EXPECT_GT(heard, 0.0);
  // 1400 frames were delivered, but the position must stop at 1000, or it would run past the
  // file's duration.
  EXPECT_EQ(p.core.rendered_frames.load(), kFrames) << "the position counts the file's frames";
  // Then nothing more.
  std::vector<float> l(200), r(200);
  hw::Buffer bufs[2] = {{1, 200 * 4, l.data()}, {1, 200 * 4, r.data()}};
  hw::BufferList list{2, bufs};
  flags = 0;
  EXPECT_EQ(render_core(p.core, flags, hw::TimeStamp{}, 200, list), hw::kIoNotReady);
}

TEST(SpatialLayout, CaptureRules) {
  using spatial::ChannelLayout;
  // An empty optional gives an empty list, which differs from each expected list, so a refused
  // layout fails the comparison.
  auto labels = [](const std::optional<ChannelLayout>& l) {
    std::vector<uint32_t> out;
    if (l) {
      for (const auto& d : l->descriptions) out.push_back(d.label);
    }
    return out;
  };
  // 5.1 as a bitmap: twelve descriptions, six of them real.
  ChannelLayout bitmap{spatial::kTagUseChannelBitmap, 0x3F, {}};
  // Bit n of the map becomes label n + 1, so 0x3F gives 1 to 6; the remaining places are padded
  // with label 0.
  EXPECT_EQ(labels(capture_source_layout(bitmap, 6)),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
  // A 5.1 whose surrounds are called rear surrounds is told as sides.
  EXPECT_EQ(labels(capture_source_layout(*layout_from_mask(0x3F, 6), 6)),
            (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
  // 7.1.4 from its speaker mask keeps sides and rears apart.
  const auto atmos = capture_source_layout(*layout_from_mask(kMask714, 12), 12);
  // The labels follow the file's channel order, in which the rear pair 33, 34 comes before the
  // side pair 5, 6. Twelve channels fill the list, so there is no padding.
  EXPECT_EQ(labels(atmos), (std::vector<uint32_t>{1, 2, 3, 4, 33, 34, 5, 6, 13, 15, 16, 18}));
  // Sixteen channels stay sixteen (the mixer then gets the 7.1.4 tag).
  EXPECT_EQ(capture_source_layout(*layout_from_mask(0x3FFFF & ~0x1C0u & ~0x800u, 14), 14)
                ->descriptions.size(),
            14u);
  // Layouts given by a stereo or discrete tag yield no capture layout, and a mask with no speakers
  // yields no layout at all.
  EXPECT_FALSE(capture_source_layout(ChannelLayout{spatial::kTagStereo, 0, {}}, 2));
  EXPECT_FALSE(capture_source_layout(ChannelLayout{spatial::kTagDiscreteInOrder + 6, 0, {}}, 6));
  EXPECT_FALSE(layout_from_mask(0, 6));
}

// Plays `p` on the manual clock until `frames` frames have reached `uid`.
std::vector<float> capture_frames(VirtualAudio& audio, Engine2Player* p, uint32_t channels,
                                  size_t frames) {
  // The callers compare exact levels, so the limiter must not touch them.
  zezuz2_set_output_limiter(p, 0);
  EXPECT_EQ(zezuz2_play(p), kZezuz2Ok);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The capture is counted in bytes, so the channel count passed in must match the device's. On a
  // timeout the function returns what it has, and callers must check the size before indexing.
  while (audio.captured("dac").size() < frames * channels * 4 &&
         std::chrono::steady_clock::now() < deadline) {
    uint32_t produced = 0;
    // The clock moves only through these calls, 480 frames at a time. When a cycle yields nothing,
    // the short sleep gives the player's other threads time to supply data.
    if (audio->run_cycles("dac", 1, 480, &produced) != hw::kOk) break;
    if (produced == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return as_f32(audio.captured("dac"));
}

TEST(MultichannelFiles, ReachTheirChannelsInModeZeroAndFoldByTheDownmixRows) {
  // Each channel has its own level, so a swapped or misrouted channel shows up as a wrong value.
  const std::vector<float> levels = {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f,
                                     0.07f, 0.08f, 0.09f, 0.10f, 0.11f, 0.12f};
  struct Case {
    const char* name;
    uint32_t channels;
    uint32_t mask;
  };
  for (const Case& c : {Case{"5.1", 6, 0x3F}, Case{"7.1.4", 12, kMask714}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("bed.wav");
    kavro::test::write_file(path, extensible_wav(c.channels, c.mask, 9600, levels));
    // Repeats the round trip through 16-bit samples: scaled by 32767, truncated, then read back
    // over 32768. For 0.01 that is 327 / 32768, about 0.00998, and the difference from 0.01 is
    // larger than the 1e-6 tolerance below.
    auto as_pcm = [](float v) {
      return static_cast<float>(static_cast<int16_t>(v * 32767.0f)) / 32768.0f;
    };
    {
      VirtualAudio audio({device("dac", hw::SampleKind::F32, 12, {{48000, 48000}})});
      Player p = create(path);
      ASSERT_TRUE(p);
      ASSERT_EQ(zezuz2_set_render_mode(p.get(), 0), kZezuz2Ok);
      const auto cap = capture_frames(audio, p.get(), 12, 4800);
      ASSERT_GE(cap.size(), size_t{4800} * 12);
      for (uint32_t k = 0; k < 12; ++k) {
        // The signal is constant, so one frame well inside the capture is enough. For the 5.1
        // file, device channels 6 to 11 must stay silent.
        EXPECT_NEAR(cap[4000 * 12 + k], k < c.channels ? as_pcm(levels[k]) : 0.0f, 1e-6)
            << "channel " << k;
      }
    }
    {
      VirtualAudio audio({device("dac", hw::SampleKind::F32, 2, {{48000, 48000}})});
      Player p = create(path);
      ASSERT_TRUE(p);
      ASSERT_EQ(zezuz2_set_render_mode(p.get(), 3), kZezuz2Ok);
      const auto cap = capture_frames(audio, p.get(), 2, 4800);
      ASSERT_GE(cap.size(), size_t{4800} * 2);
      // Channels the file lacks stay at zero, so the same two sums serve both layouts.
      std::vector<float> x(12, 0.0f);
      for (uint32_t k = 0; k < c.channels; ++k) x[k] = as_pcm(levels[k]);
      const float h = 0.70710677f;
      // Centre, surrounds and heights enter at about -3 dB, the LFE at half. For 7.1.4 the left
      // sum is roughly 0.01 + 0.7071 * 0.35 + 0.02 = 0.277.
      const float left = x[0] + h * (x[2] + x[4] + x[6] + x[8] + x[10]) + 0.5f * x[3];
      const float right = x[1] + h * (x[2] + x[5] + x[7] + x[9] + x[11]) + 0.5f * x[3];
      EXPECT_NEAR(cap[4000 * 2], left, 1e-5);
      EXPECT_NEAR(cap[4000 * 2 + 1], right, 1e-5);
    }
  }
}

// The player is given a sink but this test judges the captured audio, so the events are ignored.
class QuietSink : public EventSink {
 public:
  void position(double, double) override {}
  void playing() override {}
  void paused() override {}
  void ended() override {}
};

TEST(AdmPlayback, AMovingObjectFollowsItsScheduleAndIsReported) {
  VirtualAudio audio({device("dac", hw::SampleKind::F32, 12, {{48000, 48000}})});
  TempDir dir;
  const std::string path = dir.file("move.wav");
  // Beds silent, the object a constant 0.5 for 2.2 s.
  kavro::test::write_file(path, moving_object_bw64(48000, 105600, {0.0f, 0.0f, 0.5f}));
  auto sink = std::make_shared<QuietSink>();
  ZazevAdaduv player(std::chrono::milliseconds(5));
  player.init(sink);
  player.set_engine(EngineKind::Engine);
  ASSERT_TRUE(player.load(path).ok());
  const auto visual = player.adm_visual();
  ASSERT_TRUE(visual);
  ASSERT_EQ(visual->objects.size(), 1u);
  EXPECT_EQ(visual->objects[0].name, "Flyby");
  EXPECT_TRUE(visual->is_dynamic);
  EXPECT_EQ(player.render_matrix_engaged(), true);
  ASSERT_TRUE(player.set_output_limiter(false).ok());
  ASSERT_TRUE(player.play().ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for all 105600 frames, since the last checks read the audio at 2 s, frame 96000.
  while (audio.captured("dac").size() < size_t{105600} * 12 * 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    uint32_t produced = 0;
    ASSERT_EQ(audio->run_cycles("dac", 1, 480, &produced), hw::kOk);
    if (produced == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  player.stop();
  const auto cap = as_f32(audio.captured("dac"));
  // Turns seconds into a sample index: 1 s on channel 2 is 48000 * 12 + 2. This holds only if the
  // first captured frame is the file's first, with no silence ahead of it.
  auto at = [&](double seconds, int channel) {
    return cap[static_cast<size_t>(seconds * 48000) * 12 + channel];
  };
  const float level = 32767.0f * 0.5f / 32768.0f;  // 0.5 as 16-bit PCM
  // 0 s: front left corner (L and Ls); 1 s: front centre; 2 s: front right corner.
  EXPECT_NEAR(at(0.0, 0), level * 0.9439f, 2e-3);
  // The two gains keep the power constant, as 0.9439² + 0.3303² is about 1. With the object at
  // 0.5, L is near 0.472 and Ls near 0.165.
  EXPECT_NEAR(at(0.0, 4), level * 0.3303f, 2e-3);
  EXPECT_NEAR(at(1.0, 2), level, 2e-3);
  EXPECT_NEAR(at(1.0, 0), 0.0f, 2e-3);
  EXPECT_NEAR(at(2.0, 1), level * 0.9439f, 2e-3);
  EXPECT_NEAR(at(2.0, 5), level * 0.3303f, 2e-3);
  // The object must have left the corner where it began, not merely have been added to the other
  // side.
  EXPECT_NEAR(at(2.0, 0), 0.0f, 2e-3);

  // A file without ADM metadata empties the view.
  kavro::test::write_file(dir.file("plain.wav"),
                          riff("RIFF", pcm_chunks(2, 48000, 480, {0.1f, 0.1f})));
  ASSERT_TRUE(player.load(dir.file("plain.wav")).ok());
  EXPECT_FALSE(player.adm_visual());
}

}  // namespace
}  // namespace kavro::engine::test
