// The ALSA backend, end to end through ALSA itself: a `file` PCM (over a
// `null` slave) defined in the test's own configuration records the exact
// bytes the backend hands to snd_pcm_writei.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/audio/alsa_system.hpp"
#include "platform/audio/output_unit.hpp"
#include "tests/unit/platform/audio_test_util.hpp"

namespace kavro::hw {
namespace {

using test::BlockSource;
using test::put_int;

// Describes a single ALSA device, found under the uid "test:file", that records what it is given
// in out_path. Both the ALSA configuration and the options travel in the returned value, so every
// AlsaSystem built from it is independent of the machine's own setup.
AlsaOptions file_pcm_options(const std::string& out_path) {
  AlsaPcmSpec spec;
  spec.uid = "test:file";
  spec.name = "File recorder";
  spec.pcm = "kavro_capture";
  // Doubled braces are fmt's way to write a literal brace; the only placeholder is the quoted
  // path.
  spec.config = fmt::format(
      "pcm.kavro_capture {{\n"
      "  type file\n"
      "  slave {{ pcm {{ type null }} }}\n"
      "  file \"{}\"\n"
      "  format \"raw\"\n"
      "}}\n",
      out_path);
  // The probe test below looks for a 12-channel format, so this limit must not go lower.
  spec.max_channels = 12;
  AlsaOptions o;
  // Keeps the sound cards of the machine out of the device list.
  o.enumerate_cards = false;
  o.extra = {spec};
  o.period_frames = 256;
  return o;
}

// Polls for about ten seconds at most (5000 waits of 2 ms). The predicate runs once more after the
// loop, so it must be repeatable and still hold after it first came true.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

TEST(AlsaBackend, TestPcmIsProbedLikeHardware) {
  kavro::test::TempDir dir;
  AlsaSystem sys(file_pcm_options(dir.file("out.raw")));
  DeviceId dev = 0;
  ASSERT_EQ(sys.device_for_uid("test:file", dev), kOk);
  std::vector<StreamId> streams;
  ASSERT_EQ(sys.output_streams(dev, streams), kOk);
  std::vector<RangedFormat> formats;
  ASSERT_EQ(sys.available_physical_formats(streams.at(0), formats), kOk);
  // An entry counts only if its format is equal and its rate range also contains the wanted rate.
  auto has = [&](const StreamFormat& f) {
    return std::any_of(formats.begin(), formats.end(),
                       [&](const RangedFormat& rf) { return rf.format == f && rf.rates.contains(f.sample_rate); });
  };
  for (SampleKind k : {SampleKind::S16, SampleKind::S24Packed, SampleKind::S24In32Low, SampleKind::S32,
                       SampleKind::F32}) {
    EXPECT_TRUE(has(pcm_format(k, 2, 44100))) << static_cast<int>(k);
  }
  EXPECT_TRUE(has(pcm_format(SampleKind::S32, 2, 176400, false)));  // the DoP entry
  EXPECT_TRUE(has(pcm_format(SampleKind::S24Packed, 12, 384000)));
  StreamFormat f;
  ASSERT_EQ(sys.physical_format(streams[0], f), kOk);
  EXPECT_EQ(f, pcm_format(SampleKind::S32, 2, 48000));  // deepest integer stereo at 48k to start
}

// Follows one hold of the device from acquire to release, with a rate change in between and a
// listener counting the changes.
TEST(AlsaBackend, HoldingTheDeviceAndSwitchingRatesReopensIt) {
  kavro::test::TempDir dir;
  AlsaSystem sys(file_pcm_options(dir.file("out.raw")));
  DeviceId dev = 0;
  ASSERT_EQ(sys.device_for_uid("test:file", dev), kOk);
  std::atomic<int> rate_changes{0};
  ListenerToken t = 0;
  ASSERT_EQ(sys.add_listener(dev, Prop::NominalRate, [&] { ++rate_changes; }, t), kOk);
  Pid owner = 0;
  ASSERT_EQ(sys.acquire_hog(dev, owner), kOk);
  EXPECT_EQ(owner, sys.process_id());
  ASSERT_EQ(sys.set_nominal_rate(dev, 96000), kOk);
  double rate = 0;
  ASSERT_EQ(sys.nominal_rate(dev, rate), kOk);
  EXPECT_EQ(rate, 96000);
  // A refused rate must not raise a change either; the count at the end would show it.
  EXPECT_EQ(sys.set_nominal_rate(dev, 12345), kErrUnsupported);
  ASSERT_EQ(sys.release_hog(dev, owner), kOk);
  EXPECT_EQ(owner, kNoOwner);
  ASSERT_EQ(sys.hog_owner(dev, owner), kOk);
  EXPECT_EQ(owner, kNoOwner);
  // Callbacks are delivered asynchronously, so the counter is final only after the queue has
  // drained. The one change is the switch to 96000.
  sys.drain_listeners();
  EXPECT_EQ(rate_changes.load(), 1);
}

// Plays known integers as floats and expects the same integers back in the recorded file, for each
// integer sample format.
TEST(AlsaBackend, OutputUnitWritesBitExactBytesThroughAlsa) {
  struct Case {
    SampleKind kind;
    int bytes;
    double scale;
  };
  // The scale is the full range of the sample values, not of the container: S24In32Low takes 4
  // bytes but is scaled by 2^23 like the packed 24-bit format.
  const Case cases[] = {{SampleKind::S16, 2, 32768.0},
                        {SampleKind::S24Packed, 3, 8388608.0},
                        {SampleKind::S24In32Low, 4, 8388608.0},
                        {SampleKind::S32, 4, 2147483648.0}};
  constexpr size_t kFrames = 3000;
  for (const auto& c : cases) {
    kavro::test::TempDir dir;
    const std::string out = dir.file("out.raw");
    std::vector<uint8_t> expect;
    std::vector<std::vector<float>> samples(2);
    {
      AlsaSystem sys(file_pcm_options(out));
      DeviceId dev = 0;
      ASSERT_EQ(sys.device_for_uid("test:file", dev), kOk);
      std::vector<StreamId> streams;
      ASSERT_EQ(sys.output_streams(dev, streams), kOk);
      ASSERT_EQ(sys.set_physical_format(streams[0], pcm_format(c.kind, 2, 44100)), kOk);

      // Integers over the whole range, the extremes included; a 32-bit device
      // gets 24-bit sources, as a float can carry no more.
      const int64_t lo = c.kind == SampleKind::S32 ? -(int64_t{1} << 23) : -static_cast<int64_t>(c.scale);
      // For S16 the range is -32768 to 32767. For S32 it is that of 24 bits, and mul = 256 moves
      // each value to the top of the 32-bit word.
      const int64_t hi = -lo - 1;
      const int64_t mul = c.kind == SampleKind::S32 ? 256 : 1;
      for (size_t i = 0; i < kFrames; ++i) {
        // Frames 0 and 1 hold the extremes and the rest are scattered over the range. For S16,
        // frame 2 gives 5308871522 % 65536 = 62306, so l is 29538.
        const int64_t l = i == 0 ? lo : i == 1 ? hi : lo + static_cast<int64_t>((i * 2654435761u) % static_cast<uint64_t>(hi - lo + 1));
        // Mirrors l without leaving the range: -32768 becomes 32767, where a plain negation would
        // give 32768.
        const int64_t r = -l - 1;
        // The division is by a power of two and the value needs at most 24 significant bits, so
        // the float is exact.
        samples[0].push_back(static_cast<float>(static_cast<double>(l * mul) / c.scale));
        samples[1].push_back(static_cast<float>(static_cast<double>(r * mul) / c.scale));
        // Left comes before right, matching the interleaved frames in the file.
        put_int(expect, l * mul, c.bytes);
        put_int(expect, r * mul, c.bytes);
      }
      BlockSource source;
      source.samples = samples;
      source.not_ready_after_end = true;
      // Declared after source and sys, so it is destroyed before both and its callback never
      // outlives the data it reads.
      OutputUnit unit(sys);
      ASSERT_EQ(unit.set_client_format(44100, 2), kOk);
      ASSERT_EQ(unit.set_render_callback(&BlockSource::render, &source), kOk);
      ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
      ASSERT_EQ(unit.start(), kOk);
      // Stopping before the source has handed out its last frame would cut off the end of the
      // recording.
      ASSERT_TRUE(eventually([&] { return source.done.load(); }));
      ASSERT_EQ(unit.stop(), kOk);  // closes the PCM: the plugin flushes its file
      uint64_t underruns = 99;
      // Checks that the counter can still be read after the stop; its value is not asserted.
      EXPECT_EQ(sys.io_underruns(dev, underruns), kOk);
    }
    const std::string bytes = kavro::test::read_file(out);
    // The file may be longer than the block: 3000 frames are 11 periods of 256 and 184 more, so
    // the block ends inside a period. The check must also be fatal, because std::equal below reads
    // expect.size() bytes from the file's contents.
    ASSERT_GE(bytes.size(), expect.size()) << static_cast<int>(c.kind);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), reinterpret_cast<const uint8_t*>(bytes.data())))
        << "kind " << static_cast<int>(c.kind);
    // What follows the block is silence (the renderer had nothing more).
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<long>(expect.size()), bytes.end(), [](char b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace kavro::hw
