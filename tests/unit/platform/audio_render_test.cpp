// Rendering through the audio layer: I/O procs on the device clocks, the
// output unit's channel map and sample conversion, and the virtual device's
// capture files, checked sample for sample.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/output_unit.hpp"
#include "platform/audio/virtual_system.hpp"
#include "tests/unit/platform/audio_test_util.hpp"

namespace kavro::hw {
namespace {

using test::BlockSource;
using test::put_int;
using test::read_wav;

// Builds a spec for a single default device, so default_output_device() finds it without knowing
// the uid. The name is copied from s.uid because the uid parameter has already been moved from at
// that point.
VirtualDeviceSpec device(std::string uid, SampleKind kind, uint32_t channels, std::vector<RateRange> rates) {
  VirtualDeviceSpec s;
  s.uid = std::move(uid);
  s.name = s.uid;
  s.format = kind;
  s.channels = channels;
  s.rates = std::move(rates);
  s.is_default = true;
  return s;
}

// Options for a system whose cycles the test drives itself through run_cycles(), so the number and
// length of cycles are exact. The tests that read sys.capture() all pass true as the third value.
VirtualOptions manual(std::vector<VirtualDeviceSpec> devs, std::string capture_dir = "") {
  return VirtualOptions{std::move(devs), std::move(capture_dir), true, ClockMode::Manual, 512};
}

// Waits for `pred` without asserting on how long it took.
template <class Pred>
bool eventually(Pred pred) {
  // Gives up after 5000 sleeps of 2 ms, so at least 10 seconds, which a working system never
  // needs. The check after the loop catches a condition that came true during the last sleep.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// ---- I/O procs ----

struct CountingProc {
  // The counters are atomic because a running clock may call the proc while the test thread reads
  // them.
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  // The count is incremented before it is compared, so the first call sees 1 and the initial -1
  // never matches.
  std::atomic<int> stop_after{-1};  // the proc stops itself on this call
  // Needed only once stop_after can be reached. Tests that leave it at -1 may leave these three
  // unset.
  AudioSystem* sys = nullptr;
  DeviceId dev = 0;
  IoProcId id = 0;

  // Fills the cycle with a fixed byte and counts it. `inside` is true from entry until just before
  // the return, so a test that reads it as true after stop() has caught a callback still in
  // flight.
  static Status proc(void* ctx, const IoCycle& cycle, BufferList& out) {
    auto* p = static_cast<CountingProc*>(ctx);
    p->inside = true;
    // Widen the window in which a racing stop() would catch us mid-callback.
    std::atomic<int> spin{0};
    while (spin.fetch_add(1, std::memory_order_relaxed) < 20000) {
    }
    auto* bytes = static_cast<uint8_t*>(out.buffers[0].data);
    // Covers the whole interleaved buffer: 100 frames of stereo S32 at 8 bytes each make 800
    // bytes.
    for (uint32_t i = 0; i < cycle.frames * cycle.format.bytes_per_frame; ++i) bytes[i] = 0x5A;
    const int n = ++p->calls;
    // This stop() comes from within the callback it stops, so it must not wait for that callback
    // to finish, or the clock would wait on itself forever.
    if (n == p->stop_after.load()) p->sys->stop(p->dev, p->id);
    p->inside = false;
    return kOk;
  }
};

// Once stop() returns, the proc must neither be running nor be called again. Callers depend on
// this to free the context they registered, here a local variable.
TEST(IoProcs, StopIsSynchronousOnEveryClock) {
  for (ClockMode mode : {ClockMode::RealTime, ClockMode::Fast}) {
    VirtualSystem sys(VirtualOptions{{device("d", SampleKind::S16, 2, {{48000, 48000}})}, "", false, mode, 64});
    DeviceId dev = 0;
    ASSERT_EQ(sys.device_for_uid("d", dev), kOk);
    CountingProc p;
    IoProcId id = 0;
    ASSERT_EQ(sys.create_io_proc(dev, &CountingProc::proc, &p, id), kOk);
    // Twenty start/stop pairs on the same proc id give a race between stop() and the clock many
    // chances to show, and prove that a stopped proc can be restarted.
    for (int round = 0; round < 20; ++round) {
      // Read before start(), so the wait below needs at least three calls that belong to this
      // round.
      const int before = p.calls.load();
      ASSERT_EQ(sys.start(dev, id), kOk);
      ASSERT_TRUE(eventually([&] { return p.calls.load() > before + 2; }));
      ASSERT_EQ(sys.stop(dev, id), kOk);
      EXPECT_FALSE(p.inside.load()) << "callback in flight after stop, round " << round;
      // Taken after stop() has returned; any call during the short sleep that follows would raise
      // the count above it.
      const int after = p.calls.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      EXPECT_EQ(p.calls.load(), after) << "callback after stop, round " << round;
    }
    EXPECT_EQ(sys.destroy_io_proc(dev, id), kOk);
    // Destroying the proc retires its id, which is then reported as unknown instead of being
    // started.
    EXPECT_EQ(sys.start(dev, id), kErrUnknownObject);
  }
}

TEST(IoProcs, AProcMayStopItselfAndBeStartedAgain) {
  VirtualSystem sys(VirtualOptions{{device("d", SampleKind::S16, 2, {{48000, 48000}})}, "", false,
                                   ClockMode::RealTime, 64});
  CountingProc p;
  p.sys = &sys;
  ASSERT_EQ(sys.device_for_uid("d", p.dev), kOk);
  ASSERT_EQ(sys.create_io_proc(p.dev, &CountingProc::proc, &p, p.id), kOk);
  // Set before start(), since the clock may reach the third call before this thread runs again.
  p.stop_after = 3;
  ASSERT_EQ(sys.start(p.dev, p.id), kOk);
  ASSERT_TRUE(eventually([&] { return p.calls.load() >= 3; }));
  // Leaves time for a fourth call to show up if the stop from inside the callback had not taken
  // effect.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p.calls.load(), 3);
  // The count carries on from 3, so stopping at 6 allows three more calls after the restart.
  p.stop_after = 6;
  ASSERT_EQ(sys.start(p.dev, p.id), kOk);
  ASSERT_TRUE(eventually([&] { return p.calls.load() >= 6; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p.calls.load(), 6);
}

TEST(IoProcs, ManualClockRunsOnlyStartedProcsAndSkipsNotReadyCycles) {
  VirtualSystem sys(manual({device("d", SampleKind::S16, 1, {{48000, 48000}})}));
  DeviceId dev = 0;
  ASSERT_EQ(sys.device_for_uid("d", dev), kOk);
  struct Gate {
    int ready_from = 3;
    int calls = 0;
    static Status proc(void* ctx, const IoCycle& c, BufferList& out) {
      auto* g = static_cast<Gate*>(ctx);
      // Calls 1 and 2 are refused and call 3 is the first to deliver. Of the four cycles run after
      // start(), two therefore produce output.
      if (++g->calls < g->ready_from) return kIoNotReady;
      // Stamps the first sample of the block with the device time, so the capture later tells at
      // which time each block was rendered.
      static_cast<int16_t*>(out.buffers[0].data)[0] = static_cast<int16_t>(c.time.sample_time);
      return kOk;
    }
  } gate;
  IoProcId id = 0;
  ASSERT_EQ(sys.create_io_proc(dev, &Gate::proc, &gate, id), kOk);
  // A value no run here can produce, so the 0 expected below must have been written by
  // run_cycles().
  uint32_t produced = 99;
  ASSERT_EQ(sys.run_cycles("d", 4, 10, &produced), kOk);
  EXPECT_EQ(produced, 0u);  // nothing started
  ASSERT_EQ(sys.start(dev, id), kOk);
  ASSERT_EQ(sys.run_cycles("d", 4, 10, &produced), kOk);
  EXPECT_EQ(produced, 2u);
  const auto cap = sys.capture("d");
  ASSERT_EQ(cap.size(), 1u);
  // Two produced cycles of 10 mono frames at 2 bytes each, 40 bytes in all; the refused cycles
  // leave nothing in the capture.
  ASSERT_EQ(cap[0].bytes.size(), 2u * 10 * 2);
  // Not-ready cycles did not advance the device's time.
  EXPECT_EQ(cap[0].bytes[0] | (cap[0].bytes[1] << 8), 0);
  // Byte 20 starts the second block, which is stamped 10. Had the two refused cycles moved the
  // clock, the stamps would be 20 and 30.
  EXPECT_EQ(cap[0].bytes[20] | (cap[0].bytes[21] << 8), 10);
}

// ---- output unit ----

struct Rig {
  // One manual-clock device, an output unit on top of it and a source to feed the unit. `unit` is
  // constructed from `sys`, so `sys` has to be declared first; it is then also destroyed after the
  // unit.
  Rig(VirtualDeviceSpec spec, std::string capture_dir = "")
      : sys(manual({std::move(spec)}, std::move(capture_dir))), unit(sys) {}
  VirtualSystem sys;
  OutputUnit unit;
  BlockSource source;

  // Plays the whole source through the unit and stops it, returning the first status that is not
  // kOk. The source must be filled beforehand, because its first channel sets the number of
  // cycles. Settings such as the slice limit are made on the unit before this call, as it also
  // initializes the unit.
  Status play(double rate, uint32_t client_channels, uint32_t frames_per_cycle = 256) {
    if (Status s = unit.set_client_format(rate, client_channels)) return s;
    if (Status s = unit.set_render_callback(&BlockSource::render, &source)) return s;
    if (Status s = unit.initialize()) return s;
    if (Status s = unit.start()) return s;
    const size_t total = source.samples.empty() ? 0 : source.samples[0].size();
    // Rounds up so that a partial last block is still played: 1000 frames at 256 per cycle need 4
    // cycles. An empty source gives 0 cycles.
    const uint32_t cycles = static_cast<uint32_t>((total + frames_per_cycle - 1) / frames_per_cycle);
    if (Status s = sys.run_cycles(uid(), cycles, frames_per_cycle)) return s;
    return unit.stop();
  }
  // The rig's system holds one device, and device() marks it as the default, so the default is the
  // one under test.
  std::string uid() {
    DeviceId d = 0;
    sys.default_output_device(d);
    std::string u;
    sys.uid(d, u);
    return u;
  }
};

// Interleaves channel-major integer samples as little-endian bytes.
std::vector<uint8_t> interleave(const std::vector<std::vector<int64_t>>& chans, int bytes) {
  std::vector<uint8_t> out;
  // The first channel sets the length, so there must be at least one channel and the others must
  // be no shorter.
  for (size_t i = 0; i < chans[0].size(); ++i) {
    for (const auto& ch : chans) put_int(out, ch[i], bytes);
  }
  return out;
}

// Dividing by a power of two only changes the exponent, so nothing is lost as long as the integer
// itself fits a float's 24-bit significand. The tests choose their integers to satisfy this, which
// is what makes bit-exact comparison fair.
std::vector<float> to_floats(const std::vector<int64_t>& ints, double scale) {
  std::vector<float> out;
  for (int64_t v : ints) out.push_back(static_cast<float>(static_cast<double>(v) / scale));
  return out;
}

// `base` repeated to `frames` samples.
std::vector<int64_t> cycle_to(const std::vector<int64_t>& base, size_t frames) {
  std::vector<int64_t> out;
  // `base` must not be empty when frames are requested, as its size is the divisor.
  for (size_t i = 0; i < frames; ++i) out.push_back(base[i % base.size()]);
  return out;
}

// One integer device format with the samples to send and the header values its capture file must
// carry. 16-bit files use the plain PCM tag 1, the wider ones the extensible tag 0xFFFE with PCM
// as the sub-format.
struct KindCase {
  const char* name;
  SampleKind kind;
  int bytes;
  double scale;               // 2^(bits-1)
  std::vector<int64_t> ints;  // the integers the float samples come from
  uint16_t wav_tag, wav_sub, wav_bits, wav_valid;
};

TEST(OutputUnit, IntegerDerivedSamplesComeOutBitExactInEveryIntegerFormat) {
  // The s32 values are multiples of 256, except 2147483520. That one is 2^31 - 128, the largest
  // float below 2^31, since floats just under that limit lie 128 apart.
  const KindCase cases[] = {
      {"s16", SampleKind::S16, 2, 32768.0, {-32768, -32767, -12345, -1, 0, 1, 2, 255, 256, 12345, 32766, 32767}, 1,
       0, 16, 16},
      {"s24", SampleKind::S24Packed, 3, 8388608.0,
       {-8388608, -8388607, -1234567, -1, 0, 1, 65535, 65536, 1234567, 8388606, 8388607}, 0xFFFE, 1, 24, 24},
      // 24-bit sources on a 32-bit device, and the extremes a float can carry.
      {"s32", SampleKind::S32, 4, 2147483648.0,
       {-2147483648LL, -8388608LL * 256, -256, 0, 256, 1234567LL * 256, 8388607LL * 256, 2147483520LL}, 0xFFFE, 1,
       32, 32},
  };
  constexpr size_t kFrames = 1000;  // not a multiple of the cycle or the slice
  constexpr size_t kCycle = 256;
  for (const auto& c : cases) {
    kavro::test::TempDir dir;
    Rig rig(device("dac", c.kind, 2, {{48000, 48000}}), dir.path().string());
    // Smaller than the 256-frame cycle, so a cycle cannot be served by one render call and the
    // pieces have to join without a seam.
    ASSERT_EQ(rig.unit.set_max_frames_per_slice(100), kOk);
    const auto left = cycle_to(c.ints, kFrames);
    auto right = left;
    // The reversed copy makes the two channels differ, so swapped or duplicated channels fail the
    // comparison.
    std::reverse(right.begin(), right.end());
    rig.source.samples = {to_floats(left, c.scale), to_floats(right, c.scale)};
    ASSERT_EQ(rig.play(48000, 2, kCycle), kOk) << c.name << ": " << rig.unit.last_error();

    // 1000 frames round up to 4 cycles of 256, which is 1024, so the last 24 frames are expected
    // as zeros.
    const size_t played = (kFrames + kCycle - 1) / kCycle * kCycle;  // the last cycle ends in silence
    auto expect = interleave({cycle_to(left, kFrames), right}, c.bytes);
    expect.resize(played * 2 * c.bytes, 0);

    const auto cap = rig.sys.capture("dac");
    ASSERT_EQ(cap.size(), 1u) << c.name;
    EXPECT_EQ(cap[0].format, pcm_format(c.kind, 2, 48000)) << c.name;
    EXPECT_TRUE(cap[0].bytes == expect) << c.name << ": memory capture differs";

    auto wav = read_wav(dir.file("dac-1.wav"));
    ASSERT_TRUE(wav.has_value()) << c.name;
    EXPECT_EQ(wav->tag, c.wav_tag) << c.name;
    EXPECT_EQ(wav->sub_tag, c.wav_sub) << c.name;
    EXPECT_EQ(wav->container_bits, c.wav_bits) << c.name;
    EXPECT_EQ(wav->valid_bits, c.wav_valid) << c.name;
    EXPECT_EQ(wav->channels, 2u) << c.name;
    EXPECT_EQ(wav->rate, 48000u) << c.name;
    EXPECT_EQ(wav->block_align, 2 * c.bytes) << c.name;
    EXPECT_TRUE(wav->data == expect) << c.name << ": capture file differs";
  }
}

TEST(OutputUnit, OutOfRangeAndInBetweenValuesClipAndRoundToNearest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    SampleKind kind;
    int bytes;
    std::vector<float> in;
    std::vector<int64_t> out;
  };
  // The S16 inputs given as fractions of 32768 are ties: 0.5 goes to 0, 1.5 to 2 and -2.5 to -2,
  // so halves round to the even neighbour. Full scale 1.0 would be one step above the maximum and
  // clips, and NaN becomes 0. For S32 the limit 2147483647 has no exact float, so clamping in
  // float alone would not give it.
  const Case cases[] = {
      {SampleKind::S16, 2, {1.0f, -1.0f, 1.5f, -2.0f, nan, inf, -inf, 0.5f / 32768, 1.5f / 32768, -2.5f / 32768},
       {32767, -32768, 32767, -32768, 0, 32767, -32768, 0, 2, -2}},
      {SampleKind::S24Packed, 3, {1.0f, -1.0f, 3.0f, nan}, {8388607, -8388608, 8388607, 0}},
      {SampleKind::S32, 4, {1.0f, -1.0f, 7.0f, -inf}, {2147483647, -2147483648LL, 2147483647, -2147483648LL}},
  };
  for (const auto& c : cases) {
    Rig rig(device("dac", c.kind, 1, {{48000, 48000}}));
    rig.source.samples = {c.in};
    // The cycle is as long as the input, so a single cycle plays it and no padding has to be
    // expected.
    ASSERT_EQ(rig.play(48000, 1, static_cast<uint32_t>(c.in.size())), kOk);
    const auto cap = rig.sys.capture("dac");
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_TRUE(cap[0].bytes == interleave({c.out}, c.bytes)) << "kind " << static_cast<int>(c.kind);
  }
}

TEST(OutputUnit, FloatDevicesReceiveTheClientsBitsUntouched) {
  // Values that arithmetic on the way could alter: a negative zero, a denormal, samples beyond
  // full scale, an infinity and a NaN. A device that takes floats must get them without clipping
  // or cleaning.
  const std::vector<float> in = {0.1f, -0.0f, 1e-40f, 3.0f, -7.25f, std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), 1.0f / 3};
  kavro::test::TempDir dir;
  Rig rig(device("dac", SampleKind::F32, 1, {{96000, 96000}}), dir.path().string());
  rig.source.samples = {in};
  ASSERT_EQ(rig.play(96000, 1, static_cast<uint32_t>(in.size())), kOk);
  // Compared as bytes, because by value a NaN differs from itself and -0.0 equals 0.0.
  std::vector<uint8_t> expect(in.size() * 4);
  std::memcpy(expect.data(), in.data(), expect.size());
  const auto cap = rig.sys.capture("dac");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_TRUE(cap[0].bytes == expect);
  auto wav = read_wav(dir.file("dac-1.wav"));
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->tag, 0xFFFE);
  EXPECT_EQ(wav->sub_tag, 3);  // IEEE float
  EXPECT_TRUE(wav->data == expect);
}

TEST(OutputUnit, ClientChannelKGoesToDeviceChannelKAndTheRestStaySilent) {
  struct Case {
    uint32_t client;
    uint32_t device;
  };
  // Covers spare device channels (2 to 12), mono that must not be copied to the right channel (1
  // to 2), a client channel with nowhere to go (3 to 2) and equal counts.
  for (const Case& c : {Case{2, 12}, Case{1, 2}, Case{3, 2}, Case{12, 12}}) {
    Rig rig(device("dac", SampleKind::S24Packed, c.device, {{48000, 48000}}));
    constexpr size_t kFrames = 64;
    std::vector<std::vector<int64_t>> ints(c.client);
    for (uint32_t ch = 0; ch < c.client; ++ch) {
      // Each channel has its own range of magnitudes, 1000 to 1063 for the first and 2000 to 2063
      // for the second, with the sign alternating by frame. A misrouted channel or a shifted frame
      // therefore changes the bytes.
      for (size_t i = 0; i < kFrames; ++i) ints[ch].push_back(static_cast<int64_t>((ch + 1) * 1000 + i) * (i % 2 ? -1 : 1));
      rig.source.samples.push_back(to_floats(ints[ch], 8388608.0));
    }
    ASSERT_EQ(rig.play(48000, c.client, kFrames), kOk);
    std::vector<std::vector<int64_t>> want(c.device, std::vector<int64_t>(kFrames, 0));
    // Channels present on both sides are expected unchanged; the remaining device channels keep
    // the zeros they were created with.
    for (uint32_t ch = 0; ch < std::min(c.client, c.device); ++ch) want[ch] = ints[ch];
    const auto cap = rig.sys.capture("dac");
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_TRUE(cap[0].bytes == interleave(want, 3)) << c.client << " -> " << c.device;
  }
}

// Least-squares amplitude of a sinusoid at f over [from, to) of one channel,
// and the RMS of what the sinusoid leaves unexplained.
struct SineFit {
  double amplitude;
  double residual_rms;
};
// Fits a*sin + b*cos, so the amplitude comes out right whatever the phase and a converter's delay
// does not matter. `x` is interleaved with `stride` channels. The range must not be empty, and has
// to span enough of the tone for sine and cosine to be told apart.
SineFit fit_sine(const std::vector<float>& x, size_t stride, size_t ch, size_t from, size_t to, double f, double fs) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t k = from; k < to; ++k) {
    const double ph = 2 * M_PI * f * static_cast<double>(k) / fs;
    const double sn = std::sin(ph), cs = std::cos(ph), y = x[k * stride + ch];
    ss += sn * sn, cc += cs * cs, sc += sn * cs, ys += y * sn, yc += y * cs;
  }
  // Solves the 2x2 normal equations a*ss + b*sc = ys and a*sc + b*cc = yc by Cramer's rule.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double r = 0;
  // A second pass subtracts the fitted tone; noise, aliases, gaps and phase jumps all remain in
  // the residual.
  for (size_t k = from; k < to; ++k) {
    const double ph = 2 * M_PI * f * static_cast<double>(k) / fs;
    const double e = x[k * stride + ch] - (a * std::sin(ph) + b * std::cos(ph));
    r += e * e;
  }
  return {std::hypot(a, b), std::sqrt(r / static_cast<double>(to - from))};
}

TEST(OutputUnit, ConvertsAClientRateTheDeviceIsNotRunningAt) {
  struct Case {
    double client;
    double device;
  };
  // One ordinary step down, one step up and one large reduction, of about 8.7 to 1.
  for (const Case& c : {Case{96000, 44100}, Case{44100, 48000}, Case{384000, 44100}}) {
    Rig rig(device("dac", SampleKind::F32, 2, {{c.device, c.device}}));
    const size_t frames = static_cast<size_t>(c.client / 2);  // 0.5 s
    std::vector<float> left(frames), right(frames);
    // A different frequency and level per channel exposes mixed-up channels. Both tones lie well
    // below half of the lowest device rate, so the conversion has to keep them.
    for (size_t i = 0; i < frames; ++i) {
      left[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / c.client));
      right[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * 3000.0 * static_cast<double>(i) / c.client));
    }
    rig.source.samples = {left, right};
    ASSERT_EQ(rig.unit.set_client_format(c.client, 2), kOk);
    ASSERT_EQ(rig.unit.set_render_callback(&BlockSource::render, &rig.source), kOk);
    ASSERT_EQ(rig.unit.initialize(), kOk) << rig.unit.last_error();
    EXPECT_TRUE(rig.unit.converting());
    ASSERT_EQ(rig.unit.start(), kOk);
    const uint32_t cycle = 256;
    const auto device_frames = static_cast<uint32_t>(c.device / 2);
    // The division drops the partial cycle: at 44100 Hz, 22050 frames give 86 cycles, or 22016
    // frames.
    ASSERT_EQ(rig.sys.run_cycles("dac", device_frames / cycle, cycle), kOk);
    ASSERT_EQ(rig.unit.stop(), kOk);
    const auto cap = rig.sys.capture("dac");
    ASSERT_EQ(cap.size(), 1u);
    std::vector<float> out(cap[0].bytes.size() / 4);
    std::memcpy(out.data(), cap[0].bytes.data(), out.size() * 4);
    // Over the middle of the output: the tones at their levels, nothing else to speak of.
    const size_t from = device_frames / 4, to = device_frames * 3 / 4;
    const SineFit l = fit_sine(out, 2, 0, from, to, 1000.0, c.device);
    const SineFit r = fit_sine(out, 2, 1, from, to, 3000.0, c.device);
    EXPECT_NEAR(l.amplitude, 0.5, 1e-4) << c.client << " -> " << c.device;
    EXPECT_NEAR(r.amplitude, 0.25, 1e-4) << c.client << " -> " << c.device;
    // A tone of amplitude 0.5 has an RMS of about 0.354, so this bound puts everything else
    // roughly 91 dB below it.
    EXPECT_LT(l.residual_rms, 1e-5) << c.client << " -> " << c.device;
    EXPECT_LT(r.residual_rms, 1e-5) << c.client << " -> " << c.device;
  }
}

TEST(OutputUnit, ConvertsOnlyWhenTheRatesDiffer) {
  // The device starts at the first rate listed, 44100, which differs from the client's 48000.
  Rig rig(device("dac", SampleKind::S32, 2, {{44100, 44100}, {48000, 48000}}));
  ASSERT_EQ(rig.unit.set_client_format(48000, 2), kOk);
  ASSERT_EQ(rig.unit.set_render_callback(&BlockSource::render, &rig.source), kOk);
  ASSERT_EQ(rig.unit.initialize(), kOk);
  EXPECT_TRUE(rig.unit.converting());
  ASSERT_EQ(rig.unit.uninitialize(), kOk);
  DeviceId dev = 0;
  ASSERT_EQ(rig.sys.default_output_device(dev), kOk);
  // The rate changes while the unit is uninitialized, so the next initialize() has to compare the
  // rates afresh instead of keeping its earlier choice.
  ASSERT_EQ(rig.sys.set_nominal_rate(dev, 48000), kOk);
  ASSERT_EQ(rig.unit.initialize(), kOk);
  EXPECT_FALSE(rig.unit.converting());
  EXPECT_EQ(rig.unit.current_device(), dev);
  EXPECT_EQ(rig.unit.set_client_format(44100, 2), kErrIllegalState);  // only while uninitialised
}

TEST(OutputUnit, ConversionWaitsForTheRendererInsteadOfInventingSilence) {
  // A renderer that is ready only every other time: the converted stream
  // must have no gaps where it was not.
  struct Stutter {
    BlockSource block;
    int calls = 0;
    static Status render(void* ctx, uint32_t& flags, const TimeStamp& t, uint32_t bus, uint32_t frames,
                         BufferList& io) {
      auto* s = static_cast<Stutter*>(ctx);
      // Refuses every second call before touching the source, so no samples are consumed by a
      // refusal and the next call continues where the last one ended.
      if (++s->calls % 2 == 0) return kIoNotReady;
      return BlockSource::render(&s->block, flags, t, bus, frames, io);
    }
  } stutter;
  stutter.block.not_ready_after_end = true;
  const size_t frames = 48000;
  std::vector<float> tone(frames);
  for (size_t i = 0; i < frames; ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 500.0 * i / 48000.0));
  stutter.block.samples = {tone};
  Rig rig(device("dac", SampleKind::F32, 1, {{44100, 44100}}));
  ASSERT_EQ(rig.unit.set_client_format(48000, 1), kOk);
  ASSERT_EQ(rig.unit.set_max_frames_per_slice(300), kOk);
  ASSERT_EQ(rig.unit.set_render_callback(&Stutter::render, &stutter), kOk);
  ASSERT_EQ(rig.unit.initialize(), kOk);
  ASSERT_EQ(rig.unit.start(), kOk);
  uint32_t produced = 0;
  // Far more cycles than the sound needs: 48000 client frames are about 44100 device frames, or 87
  // cycles of 512. The surplus makes up for the cycles in which the renderer was not ready.
  ASSERT_EQ(rig.sys.run_cycles("dac", 1000, 512, &produced), kOk);
  const auto cap = rig.sys.capture("dac");
  ASSERT_EQ(cap.size(), 1u);
  std::vector<float> out(cap[0].bytes.size() / 4);
  std::memcpy(out.data(), cap[0].bytes.data(), out.size() * 4);
  // The fit below reads up to frame 40000, so that much output has to exist first.
  ASSERT_GT(out.size(), 40000u);
  // One sinusoid is fitted across almost the whole stream. An inserted gap would shift the phase
  // of everything after it, which shows up as a lower amplitude and a large residual.
  const SineFit f = fit_sine(out, 1, 0, 2000, 40000, 500.0, 44100);
  EXPECT_NEAR(f.amplitude, 0.5, 1e-4);
  EXPECT_LT(f.residual_rms, 1e-5);
}

TEST(OutputUnit, FollowsARateChangeOfItsDeviceAndGoesOnWhereItWas) {
  Rig rig(device("dac", SampleKind::S16, 1, {{44100, 44100}, {48000, 48000}}));
  std::vector<float> ramp(4096);
  // Sample i has the 16-bit value i - 2048, so each captured sample names the source frame it came
  // from.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(static_cast<int>(i) - 2048) / 32768.0f;
  rig.source.samples = {ramp};
  ASSERT_EQ(rig.unit.set_client_format(48000, 1), kOk);
  ASSERT_EQ(rig.unit.set_render_callback(&BlockSource::render, &rig.source), kOk);
  ASSERT_EQ(rig.unit.initialize(), kOk);
  ASSERT_EQ(rig.unit.start(), kOk);
  EXPECT_TRUE(rig.unit.converting());
  ASSERT_EQ(rig.sys.run_cycles("dac", 1, 256), kOk);
  // How far the renderer has been read, including input the converter took but had not yet turned
  // into output. Playback is expected to resume from here, so that input is not rendered a second
  // time.
  const size_t taken = rig.source.pos;

  // Someone switches the device to the client's rate (bit-perfect playback).
  const DeviceId dev = rig.unit.current_device();
  ASSERT_EQ(rig.sys.set_nominal_rate(dev, 48000), kOk);
  // The unit learns of the new rate through a listener, so pending notifications have to be
  // delivered before its state is checked.
  rig.sys.drain_listeners();
  EXPECT_EQ(rig.unit.rate_follows(), 1u);
  EXPECT_TRUE(rig.unit.running());
  EXPECT_FALSE(rig.unit.converting()) << "at equal rates the direct path again";
  ASSERT_EQ(rig.sys.run_cycles("dac", 2, 256), kOk);
  const auto cap = rig.sys.capture("dac");
  // The rate change closed the first capture and began a second, which holds only what was played
  // at 48000.
  ASSERT_EQ(cap.size(), 2u);
  EXPECT_EQ(cap[1].format.sample_rate, 48000);
  std::vector<uint8_t> expect;
  // Two cycles of 256 give 512 frames, each with the plain ramp value, as no conversion takes
  // place any more.
  for (size_t i = taken; i < taken + 512; ++i) test::put_int(expect, static_cast<int>(i) - 2048, 2);
  EXPECT_EQ(cap[1].bytes, expect) << "on from the next frame the renderer had, bit for bit";

  // A change back is followed the same way; the same rate again is no change.
  ASSERT_EQ(rig.sys.set_nominal_rate(dev, 44100), kOk);
  ASSERT_EQ(rig.sys.set_nominal_rate(dev, 44100), kOk);
  rig.sys.drain_listeners();
  // Two calls but one real change, so the count goes from 1 to 2 and not to 3.
  EXPECT_EQ(rig.unit.rate_follows(), 2u);
  EXPECT_TRUE(rig.unit.converting());
}

TEST(OutputUnit, FastClockWaitsForTheRendererInsteadOfInventingSilence) {
  VirtualSystem sys(VirtualOptions{{device("dac", SampleKind::S16, 1, {{48000, 48000}})}, "", true, ClockMode::Fast,
                                   512});
  OutputUnit unit(sys);
  BlockSource source;
  source.not_ready_after_end = true;
  std::vector<int64_t> ints;
  // Neighbours differ by 37 modulo 65536, and as 37 is odd no value occurs twice in the 4096
  // samples. A lost, repeated or reordered block cannot go unnoticed.
  for (int i = 0; i < 4096; ++i) ints.push_back((i * 37) % 65536 - 32768);
  source.samples = {to_floats(ints, 32768.0)};
  ASSERT_EQ(unit.set_client_format(48000, 1), kOk);
  ASSERT_EQ(unit.set_render_callback(&BlockSource::render, &source), kOk);
  ASSERT_EQ(unit.initialize(), kOk);
  ASSERT_EQ(unit.start(), kOk);
  ASSERT_TRUE(eventually([&] { return source.done.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the clock keeps asking meanwhile
  ASSERT_EQ(unit.stop(), kOk);
  const auto cap = sys.capture("dac");
  ASSERT_EQ(cap.size(), 1u);
  // Exact equality also checks the length: the cycles that ran after the source was exhausted must
  // not have added silence.
  EXPECT_TRUE(cap[0].bytes == interleave({ints}, 2));
}

// ---- capture files ----

TEST(Capture, ANewNumberedFileAtEveryRateOrFormatChange) {
  kavro::test::TempDir dir;
  auto spec = device("dac", SampleKind::S32, 2, {{44100, 44100}, {48000, 48000}});
  spec.dop = true;
  VirtualSystem sys(manual({spec}, dir.path().string()));
  DeviceId dev = 0;
  ASSERT_EQ(sys.device_for_uid("dac", dev), kOk);
  std::vector<StreamId> streams;
  ASSERT_EQ(sys.output_streams(dev, streams), kOk);
  CountingProc p;
  IoProcId id = 0;
  ASSERT_EQ(sys.create_io_proc(dev, &CountingProc::proc, &p, id), kOk);
  ASSERT_EQ(sys.start(dev, id), kOk);

  // Runs 3 cycles of 100 frames at 44100, then 2 and 1 at 48000, then 1 more after the format
  // change, which gives the 300, 300 and 100 frames expected per file below.
  ASSERT_EQ(sys.run_cycles("dac", 3, 100), kOk);
  ASSERT_EQ(sys.set_nominal_rate(dev, 48000), kOk);
  ASSERT_EQ(sys.run_cycles("dac", 2, 100), kOk);
  ASSERT_EQ(sys.set_nominal_rate(dev, 48000), kOk);  // no change: same file
  ASSERT_EQ(sys.run_cycles("dac", 1, 100), kOk);
  // Rate, sample kind and channel count stay the same here; the differing last argument of
  // pcm_format() alone must be enough to begin a third file.
  ASSERT_EQ(sys.set_physical_format(streams[0], pcm_format(SampleKind::S32, 2, 48000, false)), kOk);
  ASSERT_EQ(sys.run_cycles("dac", 1, 100), kOk);
  ASSERT_EQ(sys.set_nominal_rate(dev, 44100), kOk);  // a change without output opens no file
  ASSERT_EQ(sys.set_nominal_rate(dev, 48000), kOk);
  ASSERT_EQ(sys.stop(dev, id), kOk);  // flushes

  struct Want {
    const char* file;
    uint32_t rate;
    size_t frames;
  };
  const Want wants[] = {{"dac-1.wav", 44100, 300}, {"dac-2.wav", 48000, 300}, {"dac-3.wav", 48000, 100}};
  for (const auto& w : wants) {
    auto wav = read_wav(dir.file(w.file));
    ASSERT_TRUE(wav.has_value()) << w.file;
    EXPECT_EQ(wav->rate, w.rate) << w.file;
    // A frame is two channels of 4 bytes, so 300 frames make 2400 bytes.
    EXPECT_EQ(wav->data.size(), w.frames * 8) << w.file;
    // The RIFF size field counts what follows the first 8 bytes of the file, so a header left
    // without its final size fails here.
    EXPECT_EQ(wav->riff_size, std::filesystem::file_size(dir.file(w.file)) - 8) << w.file;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("dac-4.wav")));
  EXPECT_EQ(sys.capture("dac").size(), 3u);
}

TEST(Capture, MultichannelFilesReadBackThroughAnIndependentReader) {
  kavro::test::TempDir dir;
  Rig rig(device("room", SampleKind::S24Packed, 12, {{48000, 48000}}), dir.path().string());
  std::vector<std::vector<int64_t>> ints(12);
  for (uint32_t ch = 0; ch < 12; ++ch) {
    // Channels start 700001 apart and step by 4099 per frame, so all twelve differ. The offset
    // places the values in the signed 24-bit range, from -8388608 up to 1274824.
    for (int i = 0; i < 480; ++i) ints[ch].push_back((static_cast<int64_t>(ch) * 700001 + i * 4099) % 16777216 - 8388608);
    rig.source.samples.push_back(to_floats(ints[ch], 8388608.0));
  }
  ASSERT_EQ(rig.play(48000, 12, 480), kOk);
  const std::string raw = dir.file("room.raw");
  // Has sox decode the file to headerless samples, so a mistake shared by the capture writer and
  // read_wav() cannot hide. sox must be installed, or the assertion on its exit status fails.
  const std::string cmd = "sox -V1 '" + dir.file("room-1.wav") + "' -t raw '" + raw + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string bytes = kavro::test::read_file(raw);
  const auto want = interleave(ints, 3);
  // With both end iterators given, std::equal also fails on a difference in length, so truncated
  // or extra output is caught.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(bytes.data()),
                         reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()));
}

}  // namespace
}  // namespace kavro::hw
