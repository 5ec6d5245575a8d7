#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/native/sample_ring.hpp"

namespace kavro::engine {
namespace {

// Frame i of a stream carries i in every channel (as a float, exact below 2^24).
std::vector<float> frames_from(uint64_t first, size_t count, uint32_t channels) {
  std::vector<float> v;
  for (size_t i = 0; i < count; ++i) v.insert(v.end(), channels, static_cast<float>(first + i));
  return v;
}

TEST(SampleRing, CapacityHoldsAtLeastThreeSecondsAndOneRenderBlock) {
  struct Case {
    double rate;
    uint32_t frames;
  };
  for (const Case& c : {Case{48000, 144000}, Case{44100, 132300}, Case{192000, 576000}, Case{384000, 1152000},
                        Case{2000, 8192}, Case{0, 8192}}) {
    EXPECT_EQ(ring_capacity_for(c.rate), c.frames) << c.rate;
  }
}

TEST(SampleRing, StaysContinuousWhereThirtyTwoBitIndicesWouldWrap) {
  // A capacity that does not divide 2^32, with indices just below 2^32: a
  // 32-bit index taken modulo the capacity would jump to another slot here.
  const uint32_t channels = 3;
  SampleRing ring;
  const uint64_t start = (uint64_t{1} << 32) - 1000;
  ring.allocate(144000, channels, start);
  uint64_t written = 0, read = 0;
  std::vector<float> out(700 * channels);
  for (int round = 0; round < 40; ++round) {
    const auto in = frames_from(written, 900, channels);
    ASSERT_EQ(ring.write(in.data(), 900), 900u);
    written += 900;
    const size_t got = ring.read(out.data(), 700);
    ASSERT_EQ(got, 700u);
    for (size_t i = 0; i < got * channels; ++i) ASSERT_EQ(out[i], static_cast<float>(read + i / channels)) << round;
    read += got;
  }
  EXPECT_GT(ring.write_index(), uint64_t{1} << 32);
  EXPECT_EQ(ring.readable(), written - read);
}

TEST(SampleRing, HoldsExactlyItsCapacityAndRefusesMore) {
  SampleRing ring;
  ring.allocate(8192, 2);
  const auto in = frames_from(0, 9000, 2);
  EXPECT_EQ(ring.write(in.data(), 9000), 8192u);
  EXPECT_EQ(ring.readable(), 8192u);
  EXPECT_EQ(ring.write(in.data(), 1), 0u);
  ring.discard_all();
  EXPECT_EQ(ring.readable(), 0u);
  EXPECT_EQ(ring.write(in.data(), 10), 10u);
}

TEST(SampleRing, OneWriterAndOneReaderSeeEveryFrameOnceInOrder) {
  SampleRing ring;
  ring.allocate(1000, 2);
  constexpr uint64_t kTotal = 2'000'000;
  std::thread writer([&] {
    uint64_t next = 0;
    while (next < kTotal) {
      const size_t n = std::min<uint64_t>(333, kTotal - next);
      std::vector<float> in;
      for (size_t i = 0; i < n; ++i) in.insert(in.end(), 2, static_cast<float>((next + i) % (1 << 20)));
      next += ring.write(in.data(), n);
    }
  });
  uint64_t expected = 0;
  std::vector<float> out(256 * 2);
  bool ok = true;
  while (expected < kTotal && ok) {
    const size_t got = ring.read(out.data(), 256);
    for (size_t i = 0; i < got && ok; ++i) {
      ok = out[2 * i] == static_cast<float>((expected + i) % (1 << 20)) && out[2 * i + 1] == out[2 * i];
    }
    expected += got;
  }
  writer.join();
  EXPECT_TRUE(ok) << "stream broken near frame " << expected;
}

}  // namespace
}  // namespace kavro::engine
