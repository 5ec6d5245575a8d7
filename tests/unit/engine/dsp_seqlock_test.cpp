// Hand-over of parameters between control threads and the render thread.
// These run real threads against each other; they are bounded by the
// writers' iteration counts, not by time.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/native/dsp.hpp"
#include "kavro-engine/native/seqlock.hpp"

namespace kavro::engine {
namespace {

struct Words {
  uint64_t w[24];
};

// Every published block has all words equal; a reader that ever accepts a
// block with unequal words, or an older block after a newer one, has seen a
// torn copy.
TEST(DspSeqlock, ReaderNeverAcceptsAMixOfTwoPublishedBlocks) {
  std::atomic<uint32_t> seq{0};
  SeqlockCell<Words> cell;
  constexpr uint64_t kPublishes = 200000;
  std::thread writer([&] {
    for (uint64_t v = 1; v <= kPublishes; ++v) {
      Words w;
      std::fill(std::begin(w.w), std::end(w.w), v);
      seqlock_write_begin(seq);
      cell.store(w);
      seqlock_write_end(seq);
    }
  });

  uint64_t last = 0, torn = 0, accepted = 0;
  while (last != kPublishes) {
    const uint32_t begin = seqlock_read_begin(seq);
    if ((begin & 1u) != 0) continue;
    const Words w = cell.load();
    if (!seqlock_read_validate(seq, begin)) continue;
    ++accepted;
    if (!std::all_of(std::begin(w.w), std::end(w.w), [&](uint64_t x) { return x == w.w[0]; }) || w.w[0] < last) {
      ++torn;
    }
    last = w.w[0];
  }
  writer.join();
  EXPECT_EQ(torn, 0u) << "of " << accepted << " accepted reads";
}

KavroEqSet designed(const std::vector<KavroEqFilter>& filters, double preamp_db) {
  KavroEqSet set;
  set.preamp = std::pow(10.0, preamp_db / 20.0);
  for (const auto& f : filters) {
    EXPECT_EQ(kavro_eq_design(f.type, &set.biquads[set.count], f.freq, f.gain_db, f.q, 48000), 1);
    ++set.count;
  }
  return set;
}

// Two control threads publish different equaliser sets and crossfeed
// strengths as fast as they can while the render thread processes blocks;
// every set the render thread installs must be one that was published whole.
// Two writers at once also exercise the writer lock: without it their
// sequence increments could interleave into an even value mid-write.
TEST(DspSeqlock, RenderThreadInstallsOnlyWholePublishedParameters) {
  auto s = std::make_unique<KavroDspState>();
  kavro_eq_state_init(s.get(), 48000);
  kavro_eq_set_enabled(s.get(), 1);

  std::vector<KavroEqFilter> set_a, set_b;
  for (int i = 0; i < 10; ++i) {
    set_a.push_back({kKavroEqPeaking, 100.0 * (i + 1), 3.0, 1.0});
    set_b.push_back({kKavroEqHighShelf, 1000.0 + 500.0 * i, -2.0, 0.7});
  }
  const KavroEqSet eq_initial{}, eq_a = designed(set_a, -3.0), eq_b = designed(set_b, 2.0);
  KavroCrossfeedParams cf_off{}, cf_mild, cf_strong;
  ASSERT_EQ(kavro_crossfeed_design(kKavroCrossfeedMild, 48000, &cf_mild), 0);
  ASSERT_EQ(kavro_crossfeed_design(kKavroCrossfeedStrong, 48000, &cf_strong), 0);

  constexpr int kRounds = 4000;
  std::atomic<int> writers_done{0};
  const auto writer = [&](const std::vector<KavroEqFilter>& set, double preamp, int32_t mode) {
    for (int i = 0; i < kRounds; ++i) {
      kavro_eq_apply(s.get(), set.data(), static_cast<uint32_t>(set.size()), preamp);
      kavro_crossfeed_set_mode(s.get(), mode);
    }
    writers_done.fetch_add(1);
  };
  std::thread w1(writer, std::cref(set_a), -3.0, kKavroCrossfeedMild);
  std::thread w2(writer, std::cref(set_b), 2.0, kKavroCrossfeedStrong);

  std::vector<float> block(2 * 32);
  uint64_t blocks = 0, bad_eq = 0, bad_crossfeed = 0, non_finite = 0;
  for (bool last = false; !last;) {
    last = writers_done.load() == 2;  // one more round after both finished
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    kavro_eq_process(s.get(), block.data(), 32, 2);
    kavro_crossfeed_process(s.get(), block.data(), 32, 2, 1);
    ++blocks;
    const KavroEqSet& eq = s->active_eq;
    if (!(eq == eq_initial || eq == eq_a || eq == eq_b)) ++bad_eq;
    const KavroCrossfeedParams& cf = s->active_crossfeed;
    if (!(cf == cf_off || cf == cf_mild || cf == cf_strong)) ++bad_crossfeed;
    non_finite += static_cast<uint64_t>(
        std::count_if(block.begin(), block.end(), [](float v) { return !std::isfinite(v); }));
  }
  w1.join();
  w2.join();

  EXPECT_EQ(bad_eq, 0u) << "of " << blocks << " blocks";
  EXPECT_EQ(bad_crossfeed, 0u) << "of " << blocks << " blocks";
  EXPECT_EQ(non_finite, 0u);
  EXPECT_EQ(s->seq.load() % 2, 0u);
  // Two writers, two publications a round, two increments each: none lost.
  EXPECT_EQ(s->seq.load(), 8u * kRounds);
  EXPECT_TRUE(s->active_eq == eq_a || s->active_eq == eq_b);
  EXPECT_TRUE(s->active_crossfeed == cf_mild || s->active_crossfeed == cf_strong);
}

}  // namespace
}  // namespace kavro::engine
