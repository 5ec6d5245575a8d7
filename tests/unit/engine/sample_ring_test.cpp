#include <atomic>
#include <chrono>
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
  for (const Case& c : {Case{48000, 144000}, Case{44100, 132300}, Case{192000, 576000},
                        Case{384000, 1152000}, Case{2000, 8192}, Case{0, 8192}}) {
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
    for (size_t i = 0; i < got * channels; ++i)
      ASSERT_EQ(out[i], static_cast<float>(read + i / channels)) << round;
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
      for (size_t i = 0; i < n; ++i)
        in.insert(in.end(), 2, static_cast<float>((next + i) % (1 << 20)));
      next += ring.write(in.data(), n);
    }
  });
  uint64_t expected = 0;
  std::vector<float> out(256 * 2);
  bool ok = true;
  while (expected < kTotal && ok) {
    const size_t got = ring.read(out.data(), 256);
    for (size_t i = 0; i < got && ok; ++i) {
      ok = out[2 * i] == static_cast<float>((expected + i) % (1 << 20)) &&
           out[2 * i + 1] == out[2 * i];
    }
    expected += got;
  }
  writer.join();
  EXPECT_TRUE(ok) << "stream broken near frame " << expected;
}

// The decoder's way of writing: sleep on a full ring until it is half
// empty. The reader takes whole blocks only, as the render callback does,
// with the block near half the ring, so a wake-up lost anywhere (or a mark
// the reader can never reach) stops the stream instead of finishing it.
TEST(SampleRing, SleepingWriterIsWokenEveryTimeTheReaderReachesTheMark) {
  for (const uint32_t block : {1u, 97u, 600u, 1000u}) {
    SampleRing ring;
    ring.allocate(1000, 1);
    constexpr uint64_t kTotal = 400'000;
    std::atomic<bool> cancel{false};
    std::atomic<uint64_t> sleeps{0};
    std::thread writer([&] {
      std::vector<float> in(333);
      uint64_t next = 0;
      while (next < kTotal) {
        const size_t n = std::min<uint64_t>(in.size(), kTotal - next);
        for (size_t i = 0; i < n; ++i) in[i] = static_cast<float>((next + i) % (1 << 20));
        for (size_t done = 0; done < n;) {
          const size_t w = ring.write(in.data() + done, n - done);
          if (w == 0) {
            ring.wait_for_room(ring.capacity() / 2, cancel);
            sleeps.fetch_add(1);
          }
          done += w;
        }
        next += n;
      }
    });
    std::vector<float> out(block);
    uint64_t expected = 0;
    bool ok = true;
    while (expected < kTotal && ok) {
      const uint64_t left = kTotal - expected;
      const size_t want = std::min<uint64_t>(block, left);
      if (ring.readable() < want) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ(ring.read(out.data(), want), want);
      for (size_t i = 0; i < want && ok; ++i)
        ok = out[i] == static_cast<float>((expected + i) % (1 << 20));
      expected += want;
    }
    writer.join();
    EXPECT_TRUE(ok) << "block " << block << ": stream broken near frame " << expected;
    // It slept at most once per half ring played.
    EXPECT_LE(sleeps.load(), kTotal / 500 + 1) << block;
  }
}

// A writer asleep on a full ring that nobody reads (paused) comes back when
// it is cancelled, however the cancel and its going to sleep interleave; and
// one waiting for the last frames to be played is woken by the read that
// empties the ring.
TEST(SampleRing, CancelAndTheLastReadEndTheWait) {
  for (int round = 0; round < 200; ++round) {
    SampleRing ring;
    ring.allocate(64, 1);
    const std::vector<float> in(64, 1.0f);
    ASSERT_EQ(ring.write(in.data(), 64), 64u);
    std::atomic<bool> cancel{false};
    std::thread writer([&] {
      while (!cancel.load()) ring.wait_for_room(32, cancel);
    });
    if (round % 2 == 0) std::this_thread::yield();
    cancel.store(true);
    ring.wake_writer();
    writer.join();
  }
  SampleRing ring;
  ring.allocate(64, 1);
  const std::vector<float> in(64, 1.0f);
  ASSERT_EQ(ring.write(in.data(), 50), 50u);
  std::atomic<bool> cancel{false};
  std::atomic<bool> drained{false};
  std::thread writer([&] {
    while (ring.readable() > 0) ring.wait_for_room(0, cancel);
    drained.store(true);
  });
  std::vector<float> out(64);
  for (size_t n : {20u, 20u, 10u}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(drained.load());
    ASSERT_EQ(ring.read(out.data(), n), n);
  }
  writer.join();
  EXPECT_TRUE(drained.load());
}

}  // namespace
}  // namespace kavro::engine
