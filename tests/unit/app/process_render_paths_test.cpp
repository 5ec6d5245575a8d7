// The render paths that do not go through the native engine's render modes,
// through the whole player: the system path (E-AC-3) on a device another
// program holds, its channel mapping against the native engine's for the
// same programme, and the render-mode notice on the system and DoP paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"
#include "tests/unit/app/bridged_player.hpp"
#include "tests/unit/engine/dsf_test_util.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using kavro::test::TempDir;
using json = nlohmann::ordered_json;
using test::BridgedPlayer;
using test::kRate;
using test::player_path;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Makes `out` with ffmpeg from an aevalsrc source and encoder arguments.
void encode(const std::string& source, const std::string& codec, const std::string& out) {
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " +
                          quoted("aevalsrc=" + source) + " " + codec + " " + quoted(out);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// RMS of channel `ch` of an interleaved recording over frames [from, to).
double rms(const std::vector<float>& out, uint32_t width, uint32_t ch, size_t from, size_t to) {
  double sum = 0;
  for (size_t m = from; m < to; ++m) sum += double{out[m * width + ch]} * out[m * width + ch];
  return std::sqrt(sum / static_cast<double>(to - from));
}

double db(double ratio) { return 20 * std::log10(ratio); }

class RenderPathsThroughTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(player_path())) GTEST_SKIP() << "no " << player_path() << " in this build";
  }
};

TEST_F(RenderPathsThroughTheBridge, TheSystemPathRefusesADeviceAnotherProgramHolds) {
  TempDir home;
  BridgedPlayer player(
      home,
      {.devices = R"([{"uid":"dac","format":"f32","default":true,"rates":[48000],"channels":6,)"
                  R"("exclusiveOwnerPid":4242}])"});
  ASSERT_TRUE(player.connected());
  player.call("player_load", {{"path", kavro::test::fixture("eac3_51.mp4")}, {"fileSr", nullptr}});
  ASSERT_EQ(player.status()["renderPath"], "system");
  const json refused = player.reply("player_play");
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"],
            "Output device is in exclusive use by another program (pid 4242); playback cannot "
            "start until it "
            "lets the device go");
  EXPECT_EQ(player.call("player_is_playing"), false);
  EXPECT_EQ(player.position(), 0.0);
}

// A mono E-AC-3 programme plays on both channels of a stereo device, sample
// for sample alike.
TEST_F(RenderPathsThroughTheBridge, TheSystemPathPlaysMonoOnBothChannels) {
  TempDir home;
  const std::string path = home.file("mono.mp4");
  encode("0.3*sin(2*PI*440*t):c=mono:s=48000:d=0.5", "-c:a eac3 -b:a 96k", path);
  BridgedPlayer player(home, {.channels = 2});
  ASSERT_TRUE(player.connected());
  player.call("player_load", {{"path", path}, {"fileSr", nullptr}});
  ASSERT_EQ(player.status()["renderPath"], "system");
  player.play_to_end();
  const std::vector<float> out = player.recording(2);
  ASSERT_GE(out.size(), size_t{2} * kRate * 4 / 10) << player.log();
  for (size_t m = 0; m < out.size() / 2; ++m)
    ASSERT_EQ(out[2 * m], out[2 * m + 1]) << "frame " << m;
  EXPECT_GT(rms(out, 2, 0, kRate / 10, kRate * 4 / 10), 0.15);
}

// A 5.1 programme with only a centre tone: through the system path (E-AC-3)
// on a stereo and on a 4-channel device, and through the native engine
// (the same tone as PCM) on a stereo device. Every one folds it into the
// front pair at -3 dB, at the same level within half a dB; the 4-channel
// device's other two channels stay silent.
TEST_F(RenderPathsThroughTheBridge, TheSystemPathFoldsSurroundAsTheNativeEngineDoes) {
  const std::string centre = "0|0|0.4*sin(2*PI*500*t)|0|0|0:c=5.1:s=48000:d=1";
  struct Case {
    const char* label;
    const char* file;
    const char* codec;
    uint32_t device_channels;
    const char* path;
  };
  const Case cases[] = {
      {"E-AC-3 on stereo", "centre.mp4", "-c:a eac3 -b:a 448k", 2, "system"},
      {"E-AC-3 on 4 channels", "centre.mp4", "-c:a eac3 -b:a 448k", 4, "system"},
      {"PCM on stereo", "centre.wav", "-c:a pcm_s16le", 2, "engine"},
  };
  const double expected = 0.4 / std::sqrt(2.0) * M_SQRT1_2;  // a sine's RMS, at -3 dB
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const std::string path = home.file(c.file);
    encode(centre, c.codec, path);
    BridgedPlayer player(home, {.channels = c.device_channels});
    ASSERT_TRUE(player.connected());
    player.call("player_load", {{"path", path}, {"fileSr", nullptr}});
    ASSERT_EQ(player.status()["renderPath"], c.path);
    player.play_to_end();
    const uint32_t w = c.device_channels;
    const std::vector<float> out = player.recording(w);
    ASSERT_GE(out.size(), size_t{w} * kRate * 9 / 10) << player.log();
    const size_t from = kRate / 5;
    const size_t to = kRate * 4 / 5;
    EXPECT_NEAR(db(rms(out, w, 0, from, to) / expected), 0.0, 0.5);
    EXPECT_NEAR(db(rms(out, w, 1, from, to) / expected), 0.0, 0.5);
    for (uint32_t k = 2; k < w; ++k) EXPECT_LT(rms(out, w, k, from, to), 1e-4) << "channel " << k;
  }
}

// Loading a DSF or E-AC-3 file clears the render-mode notice; changing the
// device or the multichannel preference while one is loaded leaves none, as
// no render mode of the native engine applies to those paths.
TEST_F(RenderPathsThroughTheBridge, DeviceAndModeChangesLeaveNoNoticeOnTheDopAndSystemPaths) {
  TempDir home;
  const std::string dsf = home.file("tone.dsf");
  engine::test::DsfSpec spec;
  spec.sample_rate = 2822400;
  spec.channels = engine::test::pattern_channels(size_t{2822400} / 8);
  kavro::test::write_file(dsf, engine::test::build_dsf(spec));
  BridgedPlayer player(
      home, {.devices = R"([{"uid":"dac","format":"s32","dop":true,"default":true,"channels":2,)"
                        R"("rates":[44100,48000,88200,96000,176400,192000]},)"
                        R"({"uid":"other","format":"s32","dop":true,"channels":2,)"
                        R"("rates":[44100,48000,88200,96000,176400,192000]}])"});
  ASSERT_TRUE(player.connected());
  struct Step {
    const char* label;
    std::string command;
    json args;
  };
  const Step steps[] = {
      {"DSF loaded", "player_load", {{"path", dsf}}},
      {"device changed with a DSF loaded", "player_set_output_device", {{"uid", "other"}}},
      {"device changed back", "player_set_output_device", {{"uid", "dac"}}},
      {"multichannel preference with a DSF loaded",
       "player_set_multich_out",
       {{"mode", "spatial"}}},
      {"E-AC-3 loaded",
       "player_load",
       {{"path", kavro::test::fixture("eac3_51.mp4")}, {"fileSr", nullptr}}},
      {"multichannel preference with an E-AC-3 loaded",
       "player_set_multich_out",
       {{"mode", "binaural"}}},
      {"device changed with an E-AC-3 loaded", "player_set_output_device", {{"uid", "other"}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    player.call(s.command, s.args);
    const json status = player.status();
    EXPECT_TRUE(status["renderModeNotice"].is_null()) << status.dump();
  }
}

}  // namespace
}  // namespace kavro::app
