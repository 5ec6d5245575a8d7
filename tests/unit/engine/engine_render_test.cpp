// The render callback on its own: a render core whose ring the test fills,
// rendered into plain buffers and checked against closed-form values.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavro-engine/native/engine2_player.hpp"

namespace kavro::engine {
namespace {

// Schedule times are in seconds and the core counts frames, and this rate joins the two: 1.0 s is
// frame 48000.
constexpr double kRate = 48000;

// Non-interleaved output buffers, as the output unit hands them over.
struct Out {
  // The buffers start at 7.0, a value no test expects, so a frame that the callback leaves
  // unwritten shows up where silence is wanted.
  Out(uint32_t channels, uint32_t frames) : data(channels, std::vector<float>(frames, 7.0f)) {
    // Each buffer has one channel, and its size is in bytes, 4 for a float. The pointers lead into
    // data, so the vectors must not be resized afterwards.
    for (auto& ch : data) bufs.push_back(hw::Buffer{1, static_cast<uint32_t>(ch.size() * 4), ch.data()});
    // The list points into bufs, and bufs into data. A copied Out would still point at the buffers
    // of the first one, so it is passed by reference.
    list = hw::BufferList{channels, bufs.data()};
  }
  std::vector<std::vector<float>> data;
  std::vector<hw::Buffer> bufs;
  hw::BufferList list;
};

// The limiter is off so that levels above 0.99 come out as the formulas in the tests give them.
// Tests about the limiter switch it on themselves.
std::unique_ptr<RenderCore> make_core(uint32_t channels) {
  auto c = std::make_unique<RenderCore>();
  init_render_core(*c, kRate, channels);
  c->limiter_on = false;
  return c;
}

// `frames` frames whose channel k holds dc[k].
void feed_dc(RenderCore& c, const std::vector<float>& dc, size_t frames) {
  std::vector<float> block;
  for (size_t f = 0; f < frames; ++f) block.insert(block.end(), dc.begin(), dc.end());
  // A ring that takes fewer frames than offered would spoil the counts in the tests. ASSERT only
  // leaves this helper, so the calling test would still go on.
  ASSERT_EQ(c.ring.write(block.data(), frames), frames);
}

hw::Status render(RenderCore& c, Out& out, uint32_t frames) {
  uint32_t flags = 0;
  return render_core(c, flags, hw::TimeStamp{}, frames, out.list);
}

// The ring holds 20000 frames, more than the request, so the cut at 8192 is the callback's own
// limit. The other 1808 frames have to be silence, and the call still succeeds.
TEST(RenderCallback, TakesAtMost8192FramesAndSilencesTheRestOfALongerRequest) {
  auto c = make_core(2);
  feed_dc(*c, {0.25f, -0.25f}, 20000);
  Out out(2, 10000);
  ASSERT_EQ(render(*c, out, 10000), hw::kOk);
  for (uint32_t i = 0; i < 10000; ++i) {
    ASSERT_EQ(out.data[0][i], i < 8192 ? 0.25f : 0.0f) << i;
    ASSERT_EQ(out.data[1][i], i < 8192 ? -0.25f : 0.0f) << i;
  }
  EXPECT_EQ(c->rendered_frames.load(), 8192u);
  // The frames beyond the limit stay in the ring for the next call, and the position above counts
  // only those that were taken.
  EXPECT_EQ(c->ring.readable(), 20000u - 8192u);
}

// The steps build on each other. 600 frames less one block of 512 leave 88, too few for a second
// block, and the starved calls must not eat them. 12 more make 100, and as the decoder is then
// done, this short rest is played. Running short counts as an underrun only after the first block
// and before the decoder is done.
TEST(RenderCallback, AShortRingIsAnUnderrunOnlyWhileTheDecoderIsStillDelivering) {
  struct Step {
    const char* what;
    size_t feed;        // frames added before the call
    bool source_done;   // the decoder has delivered its last frame
    hw::Status result;
    uint64_t underruns;  // total after the call
    uint64_t position;   // rendered frames after the call
    uint32_t sequence;   // meter blocks after the call
  };
  // One core through a whole life: start, steady play, a starved ring, the tail.
  const Step steps[] = {
      {"empty ring before the first frames", 0, false, hw::kIoNotReady, 0, 0, 0},
      {"first full block", 600, false, hw::kOk, 0, 512, 1},
      {"88 frames left, decoder still going", 0, false, hw::kIoNotReady, 1, 512, 1},
      {"still starved", 0, false, hw::kIoNotReady, 2, 512, 1},
      {"the last 100 frames of the file", 12, true, hw::kOk, 2, 612, 2},
      {"after the end", 0, true, hw::kIoNotReady, 2, 612, 2},
  };
  auto c = make_core(2);
  for (const Step& s : steps) {
    if (s.feed) feed_dc(*c, {0.5f, 0.5f}, s.feed);
    c->source_done = s.source_done;
    // Fresh buffers filled with 7.0 for each step show that silence is written even when the call
    // answers hw::kIoNotReady.
    Out out(2, 512);
    EXPECT_EQ(render(*c, out, 512), s.result) << s.what;
    EXPECT_EQ(c->underruns.load(), s.underruns) << s.what;
    EXPECT_EQ(c->rendered_frames.load(), s.position) << s.what;
    EXPECT_EQ(c->meters.sequence.load(), s.sequence) << s.what;
    // Only the successful step with the decoder done is a partial block: 88 + 12 = 100 frames of
    // sound and then 412 of silence.
    const uint64_t played = s.result == hw::kOk ? (s.source_done ? 100 : 512) : 0;
    for (uint32_t i = 0; i < 512; ++i) {
      ASSERT_EQ(out.data[0][i], i < played ? 0.5f : 0.0f) << s.what << " frame " << i;
    }
  }
}

// L R C LFE Ls Rs Lrs Rrs Ltf Rtf Ltr Rtr, each its own level.
const std::vector<float> kBedDc = {0.11f, 0.13f, 0.17f, 0.19f, 0.023f, 0.029f,
                                   0.031f, 0.037f, 0.041f, 0.043f, 0.047f, 0.053f};

TEST(RenderCallback, StereoDownmixOfTheBedFollowsTheFixedRowsAndTheLfeGain) {
  for (float lfe_gain : {0.5f, 0.0f, 2.0f}) {
    auto c = make_core(12);
    c->render_mode = 3;
    // The LFE's share alone changes between the rounds: left is about 0.42562 at a gain of 0.5,
    // 0.33062 at 0.0 and 0.71062 at 2.0.
    c->lfe_downmix_gain = lfe_gain;
    feed_dc(*c, kBedDc, 64);
    Out out(2, 64);
    ASSERT_EQ(render(*c, out, 64), hw::kOk);
    const double h = 0.70710677;
    const auto& x = kBedDc;
    const double left = x[0] + h * (x[2] + x[4] + x[6] + x[8] + x[10]) + lfe_gain * x[3];
    const double right = x[1] + h * (x[2] + x[5] + x[7] + x[9] + x[11]) + lfe_gain * x[3];
    EXPECT_NEAR(out.data[0][63], left, 1e-6) << lfe_gain;
    EXPECT_NEAR(out.data[1][63], right, 1e-6) << lfe_gain;
  }
}

TEST(RenderCallback, AStereoSourceIsCrossfedInModeZeroButPassesTheDownmixUntouched) {
  std::vector<float> program;
  // Samples alternate between left and right, so the changing sign puts the two channels in nearly
  // opposite phase. Mixing one into the other then changes them clearly.
  for (int i = 0; i < 512; ++i) program.push_back(0.3f * std::sin(0.01f * i) * (i % 2 ? -1.0f : 1.0f));
  for (int32_t mode : {0, 3}) {
    auto c = make_core(2);
    // Crossfeed is switched on for both modes, so the render mode alone decides whether it is
    // heard.
    ASSERT_EQ(kavro_crossfeed_set_mode(&c->dsp, kKavroCrossfeedMild), 0);
    c->render_mode = mode;
    ASSERT_EQ(c->ring.write(program.data(), 256), 256u);
    Out out(2, 256);
    ASSERT_EQ(render(*c, out, 256), hw::kOk);
    bool same = true;
    for (int i = 0; i < 256; ++i) {
      same = same && out.data[0][i] == program[2 * i] && out.data[1][i] == program[2 * i + 1];
    }
    // The comparison is exact. Mode 3 has to hand a stereo source through bit for bit, and mode 0
    // has to change it, which also proves that the crossfeed was active.
    EXPECT_EQ(same, mode == 3) << "mode " << mode;
  }
}

TEST(RenderCallback, VolumeThenSoftLimiter) {
  const float k = 0.009999990463256836f;
  // This has no branch for levels below the knee, so the table uses it only for inputs beyond 0.99
  // and states the other results directly.
  auto limited = [&](double x) { return std::copysign(0.99 + k * std::tanh((std::fabs(x) - 0.99) / k), x); };
  struct Case {
    float volume;
    bool limiter;
    float in;
    double want;
  };
  // The row with volume 0.5 and input 1.6 fixes the order: the limiter sees 0.8 and leaves it
  // alone. With the limiter first the result would be about 0.5.
  const Case cases[] = {
      {1.0f, true, 1.0f, limited(1.0)},  // about 0.99762: never full scale
      {1.0f, true, -1.0f, limited(-1.0)},
      {1.0f, true, 0.5f, 0.5},           // below the knee: untouched
      {1.0f, true, 0.99f, 0.99f},
      {1.0f, true, 1.2f, limited(1.2)},
      {1.0f, false, 1.2f, 1.2f},         // no limiter: over full scale stays over
      {0.5f, false, 0.8f, 0.4f},
      {0.5f, true, 1.6f, 0.8f},          // the limiter sees the level after the volume
      {0.0f, true, 0.9f, 0.0},
  };
  for (const Case& cs : cases) {
    auto c = make_core(2);
    c->volume = cs.volume;
    c->limiter_on = cs.limiter;
    feed_dc(*c, {cs.in, cs.in}, 8);
    Out out(2, 8);
    ASSERT_EQ(render(*c, out, 8), hw::kOk);
    EXPECT_NEAR(out.data[0][7], cs.want, 1e-6) << "volume " << cs.volume << " limiter " << cs.limiter << " in "
                                              << cs.in;
  }
  EXPECT_NEAR(limited(1.0), 0.997616, 1e-6);
}

// A schedule whose keyframes route source channel 0 to L with the given
// gains (and to R with 1 - gain).
std::unique_ptr<RenderSchedule> pan_schedule(const std::vector<double>& times, const std::vector<float>& left) {
  auto s = std::make_unique<RenderSchedule>();
  s->times = times;
  s->count = static_cast<uint32_t>(times.size());
  s->channels = 2;
  // One matrix of two rows by twelve gains is added for each keyframe, so left needs as many
  // values as times. The second row stays zero, so source channel 1 is not heard.
  for (float g : left) {
    std::vector<float> m(2 * kBedChannels, 0.0f);
    m[kBedL] = g;
    m[kBedR] = 1.0f - g;
    s->matrices.insert(s->matrices.end(), m.begin(), m.end());
  }
  // The schedule brings its own working space, room for one whole matrix in each, so it has to be
  // sized before the core uses the schedule.
  s->work_a.assign(2 * kBedChannels, 0.0f);
  s->work_b.assign(2 * kBedChannels, 0.0f);
  return s;
}

TEST(RenderCallback, ScheduleInterpolatesBetweenKeyframes) {
  struct Case {
    const char* what;
    std::vector<double> times;
    std::vector<float> left;
    double at;       // seconds of the rendered frame
    double want_left;
  };
  // Outside the keyframes the nearest one holds, with no extrapolation. Equal times leave a span
  // of zero to divide by: at that time the first keyframe counts, after it the last.
  const Case cases[] = {
      {"halfway between (1,0) and (0,1)", {0.0, 2.0}, {1.0f, 0.0f}, 1.0, 0.5},
      {"exactly on an interior keyframe", {0.0, 1.0, 2.0}, {0.1f, 0.7f, 0.3f}, 1.0, 0.7},
      {"before the first keyframe", {1.0, 2.0}, {0.2f, 0.9f}, 0.5, 0.2},
      {"after the last keyframe", {0.0, 1.0}, {0.2f, 0.9f}, 1.5, 0.9},
      {"all times equal, at them", {1.0, 1.0}, {0.25f, 0.75f}, 1.0, 0.25},
      {"all times equal, after them", {1.0, 1.0}, {0.25f, 0.75f}, 1.5, 0.75},
  };
  for (const Case& cs : cases) {
    auto c = make_core(2);
    c->schedule = pan_schedule(cs.times, cs.left);
    ASSERT_TRUE(schedule_engaged(*c)) << cs.what;
    // The schedule is read at the core's own position, so setting the count of rendered frames
    // moves it there without playing up to it: 0.5 s is frame 24000.
    c->rendered_frames = static_cast<uint64_t>(cs.at * kRate);
    feed_dc(*c, {1.0f, 0.0f}, 1);
    Out out(12, 1);
    ASSERT_EQ(render(*c, out, 1), hw::kOk);
    EXPECT_NEAR(out.data[kBedL][0], cs.want_left, 1e-4) << cs.what;
    EXPECT_NEAR(out.data[kBedR][0], 1.0 - cs.want_left, 1e-4) << cs.what;
  }
}

TEST(RenderCallback, ScheduleBlendsFrameByFrameAcrossACall) {
  auto c = make_core(2);
  c->schedule = pan_schedule({0.0, 1.0}, {1.0f, 0.0f});
  const uint32_t n = 4800;  // 0.1 s: from gain 1.0 at its start to 0.9 at its end
  feed_dc(*c, {1.0f, 0.0f}, n);
  Out out(12, n);
  ASSERT_EQ(render(*c, out, n), hw::kOk);
  // The gain has to move with each frame and not in one step per call. Frame 2400 of 4800 is 0.05
  // s into a fade of one second, so 0.95 is expected there, and the last frame stays just above
  // 0.9.
  for (uint32_t m : {0u, 1200u, 2400u, n - 1}) {
    EXPECT_NEAR(out.data[kBedL][m], 1.0 - 0.1 * m / n, 1e-5) << m;
  }
}

TEST(RenderCallback, StaticMatrixRoutesEverySourceChannelToTheBed) {
  auto c = make_core(2);
  // Gains are stored row by row, twelve for each source channel, and everything not set below
  // stays silent.
  c->matrix.assign(2 * kBedChannels, 0.0f);
  c->matrix[0 * kBedChannels + kBedC] = 1.0f;
  c->matrix[1 * kBedChannels + kBedLfe] = 0.5f;
  c->matrix[1 * kBedChannels + kBedLtr] = -1.0f;
  c->matrix_channels = 2;
  ASSERT_TRUE(matrix_engaged(*c));
  ASSERT_EQ(bed_width(*c), kBedChannels);
  feed_dc(*c, {0.3f, 0.4f}, 16);
  Out out(12, 16);
  ASSERT_EQ(render(*c, out, 16), hw::kOk);
  for (uint32_t ch = 0; ch < kBedChannels; ++ch) {
    // Source channel 1 at 0.4 feeds two places, 0.4 * 0.5 = 0.2 on the LFE and -0.4 on Ltr, so one
    // source may go to several outputs and a gain may turn the sign.
    const float want = ch == kBedC ? 0.3f : ch == kBedLfe ? 0.2f : ch == kBedLtr ? -0.4f : 0.0f;
    EXPECT_FLOAT_EQ(out.data[ch][15], want) << kBedLabels[ch];
  }
}

TEST(RenderCallback, SourcesWiderThanTheBedKeepTheirFirstTwelveChannels) {
  auto c = make_core(16);
  std::vector<float> dc;
  // The levels run from 0.01 to 0.16, all different. The last four, from 0.13 up, must be dropped,
  // and the exact comparison below shows that they are not mixed into the others.
  for (int k = 0; k < 16; ++k) dc.push_back(0.01f * (k + 1));
  feed_dc(*c, dc, 32);
  Out out(12, 32);
  ASSERT_EQ(render(*c, out, 32), hw::kOk);
  for (uint32_t ch = 0; ch < 12; ++ch) EXPECT_EQ(out.data[ch][31], dc[ch]) << ch;
}

TEST(RenderCallback, FillsOneInterleavedBufferWithItsOwnChannelCount) {
  auto c = make_core(2);
  feed_dc(*c, {0.5f, -0.5f}, 8);
  // One buffer for all four channels, filled with 9.0. Frames have to be spaced by the buffer's
  // four channels and not by the source's two, and the two left over have to be cleared.
  std::vector<float> buf(4 * 8, 9.0f);  // a four-channel interleaved buffer
  hw::Buffer b{4, static_cast<uint32_t>(buf.size() * 4), buf.data()};
  hw::BufferList list{1, &b};
  uint32_t flags = 0;
  ASSERT_EQ(render_core(*c, flags, hw::TimeStamp{}, 8, list), hw::kOk);
  for (int f = 0; f < 8; ++f) {
    EXPECT_EQ(buf[f * 4 + 0], 0.5f);
    EXPECT_EQ(buf[f * 4 + 1], -0.5f);
    EXPECT_EQ(buf[f * 4 + 2], 0.0f);
    EXPECT_EQ(buf[f * 4 + 3], 0.0f);
  }
}

// ---- meters ----

TEST(Meters, JsonTextOfAStereoBlock) {
  auto c = make_core(2);
  // A core that has rendered nothing already answers with its channels listed, at zero levels and
  // sequence 0.
  EXPECT_EQ(meter_json(c.get()),
            R"({"available":true,"mode":"stereo","sequence":0,"channels":[)"
            R"({"label":"L","rms":0.00000,"peak":0.00000},{"label":"R","rms":0.00000,"peak":0.00000}]})");
  // A square wave of 0.5 on the left, -0.25 DC on the right; levels before the volume.
  std::vector<float> block;
  // For a square wave and for a constant level, rms and peak are both equal to the size of the
  // sample, so the expected text needs no rounding.
  for (int i = 0; i < 100; ++i) block.insert(block.end(), {i % 2 ? 0.5f : -0.5f, -0.25f});
  ASSERT_EQ(c->ring.write(block.data(), 100), 100u);
  // If the meters were taken after the volume, they would read 0.05 and 0.025 below.
  c->volume = 0.1f;
  Out out(2, 100);
  ASSERT_EQ(render(*c, out, 100), hw::kOk);
  EXPECT_EQ(meter_json(c.get()),
            R"({"available":true,"mode":"stereo","sequence":1,"channels":[)"
            R"({"label":"L","rms":0.50000,"peak":0.50000},{"label":"R","rms":0.25000,"peak":0.25000}]})");
  EXPECT_EQ(meter_json(nullptr), R"({"available":false,"channels":[]})");
}

TEST(Meters, ABedListsTwelveChannelsInBedOrderWithCappedValues) {
  auto c = make_core(12);
  std::vector<float> dc = kBedDc;
  dc[kBedLfe] = 1.5f;                                    // above full scale: capped
  dc[kBedRtr] = std::numeric_limits<float>::quiet_NaN();  // not a number: 0
  feed_dc(*c, dc, 10);
  Out out(12, 10);
  ASSERT_EQ(render(*c, out, 10), hw::kOk);
  const std::string text = meter_json(c.get());
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  // The ordered type keeps the keys as they stand in the text. The plain one would sort them and
  // the order checks below would prove nothing.
  const auto j = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(j.size(), 4u);
  auto it = j.begin();
  EXPECT_EQ(it.key(), "available");
  EXPECT_EQ((++it).key(), "mode");
  EXPECT_EQ((++it).key(), "sequence");
  EXPECT_EQ((++it).key(), "channels");
  EXPECT_EQ(j["mode"], "multichannel");
  EXPECT_EQ(j["sequence"], 1);
  ASSERT_EQ(j["channels"].size(), 12u);
  for (uint32_t k = 0; k < 12; ++k) {
    const auto& e = j["channels"][k];
    EXPECT_EQ(e["label"], kBedLabels[k]);
    // The text carries five decimals, so the wanted level is rounded the same way. With constant
    // input, rms and peak have to agree on every channel, also on the capped one and on the one
    // set to 0.
    const double want = k == kBedLfe ? 1.0 : k == kBedRtr ? 0.0 : std::round(dc[k] * 1e5) / 1e5;
    EXPECT_DOUBLE_EQ(e["rms"].get<double>(), want) << k;
    EXPECT_DOUBLE_EQ(e["peak"].get<double>(), want) << k;
  }
}

}  // namespace
}  // namespace kavro::engine
