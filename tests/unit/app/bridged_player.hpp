// One player process on virtual devices that record what they play, driven
// over its page's channel, as the page drives it; and a desktop head tracker
// that sends poses to it (UDP datagrams of six little-endian doubles).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "src/library/library_db.hpp"
#include "tests/support/private_pipewire.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_test_client.hpp"
#include "tests/unit/platform/audio_test_util.hpp"

namespace kavro::app::test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline constexpr uint32_t kRate = 48000;

inline fs::path player_path() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

// 16-bit PCM as the decoder hands it on.
inline float as_pcm(float v) {
  return static_cast<float>(static_cast<int16_t>(v * 32767.0f)) / 32768.0f;
}

// A UDP port on the loopback that nothing holds right now.
inline uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// Sends poses to `port` as a head tracker does, one every `every`, the head
// turned to each of `yaws` in turn (or to yaw() when `yaws` is empty), until
// destroyed.
class PoseSender {
 public:
  PoseSender(uint16_t port, std::vector<double> yaws, std::chrono::milliseconds every)
      : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        thread_([this, port, yaws = std::move(yaws), every] {
          const boost::asio::ip::udp::endpoint to(boost::asio::ip::address_v4::loopback(), port);
          for (size_t n = 0; !quit_.load(); ++n) {
            const double yaw = yaws.empty() ? yaw_.load() : yaws[n % yaws.size()];
            const double pose[6] = {0, 0, 0, yaw, 0, 0};
            char bytes[sizeof pose];
            std::memcpy(bytes, pose, sizeof pose);  // little-endian on this machine
            boost::system::error_code ignored;
            socket_.send_to(boost::asio::buffer(bytes), to, 0, ignored);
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
  // The head's yaw from now on (for a sender made without a list).
  void turn_to(double yaw) { yaw_ = yaw; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::atomic<bool> quit_{false};
  std::atomic<double> yaw_{0};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

struct PlayerOptions {
  // The virtual devices (KAVRO_VIRTUAL_DEVICES); by default one float
  // device "dac" of `channels` channels at 48 kHz.
  uint32_t channels = 2;
  std::optional<std::string> devices;
  // The tracker's port, written to the settings before the start.
  std::optional<uint16_t> tracker_port;
  bool real_time = false;  // the devices' clock; else as fast as they are fed
};

// One player process, its page's channel open.
class BridgedPlayer {
 public:
  BridgedPlayer(const kavro::test::TempDir& home, PlayerOptions o) : home_(home.path()) {
    for (const char* d : {"data", "run", "tmp", "capture"}) fs::create_directories(home_ / d);
    fs::permissions(home_ / "run", fs::perms(0700));
    if (o.tracker_port) {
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
              std::to_string(*o.tracker_port) + "')");
        });
        EXPECT_TRUE(set.ok()) << set.error();
      }
    }
    const std::string devices =
        o.devices.value_or(R"([{"uid":"dac","format":"f32","default":true,"rates":[48000],)"
                           R"("channels":)" +
                           std::to_string(o.channels) + "}]");
    const std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
        "TMPDIR=" + (home_ / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kavro-test-bus",
        "KAVRO_AUDIO=virtual",
        o.real_time ? "KAVRO_VIRTUAL_CLOCK=realtime" : "KAVRO_VIRTUAL_CLOCK=fast",
        "KAVRO_VIRTUAL_CAPTURE_DIR=" + (home_ / "capture").string(),
        "KAVRO_VIRTUAL_DEVICES=" + devices,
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
                kavro::test::WsTestClient::Options{
                    "/ipc?token=" + bridge["token"].get<std::string>(), "", {}});
  }

  bool connected() const { return ws_ && ws_->open(); }
  std::string log() const { return kavro::test::read_file(log_); }

  // The whole reply: {"ok": ..., "value" or "error": ...}.
  json reply(const std::string& cmd, const json& args = json::object()) {
    auto r = ws_->call(++id_, cmd, args);
    return r ? *r : json();
  }

  // The reply's value; a failure fails the test.
  json call(const std::string& cmd, const json& args = json::object()) {
    const json r = reply(cmd, args);
    EXPECT_TRUE(r.is_object() && r["ok"] == true) << cmd << ": " << r.dump();
    return r.is_object() && r.contains("value") ? r["value"] : json();
  }

  json status() { return call("player_playback_status", {{"fileSr", nullptr}}); }

  double position() {
    const json p = call("player_position");
    return p.is_object() && p["position"].is_number() ? p["position"].get<double>() : 0.0;
  }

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
  // (the recordings of `channels` channels; empty when there is none).
  std::vector<float> recording(uint32_t channels) {
    call("player_stop");
    ws_.reset();
    process_.stop(SIGTERM);
    std::vector<float> out;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(home_ / "capture"))
      files.push_back(entry.path());
    std::ranges::sort(files);
    for (const auto& file : files) {
      auto w = hw::test::read_wav(file.string());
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
  std::optional<kavro::test::WsTestClient> ws_;
  int64_t id_ = 0;
};

}  // namespace kavro::app::test
