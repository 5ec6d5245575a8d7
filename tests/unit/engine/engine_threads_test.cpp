// The threads behind playback carry names of their own, and a real-time
// clock whose request for real-time priority finds no system bus still plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "kavro-engine/native/engine2_player.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::engine::test {
namespace {

using kavro::test::TempDir;

std::string comm(const std::filesystem::path& dir) {
  std::ifstream in(dir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    names.insert(comm(task.path()));
  return names;
}

TEST(EngineThreads, NamedAndPlayingWithoutRealtimePriority) {
  // Nothing listens here, so the clock thread's RTKit request falls back.
  ASSERT_EQ(
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavro-test/system_bus_socket", 1),
      0);
  TempDir dir;
  // Twenty seconds of silence: longer than the ring, so the decoder is still at work.
  const std::string path = dir.file("long.wav");
  kavro::test::write_file(
      path, kavro::test::wav_file(1, 2, 44100, 16, std::string(44100u * 4 * 20, '\0')));

  VirtualAudio audio({device("dac")}, hw::ClockMode::RealTime);
  ASSERT_EQ(engine_set_device_sample_rate("dac", 44100), 0);
  Player p = create(path);
  ASSERT_TRUE(p);
  zezuz2_play(p.get());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (zezuz2_position(p.get()) < 0.25 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(zezuz2_position(p.get()), 0.25) << "playback stalled without real-time priority";

  const std::multiset<std::string> names = thread_names();
  for (const char* name : {"virtual-clock", "engine-decode", "audio-listener"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  // Every other thread took a name of its own rather than keeping the one
  // it inherited from the main thread.
  EXPECT_EQ(names.count(comm("/proc/self")), 1u);
}

}  // namespace
}  // namespace kavro::engine::test
