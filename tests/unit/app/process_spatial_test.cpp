// Spatial rendering and object audio through the whole player: the process
// with its page's channel, a virtual device on the fast clock that records
// what it plays, and head poses sent as a desktop head tracker sends them
// (UDP datagrams of six little-endian doubles to the port kept in settings).
// Head yaw is positive when the head turns to the right: a source at the
// front left then lies further to the listener's left (behind it at +90°),
// and at -90° it lies to the right.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/spatial/mixer.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/bridged_player.hpp"
#include "tests/unit/engine/adm_test_util.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using kavro::test::TempDir;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::as_pcm;
using test::BridgedPlayer;
using test::kRate;
using test::player_path;
using test::PoseSender;

class SpatialThroughTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(player_path())) GTEST_SKIP() << "no " << player_path() << " in this build";
  }
};

// An impulse on the bed's L of a 7.1.4 file, rendered for headphones on a
// stereo device: binaurally with the head straight ahead, and spatially with
// the head turned by a tracker's poses.
TEST_F(SpatialThroughTheBridge, AnImpulseOnTheLeftBedChannelReachesTheEarsAsTheHeadIsTurned) {
  struct Case {
    const char* label;
    const char* mode;           // the multichannel preference
    std::optional<double> yaw;  // the tracker's pose, none without a tracker
    int render_mode;
    bool left_louder;
  };
  const Case cases[] = {
      {"binaural, ahead", "binaural", std::nullopt, 2, true},
      {"spatial, turned right", "spatial", 90.0, 1, true},
      {"spatial, turned left", "spatial", -90.0, 1, false},
  };
  constexpr uint32_t kImpulseAt = kRate;  // one second in
  constexpr uint32_t kResponseFrames = 8192;
  std::vector<float> ahead;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const std::string path = home.file("impulse.wav");
    kavro::test::write_file(
        path, engine::test::extensible_wav_from(12, engine::test::kMask714, kRate * 3 / 2,
                                                [](uint32_t m, uint32_t ch) {
                                                  return m == kImpulseAt && ch == 0 ? 1.0f : 0.0f;
                                                }));
    const std::optional<uint16_t> port =
        c.yaw ? std::optional(test::free_udp_port()) : std::nullopt;
    BridgedPlayer player(home, {.channels = 2, .tracker_port = port});
    ASSERT_TRUE(player.connected());
    player.call("player_set_multich_out", {{"mode", c.mode}});
    player.call("player_set_spatial_head_tracking", {{"enabled", c.yaw.has_value()}});
    player.call("player_load", {{"path", path}, {"fileSr", nullptr}});
    const json status = player.status();
    ASSERT_EQ(status["renderMode"], c.render_mode) << status.dump() << player.log();
    std::optional<PoseSender> poses;
    if (c.yaw) {
      EXPECT_EQ(status["headTracking"], 1) << status.dump();
      poses.emplace(*port, std::vector<double>{*c.yaw}, 5ms);
      // The tracker's poses reach the mixer on a thread of their own; this
      // leaves them ample time before the first block is rendered.
      std::this_thread::sleep_for(300ms);
    }
    player.play_to_end();
    poses.reset();
    const std::vector<float> out = player.recording(2);
    ASSERT_GE(out.size(), size_t{2} * (kImpulseAt + kResponseFrames)) << player.log();

    double left = 0, right = 0;
    float peak = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
      (i % 2 == 0 ? left : right) += double{out[i]} * out[i];
      peak = std::max(peak, std::fabs(out[i]));
    }
    EXPECT_GT(peak, 0.01f) << "the impulse is heard";
    EXPECT_LT(peak, 1.0f) << "below full scale";
    // Where each ear first hears it.
    size_t onset[2] = {out.size(), out.size()};
    for (size_t i = 0; i < out.size(); ++i) {
      if (onset[i % 2] == out.size() && std::fabs(out[i]) > 0.1f * peak) onset[i % 2] = i / 2;
    }
    // Nothing before the impulse: no pose change or start-up is audible.
    EXPECT_GE(std::min(onset[0], onset[1]), size_t{kImpulseAt});
    if (c.left_louder) {
      EXPECT_GT(left, 2 * right);
      EXPECT_LT(onset[0], onset[1]);
    } else {
      EXPECT_GT(right, 2 * left);
      EXPECT_LT(onset[1], onset[0]);
    }
    // A turned head hears something else than one looking ahead.
    const std::vector<float> response(out.begin() + 2 * kImpulseAt,
                                      out.begin() + 2 * (kImpulseAt + kResponseFrames));
    if (!c.yaw) {
      ahead = response;
      continue;
    }
    ASSERT_EQ(ahead.size(), response.size());
    double difference = 0;
    for (size_t i = 0; i < response.size(); ++i)
      difference += (double{response[i]} - ahead[i]) * (double{response[i]} - ahead[i]);
    EXPECT_GT(difference, 0.25 * (left + right));
  }
}

// Binaural rendering follows the head tracker too, from the moment its port
// is set: a tone on the bed's C, played at the device's own pace while the
// tracker's head looks ahead,
// turns 60 degrees to the right and comes back. Ahead both ears hear it
// alike; turned, the tone lies to the left and the left ear hears it at
// least 6 dB louder; back ahead, alike again.
TEST_F(SpatialThroughTheBridge, BinauralFollowsTheTrackerThereAndBack) {
  TempDir home;
  const std::string path = home.file("centre.wav");
  constexpr uint32_t kFrames = kRate * 3;
  kavro::test::write_file(
      path, engine::test::extensible_wav_from(
                12, engine::test::kMask714, kFrames, [](uint32_t m, uint32_t ch) {
                  return ch == 2
                             ? 0.25f * static_cast<float>(std::sin(2 * M_PI * 3000.0 * m / kRate))
                             : 0.0f;
                }));
  BridgedPlayer player(home, {.channels = 2, .real_time = true});
  ASSERT_TRUE(player.connected());
  player.call("player_set_multich_out", {{"mode", "binaural"}});
  player.call("player_set_spatial_head_tracking", {{"enabled", true}});
  player.call("player_load", {{"path", path}, {"fileSr", nullptr}});
  ASSERT_EQ(player.status()["renderMode"], 2) << player.log();
  // No tracker yet; its port is set with the file loaded, and taken at once.
  EXPECT_EQ(player.call("player_head_tracker_port"), nullptr);
  const uint16_t port = test::free_udp_port();
  player.call("player_set_head_tracker_port", {{"port", port}});
  EXPECT_EQ(player.call("player_head_tracker_port"), port);
  EXPECT_NE(player.log().find("head tracking follows the head tracker on UDP port " +
                              std::to_string(port)),
            std::string::npos)
      << player.log();
  PoseSender poses(port, {}, 5ms);
  // The first pose after the start is taken as straight ahead.
  ASSERT_TRUE(kavro::test::PrivatePipeWire::wait_for([&] { return poses.sent() > 10; }, 5s));
  player.call("player_play");
  const auto reach = [&](double seconds) {
    return kavro::test::PrivatePipeWire::wait_for([&] { return player.position() >= seconds; },
                                                  20s);
  };
  ASSERT_TRUE(reach(0.8));
  poses.turn_to(60);
  ASSERT_TRUE(reach(1.8));
  poses.turn_to(0);
  ASSERT_TRUE(reach(2.95));
  const std::vector<float> out = player.recording(2);
  ASSERT_GE(out.size(), size_t{2} * kRate * 28 / 10) << player.log();

  // Left over right, in dB, of each tenth of a second.
  const size_t block = kRate / 10;
  std::vector<double> balance;
  for (size_t b = 0; (b + 1) * block * 2 <= out.size(); ++b) {
    double left = 0, right = 0;
    for (size_t m = b * block; m < (b + 1) * block; ++m) {
      left += double{out[2 * m]} * out[2 * m];
      right += double{out[2 * m + 1]} * out[2 * m + 1];
    }
    balance.push_back(left > 0 && right > 0 ? 10 * std::log10(left / right) : 0.0);
  }
  std::string trace;
  for (double d : balance) trace += fmt::format("{:.1f} ", d);
  ASSERT_GE(balance.size(), 28u) << trace;
  for (size_t b = 1; b < 6; ++b)
    EXPECT_LT(std::fabs(balance[b]), 1.0) << "ahead, block " << b << ": " << trace;
  EXPECT_GE(*std::ranges::max_element(balance), 6.0) << "turned: " << trace;
  for (size_t b = 23; b < 28; ++b)
    EXPECT_LT(std::fabs(balance[b]), 1.0) << "back, block " << b << ": " << trace;
}

// A low tone on the bed's L while the tracker turns the head from one side
// to the other and back, many times within the file: every change of
// filters is blended in over a block, so no sample steps further than the
// tone's own slope plus a block's share of the largest difference between
// the two renderings (a switch without the blend steps by that whole
// difference).
TEST_F(SpatialThroughTheBridge, HeadTurnsMidStreamAreBlendedIn) {
  TempDir home;
  const std::string path = home.file("tone.wav");
  constexpr uint32_t kFrames = kRate * 3;
  constexpr uint32_t kFade = kRate / 10;
  constexpr double kHz = 250;
  kavro::test::write_file(
      path, engine::test::extensible_wav_from(
                12, engine::test::kMask714, kFrames, [&](uint32_t m, uint32_t ch) {
                  // Faded in, and out well before the end, so that only the
                  // turns could step.
                  if (ch != 0 || m + kFade >= kFrames) return 0.0f;
                  const float fade = std::min({1.0f, static_cast<float>(m) / kFade,
                                               static_cast<float>(kFrames - kFade - m) / kFade});
                  return fade * 0.25f * static_cast<float>(std::sin(2 * M_PI * kHz * m / kRate));
                }));
  const uint16_t port = test::free_udp_port();
  BridgedPlayer player(home, {.channels = 2, .tracker_port = port});
  ASSERT_TRUE(player.connected());
  player.call("player_set_multich_out", {{"mode", "spatial"}});
  player.call("player_set_spatial_head_tracking", {{"enabled", true}});
  player.call("player_load", {{"path", path}, {"fileSr", nullptr}});
  ASSERT_EQ(player.status()["headTracking"], 1) << player.log();
  {
    PoseSender poses(port, {90.0, -90.0}, 2ms);
    player.play_to_end();
  }
  const std::vector<float> out = player.recording(2);
  ASSERT_GE(out.size(), size_t{2} * kFrames) << player.log();

  // Turned right the tone is on the listener's left, turned left on the
  // right: blocks of both kinds show that the turns came while it played.
  size_t turned_right = 0, turned_left = 0;
  for (size_t b = 0; b < kFrames / 1024; ++b) {
    double left = 0, right = 0;
    for (size_t m = b * 1024; m < (b + 1) * 1024; ++m) {
      left += double{out[2 * m]} * out[2 * m];
      right += double{out[2 * m + 1]} * out[2 * m + 1];
    }
    if (left > 1.2 * right) ++turned_right;
    if (right > 1.2 * left) ++turned_left;
  }
  EXPECT_GT(turned_right, 0u);
  EXPECT_GT(turned_left, 0u);

  float peak = 0, step = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
    peak = std::max(peak, std::fabs(out[i]));
    if (i >= 2) step = std::max(step, std::fabs(out[i] - out[i - 2]));
  }
  EXPECT_LT(peak, 1.0f);
  const double slope = 2 * M_PI * kHz / kRate;
  EXPECT_LT(step, 1.2 * peak * (slope + 2.0 / spatial::kPartition))
      << "turned right in " << turned_right << " blocks, left in " << turned_left;
}

// One object moving from the front left to the front right in two seconds,
// beds silent, on a 12-channel device: the object's view over the channel,
// and its gains on the device's channels as the schedule moves it.
TEST_F(SpatialThroughTheBridge, AMovingObjectIsReportedAndFollowsItsSchedule) {
  TempDir home;
  const std::string path = home.file("move.wav");
  constexpr uint32_t kFrames = kRate * 22 / 10;
  kavro::test::write_file(path,
                          engine::test::moving_object_bw64(kRate, kFrames, {0.0f, 0.0f, 0.5f}));
  BridgedPlayer player(home, {.channels = 12});
  ASSERT_TRUE(player.connected());
  player.call("player_load", {{"path", path}, {"fileSr", nullptr}});
  EXPECT_EQ(player.call("player_adm_object_count"), 1);
  const json visual = player.call("player_adm_visual");
  ASSERT_TRUE(visual.is_object()) << visual.dump();
  EXPECT_EQ(visual["objects"], json::parse(R"([{"track_index":3,"name":"Flyby"}])"));
  EXPECT_EQ(visual["bed_channels"], json::parse(R"(["RoomCentricLeft","RoomCentricRight"])"));
  EXPECT_EQ(visual["is_dynamic"], true);
  EXPECT_EQ(player.status()["renderMode"], 0);
  player.play_to_end();
  const std::vector<float> out = player.recording(12);
  ASSERT_GE(out.size(), size_t{kFrames} * 12) << player.log();

  const auto at = [&](double seconds, int channel) {
    return out[static_cast<size_t>(seconds * kRate) * 12 + static_cast<size_t>(channel)];
  };
  const float level = as_pcm(0.5f);
  // The corners: the first frame, and after the last keyframe, where the
  // object stays.
  EXPECT_NEAR(at(0.0, 0), level * 0.9439f, 2e-3);
  EXPECT_NEAR(at(0.0, 4), level * 0.3303f, 2e-3);
  EXPECT_NEAR(at(0.0, 1), 0.0f, 1e-6);
  EXPECT_NEAR(at(2.1, 1), level * 0.9439f, 2e-3);
  EXPECT_NEAR(at(2.1, 5), level * 0.3303f, 2e-3);
  EXPECT_NEAR(at(2.1, 0), 0.0f, 1e-6);
  // The gains are blended linearly across each device block, which rounds
  // the schedule's corners off by a few thousandths.
  EXPECT_NEAR(at(1.0, 2), level, 2e-3);
  EXPECT_NEAR(at(1.0, 0), 0.0f, 5e-3);
  EXPECT_NEAR(at(1.0, 1), 0.0f, 5e-3);

  // At every keyframe of the reported schedule: the side the object is on
  // carries it and the other is silent, and the image (the power-weighted
  // left-right place of the front and surround speakers) moves only right.
  const json& times = visual["keyframe_times"];
  const json& positions = visual["positions"];
  ASSERT_GE(times.size(), 3u);
  ASSERT_EQ(positions.size(), times.size() * 3);
  double last_image = -2;
  for (size_t k = 0; k < times.size(); ++k) {
    const double t = times[k].get<double>();
    const double x = positions[3 * k].get<double>();
    SCOPED_TRACE(::testing::Message() << t << " s, x " << x);
    if (x <= -0.1) {
      EXPECT_GT(at(t, 0), 0.1f * level);
      EXPECT_NEAR(at(t, 1), 0.0f, 1e-6);
    } else if (x >= 0.1) {
      EXPECT_GT(at(t, 1), 0.1f * level);
      EXPECT_NEAR(at(t, 0), 0.0f, 1e-6);
    }
    const double sides[6] = {-1, 1, 0, 0, -1, 1};
    double power = 0, moment = 0;
    for (int ch = 0; ch < 6; ++ch) {
      power += double{at(t, ch)} * at(t, ch);
      moment += sides[ch] * at(t, ch) * at(t, ch);
    }
    ASSERT_GT(power, 0.0);
    const double image = moment / power;
    EXPECT_GE(image, last_image - 1e-3);
    if (std::abs(x) >= 0.1) {
      EXPECT_EQ(image > 0, x > 0) << image;
    }
    last_image = image;
  }
}

// The same object file in the two 64-bit forms, RF64 and BW64 (the one ADM
// masters are written in): each has its render plan, and both play alike.
TEST_F(SpatialThroughTheBridge, Bw64AndRf64FilesGiveTheSamePlanAndGains) {
  constexpr uint32_t kFrames = kRate * 22 / 10;
  json visuals[2];
  std::vector<float> played[2];
  const char* forms[2] = {"RF64", "BW64"};
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(forms[f]);
    TempDir home;
    const std::string path = home.file("move.wav");
    const std::string bytes =
        engine::test::moving_object_bw64(kRate, kFrames, {0.0f, 0.0f, 0.5f}, forms[f]);
    ASSERT_EQ(bytes.substr(0, 4), forms[f]);
    kavro::test::write_file(path, bytes);
    BridgedPlayer player(home, {.channels = 12});
    ASSERT_TRUE(player.connected());
    player.call("player_load", {{"path", path}, {"fileSr", nullptr}});
    visuals[f] = player.call("player_adm_visual");
    ASSERT_TRUE(visuals[f].is_object()) << visuals[f].dump() << player.log();
    EXPECT_EQ(visuals[f]["objects"], json::parse(R"([{"track_index":3,"name":"Flyby"}])"));
    EXPECT_EQ(visuals[f]["is_dynamic"], true);
    player.play_to_end();
    played[f] = player.recording(12);
    ASSERT_GE(played[f].size(), size_t{kFrames} * 12) << player.log();
    // The object starts at the front left: on L and Ls, not on C.
    const float level = as_pcm(0.5f);
    EXPECT_NEAR(played[f][0], level * 0.9439f, 2e-3);
    EXPECT_NEAR(played[f][4], level * 0.3303f, 2e-3);
    EXPECT_NEAR(played[f][2], 0.0f, 1e-6);
  }
  EXPECT_EQ(visuals[0], visuals[1]);
  ASSERT_EQ(played[0].size(), played[1].size());
  EXPECT_TRUE(played[0] == played[1]) << "the two forms play the same samples";
}

// 5.1 and 7.1.4 files of constant channels: on a 12-channel device each
// channel reaches its own; on a stereo device they fold by the downmix rows,
// the LFE at its default -6 dB.
TEST_F(SpatialThroughTheBridge, MultichannelFilesReachTheirChannelsOrFoldToStereo) {
  const std::vector<float> levels = {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f,
                                     0.07f, 0.08f, 0.09f, 0.10f, 0.11f, 0.12f};
  struct Case {
    const char* label;
    uint32_t channels;
    uint32_t mask;
    uint32_t device_channels;
    int render_mode;
  };
  const Case cases[] = {
      {"5.1 on 12 channels", 6, 0x3F, 12, 0},
      {"7.1.4 on 12 channels", 12, engine::test::kMask714, 12, 0},
      {"5.1 on stereo", 6, 0x3F, 2, 3},
      {"7.1.4 on stereo", 12, engine::test::kMask714, 2, 3},
  };
  constexpr uint32_t kFrames = kRate / 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const std::string path = home.file("bed.wav");
    kavro::test::write_file(path,
                            engine::test::extensible_wav(c.channels, c.mask, kFrames, levels));
    BridgedPlayer player(home, {.channels = c.device_channels});
    ASSERT_TRUE(player.connected());
    player.call("player_load", {{"path", path}, {"fileSr", nullptr}});
    EXPECT_EQ(player.status()["renderMode"], c.render_mode);
    player.play_to_end();
    const std::vector<float> out = player.recording(c.device_channels);
    ASSERT_GE(out.size(), size_t{kFrames} * c.device_channels) << player.log();
    std::vector<float> x(12, 0.0f);
    for (uint32_t k = 0; k < c.channels; ++k) x[k] = as_pcm(levels[k]);
    // Every frame of the file, not one sample of it.
    for (uint32_t m = 0; m < kFrames; m += 97) {
      const float* frame = out.data() + size_t{m} * c.device_channels;
      if (c.device_channels == 12) {
        for (uint32_t k = 0; k < 12; ++k) {
          ASSERT_NEAR(frame[k], x[k], 1e-6) << "frame " << m << ", channel " << k;
        }
      } else {
        const float h = 0.70710677f;
        const float lfe = std::pow(10.0f, -6.0f / 20.0f) * x[3];
        ASSERT_NEAR(frame[0], x[0] + h * (x[2] + x[4] + x[6] + x[8] + x[10]) + lfe, 1e-5)
            << "frame " << m;
        ASSERT_NEAR(frame[1], x[1] + h * (x[2] + x[5] + x[7] + x[9] + x[11]) + lfe, 1e-5)
            << "frame " << m;
      }
    }
  }
}

}  // namespace
}  // namespace kavro::app
