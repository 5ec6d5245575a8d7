// What happens to playback when the device changes under it or is not ours
// to use: a rate switch while a file plays, a device another program holds.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "tests/unit/app/playback_harness.hpp"

namespace kavro::app::testing {
namespace {

using engine::test::device;
using kavro::test::fixture;

constexpr int32_t kOtherPid = 4242;

json load_args(const std::string& path, double file_sr) { return {{"path", path}, {"fileSr", file_sr}}; }

double position(PlaybackLayer& p) { return p.ok("player_position")["position"].get<double>(); }

// Turns the device's clock until the position stops short of `seconds` no
// more; false after a bound.
bool play_until(PlaybackLayer& p, const std::string& uid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (position(p) < seconds) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    uint32_t produced = 0;
    if (p.sys().run_cycles(uid, 1, 512, &produced) != hw::kOk) return false;
    if (produced == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(DeviceRateChange, BitPerfectSwitchedOnWhilePlayingPlaysOnFromWhereItWas) {
  PlaybackLayer p({device("dac")});
  p.ok("player_set_bitperfect", {{"enabled", false}});
  const std::string flac = fixture("pcm24_96k.flac");
  const double duration = p.ok("player_load", load_args(flac, 96000.0))["duration"].get<double>();
  ASSERT_EQ(p.device_rate("dac"), 44100.0);
  p.ok("player_play");
  ASSERT_TRUE(play_until(p, "dac", 0.1));

  p.ok("player_set_bitperfect", {{"enabled", true}});
  ASSERT_EQ(p.device_rate("dac"), 96000.0);
  p.sys().drain_listeners();  // the output unit hears of the new rate
  const auto resumed_at = static_cast<size_t>(std::llround(position(p) * 96000.0));

  // At the file's rate nothing converts any more: the rest of the file
  // reaches the device bit for bit, from the frame where it was.
  const std::vector<uint8_t> ref = engine::test::reference_s32(flac);
  const size_t frame = 8;
  ASSERT_LT(resumed_at * frame, ref.size());
  const size_t rest = ref.size() - resumed_at * frame;
  auto segments = p.sys().capture("dac");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (segments.size() < 2 || segments[1].bytes.size() < rest) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the position stays at " << position(p);
    uint32_t produced = 0;
    ASSERT_EQ(p.sys().run_cycles("dac", 1, 512, &produced), hw::kOk);
    if (produced == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    segments = p.sys().capture("dac");
  }
  EXPECT_NEAR(position(p), duration, 0.001) << "the position moves on to the end";
  EXPECT_EQ(p.ok("player_is_playing"), true);
  const json s = p.status();
  EXPECT_EQ(s["deviceSr"], 96000.0);
  EXPECT_EQ(s["srMatched"], true);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].format.sample_rate, 44100.0);
  EXPECT_EQ(segments[1].format.sample_rate, 96000.0);
  const std::vector<uint8_t>& after = segments[1].bytes;
  EXPECT_TRUE(std::equal(ref.begin() + static_cast<long>(resumed_at * frame), ref.end(), after.begin()))
      << "the second segment goes on at frame " << resumed_at;
}

TEST(ForeignDeviceOwner, PlayingToADeviceAnotherProgramHoldsFailsAtOnceWithTheReason) {
  PlaybackLayer p({device("dac")});
  p.sys().set_foreign_owner("dac", kOtherPid);
  p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
  const auto refused = p.call("player_play");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Output device is in exclusive use by another program (pid 4242); playback cannot start until it lets "
            "the device go");
  EXPECT_EQ(p.ok("player_is_playing"), false);

  // Wanting exclusive access names the reason in the status as well.
  p.ok("player_set_exclusive", {{"enabled", true}});
  EXPECT_EQ(p.status()["hogDeniedReason"], "occupied");

  // Once the other program lets go, the same file plays.
  p.sys().set_foreign_owner("dac", hw::kNoOwner);
  p.ok("player_play");
  EXPECT_EQ(p.ok("player_is_playing"), true);
}

}  // namespace
}  // namespace kavro::app::testing
