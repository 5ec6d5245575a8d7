// DSF and E-AC-3 files through the playback commands: the render path each
// takes, no rate switch for either, the DSD details of the status, and the
// device given back after DoP.
#include <gtest/gtest.h>

#include "tests/unit/app/playback_harness.hpp"
#include "tests/unit/engine/dop_test_util.hpp"

namespace kavro::app::testing {
namespace {

using engine::test::device;
using engine::test::dop_device;
using kavro::test::fixture;

// A missing rate is sent as an explicit null, so the `fileSr` key is there either way.
json load_args(const std::string& path, std::optional<double> file_sr) {
  return {{"path", path}, {"fileSr", file_sr ? json(*file_sr) : json(nullptr)}};
}

TEST(PlayerLoadDsd, DsfPlaysAsDopWithoutARateSwitchAndTheStatusSaysSo) {
  PlaybackLayer p({dop_device("dac")});
  kavro::test::TempDir dir;
  engine::test::DsfSpec spec;
  spec.channels = engine::test::pattern_channels(16384);
  kavro::test::write_file(dir.file("a.dsf"), engine::test::build_dsf(spec));
  const auto before = engine::test::snapshot(p.audio(), "dac");
  p.ok("player_set_output_device", {{"uid", "dac"}});

  const json pos = p.ok("player_load", load_args(dir.file("a.dsf"), 2822400.0));
  // DoP carries 16 DSD bits per channel in each frame: 2822400 / 16 = 176400 frames a second, and
  // 16384 bytes per channel make 8192 frames, about 46 ms.
  EXPECT_DOUBLE_EQ(pos["duration"].get<double>(), 8192.0 / 176400);
  EXPECT_EQ(p.device_rate("dac"), before.rate) << "DSF files never switch the device rate";
  json s = p.status();
  EXPECT_EQ(s["renderPath"], "dop");
  EXPECT_EQ(s["isDsd"], true);
  EXPECT_EQ(s["dsdLabel"], "DSD64");
  EXPECT_EQ(s["dopCarrierHz"], 176400.0);
  EXPECT_EQ(s["renderMode"], 0);
  EXPECT_EQ(s["headTracking"], -1);

  p.ok("player_play");
  // The device has to turn before the underrun count means anything; zero on an idle device would
  // prove nothing.
  ASSERT_TRUE(engine::test::crank(p.audio(), "dac", 4));
  s = p.status();
  EXPECT_EQ(s["deviceSr"], 176400.0);
  EXPECT_EQ(s["underruns"], 0);
  p.ok("player_stop");
  // Compares the whole snapshot taken before the device was chosen, so stopping must put back
  // everything it records, not just the rate.
  EXPECT_EQ(engine::test::snapshot(p.audio(), "dac"), before);
  EXPECT_EQ(p.status()["isDsd"], false);
}

TEST(PlayerLoadDsd, Eac3TakesTheSystemPathWithoutARateSwitch) {
  // The device starts at 44100 while the file is 48000, so a rate switch on load would show up in
  // the check below.
  PlaybackLayer p({device("dac", hw::SampleKind::F32, 6)});
  ASSERT_EQ(p.device_rate("dac"), 44100.0);
  p.ok("player_load", load_args(fixture("eac3_51.mp4"), 48000.0));
  EXPECT_EQ(p.device_rate("dac"), 44100.0);
  const json s = p.status();
  EXPECT_EQ(s["renderPath"], "system");
  EXPECT_EQ(s["isDsd"], false);
  EXPECT_EQ(s["dsdLabel"], nullptr);
  EXPECT_EQ(s["fileFormatId"], "ec-3");
}

}  // namespace
}  // namespace kavro::app::testing
