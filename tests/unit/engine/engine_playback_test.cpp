// The native engine end to end: files played through the virtual output
// device on a hand-cranked clock, the capture compared with the source as
// the ffmpeg program decodes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kavro-engine/native/engine2_player.hpp"
#include "kavro-engine/native/json_text.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::engine::test {
namespace {

using kavro::test::fixture;
using kavro::test::TempDir;

// Three things have to hold for an exact match: the device runs at the file's rate, the limiter is
// off, and the volume stays at its starting value. The capture is then compared byte by byte, with
// 8 bytes to a frame (two channels of 32 bits).
TEST(EnginePlayback, CaptureIsTheDecodedSourceBitForBit) {
  struct Case {
    const char* file;
    double rate;
  };
  const Case cases[] = {
      {"pcm16_44k.wav", 44100}, {"pcm24_96k.flac", 96000}, {"pcm24_192k.flac", 192000}, {"pcm24_384k.wav", 384000}};
  for (const Case& c : cases) {
    VirtualAudio audio({device("dac")});
    // Bit-perfect output: the command layer moves the device to the file's rate first.
    ASSERT_EQ(engine_set_device_sample_rate("dac", c.rate), 0) << c.file;
    const std::string path = fixture(c.file);
    Player p = create(path);
    ASSERT_TRUE(p) << c.file;
    EXPECT_FALSE(p->output_unit->converting()) << c.file;
    // The limiter starts on and bends everything above 0.99, so it has to go off before the first
    // frame is rendered, or loud samples would differ from the source.
    zezuz2_set_output_limiter(p.get(), 0);
    zezuz2_play(p.get());
    ASSERT_TRUE(play_out(audio, p.get(), "dac")) << c.file;

    const auto ref = reference_s32(path);
    const auto cap = audio.captured("dac");
    ASSERT_FALSE(ref.empty()) << c.file;
    // The length comes first because std::equal with three iterators reads ref.size() bytes from
    // the capture and would run past the end of a shorter one.
    ASSERT_GE(cap.size(), ref.size()) << c.file;
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), cap.begin())) << c.file << ": capture differs from the source";
    // The last cycle ends in silence; nothing else follows the file.
    EXPECT_LT(cap.size() - ref.size(), 512u * 8) << c.file;
    EXPECT_TRUE(std::all_of(cap.begin() + ref.size(), cap.end(), [](uint8_t b) { return b == 0; })) << c.file;
    const auto segments = audio->capture("dac");
    ASSERT_EQ(segments.size(), 1u) << c.file;
    EXPECT_EQ(segments[0].format.sample_rate, c.rate) << c.file;
    // The position counts the file's frames and not the silence that fills the last cycle:
    // ref.size() / 8 frames over the rate, so 22050 frames at 44100 Hz give 0.5 s.
    EXPECT_NEAR(zezuz2_position(p.get()), static_cast<double>(ref.size() / 8) / c.rate, 1e-9) << c.file;
  }
}

// A device that cannot run at the file's rate still plays it, converted.
TEST(EnginePlayback, PlaysAtAnotherDeviceRateThroughTheConverter) {
  // The device offers 48 kHz as its one rate, so the 44.1 kHz file cannot be matched and the
  // output unit has to convert.
  VirtualAudio audio({device("dac", hw::SampleKind::F32, 2, {{48000, 48000}})});
  Player p = create(fixture("pcm16_44k.wav"));  // 440 Hz at 0.5 left, 660 Hz at 0.4 right, 0.5 s
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->output_unit->converting());
  zezuz2_set_output_limiter(p.get(), 0);
  zezuz2_play(p.get());
  ASSERT_TRUE(play_out(audio, p.get(), "dac"));
  const auto cap = as_f32(audio.captured("dac"));
  const size_t frames = cap.size() / 2;
  // The whole file (24000 frames at 48 kHz) behind the converter's lead, to the end of the last cycle.
  EXPECT_GE(frames, 24000u);
  EXPECT_LT(frames, 24000u + 2048u);
  // Amplitude of a 440 Hz fit over the middle of the left channel.
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  // The fit uses frames 6000 to 17999, well clear of the converter's lead and of the silence at
  // the end. That is 0.25 s at 48 kHz, which holds 110 whole periods of 440 Hz.
  for (size_t k = 6000; k < 18000; ++k) {
    const double ph = 2 * M_PI * 440.0 * static_cast<double>(k) / 48000.0;
    const double sn = std::sin(ph), cs = std::cos(ph), y = cap[2 * k];
    // These are the sums of a least-squares fit of y = a sin + b cos. cap[2 * k] picks the left
    // sample, as the capture is interleaved stereo.
    ss += sn * sn, cc += cs * cs, sc += sn * cs, ys += y * sn, yc += y * cs;
  }
  const double det = ss * cc - sc * sc;
  // Cramer's rule solves the two normal equations for a and b. Their hypotenuse is the amplitude
  // whatever the phase, so the delay added by the converter does not disturb the result.
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  EXPECT_NEAR(std::hypot(a, b), 0.5, 0.005);
}

// The ramp fixture's left channel counts frames: frame i holds i - 32768.
uint64_t ramp_frame(const std::vector<uint8_t>& cap, size_t frame) {
  // A captured frame is 8 bytes and its first 4 are the left sample. The caller has to know that
  // the capture reaches this frame, as nothing here checks the size.
  int32_t v = 0;
  std::memcpy(&v, cap.data() + frame * 8, 4);
  // The 16-bit sample sits in the upper half of the 32-bit one, so the shift brings it back and
  // the offset undoes the ramp's start. Frame 11025 holds -21743, and -21743 + 32768 is 11025
  // again. This needs the limiter off and no conversion on the way.
  return static_cast<uint64_t>((v >> 16) + 32768);
}

// Each target is tried on a playing stream. The position has to show the new frame at once, before
// anything is rendered, and the first frame captured afterwards has to be that very frame.
TEST(EnginePlayback, SeekLandsOnTheFloorOfSecondsTimesRate) {
  struct Case {
    double target;
    uint64_t frame;  // 44.1 kHz, 22050 frames, 0.5 s
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The product is cut and not rounded: 0.33333 * 44100 is 14699.85, which lands on 14699.
  // Negative targets and those that are not finite go to frame 0, and that includes plus infinity,
  // although a large finite target goes to the end.
  const Case cases[] = {{0.25, 11025}, {0.1, 4410}, {0.33333, 14699}, {-1.0, 0}, {nan, 0}, {inf, 0}, {-inf, 0}};
  // The same ramp as plain PCM and as FLAC: a compressed file has to land on the exact frame too,
  // not on the start of a block near it.
  for (const char* file : {"ramp16_44k.wav", "ramp16_44k.flac"}) {
    for (const Case& c : cases) {
      // Device and player are made anew for each case, so no target depends on where the one
      // before it left the stream.
      VirtualAudio audio({device("dac")});
      engine_set_device_sample_rate("dac", 44100);
      Player p = create(fixture(file));
      ASSERT_TRUE(p);
      zezuz2_set_output_limiter(p.get(), 0);
      zezuz2_play(p.get());
      // Four cycles of 512 frames put the stream at frame 2048, so the seek has to drop frames
      // that were already decoded ahead and not merely choose a starting point.
      ASSERT_TRUE(run_produced(audio, "dac", 4));
      // With the capture emptied before the seek, index 0 is the first frame rendered after it.
      // The clock is cranked by hand, so no cycle slips in between.
      audio->clear_capture("dac");
      zezuz2_seek(p.get(), c.target);
      EXPECT_EQ(zezuz2_is_playing(p.get()), 1);
      EXPECT_DOUBLE_EQ(zezuz2_position(p.get()), static_cast<double>(c.frame) / 44100.0) << file << " " << c.target;
      // Two cycles give 1024 frames, enough to look at frame 1000 below.
      ASSERT_TRUE(run_produced(audio, "dac", 2)) << file << " " << c.target;
      const auto cap = audio.captured("dac");
      EXPECT_EQ(ramp_frame(cap, 0), c.frame) << file << " seek to " << c.target;
      // The second look, 1000 frames on, shows that the stream runs on without a gap or a repeat
      // across the first cycle boundary.
      EXPECT_EQ(ramp_frame(cap, 1000), c.frame + 1000) << file << " seek to " << c.target;
    }
  }
}

TEST(EnginePlayback, SeekBeyondTheEndGoesToTheEnd) {
  VirtualAudio audio({device("dac")});
  engine_set_device_sample_rate("dac", 44100);
  Player p = create(fixture("ramp16_44k.wav"));
  ASSERT_TRUE(p);
  zezuz2_play(p.get());
  // The target is far beyond the file but finite, so it is held to the duration of 0.5 s. No cycle
  // has run yet, so nothing of the file has reached the device.
  zezuz2_seek(p.get(), 1e6);
  EXPECT_DOUBLE_EQ(zezuz2_position(p.get()), 0.5);
  ASSERT_TRUE(play_out(audio, p.get(), "dac"));
  // The capture holds not even silence: a cycle that finds no frame to give adds nothing to it.
  EXPECT_TRUE(audio.captured("dac").empty());
  EXPECT_DOUBLE_EQ(zezuz2_position(p.get()), zezuz2_duration(p.get()));
}

// A seek has to keep the paused state: no frame may come out until play is called, and the first
// one then is the target's.
TEST(EnginePlayback, SeekWhilePausedStaysPausedAndPlayGoesOnFromThere) {
  VirtualAudio audio({device("dac")});
  engine_set_device_sample_rate("dac", 44100);
  Player p = create(fixture("ramp16_44k.wav"));
  ASSERT_TRUE(p);
  zezuz2_play(p.get());
  ASSERT_TRUE(run_produced(audio, "dac", 2));
  zezuz2_pause(p.get());
  zezuz2_seek(p.get(), 0.2);
  EXPECT_EQ(zezuz2_is_playing(p.get()), 0);
  uint32_t produced = 0;
  // The cycles themselves succeed, they just have nothing to take from a paused player. That is
  // why the status is hw::kOk while the count of produced frames stays 0.
  ASSERT_EQ(audio->run_cycles("dac", 3, 512, &produced), hw::kOk);
  EXPECT_EQ(produced, 0u);
  // This drops the two cycles captured before the pause, so that index 0 below is the first frame
  // after play. 0.2 s at 44.1 kHz is frame 8820.
  audio->clear_capture("dac");
  zezuz2_play(p.get());
  ASSERT_TRUE(run_produced(audio, "dac", 1));
  EXPECT_EQ(ramp_frame(audio.captured("dac"), 0), 8820u);
}

// Seek and pause run on two threads at once. Whichever comes first, the player has to end up
// paused: a seek that noted "playing" at its start must not switch playback on again after the
// pause has come through.
TEST(EnginePlayback, APauseRacingASeekLeavesThePlayerPaused) {
  VirtualAudio audio({device("dac")});
  engine_set_device_sample_rate("dac", 44100);
  Player p = create(fixture("ramp16_44k.wav"));
  ASSERT_TRUE(p);
  // Many rounds give the two threads a chance to meet in different orders. The targets run from 0
  // to 0.29 s and so stay inside the 0.5 s file.
  for (int round = 0; round < 30; ++round) {
    zezuz2_play(p.get());
    ASSERT_EQ(zezuz2_is_playing(p.get()), 1);
    std::thread pauser([&] { zezuz2_pause(p.get()); });
    zezuz2_seek(p.get(), 0.01 * round);
    // Both calls must have returned before the state is read. A std::thread that is destroyed
    // without a join would also end the whole program.
    pauser.join();
    EXPECT_EQ(zezuz2_is_playing(p.get()), 0) << "round " << round;
  }
}

// Underruns count a decoder that cannot keep up, not the wait for the first
// frames after a start or seek, nor the silence after the last frame.
TEST(EnginePlayback, NoUnderrunsCountedAfterASeekOrAtTheEnd) {
  VirtualAudio audio({device("dac")});
  engine_set_device_sample_rate("dac", 44100);
  Player p = create(fixture("ramp16_44k.wav"));
  ASSERT_TRUE(p);
  zezuz2_play(p.get());
  // The targets go forward, back, and forward to near the end. Even the last one, frame 19845,
  // leaves 2205 frames, which is more than the two cycles asked for below.
  for (double t : {0.3, 0.05, 0.45}) {
    zezuz2_seek(p.get(), t);
    uint32_t produced = 0;
    ASSERT_EQ(audio->run_cycles("dac", 1, 512, &produced), hw::kOk);  // most likely before any frame is there
    // The whole file fits in the ring: once it is decoded, nothing can run short.
    while (p->core.source_done.load() == false) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(run_produced(audio, "dac", 2));
  }
  ASSERT_TRUE(play_out(audio, p.get(), "dac"));
  uint32_t produced = 0;
  // Twenty cycles beyond the last frame find an empty ring. They must neither produce anything nor
  // count as underruns, because the decoder has already delivered all it had.
  ASSERT_EQ(audio->run_cycles("dac", 20, 512, &produced), hw::kOk);
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(zezuz2_get_underrun_count(p.get()), 0u);
  // Reaching the end does not pause the player. is_playing stays 1 and end_of_stream is the call
  // that tells the difference, so a caller has to ask both.
  EXPECT_EQ(zezuz2_is_playing(p.get()), 1);
  EXPECT_EQ(zezuz2_end_of_stream(p.get()), 1);
}

// A decoder that has delivered the last frame exits by itself after a while, even if the ring
// still holds frames. A later play has to finish those frames and must not start decoding the file
// from its beginning again.
TEST(EnginePlayback, PlayAfterALongPauseNearTheEndDoesNotReplayTheBeginning) {
  VirtualAudio audio({device("dac")});
  engine_set_device_sample_rate("dac", 44100);
  Player p = create(fixture("ramp16_44k.wav"));
  ASSERT_TRUE(p);
  zezuz2_set_output_limiter(p.get(), 0);
  zezuz2_play(p.get());
  ASSERT_TRUE(run_produced(audio, "dac", 40));  // 20480 of 22050 frames
  zezuz2_pause(p.get());
  // Longer than a finished decoder waits for the ring to drain (about 0.5 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait is bounded, so a decoder that does not exit makes the assertion below fail instead of
  // hanging the test.
  while (!p->decoder_exited.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(p->decoder_exited.load());
  zezuz2_play(p.get());
  // 1570 frames are left after the first 40 cycles, which takes three full cycles and a fourth
  // with 34 frames.
  ASSERT_TRUE(play_out(audio, p.get(), "dac"));
  uint32_t produced = 0;
  ASSERT_EQ(audio->run_cycles("dac", 10, 512, &produced), hw::kOk);
  const auto cap = audio.captured("dac");
  // 40 cycles before the pause and 4 after it make 44 * 512 = 22528 frames. The ten extra cycles
  // above must not have added to this, so a replay would show up as a longer capture.
  ASSERT_EQ(cap.size() / 8, 44u * 512u);
  // Every frame holds its own number, so this one loop finds a gap, a repeat and a jump alike. The
  // remaining 478 frames have to be silence.
  for (size_t f = 0; f < 22050; ++f) ASSERT_EQ(ramp_frame(cap, f), f);
  EXPECT_TRUE(std::all_of(cap.begin() + 22050 * 8, cap.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_DOUBLE_EQ(zezuz2_position(p.get()), 0.5);
}

// Channel k of the capture carries source channel map[k], or silence for -1.
struct Carriage {
  const char* what;
  std::string file;
  // Needed to split the interleaved reference into frames, as its frame width is the source's and
  // not the device's.
  size_t source_channels;
  uint32_t device_channels;
  double rate;
  // The map needs one entry for each device channel, because the check indexes it by device
  // channel. Two entries may name the same source channel, as {0, 0} does for mono.
  std::vector<int> map;
};

// Writes 4000 frames in which each channel stays near a level of its own, so that a sample found
// in the wrong place gives away the channel it came from.
std::string dc_wav(const TempDir& dir, const std::string& name, uint16_t channels, uint32_t rate) {
  std::vector<int32_t> samples;
  for (int f = 0; f < 4000; ++f) {
    // The level is 1000 times the channel's number counted from 1, and a ripple of 0 to 6 also
    // makes neighbouring frames differ. It rises on even channels and falls on odd ones: frame 8
    // holds 1001 on channel 0 and 1999 on channel 1. Sixteen channels reach at most 16000, which
    // fits 16 bits.
    for (int c = 0; c < channels; ++c) samples.push_back((c + 1) * 1000 + (f % 7) * (c % 2 ? -1 : 1));
  }
  const std::string path = dir.file(name);
  kavro::test::write_file(path, kavro::test::wav_pcm(rate, channels, 16, samples));
  return path;
}

TEST(EnginePlayback, ChannelsReachTheDeviceInTheirPlaces) {
  TempDir dir;
  // Starting from -1 makes each device channel that is not named afterwards one that must stay
  // silent.
  std::vector<int> six(12, -1), sixteen, stereo(12, -1);
  for (int k = 0; k < 6; ++k) six[k] = k;
  for (int k = 0; k < 12; ++k) sixteen.push_back(k);
  stereo[0] = 0, stereo[1] = 1;
  const Carriage cases[] = {
      {"mono on both channels", fixture("mono16_48k.wav"), 1, 2, 48000, {0, 0}},
      {"5.1 FLAC in the first six of twelve", fixture("flac_51.flac"), 6, 12, 44100, six},
      {"5.1 PCM in file order", dc_wav(dir, "six.wav", 6, 48000), 6, 12, 48000, six},
      {"sixteen channels: the first twelve", dc_wav(dir, "sixteen.wav", 16, 48000), 16, 12, 48000, sixteen},
      {"stereo on a twelve-channel device", fixture("pcm16_44k.wav"), 2, 12, 44100, stereo},
  };
  for (const Carriage& c : cases) {
    VirtualAudio audio({device("dac", hw::SampleKind::S32, c.device_channels)});
    // The device is moved to the file's rate before the player is made, because the samples are
    // compared exactly and a converter would change them.
    ASSERT_EQ(engine_set_device_sample_rate("dac", c.rate), 0) << c.what;
    Player p = create(c.file);
    ASSERT_TRUE(p) << c.what;
    zezuz2_set_output_limiter(p.get(), 0);
    zezuz2_play(p.get());
    ASSERT_TRUE(play_out(audio, p.get(), "dac")) << c.what;
    const auto ref = as_s32(reference_s32(c.file));
    const auto cap = as_s32(audio.captured("dac"));
    const size_t src_channels = c.source_channels;
    const size_t frames = ref.size() / src_channels;
    ASSERT_GE(cap.size() / c.device_channels, frames) << c.what;
    bool ok = true;
    // ok ends both loops at the first wrong sample, so a misplaced channel gives one failure for
    // its case and not thousands.
    for (size_t f = 0; f < frames && ok; ++f) {
      for (uint32_t k = 0; k < c.device_channels && ok; ++k) {
        // For stereo on twelve channels, device channels 0 and 1 take ref[2 * f] and ref[2 * f +
        // 1], while channels 2 to 11 have to be exactly 0.
        const int32_t want = c.map[k] < 0 ? 0 : ref[f * src_channels + static_cast<size_t>(c.map[k])];
        ok = cap[f * c.device_channels + k] == want;
        if (!ok) ADD_FAILURE() << c.what << ": frame " << f << " channel " << k;
      }
    }
  }
}

// A float file of known values played at the float device: every sample
// comes out as volume and limiter make it.
TEST(EnginePlayback, VolumeAndLimiterOnTheWayToTheDevice) {
  TempDir dir;
  // The values lie on both sides of the limiter's knee at 0.99: 1.0, 1.2 and -0.995 are beyond it
  // in size, 0.5 and 0.25 are below it.
  const std::vector<float> values = {1.0f, 0.5f, 1.2f, -1.0f, 0.25f, -0.995f};
  std::vector<float> samples;
  for (int rep = 0; rep < 200; ++rep) {
    // The right channel carries the negated value, so each level is tried with both signs.
    for (float v : values) samples.insert(samples.end(), {v, -v});
  }
  const std::string path = dir.file("levels.wav");
  kavro::test::write_file(path, kavro::test::wav_float(48000, 2, samples));
  // This is the height of the curve above the knee. tanh stays within 1, so the output does not
  // pass 0.99 + k, which is just under 1.0.
  const float k = 0.009999990463256836f;
  auto limit = [&](double y) {
    // Up to the knee the sample passes unchanged. Above it only the excess is bent and the sign is
    // put back: 1.0 becomes 0.99 + k * tanh(0.01 / k), about 0.99762.
    return std::fabs(y) > 0.99 ? std::copysign(0.99 + k * std::tanh((std::fabs(y) - 0.99) / k), y) : y;
  };
  struct Case {
    float volume;
    bool limiter;
    double gain;  // the volume that applies
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Volumes outside 0 to 1 are pulled to the nearer end, so 1.5 applies as 1.0 and -0.2 as 0.0. A
  // volume that is not a number applies as 1.0.
  const Case cases[] = {{1.0f, false, 1.0}, {1.0f, true, 1.0}, {0.5f, false, 0.5}, {0.5f, true, 0.5},
                        {1.5f, false, 1.0}, {nan, false, 1.0}, {-0.2f, true, 0.0}};
  for (const Case& c : cases) {
    VirtualAudio audio({device("dac", hw::SampleKind::F32, 2, {{48000, 48000}})});
    Player p = create(path);
    ASSERT_TRUE(p);
    zezuz2_set_volume(p.get(), c.volume);
    zezuz2_set_output_limiter(p.get(), c.limiter ? 1 : 0);
    zezuz2_play(p.get());
    ASSERT_TRUE(play_out(audio, p.get(), "dac"));
    const auto cap = as_f32(audio.captured("dac"));
    ASSERT_GE(cap.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      // The volume comes before the limiter. At volume 0.5 the sample 1.2 reaches the limiter as
      // 0.6, below the knee, and passes unbent; the other order would give about 0.5.
      const double y = samples[i] * c.gain;
      const double want = c.limiter ? limit(y) : y;
      ASSERT_NEAR(cap[i], want, 1e-6) << "volume " << c.volume << " limiter " << c.limiter << " sample " << i;
    }
  }
}

// Mode 3 folds a twelve-channel file down to stereo inside the player. The output unit then takes
// two channels although the device has twelve, and the other ten have to stay silent.
TEST(EnginePlayback, StereoDownmixModeFeedsTwoChannels) {
  TempDir dir;
  // Every channel has a level of its own, so one that is left out or sent to the wrong side
  // changes the sums.
  std::vector<float> dc = {0.11f, 0.13f, 0.17f, 0.19f, 0.023f, 0.029f, 0.031f, 0.037f, 0.041f, 0.043f, 0.047f, 0.053f};
  std::vector<float> samples;
  for (int f = 0; f < 3000; ++f) samples.insert(samples.end(), dc.begin(), dc.end());
  const std::string path = dir.file("bed.wav");
  kavro::test::write_file(path, kavro::test::wav_float(48000, 12, samples));
  VirtualAudio audio({device("dac", hw::SampleKind::F32, 12, {{48000, 48000}})});
  Player p = create(path);
  ASSERT_TRUE(p);
  zezuz2_set_output_limiter(p.get(), 0);
  ASSERT_EQ(zezuz2_set_render_mode(p.get(), 3), 0);
  EXPECT_EQ(zezuz2_get_render_mode(p.get()), 3);
  EXPECT_EQ(p->unit_channels, 2u);
  zezuz2_play(p.get());
  ASSERT_TRUE(play_out(audio, p.get(), "dac"));
  const auto cap = as_f32(audio.captured("dac"));
  const double h = 0.70710677;
  // Left takes its own channel, the centre and the four left-hand channels at h, and the LFE at
  // 0.5, the gain in force when none has been set. Here that is 0.11 + h * 0.312 + 0.095, about
  // 0.42562.
  const double left = dc[0] + h * (dc[2] + dc[4] + dc[6] + dc[8] + dc[10]) + 0.5 * dc[3];
  const double right = dc[1] + h * (dc[2] + dc[5] + dc[7] + dc[9] + dc[11]) + 0.5 * dc[3];
  ASSERT_GE(cap.size(), 3000u * 12);
  for (size_t f : {size_t{0}, size_t{1500}, size_t{2999}}) {
    EXPECT_NEAR(cap[f * 12 + 0], left, 1e-6) << f;
    EXPECT_NEAR(cap[f * 12 + 1], right, 1e-6) << f;
    // These are compared exactly: unused channels must hold true zeros, not a small remainder of
    // the mix.
    for (int k = 2; k < 12; ++k) EXPECT_EQ(cap[f * 12 + k], 0.0f) << f << " channel " << k;
  }
}

// A stereo file normally opens a two-channel output. Once a matrix is installed, its twelve
// columns need a twelve-channel output, so the unit has to be set up again before playback starts.
TEST(EnginePlayback, ARenderMatrixWidensTheOutputToTheBed) {
  VirtualAudio audio({device("dac", hw::SampleKind::S32, 12, {{44100, 44100}})});
  const std::string path = fixture("pcm16_44k.wav");
  Player p = create(path);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->unit_channels, 2u);
  // There is one row of twelve gains for each source channel, so the gain from source s to bed
  // channel b is at s * 12 + b.
  std::vector<float> m(2 * 12, 0.0f);
  m[0 * 12 + 2] = 1.0f;   // left to C
  m[1 * 12 + 11] = 1.0f;  // right to Rtr
  // The matrix goes in before play because the call is refused with -2 while the player is
  // playing. The second number is the count of rows, the last one the count of gains.
  ASSERT_EQ(zezuz2_set_render_matrix(p.get(), m.data(), 2, m.size()), 0);
  EXPECT_EQ(zezuz2_get_render_matrix_engaged(p.get()), 1);
  EXPECT_EQ(p->unit_channels, 12u);
  zezuz2_set_output_limiter(p.get(), 0);
  zezuz2_play(p.get());
  ASSERT_TRUE(play_out(audio, p.get(), "dac"));
  const auto ref = as_s32(reference_s32(path));
  const auto cap = as_s32(audio.captured("dac"));
  ASSERT_GE(cap.size() / 12, ref.size() / 2);
  // With gains of exactly 1.0 the routed samples must come through bit for bit. Channel 0 has to
  // be silent, since the matrix replaces the usual path of left to the first channel.
  for (size_t f = 0; f < ref.size() / 2; ++f) {
    ASSERT_EQ(cap[f * 12 + 2], ref[2 * f]) << f;
    ASSERT_EQ(cap[f * 12 + 11], ref[2 * f + 1]) << f;
    ASSERT_EQ(cap[f * 12 + 0], 0) << f;
  }
}

TEST(EnginePlayback, MovesToAnotherDeviceAndReportsAFailedMove) {
  VirtualAudio audio({device("a", hw::SampleKind::S32, 2, {{44100, 44100}}),
                      device("b", hw::SampleKind::S32, 2, {{44100, 44100}}),
                      device("c", hw::SampleKind::S32, 2, {{44100, 44100}})});
  // No device is named here, so the player opens on "a", the first one in the list.
  Player p = create(fixture("ramp16_44k.wav"));
  ASSERT_TRUE(p);
  zezuz2_set_output_limiter(p.get(), 0);
  zezuz2_play(p.get());
  ASSERT_TRUE(run_produced(audio, "a", 2));
  ASSERT_EQ(zezuz2_set_output_device(p.get(), "b"), 0);
  EXPECT_EQ(zezuz2_is_playing(p.get()), 1);
  ASSERT_TRUE(run_produced(audio, "b", 2));
  // "a" took two cycles, frames 0 to 1023, so the first frame on "b" has to be 1024: the move
  // neither drops frames nor plays any twice.
  EXPECT_EQ(ramp_frame(audio.captured("b"), 0), 1024u);  // the stream goes on where it was

  // A uid nobody answers to, a device whose selection fails, a device that
  // will not initialise: each is an error, and the player stays on "b".
  EXPECT_EQ(zezuz2_set_output_device(p.get(), "nowhere"), kZezuz2BadArgument);
  // The two faults stop the move at different stages, once while the device's streams are read and
  // once while its callback is being set up. Both have to leave the running output on "b" as it
  // was.
  audio->inject_fault("c", hw::VirtualOp::ReadStreams, hw::kErrHardware);
  EXPECT_EQ(zezuz2_set_output_device(p.get(), "c"), kZezuz2ReinitFailed);
  audio->inject_fault("c", hw::VirtualOp::CreateIoProc, hw::kErrHardware);
  EXPECT_EQ(zezuz2_set_output_device(p.get(), "c"), kZezuz2ReinitFailed);
  EXPECT_EQ(zezuz2_is_playing(p.get()), 1);
  EXPECT_EQ(p->unit_channels, 2u);
  ASSERT_TRUE(run_produced(audio, "b", 1));
  // "b" already holds 1024 frames, so index 1024 is the first frame after the three failed moves.
  // It has to be 1024 + 1024 = 2048, which shows that they cost the stream nothing.
  EXPECT_EQ(ramp_frame(audio.captured("b"), 1024), 2048u);
  EXPECT_TRUE(audio.captured("c").empty());
}

// ---- lifecycle ----

std::string long_wav(const TempDir& dir) {
  // Thirty seconds of stereo, so that playback in real time cannot come to the end of the file
  // while the test runs.
  std::vector<int32_t> samples(static_cast<size_t>(44100) * 2 * 30);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>((i * 7919) % 20000) - 10000;
  const std::string path = dir.file("long.wav");
  kavro::test::write_file(path, kavro::test::wav_pcm(44100, 2, 16, samples));
  return path;
}

// Destroy has to stop the player's work in whatever state it is, and within a second, even though
// most of the file has not been played.
TEST(EngineLifecycle, DestroyReturnsPromptlyInEveryState) {
  TempDir dir;
  const std::string path = long_wav(dir);
  enum class State { JustCreated, Playing, Paused };
  for (State state : {State::JustCreated, State::Playing, State::Paused}) {
    // The clock runs by itself here, so destroy meets a device that may be in the middle of a
    // cycle, which the hand-cranked clock would not show.
    VirtualAudio audio({device("dac", hw::SampleKind::S32, 2, {{44100, 44100}})}, hw::ClockMode::RealTime);
    // A plain pointer in place of the owning Player, so that the call to destroy can be placed and
    // timed. From here on the test has to free it itself.
    Engine2Player* p = zezuz2_create(path.c_str());
    ASSERT_NE(p, nullptr);
    if (state != State::JustCreated) zezuz2_play(p);
    if (state == State::Paused) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      zezuz2_pause(p);
    }
    const auto t0 = std::chrono::steady_clock::now();
    zezuz2_destroy(p);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << static_cast<int>(state);
  }
}

TEST(EngineLifecycle, CreateRefusesWhatItCannotPlay) {
  TempDir dir;
  kavro::test::write_file(dir.file("noise.wav"), std::string(4096, '\x5a'));
  kavro::test::write_file(dir.file("empty.flac"), "");
  VirtualAudio audio({device("dac")});
  // In turn: bytes without any known header, a file of no bytes, a file that does not exist, a
  // container without an audio stream, and an empty path. Each has to give a null handle.
  for (const std::string& path : {dir.file("noise.wav"), dir.file("empty.flac"), dir.file("missing.wav"),
                                  fixture("video_only.mp4"), std::string()}) {
    EXPECT_EQ(zezuz2_create(path.c_str()), nullptr) << path;
  }
  EXPECT_EQ(zezuz2_create(nullptr), nullptr);
  // Without any output device there is nothing to play on.
  VirtualAudio none({});
  // Other tests play this very file, so the refusal comes from the empty device list and not from
  // the input.
  EXPECT_EQ(zezuz2_create(fixture("pcm16_44k.wav").c_str()), nullptr);
}

// ---- damaged files ----

TEST(EngineDamagedFiles, ATruncatedFileEndsAfterItsLastFrame) {
  TempDir dir;
  // The header still says 22050 frames (0.5 s); 10000 remain.
  std::string bytes = kavro::test::read_file(fixture("ramp16_44k.wav"));
  // The samples begin 8 bytes after the start of the word "data": four for the chunk's name and
  // four for its size.
  const size_t data = bytes.find("data") + 8;
  // A frame is two 16-bit samples, 4 bytes, so 40000 bytes of audio stay. The size in the header
  // is left as it was, which is what makes the file look longer than it is.
  bytes.resize(data + 10000 * 4);
  const std::string path = dir.file("cut.wav");
  kavro::test::write_file(path, bytes);

  VirtualAudio audio({device("dac", hw::SampleKind::S32, 2, {{44100, 44100}})});
  Player p = create(path);
  ASSERT_TRUE(p);
  zezuz2_set_output_limiter(p.get(), 0);
  zezuz2_play(p.get());
  // The manual clock can outrun a decoder on a busy machine, which would be a
  // genuine underrun; this test is about the end of the data, so let the
  // decoder reach the cut first.
  while (p->core.source_done.load() == false) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(play_out(audio, p.get(), "dac"));
  // The position stops at the last frame that exists, about 0.227 s, and does not jump to the 0.5
  // s that the header promises.
  EXPECT_NEAR(zezuz2_position(p.get()), 10000.0 / 44100.0, 1e-9);
  const auto cap = audio.captured("dac");
  for (size_t f = 0; f < 10000; ++f) ASSERT_EQ(ramp_frame(cap, f), f);
  // The frames the header promised but the file lacks do not count as underruns, as the decoder
  // has reported its end by then.
  EXPECT_EQ(zezuz2_get_underrun_count(p.get()), 0u);
}

TEST(EngineDamagedFiles, CutAndCorruptedFlacFilesEndCleanly) {
  TempDir dir;
  const std::string source = fixture("pcm24_96k.flac");
  const std::string whole = kavro::test::read_file(source);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string corrupt = whole;
  // Past the header's padding, so the damage is in the audio's second half.
  for (size_t i = whole.size() * 2 / 3; i < whole.size() * 2 / 3 + 3000; ++i) corrupt[i] = static_cast<char>(i * 131);
  // The first half of the file followed by 20000 bytes of 0xff: the decoder meets data it cannot
  // use where the next frame should be, instead of a plain end of file.
  std::string garbage_tail = whole.substr(0, whole.size() / 2) + std::string(20000, '\xff');
  const Case cases[] = {
      {"cut in the middle", whole.substr(0, whole.size() * 6 / 10)},
      {"overwritten in the middle", corrupt},
      {"garbage after the cut", garbage_tail},
  };
  const auto ref = reference_s32(source);
  for (const Case& c : cases) {
    const std::string path = dir.file("damaged.flac");
    kavro::test::write_file(path, c.bytes);
    VirtualAudio audio({device("dac", hw::SampleKind::S32, 2, {{96000, 96000}})});
    Player p = create(path);
    ASSERT_TRUE(p) << c.what;
    zezuz2_set_output_limiter(p.get(), 0);
    zezuz2_play(p.get());
    // The limit turns a decoder that does not report its end after damage into a failure of this
    // case, where the test would otherwise hang.
    ASSERT_TRUE(play_out(audio, p.get(), "dac", 512, std::chrono::seconds(20))) << c.what << ": never ended";
    const auto cap = audio.captured("dac");
    // At most the silence that fills one last cycle may come on top of the source's length, so
    // damage must not make the stream longer.
    EXPECT_LT(cap.size(), ref.size() + 512 * 8) << c.what;
    // The container still states the whole length; the end came from the
    // decoder, not from the position reaching the duration.
    EXPECT_DOUBLE_EQ(zezuz2_duration(p.get()), 0.5) << c.what;
    // A decoder may skip the damage and still deliver nearly everything, so the position is judged
    // only if at least a quarter is missing. The whole is 384000 bytes, so this applies below
    // 288000.
    if (cap.size() < ref.size() * 3 / 4) {
      EXPECT_LT(zezuz2_position(p.get()), zezuz2_duration(p.get()) - 0.1) << c.what;
    }
    // What played before the damage (past a fifth of the file) is the file itself.
    const size_t intact = ref.size() / 5 / 8 * 8;
    // The size is checked first because the comparison below reads this many bytes from the
    // capture. The length was rounded down to whole 8-byte frames.
    ASSERT_GE(cap.size(), intact) << c.what;
    EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + static_cast<long>(intact), cap.begin())) << c.what;
  }
}

TEST(EngineDamagedFiles, AFileWithoutFramesEndsAtOnceAndSeeksAsFarAsAsked) {
  TempDir dir;
  const std::string path = dir.file("empty.wav");
  // A valid header with no samples behind it, so the player can be made although there is nothing
  // to play.
  kavro::test::write_file(path, kavro::test::wav_pcm(44100, 2, 16, {}));
  VirtualAudio audio({device("dac", hw::SampleKind::S32, 2, {{44100, 44100}})});
  Player p = create(path);
  ASSERT_TRUE(p);
  EXPECT_EQ(zezuz2_duration(p.get()), 0.0);
  zezuz2_play(p.get());
  ASSERT_TRUE(play_out(audio, p.get(), "dac", 512, std::chrono::seconds(10)));
  // With no duration to stop at, the target is taken as it is; there is still nothing there.
  zezuz2_seek(p.get(), 5.0);
  // Seeks are otherwise held to the duration. A duration of 0 sets no such limit, so 5.0 is
  // reported back as it was given.
  EXPECT_DOUBLE_EQ(zezuz2_position(p.get()), 5.0);
  ASSERT_TRUE(play_out(audio, p.get(), "dac", 512, std::chrono::seconds(10)));
  // This many seconds times the rate is far more frames than a 64-bit count can hold. The seek
  // still has to return, and the stream has to reach its end again.
  zezuz2_seek(p.get(), 1e300);
  ASSERT_TRUE(play_out(audio, p.get(), "dac", 512, std::chrono::seconds(10)));
  EXPECT_TRUE(audio.captured("dac").empty());
  EXPECT_EQ(zezuz2_get_underrun_count(p.get()), 0u);
}

// ---- argument checks ----

TEST(EngineArguments, EveryFunctionAnswersANullHandle) {
  float gains[24] = {};
  double times[2] = {0, 1};
  // Calls that return a status answer a null handle with an error code. Getters of a plain value
  // answer with a neutral one such as 0, so their result does not tell a null handle from an idle
  // player.
  EXPECT_EQ(zezuz2_set_render_matrix(nullptr, gains, 2, 24), kZezuz2BadArgument);
  EXPECT_EQ(zezuz2_set_render_schedule(nullptr, times, gains, 2, 1, 2, 24), kZezuz2BadArgument);
  EXPECT_EQ(zezuz2_get_render_matrix_engaged(nullptr), kZezuz2BadArgument);
  EXPECT_EQ(zezuz2_set_render_mode(nullptr, 0), kZezuz2BadArgument);
  EXPECT_EQ(zezuz2_get_render_mode(nullptr), 0);
  EXPECT_EQ(zezuz2_set_spatial_head_tracking(nullptr, 1), kZezuz2BadArgument);
  EXPECT_EQ(zezuz2_get_head_tracking_engaged(nullptr), kZezuz2BadArgument);
  EXPECT_EQ(zezuz2_set_head_pose(nullptr, 0, 0, 0), kZezuz2BadArgument);
  EXPECT_EQ(zezuz2_set_output_device(nullptr, "dac"), kZezuz2BadArgument);
  EXPECT_EQ(zezuz2_eq_set_params(nullptr, "{}"), -1);
  EXPECT_EQ(zezuz2_position(nullptr), 0.0);
  EXPECT_EQ(zezuz2_duration(nullptr), 0.0);
  EXPECT_EQ(zezuz2_is_playing(nullptr), 0);
  EXPECT_EQ(zezuz2_end_of_stream(nullptr), 0);
  EXPECT_EQ(zezuz2_get_underrun_count(nullptr), 0u);
  // Even without a player this is a string the caller has to give back, through the same function
  // that frees the device list.
  char* meters = zezuz2_get_meter_json(nullptr);
  EXPECT_STREQ(meters, R"({"available":false,"channels":[]})");
  free_audio_devices_json(meters);
  // These return nothing, so the check is that each comes back without touching the null handle.
  zezuz2_play(nullptr);
  zezuz2_pause(nullptr);
  zezuz2_seek(nullptr, 1);
  zezuz2_set_volume(nullptr, 1);
  zezuz2_set_lfe_downmix_gain(nullptr, 1);
  zezuz2_set_output_limiter(nullptr, 1);
  zezuz2_destroy(nullptr);
}

TEST(EngineArguments, MatrixAndScheduleAreCheckedInOrder) {
  VirtualAudio audio({device("dac", hw::SampleKind::S32, 2, {{44100, 44100}})});
  Player p = create(fixture("pcm16_44k.wav"));
  ASSERT_TRUE(p);
  // Enough for three keyframes of two source channels by twelve bed channels, 72 gains. A single
  // matrix uses the first 24.
  std::vector<float> g(2 * 12 * 3, 0.0f);
  std::vector<double> t = {0.0, 1.0, 2.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> unsorted = {0.0, 2.0, 1.0}, with_nan = {0.0, nan, 2.0};
  struct Case {
    const char* what;
    int32_t got;
    int32_t want;
  };
  // The calls run while the table is being built, from top to bottom, so the last row asks about
  // the matrix after all the refused ones. The order of checks shows in the three-channel rows: 35
  // gains are too few for 3 * 12 and give -9, while 36 are enough and the wrong channel count then
  // gives -3.
  const Case before_play[] = {
      {"matrix: no gains", zezuz2_set_render_matrix(p.get(), nullptr, 2, 24), -1},
      {"matrix: no channels", zezuz2_set_render_matrix(p.get(), g.data(), 0, 24), -1},
      {"matrix: 129 channels", zezuz2_set_render_matrix(p.get(), g.data(), 129, 129 * 12), -1},
      {"matrix: short", zezuz2_set_render_matrix(p.get(), g.data(), 2, 23), -9},
      {"matrix: short before mismatch", zezuz2_set_render_matrix(p.get(), g.data(), 3, 35), -9},
      {"matrix: other channel count", zezuz2_set_render_matrix(p.get(), g.data(), 3, 36), -3},
      {"schedule: one keyframe", zezuz2_set_render_schedule(p.get(), t.data(), g.data(), 1, 2, 3, 72), -1},
      {"schedule: no times", zezuz2_set_render_schedule(p.get(), nullptr, g.data(), 3, 2, 3, 72), -1},
      {"schedule: short times", zezuz2_set_render_schedule(p.get(), t.data(), g.data(), 3, 2, 2, 72), -9},
      {"schedule: short gains", zezuz2_set_render_schedule(p.get(), t.data(), g.data(), 3, 2, 3, 71), -9},
      {"schedule: other channel count", zezuz2_set_render_schedule(p.get(), t.data(), g.data(), 3, 1, 3, 72), -3},
      {"schedule: times out of order", zezuz2_set_render_schedule(p.get(), unsorted.data(), g.data(), 3, 2, 3, 72), -1},
      {"schedule: a time that is not a number",
       zezuz2_set_render_schedule(p.get(), with_nan.data(), g.data(), 3, 2, 3, 72), -1},
      {"render mode 4", zezuz2_set_render_mode(p.get(), 4), -1},
      {"render mode -1", zezuz2_set_render_mode(p.get(), -1), -1},
      {"head pose without a mixer", zezuz2_set_head_pose(p.get(), 270, -120, 0), -2},
      {"engaged before any matrix", zezuz2_get_render_matrix_engaged(p.get()), 0},
  };
  for (const Case& c : before_play) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(zezuz2_get_render_mode(p.get()), 0);
  EXPECT_EQ(zezuz2_get_render_matrix_engaged(p.get()), 0) << "failed calls installed nothing";

  zezuz2_play(p.get());
  // The arguments are the valid ones, so -2 comes from the playing state alone. A pause is enough
  // to lift it, as the schedule call below shows.
  EXPECT_EQ(zezuz2_set_render_matrix(p.get(), g.data(), 2, 24), -2);
  EXPECT_EQ(zezuz2_set_render_schedule(p.get(), t.data(), g.data(), 3, 2, 3, 72), -2);
  zezuz2_pause(p.get());
  EXPECT_EQ(zezuz2_set_render_schedule(p.get(), t.data(), g.data(), 3, 2, 3, 72), 0);
  EXPECT_EQ(zezuz2_get_render_matrix_engaged(p.get()), 1);
}

TEST(EngineArguments, SettersClampTheirValues) {
  VirtualAudio audio({device("dac", hw::SampleKind::S32, 2, {{44100, 44100}})});
  Player p = create(fixture("pcm16_44k.wav"));
  ASSERT_TRUE(p);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    float volume;
    float lfe;
  };
  // The volume is held to 0 to 1 and the LFE gain to 0 to 4, so 9.0 becomes 1.0 and 4.0. Values
  // that are not finite are not pulled to an end but replaced by 1.0 and 0.5, so even minus
  // infinity does not mute.
  for (const Case& c : {Case{nan, 1.0f, 0.5f}, Case{inf, 1.0f, 0.5f}, Case{-inf, 1.0f, 0.5f}, Case{-0.2f, 0.0f, 0.0f},
                        Case{1.5f, 1.0f, 1.5f}, Case{9.0f, 1.0f, 4.0f}, Case{0.3f, 0.3f, 0.3f}}) {
    zezuz2_set_volume(p.get(), c.in);
    zezuz2_set_lfe_downmix_gain(p.get(), c.in);
    EXPECT_EQ(p->core.volume.load(), c.volume) << c.in;
    EXPECT_EQ(p->core.lfe_downmix_gain.load(), c.lfe) << c.in;
  }
  EXPECT_TRUE(p->core.limiter_on.load()) << "the limiter starts on";
  zezuz2_set_output_limiter(p.get(), 0);
  EXPECT_FALSE(p->core.limiter_on.load());
}

}  // namespace
}  // namespace kavro::engine::test
