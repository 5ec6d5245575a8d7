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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "platform/spatial/mixer.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/private_pipewire.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_test_client.hpp"
#include "tests/unit/engine/adm_test_util.hpp"
#include "tests/unit/platform/audio_test_util.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using kavro::test::TempDir;
using kavro::test::WsTestClient;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;

fs::path player_path() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

// 16-bit PCM as the decoder hands it on.
float as_pcm(float v) { return static_cast<float>(static_cast<int16_t>(v * 32767.0f)) / 32768.0f; }

// A UDP port on the loopback that nothing holds right now.
uint16_t free_udp_port() {
  net::io_context io;
  net::ip::udp::socket s(io, net::ip::udp::endpoint(net::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// Sends poses to `port` as a head tracker does, one every `every`, the head
// turned to each of `yaws` in turn, until destroyed.
class PoseSender {
 public:
  PoseSender(uint16_t port, std::vector<double> yaws, std::chrono::milliseconds every)
      : socket_(io_, net::ip::udp::endpoint(net::ip::address_v4::loopback(), 0)),
        thread_([this, port, yaws = std::move(yaws), every] {
          const net::ip::udp::endpoint to(net::ip::address_v4::loopback(), port);
          for (size_t n = 0; !quit_.load(); ++n) {
            const double pose[6] = {0, 0, 0, yaws[n % yaws.size()], 0, 0};
            char bytes[sizeof pose];
            std::memcpy(bytes, pose, sizeof pose);  // little-endian on this machine
            boost::system::error_code ignored;
            socket_.send_to(net::buffer(bytes), to, 0, ignored);
            sent_ = n + 1;
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~PoseSender() {
    quit_ = true;
    thread_.join();
  }
  PoseSender(const PoseSender&) = delete;
  PoseSender& operator=(const PoseSender&) = delete;

  size_t sent() const { return sent_.load(); }

 private:
  net::io_context io_;
  net::ip::udp::socket socket_;
  std::atomic<bool> quit_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// One player process on one virtual device "dac" of `channels` float
// channels at 48 kHz, its page's channel open.
class BridgedPlayer {
 public:
  BridgedPlayer(const TempDir& home, uint32_t channels, std::optional<uint16_t> tracker_port = {})
      : home_(home.path()) {
    for (const char* d : {"data", "run", "tmp", "capture"}) fs::create_directories(home_ / d);
    fs::permissions(home_ / "run", fs::perms(0700));
    if (tracker_port) {
      // The tracker's port is read from the settings at start-up.
      const fs::path app_dir = home_ / "data" / "com.brelham.kavro.player.tolvane";
      fs::create_directories(app_dir);
      fs::permissions(app_dir, fs::perms(0700));
      auto db = library::LibraryDb::open((app_dir / "kavro-player-library.db").string());
      EXPECT_TRUE(db.ok()) << db.error();
      if (db.ok()) {
        const auto set = (*db)->with_conn([&](library::sqlite::Connection& conn) {
          return conn.exec(
              "INSERT INTO app_settings (key, value) VALUES ('head_tracker_udp_port', '" +
              std::to_string(*tracker_port) + "')");
        });
        EXPECT_TRUE(set.ok()) << set.error();
      }
    }
    const std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
        "TMPDIR=" + (home_ / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kavro-test-bus",
        "KAVRO_AUDIO=virtual",
        "KAVRO_VIRTUAL_CLOCK=fast",
        "KAVRO_VIRTUAL_CAPTURE_DIR=" + (home_ / "capture").string(),
        R"(KAVRO_VIRTUAL_DEVICES=[{"uid":"dac","format":"f32","default":true,"rates":[48000],)"
        R"("channels":)" +
            std::to_string(channels) + "}]",
    };
    log_ = (home_ / "player.log").string();
    process_ = kavro::test::Child({player_path().string(), "--headless", "--port", "0"}, env, log_);
    const fs::path bridge_file = home_ / "run" / "kavro-player" / "bridge.json";
    json bridge;
    const bool up = kavro::test::PrivatePipeWire::wait_for(
        [&] {
          if (!fs::exists(bridge_file)) return false;
          bridge = json::parse(kavro::test::read_file(bridge_file), nullptr, false);
          return !bridge.is_discarded() && bridge.contains("port");
        },
        30s);
    if (!up) {
      ADD_FAILURE() << "no bridge.json: " << log();
      return;
    }
    ws_.emplace(static_cast<uint16_t>(bridge["port"].get<int>()),
                WsTestClient::Options{"/ipc?token=" + bridge["token"].get<std::string>(), "", {}});
  }

  bool connected() const { return ws_ && ws_->open(); }
  std::string log() const { return kavro::test::read_file(log_); }

  // The reply's value; a failure fails the test.
  json call(const std::string& cmd, const json& args = json::object()) {
    auto r = ws_->call(++id_, cmd, args);
    EXPECT_TRUE(r && (*r)["ok"] == true) << cmd << ": " << (r ? r->dump() : "no reply");
    return r ? (*r)["value"] : json();
  }

  json status() { return call("player_playback_status", {{"fileSr", nullptr}}); }

  // Plays the loaded file to its end.
  void play_to_end() {
    call("player_play");
    const auto seen = [&] {
      return std::ranges::any_of(ws_->events(),
                                 [](const json& e) { return e["event"] == "av:ended"; });
    };
    // One read to the deadline: a read that times out leaves the socket
    // cancelled.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!seen()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto text = ws_->read_text(left);
      if (!text) break;
      auto msg = json::parse(*text, nullptr, false);
      if (!msg.is_discarded() && msg.contains("event")) ws_->events().push_back(std::move(msg));
    }
    EXPECT_TRUE(seen()) << "the file never ended: " << log();
    ws_->events().clear();
  }

  // Ends the process and returns everything the device played, interleaved
  // (the recording of `channels` channels; empty when there is none).
  std::vector<float> recording(uint32_t channels) {
    call("player_stop");
    ws_.reset();
    process_.stop(SIGTERM);
    std::vector<float> out;
    for (const auto& entry : fs::directory_iterator(home_ / "capture")) {
      auto w = hw::test::read_wav(entry.path().string());
      if (!w || w->channels != channels || w->container_bits != 32 || w->rate != kRate) continue;
      const size_t at = out.size();
      out.resize(at + w->data.size() / 4);
      std::memcpy(out.data() + at, w->data.data(), w->data.size() / 4 * 4);
    }
    return out;
  }

 private:
  fs::path home_;
  std::string log_;
  kavro::test::Child process_;
  std::optional<WsTestClient> ws_;
  int64_t id_ = 0;
};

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
    const std::optional<uint16_t> port = c.yaw ? std::optional(free_udp_port()) : std::nullopt;
    BridgedPlayer player(home, 2, port);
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
  const uint16_t port = free_udp_port();
  BridgedPlayer player(home, 2, port);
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
  BridgedPlayer player(home, 12);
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
    BridgedPlayer player(home, c.device_channels);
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
