// Playback beside the start-up passes, through the whole player: a library
// of files nothing has analysed yet, so that a few seconds after start-up
// the integrity and loudness passes decode all of them, and meanwhile a song
// plays in real time on a virtual device. The player gets one processor, for
// its every thread to share, as on a busy machine. The passes run at idle
// priority: however much they decode, no cycle of the device may run dry.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/app/app_paths.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/support/private_pipewire.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_test_client.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kavro::test::TempDir;
using kavro::test::WsTestClient;
using namespace std::chrono_literals;

fs::path player_path() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

// `seconds` of stereo 16-bit noise-like samples; `seed` makes each file its own.
std::string noise_wav(int seed, double seconds) {
  std::vector<int32_t> samples(static_cast<size_t>(2 * 44100 * seconds));
  uint32_t x = 777U + static_cast<uint32_t>(seed);
  for (auto& s : samples) {
    x = x * 1664525U + 1013904223U;
    s = static_cast<int32_t>(x >> 18) - 8192;
  }
  return kavro::test::wav_pcm(44100, 2, 16, samples);
}

TEST(PlaybackBesideThePasses, NoCycleRunsDryWhileTheLibraryIsAnalysed) {
  if (!fs::exists(player_path())) GTEST_SKIP() << "no " << player_path() << " in this build";
  TempDir home;
  for (const char* d : {"data", "run", "tmp", "music"}) fs::create_directories(home.path() / d);
  fs::permissions(home.path() / "run", fs::perms(0700));
  const fs::path song = home.path() / "song.wav";
  kavro::test::write_file(song, noise_wav(0, 30.0));
  {
    const fs::path data = home.path() / "data" / kAppIdentifier;
    fs::create_directories(data);
    auto db = library::LibraryDb::open((data / kLibraryDbName).string());
    ASSERT_TRUE(db.ok()) << db.error();
    for (int i = 1; i <= 30; ++i) {
      const fs::path p = home.path() / "music" / fmt::format("t{:02}.wav", i);
      kavro::test::write_file(p, noise_wav(i, 10.0));
      ASSERT_TRUE((*db)->import_file(p.string()).ok());
    }
  }

  const std::vector<std::string> env = {
      "HOME=" + home.path().string(),
      "XDG_DATA_HOME=" + (home.path() / "data").string(),
      "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
      "TMPDIR=" + (home.path() / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kavro-test-bus",
      "KAVRO_AUDIO=virtual",
      "KAVRO_VIRTUAL_CLOCK=realtime",
      R"(KAVRO_VIRTUAL_DEVICES=[{"uid":"dac","format":"s32","default":true,)"
      R"("rates":[44100,48000,96000]}])",
  };
  const std::string log = (home.path() / "player.log").string();
  // The player inherits this thread's processors: one, for the spawn.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  kavro::test::Child player({player_path().string(), "--headless", "--port", "0"}, env, log);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  const fs::path bridge_file = home.path() / "run" / "kavro-player" / "bridge.json";
  json bridge;
  ASSERT_TRUE(kavro::test::PrivatePipeWire::wait_for(
      [&] {
        if (!fs::exists(bridge_file)) return false;
        bridge = json::parse(kavro::test::read_file(bridge_file), nullptr, false);
        return !bridge.is_discarded() && bridge.contains("port");
      },
      30s))
      << kavro::test::read_file(log);
  WsTestClient ws(static_cast<uint16_t>(bridge["port"].get<int>()),
                  {"/ipc?token=" + bridge["token"].get<std::string>(), "", {}});
  ASSERT_TRUE(ws.open());
  int64_t id = 0;
  const auto call = [&](const std::string& cmd, const json& args = json::object()) {
    auto r = ws.call(++id, cmd, args);
    EXPECT_TRUE(r && (*r)["ok"] == true) << cmd << ": " << (r ? r->dump() : "no reply");
    return r ? (*r)["value"] : json();
  };

  call("player_load", {{"path", song.string()}});
  call("player_play");
  // The passes begin a few seconds after start-up; the song plays through
  // them. Their progress comes as events between the replies.
  size_t during_playback = 0;
  bool loudness_done = false;
  const auto deadline = std::chrono::steady_clock::now() + 4min;
  double position = 0;
  while (!loudness_done && std::chrono::steady_clock::now() < deadline) {
    position = call("player_position")["position"].get<double>();
    for (const json& e : ws.events()) {
      if (e["event"] != "analysis:progress") continue;
      const json& p = e["payload"];
      if (position > 0 && position < 29.0) ++during_playback;
      if (p["pass"] == "loudness" && p["processed"] == p["total"]) loudness_done = true;
    }
    ws.events().clear();
    if (position >= 29.0) break;  // the song is over: judge what it played
    std::this_thread::sleep_for(100ms);
  }
  std::printf("[passes] %zu progress events during playback, position %.1f s\n", during_playback,
              position);
  EXPECT_GT(during_playback, 0U) << "the passes never ran while the song played";
  EXPECT_GT(position, 1.0) << "the song did not play";
  EXPECT_EQ(call("player_playback_status", {{"fileSr", nullptr}})["underruns"], 0);
  call("player_stop");
}

}  // namespace
}  // namespace kavro::app
