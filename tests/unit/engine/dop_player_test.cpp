// The DoP path against virtual devices: the words reaching the device,
// positions, seeks, device switches, and the device's state given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/unit/engine/dop_test_util.hpp"

namespace kavro::engine::test {
namespace {

using kavro::test::TempDir;

// Keeps the bytes a test wrote beside the path, so the expected words come from the source data
// and not from the player's own reading of the file. channels[c][i] is byte i of channel c in file
// order; lsb_first says whether it must be flipped before comparing.
struct DsfOnDisk {
  std::string path;
  std::vector<std::vector<uint8_t>> channels;
  bool lsb_first = true;
};

// Sizes are in carrier frames, and each frame takes two bytes (16 DSD bits) per channel. 4096
// frames therefore become 8192 bytes per channel and last 4096 / 176400 s at the default rate. A
// different seed gives different content, so tests can vary the data without changing its length.
DsfOnDisk write_dsf(const TempDir& dir, const std::string& name, size_t frames,
                    uint32_t rate = 2822400, bool lsb_first = true, uint32_t seed = 1) {
  DsfSpec spec;
  spec.channels = pattern_channels(frames * 2, seed);
  spec.sample_rate = rate;
  // DSF states its bit order through this field: 1 means the earliest bit is the lowest of its
  // byte, 8 means it is the highest. The payload bytes stay the same either way; only their
  // meaning changes.
  spec.bits_per_sample = lsb_first ? 1 : 8;
  DsfOnDisk f{dir.file(name), spec.channels, lsb_first};
  kavro::test::write_file(f.path, build_dsf(spec));
  return f;
}

// Every word has a zero low byte, markers alternate from 0x05 and the
// payload is the file's bytes from `first_frame` on, in the sent bit order.
::testing::AssertionResult carries_file(const std::vector<uint32_t>& words, const DsfOnDisk& f,
                                        uint64_t first_frame) {
  // Half a frame at the end would be dropped by the division below, so it is refused here. An
  // empty capture passes, since there is nothing to compare; a caller that needs a certain length
  // checks it separately.
  if (words.size() % 2 != 0)
    return ::testing::AssertionFailure() << "odd word count " << words.size();
  for (size_t j = 0; j < words.size() / 2; ++j) {
    // The marker follows the place in the capture, not in the file, so the capture has to begin on
    // a 0x05 frame. Callers clear it after a seek or strip the leading silence for that reason.
    const uint32_t marker = j % 2 == 0 ? 0x05 : 0xFA;
    for (size_t c = 0; c < 2; ++c) {
      const uint32_t w = words[2 * j + c];
      // With first_frame 1024, captured frame 0 is checked against bytes 2048 and 2049 of each
      // channel. There is no bounds check: first_frame plus the captured frames must stay within
      // the file.
      const uint64_t at = 2 * (first_frame + j);
      uint8_t b0 = f.channels[c][at];
      uint8_t b1 = f.channels[c][at + 1];
      if (f.lsb_first) {
        b0 = flip(b0);
        b1 = flip(b1);
      }
      // For example, marker 0x05 with sent bytes 0x80 and 0x01 gives 0x05800100. The earlier byte
      // sits above the later one and the low byte stays zero.
      const uint32_t want =
          marker << 24 | static_cast<uint32_t>(b0) << 16 | static_cast<uint32_t>(b1) << 8;
      if (w != want) {
        return ::testing::AssertionFailure() << "frame " << j << " channel " << c << ": got 0x"
                                             << std::hex << w << ", want 0x" << want;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Records a failure but does not end the test, because a helper that returns a value cannot use
// ASSERT. The caller gets null in that case and should assert on the pointer before using it.
std::unique_ptr<DopPlayer> load_ok(const std::string& path) {
  auto p = DopPlayer::load(path);
  EXPECT_TRUE(p) << p.error();
  return p ? std::move(*p) : nullptr;
}

TEST(DopPlayer, RefusesFilesItCannotCarry) {
  TempDir dir;
  const auto mono = [&] {
    DsfSpec s;
    s.channel_type = 1;
    s.channel_num = 1;
    s.channels = {pattern_channels(64)[0]};
    kavro::test::write_file(dir.file("mono.dsf"), build_dsf(s));
    return dir.file("mono.dsf");
  }();
  struct Case {
    std::string path;
    std::string expected;
  };
  // The two rates separate two checks. 2822416 divides by 16 (176401), so it is refused only for
  // not being a listed rate. 2822401 does not divide and gets the divisibility message although it
  // is not listed either, which fixes the order of the checks. Both round to 2.8 MHz in the text.
  const std::vector<Case> cases = {
      {mono, "DoP load: DSF has 1 channels, DoP requires stereo (2)"},
      {write_dsf(dir, "plus16.dsf", 64, 2822400 + 16).path,
       "DoP load: DSD rate 2.8 MHz is not supported - supported: DSD64 (2.8 MHz), DSD128 (5.6 "
       "MHz), DSD256 (11.3 MHz)"},
      {write_dsf(dir, "plus1.dsf", 64, 2822401).path,
       "DoP load: DSD rate 2.8 MHz is not a multiple of 16 (carrier rate would not be integer Hz)"},
      {dir.file("missing.dsf"), "DoP load: I/O error: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto p = DopPlayer::load(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error(), c.expected);
  }
  DsfSpec cut_spec;
  cut_spec.channels = pattern_channels(64);
  std::string cut = build_dsf(cut_spec);
  // Leaves the headers whole and cuts into the audio: the data starts at offset 92 and only 8
  // bytes of it remain, while two channels of 64 bytes need 128.
  cut.resize(100);
  kavro::test::write_file(dir.file("cut.dsf"), cut);
  EXPECT_EQ(DopPlayer::load(dir.file("cut.dsf")).error(),
            "DoP load: DSF parse error: DSF: unexpected EOF at offset 92, need 128 more bytes");
}

TEST(DopPlayer, RatesLabelsAndDuration) {
  TempDir dir;
  VirtualAudio audio({dop_device("dac")});
  // The carrier is the DSD rate divided by 16, the number of DSD bits in one word: 2822400 / 16 =
  // 176400. The same 4096 frames therefore last half as long at each step up.
  for (auto [rate, carrier, label] : {std::tuple{2822400u, 176400u, "DSD64"},
                                      {5644800u, 352800u, "DSD128"},
                                      {11289600u, 705600u, "DSD256"}}) {
    auto p = load_ok(write_dsf(dir, std::string(label) + ".dsf", 4096, rate).path);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->carrier_rate_hz(), carrier);
    EXPECT_EQ(dsd_label(p->dsd_rate_hz()), label);
    EXPECT_DOUBLE_EQ(p->duration(), 4096.0 / carrier);
    EXPECT_EQ(p->meter_channel_count(), 2u);
  }
  // A rate eight times DSD64 has no numbered label and falls back to the bare name.
  EXPECT_EQ(dsd_label(2822400 * 8), "DSD");
}

TEST(DopPlayer, DeviceReceivesTheFileBitExactInBothBitOrders) {
  TempDir dir;
  for (bool lsb : {true, false}) {
    VirtualAudio audio({dop_device("dac")});
    const size_t frames = 3 * 4096 + 512;  // crosses producer blocks
    const auto f = write_dsf(dir, lsb ? "lsb.dsf" : "msb.dsf", frames, 2822400, lsb, lsb ? 3 : 4);
    auto p = load_ok(f.path);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->play()) << "set-up failed";
    EXPECT_TRUE(p->is_playing());
    // Each cycle takes 512 frames, so the 12800 frames need exactly 25 cycles and the capture ends
    // with the file's last word.
    ASSERT_TRUE(crank(audio, "dac", frames / 512));
    const auto words = dop_words(audio, "dac");
    // The exact count comes first because carries_file would also accept a shorter capture.
    ASSERT_EQ(words.size(), frames * 2);
    EXPECT_TRUE(carries_file(words, f, 0));
    EXPECT_DOUBLE_EQ(p->position(), p->duration());
    // The device ran at the carrier rate in the DoP format.
    EXPECT_EQ(audio->capture("dac").back().format, dop_physical_format(176400));
  }
}

TEST(DopPlayer, SeekRestartsAtAnEvenFrameWhereAsked) {
  TempDir dir;
  VirtualAudio audio({dop_device("dac")});
  // One second plus 4096 frames, so after the seek to 1 s exactly eight cycles of 512 remain to
  // play.
  const size_t frames = 176400 + 4096;
  const auto f = write_dsf(dir, "long.dsf", frames);
  auto p = load_ok(f.path);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->play());
  ASSERT_TRUE(crank(audio, "dac", 3));
  // 1.00001 s is frame 176401.76. It is cut to 176401 and then lowered to the even frame 176400,
  // which is exactly 1.0 s; rounding to the nearest frame would give 176402 and fail the check.
  p->seek(1.00001);
  EXPECT_DOUBLE_EQ(p->position(), 1.0);
  audio->clear_capture("dac");
  ASSERT_TRUE(crank(audio, "dac", 8));
  EXPECT_TRUE(carries_file(dop_words(audio, "dac"), f, 176400));
  EXPECT_DOUBLE_EQ(p->position(), (176400.0 + 4096) / 176400);

  // While paused a seek stays paused; play resumes from the new place.
  p->pause();
  EXPECT_FALSE(p->is_playing());
  p->seek(0.5);
  EXPECT_FALSE(p->is_playing());
  audio->clear_capture("dac");
  ASSERT_FALSE(p->play());
  ASSERT_TRUE(crank(audio, "dac", 4));
  EXPECT_TRUE(carries_file(dop_words(audio, "dac"), f, 88200));

  // Past the end: at most one frame is left, the device gets nothing more.
  p->seek(1e9);
  EXPECT_DOUBLE_EQ(p->position(), p->duration());
}

// A seek lands between a producer block's packing and its publishing as
// often as the scheduler allows; none of those blocks may reach the device.
TEST(DopPlayer, ManySeeksWhilePlayingNeverLetAnOldBlockThrough) {
  TempDir dir;
  VirtualAudio audio({dop_device("dac")});
  const size_t frames = 200000;
  const auto f = write_dsf(dir, "seeks.dsf", frames, 2822400, true, 7);
  auto p = load_ok(f.path);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->play());
  std::mt19937 rng(5);
  // Keeps every target at least 4096 frames before the end, well over the 1024 frames compared
  // after each seek.
  std::uniform_int_distribution<uint64_t> pick(0, frames - 4096);
  for (int i = 0; i < 40; ++i) {
    const uint64_t target = pick(rng);
    // The extra 1e-7 s is about 0.02 of a frame. It keeps the division's rounding from landing
    // just below the target, where cutting to a whole frame would pick the one before.
    p->seek(static_cast<double>(target) / 176400 + 1e-7);
    audio->clear_capture("dac");
    ASSERT_TRUE(crank(audio, "dac", 2));
    // The player starts on the even frame at or below the target, so a target of 12345 is compared
    // from 12344.
    ASSERT_TRUE(carries_file(dop_words(audio, "dac"), f, target - target % 2)) << "seek " << i;
  }
}

// On a device that keeps real time the producer stays ahead, also at the
// highest rate: no cycle runs dry before the end of the file.
TEST(DopPlayer, RealTimeDsd256PlaysWithoutUnderruns) {
  TempDir dir;
  VirtualAudio audio({dop_device("dac")}, hw::ClockMode::RealTime);
  const size_t frames = 705600;  // one second
  const auto f = write_dsf(dir, "dsd256.dsf", frames, 11289600);
  auto p = load_ok(f.path);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->play());
  // Only guards against a hang: the file lasts one second. If the time runs out, the position
  // check below reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p->position() < p->duration() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p->pause();
  EXPECT_DOUBLE_EQ(p->position(), p->duration());
  EXPECT_EQ(p->underruns(), 0u);
  auto words = dop_words(audio, "dac");
  // The capture starts with the silent cycles before the first block.
  const auto first = std::find_if(words.begin(), words.end(), [](uint32_t w) { return w != 0; });
  // Every DoP word has a non-zero marker, so the first non-zero word is the left channel of frame
  // 0 even when the audio bytes are zero.
  words.erase(words.begin(), first);
  ASSERT_GE(words.size(), frames * 2);
  // The device may run on after the file ends, so the tail is cut off before comparing.
  words.resize(frames * 2);
  EXPECT_TRUE(carries_file(words, f, 0));
}

TEST(DopPlayer, PlayAndDropGiveTheDeviceBackAsFound) {
  TempDir dir;
  VirtualAudio audio({dop_device("dac")});
  const auto f = write_dsf(dir, "a.dsf", 4096);
  // Taken before the player exists and compared after the inner scope ends, because it is the
  // player's destruction that has to restore the device.
  const auto before = snapshot(audio, "dac");
  {
    auto p = load_ok(f.path);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->play());
    const auto during = snapshot(audio, "dac");
    EXPECT_EQ(during.format, dop_physical_format(176400));
    EXPECT_EQ(during.owner, audio->process_id());
    ASSERT_TRUE(crank(audio, "dac", 2));
  }
  EXPECT_EQ(snapshot(audio, "dac"), before);

  // A hold this process had before DoP stays after it.
  hw::Pid owner = 0;
  ASSERT_EQ(audio->acquire_hog(audio.id("dac"), owner), hw::kOk);
  {
    auto p = load_ok(f.path);
    ASSERT_FALSE(p->play());
  }
  EXPECT_EQ(snapshot(audio, "dac").owner, audio->process_id());
}

TEST(DopPlayer, PollutedSavedFormatIsReplacedByTheBestMixableOne) {
  TempDir dir;
  VirtualAudio audio({dop_device("dac")});
  const hw::DeviceId dev = audio.id("dac");
  const auto stream = *first_output_stream(dev);
  // Puts the device in a non-mixable format before the player sees it, so the format found at play
  // is not one to go back to. The replacement keeps the rate, 96000 Hz, and not the carrier's
  // 176400.
  ASSERT_EQ(audio->set_physical_format(stream, dop_physical_format(96000)), hw::kOk);
  {
    auto p = load_ok(write_dsf(dir, "a.dsf", 4096).path);
    ASSERT_FALSE(p->play());
  }
  const auto after = snapshot(audio, "dac");
  EXPECT_EQ(after.format, hw::pcm_format(hw::SampleKind::S24Packed, 2, 96000));
  EXPECT_EQ(after.rate, 96000);
}

// One way for set-up to fail. arrange prepares the device before its state is recorded, so a
// foreign owner, for example, belongs to what must be found unchanged. unsupported also makes the
// test build the device without a DoP format.
struct SetupCase {
  std::string name;
  std::function<void(VirtualAudio&)> arrange;
  std::string expected;  // "{dev}", "{stream}" and "{pid}" are filled in
  bool unsupported = false;
};

// Device, stream and process ids are known only at run time, so the expected texts hold
// placeholders. Every occurrence is replaced; the loop ends because the inserted numbers never
// contain a key.
std::string fill(std::string s, VirtualAudio& audio) {
  const hw::DeviceId dev = audio.id("dac");
  auto put = [&](const std::string& key, const std::string& v) {
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key))
      s.replace(at, key.size(), v);
  };
  put("{dev}", std::to_string(dev));
  put("{stream}", std::to_string(*first_output_stream(dev)));
  put("{pid}", std::to_string(audio->process_id()));
  return s;
}

TEST(DopSetup, EveryFailureNamesItsStepAndLeavesTheDeviceAsItWas) {
  TempDir dir;
  const auto f = write_dsf(dir, "a.dsf", 4096);
  // Status codes appear in the texts twice, signed and as 32-bit hex: -50 is ffffffce and -106 is
  // ffffff96.
  const std::vector<SetupCase> cases = {
      {"no DoP format", [](VirtualAudio&) {},
       "DoP: device \"dac\" does not advertise an int32 / non-mixable 32-bit 2-ch physical format "
       "at 176.4 kHz",
       true},
      {"another process holds it", [](VirtualAudio& a) { a->set_foreign_owner("dac", 4242); },
       "DoP setup: step HogReadback failed with OSStatus 0 (00000000): hog readback mismatch on "
       "device \"dac\": expected "
       "pid {pid}, got 4242 after 600 ms (another process owns the device — close "
       "Spotify/Audirvana/etc. and retry)"},
      {"converter", [](VirtualAudio& a) { a->set_converter_in_path("dac", true); },
       "DoP setup: device \"dac\" has a converter in the IOProc path — physical format "
       "(rate=176400 fmtID=0x6c70636d "
       "flags=0x004c bpf=8 bpp=8 ch=2 bits=32) != IOProc stream format (rate=176400 "
       "fmtID=0x6c70636d flags=0x0009 "
       "bpf=8 bpp=8 ch=2 bits=32); refusing to play (DoP marker bits would not be bit-exact)"},
      {"format write refused",
       [](VirtualAudio& a) { a->inject_fault("dac", hw::VirtualOp::SetPhysicalFormat, -50); },
       "DoP setup: step StreamPhysicalFormatSet failed with OSStatus -50 (ffffffce): "
       "AudioObjectSetPropertyData(streamPhysicalFormat) on stream {stream} of device {dev}"},
      {"rate reads back 1 Hz off", [](VirtualAudio& a) { a->set_rate_readback_offset("dac", 1); },
       "DoP setup: step DeviceSampleRateReadback readback mismatch (device {dev}): want 176400 Hz, "
       "got 176401 Hz"},
      {"device does not start",
       [](VirtualAudio& a) {
         a->inject_fault("dac", hw::VirtualOp::StartIoProc, hw::kErrHardware);
       },
       "DoP setup: step StartDevice failed with OSStatus -106 (ffffff96): AudioDeviceStart on "
       "device {dev}"},
  };
  for (const auto& c : cases) {
    // A new set of devices for each case, so an injected fault or owner cannot leak into the next
    // one.
    VirtualAudio audio({dop_device("dac", !c.unsupported)});
    c.arrange(audio);
    const auto before = snapshot(audio, "dac");
    auto p = load_ok(f.path);
    const auto e = p->play();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->text, fill(c.expected, audio)) << c.name;
    EXPECT_EQ(e->unsupported_device.has_value(), c.unsupported) << c.name;
    EXPECT_FALSE(p->is_playing());
    EXPECT_EQ(snapshot(audio, "dac"), before) << c.name;
    // The equal snapshots alone would also allow a write that was undone. The counters show that
    // neither the format nor the hold was touched.
    if (c.unsupported) {
      EXPECT_EQ(audio->writes("dac").physical_format + audio->writes("dac").hog, 0u);
    }
  }
}

TEST(DopPlayer, DeviceSwitchPausedAndPlaying) {
  TempDir dir;
  VirtualAudio audio({dop_device("a"), dop_device("b"), dop_device("plain", false)});
  const auto f = write_dsf(dir, "a.dsf", 8192);
  const auto a_before = snapshot(audio, "a");
  auto p = load_ok(f.path);
  ASSERT_FALSE(p->play());
  ASSERT_TRUE(crank(audio, "a", 2));
  p->pause();
  // Paused: the new device is remembered, the old one given back.
  ASSERT_FALSE(p->set_output_device("b"));
  EXPECT_EQ(snapshot(audio, "a"), a_before);
  EXPECT_FALSE(p->is_playing());
  ASSERT_FALSE(p->play());
  ASSERT_TRUE(crank(audio, "b", 2));
  // Two cycles of 512 frames were played on "a", so "b" goes on at frame 1024: the position
  // survives both the pause and the switch.
  EXPECT_TRUE(carries_file(dop_words(audio, "b"), f, 1024));

  // Playing, to a device that cannot take DoP: the old device is given
  // back, nothing is set up, and the old uid stays.
  const auto e = p->set_output_device("plain");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->unsupported_device.has_value());
  EXPECT_FALSE(p->is_playing());
  EXPECT_EQ(p->device_uid(), "b");

  // Playing, to a device whose set-up fails: the switch text with the cause.
  ASSERT_FALSE(p->play());
  audio->set_foreign_owner("a", 4242);
  const auto e2 = p->set_output_device("a");
  ASSERT_TRUE(e2);
  // rfind with position 0 is a starts-with test. Only the switch text and the failing step are
  // pinned here; DopSetup checks the full wording of the cause.
  EXPECT_EQ(
      e2->text.rfind(
          "DoP set_output_device: switch from \"b\" to \"a\" failed; old device torn down. cause: "
          "DoP setup: step HogReadback",
          0),
      0u)
      << e2->text;
  EXPECT_FALSE(p->is_playing());
  EXPECT_EQ(p->device_uid(), "b");
}

TEST(DopPlayer, MeterSamplesFollowThePlayback) {
  TempDir dir;
  VirtualAudio audio({dop_device("dac")});
  auto p = load_ok(write_dsf(dir, "a.dsf", 8192).path);
  ASSERT_FALSE(p->play());
  // Sixteen cycles of 512 frames play the whole file, so the number of meter samples to expect is
  // fixed: 8192 * 2 / 4 = 4096 per channel.
  ASSERT_TRUE(crank(audio, "dac", 16));
  // The producer feeds the tap just after it publishes a block, and the
  // meter never waits for it: read as the page does, until all arrived.
  size_t taken = 0;
  uint64_t reads_with_samples = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (taken < 8192 * 2 / 4 && std::chrono::steady_clock::now() < deadline) {
    if (const auto samples = p->take_meter_samples()) {
      ASSERT_EQ(samples->size(), 2u);
      EXPECT_EQ((*samples)[0].size(), (*samples)[1].size());
      // A read can succeed and still bring no samples. Only reads that brought some are counted,
      // since the sequence number is expected to advance for those alone.
      reads_with_samples += (*samples)[0].empty() ? 0 : 1;
      taken += (*samples)[0].size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(taken, 8192u * 2 / 4);  // one per four bytes at DSD64
  EXPECT_EQ(p->meter_sequence(), reads_with_samples);
  p->seek(0);
  EXPECT_EQ(p->meter_sequence(), 0u);
}

TEST(DopHealing, NonMixableFormatsAreHealedOthersLeftAlone) {
  VirtualAudio audio({dop_device("dac")});
  const hw::DeviceId dev = audio.id("dac");
  const auto stream = *first_output_stream(dev);
  // The result has two levels: whether the check worked, and whether it changed anything. A device
  // already in a mixable format gives success with false and no format write.
  auto healed = ensure_mixable_on_device(dev);
  ASSERT_TRUE(healed);
  EXPECT_FALSE(*healed);
  EXPECT_EQ(audio->writes("dac").physical_format, 0u);

  ASSERT_EQ(audio->set_physical_format(stream, dop_physical_format(176400)), hw::kOk);
  healed = ensure_mixable_physical_format_default();
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_TRUE(*healed);
  hw::StreamFormat now;
  audio->physical_format(stream, now);
  EXPECT_EQ(now, hw::pcm_format(hw::SampleKind::S24Packed, 2, 176400));
}

TEST(DopHealing, PreferredMixableFormatScoring) {
  hw::VirtualDeviceSpec spec;
  spec.uid = "multi";
  spec.name = "multi";
  spec.formats = {{hw::pcm_format(hw::SampleKind::F32, 8, 48000), {48000, 48000}},
                  {hw::pcm_format(hw::SampleKind::S24Packed, 2, 48000), {48000, 48000}},
                  {hw::pcm_format(hw::SampleKind::S32, 2, 48000, false), {48000, 48000}}};
  VirtualAudio audio({spec});
  const auto stream = *first_output_stream(audio.id("multi"));
  // Asking for two channels picks the stereo format over the 8-channel float one, and the
  // non-mixable 32-bit stereo format is passed over. With 0 there is no channel count to match and
  // the float format wins. No format runs at 44100 Hz, so that request yields nothing.
  EXPECT_EQ(preferred_mixable_format(stream, 2, 48000),
            hw::pcm_format(hw::SampleKind::S24Packed, 2, 48000));
  EXPECT_EQ(preferred_mixable_format(stream, 0, 48000),
            hw::pcm_format(hw::SampleKind::F32, 8, 48000));
  EXPECT_EQ(preferred_mixable_format(stream, 2, 44100), std::nullopt);
}

}  // namespace
}  // namespace kavro::engine::test
