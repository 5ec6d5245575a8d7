/*
 * Pins down how diagnostic lines are formatted and how the bounded ring that stores them behaves.
 * Time points are built from nanosecond counts, so the expected millisecond prefixes can be
 * written out exactly. The ring is then overfilled and read back, and finally filled from several
 * threads at once.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/diag.hpp"

namespace kavro::app::diag {
namespace {

using namespace std::chrono;

// On a clock that ticks in microseconds, 999'999 ns becomes 999 us here and still counts as 0 ms.
system_clock::time_point at(int64_t ns_since_epoch) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(ns_since_epoch)));
}

TEST(DiagLine, IsWholeMillisecondsSinceTheEpochCutNotRounded) {
  const std::pair<int64_t, std::string> cases[] = {
      {1'700'000'000'123'900'000, "[1700000000123] m"},  // 123.9 ms -> 123
      {1'700'000'000'000'999'999, "[1700000000000] m"},
      {1'000'000, "[1] m"},
      {0, "[0] m"},
      {-5'000'000'000, "[0] m"},  // before the epoch
  };
  for (const auto& [ns, line] : cases) EXPECT_EQ(format_line(at(ns), "m"), line) << ns;
  EXPECT_EQ(format_line(at(0), ""), "[0] ");
  const std::string long_msg(10'000, 'x');
  EXPECT_EQ(format_line(at(0), long_msg), "[0] " + long_msg) << "lines are not cut";
}

TEST(DiagRing, KeepsTheLast500LinesOldestFirst) {
  Ring ring;
  for (int i = 1; i <= 501; ++i)
    ring.record_at(at(int64_t{i} * 1'000'000), "line " + std::to_string(i));
  const std::vector<std::string> lines = ring.lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "[2] line 2");
  EXPECT_EQ(lines.back(), "[501] line 501");
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], "[" + std::to_string(i + 2) + "] line " + std::to_string(i + 2));
  }

  // Going round more than once keeps the order.
  for (int i = 502; i <= 1300; ++i)
    ring.record_at(at(int64_t{i} * 1'000'000), "line " + std::to_string(i));
  const auto later = ring.lines();
  ASSERT_EQ(later.size(), 500u);
  // 1300 - 500 + 1 = 801 is the oldest line left.
  EXPECT_EQ(later.front(), "[801] line 801");
  EXPECT_EQ(later.back(), "[1300] line 1300");
}

TEST(DiagRing, WritersOnManyThreadsLoseNothingBelowTheBound) {
  Ring ring;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&ring, t] {
      for (int i = 0; i < 100; ++i) ring.record("t" + std::to_string(t));
    });
  }
  for (auto& w : writers) w.join();
  // 4 x 100 = 400 stays under 500, so a shortfall would mean a lost write, not an eviction.
  EXPECT_EQ(ring.lines().size(), 400u);
}

}  // namespace
}  // namespace kavro::app::diag
