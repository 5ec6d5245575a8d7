// DSD through the whole player: a generated stereo DSF of over a minute,
// loaded, played, paused, sought and played to its end over the page's
// channel, onto a virtual device that offers the DoP format and records what
// it plays. Every recorded word must be DoP (zero low byte, markers
// alternating 0x05/0xFA across cycles, the pause and the seek) carrying the
// file's bits in order, with no gap, and the position after the seek where
// it was asked. The whole minute runs on the device's fast clock, which
// waits for a producer it outruns (such a wait counts as an underrun but
// loses nothing); the real-time case plays seconds of DSD256 at the device's
// own pace, where no cycle may run dry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/private_pipewire.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_test_client.hpp"
#include "tests/unit/engine/dop_test_util.hpp"
#include "tests/unit/engine/dsf_test_util.hpp"
#include "tests/unit/platform/audio_test_util.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using kavro::test::TempDir;
using kavro::test::WsTestClient;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path player_path() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

struct Case {
  const char* label;
  uint32_t dsd_rate;
  bool lsb_first;
  bool real_time = false;  // else the fast clock, to the end of the file
};

class DsdThroughTheBridge : public ::testing::TestWithParam<Case> {};

TEST_P(DsdThroughTheBridge, OverAMinutePlaysBitExactAcrossPauseAndSeek) {
  if (!fs::exists(player_path())) GTEST_SKIP() << "no " << player_path() << " in this build";
  const Case c = GetParam();
  const uint32_t carrier = c.dsd_rate / 16;
  constexpr double kSeconds = 61.0;
  constexpr double kSeekTo = 40.5;
  TempDir home;
  const fs::path dsf_path = home.path() / "long.dsf";
  engine::test::DsfSpec dsf;
  dsf.sample_rate = c.dsd_rate;
  dsf.bits_per_sample = c.lsb_first ? 1 : 8;
  dsf.channels =
      engine::test::pattern_channels(static_cast<size_t>(kSeconds * carrier * 2), c.dsd_rate);
  kavro::test::write_file(dsf_path, engine::test::build_dsf(dsf));
  const auto& left = dsf.channels[0];
  const auto& right = dsf.channels[1];
  const size_t total_frames = left.size() / 2;
  const auto payload = [&](const std::vector<uint8_t>& ch, size_t frame) {
    const uint8_t a = ch[2 * frame];
    const uint8_t b = ch[2 * frame + 1];
    // LSB-first files go out with each byte's bits reversed.
    return c.lsb_first ? uint32_t{engine::test::flip(a)} << 8 | engine::test::flip(b)
                       : uint32_t{a} << 8 | b;
  };

  for (const char* d : {"data", "run", "tmp", "capture"}) fs::create_directories(home.path() / d);
  fs::permissions(home.path() / "run", fs::perms(0700));
  const std::vector<std::string> env = {
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home.path() / "data").string(),
      "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
      "TMPDIR=" + (home.path() / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kavro-test-bus",
      "KAVRO_AUDIO=virtual",
      c.real_time ? "KAVRO_VIRTUAL_CLOCK=realtime" : "KAVRO_VIRTUAL_CLOCK=fast",
      "KAVRO_VIRTUAL_CAPTURE_DIR=" + (home.path() / "capture").string(),
      R"(KAVRO_VIRTUAL_DEVICES=[{"uid":"dac","dop":true,"format":"s32","default":true,)"
      R"("rates":[44100,48000,88200,96000,176400,192000,352800,384000,705600]}])",
  };
  const std::string log = (home.path() / "player.log").string();
  kavro::test::Child player({player_path().string(), "--headless", "--port", "0"}, env, log);
  const fs::path bridge_file = home.path() / "run" / "kavro-player" / "bridge.json";
  ASSERT_TRUE(kavro::test::PrivatePipeWire::wait_for([&] { return fs::exists(bridge_file); }, 30s))
      << kavro::test::read_file(log);
  json bridge;
  ASSERT_TRUE(kavro::test::PrivatePipeWire::wait_for(
      [&] {
        bridge = json::parse(kavro::test::read_file(bridge_file), nullptr, false);
        return !bridge.is_discarded() && bridge.contains("port");
      },
      5s));
  WsTestClient ws(static_cast<uint16_t>(bridge["port"].get<int>()),
                  {"/ipc?token=" + bridge["token"].get<std::string>(), "", {}});
  ASSERT_TRUE(ws.open());
  int64_t id = 0;
  const auto call = [&](const std::string& cmd, const json& args = json::object()) {
    auto r = ws.call(++id, cmd, args);
    EXPECT_TRUE(r && (*r)["ok"] == true) << cmd << ": " << (r ? r->dump() : "no reply");
    return r ? (*r)["value"] : json();
  };
  const auto position = [&] { return call("player_position")["position"].get<double>(); };

  call("player_load", {{"path", dsf_path.string()}});
  const json status = call("player_playback_status", {{"fileSr", nullptr}});
  EXPECT_EQ(status["renderPath"], "dop");
  EXPECT_EQ(status["dsdLabel"], c.label);
  EXPECT_EQ(status["dopCarrierHz"], carrier);

  call("player_play");
  const double before_pause = c.real_time ? 1.0 : 5.0;
  ASSERT_TRUE(
      kavro::test::PrivatePipeWire::wait_for([&] { return position() > before_pause; }, 60s));
  call("player_pause");
  const double paused_at = position();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(position(), paused_at) << "paused";
  call("player_seek", {{"position", kSeekTo}});
  // The seek lands on an even frame, so that the markers stay in step.
  const auto seek_frame = static_cast<size_t>(kSeekTo * carrier) & ~size_t{1};
  EXPECT_DOUBLE_EQ(position(), static_cast<double>(seek_frame) / carrier);
  call("player_play");
  const double duration = static_cast<double>(total_frames) / carrier;
  const double until = c.real_time ? kSeekTo + 2.0 : duration;
  ASSERT_TRUE(kavro::test::PrivatePipeWire::wait_for([&] { return position() >= until; }, 120s))
      << position() << " of " << duration;
  if (c.real_time) {
    EXPECT_EQ(call("player_playback_status", {{"fileSr", nullptr}})["underruns"], 0);
  }
  call("player_stop");
  player.stop(SIGTERM);

  // The DoP stretch: the recording at the carrier rate in 32-bit words.
  std::optional<hw::test::WavInfo> wav;
  for (const auto& entry : fs::directory_iterator(home.path() / "capture")) {
    auto w = hw::test::read_wav(entry.path().string());
    if (w && w->rate == carrier && w->container_bits == 32 && w->channels == 2) wav = std::move(w);
  }
  ASSERT_TRUE(wav) << "no recording at " << carrier << " Hz";
  const size_t frames = wav->data.size() / 8;
  const auto* words = reinterpret_cast<const uint32_t*>(wav->data.data());
  size_t next = 0;  // the file's frame the next recorded frame should carry
  size_t played = 0;
  bool sought = false;
  bool ended = false;
  size_t priming_silence = 0;
  for (size_t k = 0; k < frames; ++k) {
    const uint32_t l = words[2 * k];
    const uint32_t r = words[2 * k + 1];
    if (l == 0 && r == 0) {
      // A real-time device plays the cycles before the ring is first filled
      // (at the start, after the seek) as silence; otherwise silence only
      // once the file has been played to its end.
      if (c.real_time) {
        ++priming_silence;
        continue;
      }
      ASSERT_EQ(next, total_frames) << "a silent frame at recorded frame " << k;
      ended = true;
      continue;
    }
    ASSERT_FALSE(ended) << "audio after the end, recorded frame " << k;
    ASSERT_EQ(l & 0xFF, 0u) << "frame " << k;
    ASSERT_EQ(r & 0xFF, 0u) << "frame " << k;
    const uint32_t marker = played % 2 == 0 ? 0x05 : 0xFA;
    ASSERT_EQ(l >> 24, marker) << "frame " << k;
    ASSERT_EQ(r >> 24, marker) << "frame " << k;
    const auto carries = [&](size_t j) {
      return j < total_frames && (l >> 8 & 0xFFFF) == payload(left, j) &&
             (r >> 8 & 0xFFFF) == payload(right, j);
    };
    if (!carries(next)) {
      // Only the seek may jump, and only to where it was asked.
      ASSERT_FALSE(sought) << "frame " << k << " carries neither file frame " << next
                           << " nor the seek target";
      ASSERT_TRUE(carries(seek_frame)) << "frame " << k << " after file frame " << next;
      ASSERT_GT(next, 0u);
      sought = true;
      next = seek_frame;
    }
    ++next;
    ++played;
  }
  EXPECT_TRUE(sought);
  if (!c.real_time) {
    EXPECT_EQ(next, total_frames) << "played to the end";
  } else {
    EXPECT_GE(next, seek_frame + 2 * size_t{carrier}) << "two seconds after the seek";
    EXPECT_LE(priming_silence, size_t{carrier} / 10) << "silent frames";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, DsdThroughTheBridge,
    ::testing::Values(Case{"DSD64", 2822400, true}, Case{"DSD64", 2822400, false},
                      Case{"DSD128", 5644800, true}, Case{"DSD128", 5644800, false},
                      Case{"DSD256", 11289600, true}, Case{"DSD256", 11289600, false},
                      Case{"DSD256", 11289600, false, true}),
    [](const ::testing::TestParamInfo<Case>& param) {
      return std::string(param.param.label) + (param.param.lsb_first ? "Lsb" : "Msb") +
             (param.param.real_time ? "RealTime" : "");
    });

}  // namespace
}  // namespace kavro::app
