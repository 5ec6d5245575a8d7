/*
 * Runs the media-control service against a private session bus and looks at it from the outside,
 * as a desktop would. The fixture starts the service with a callback that records command numbers,
 * then connects a client that calls methods and reads properties. Tests push state in with
 * update() or clear() and compare what the client sees. The last test goes through the free
 * functions instead, whose callback is state of the whole process, so it has to disconnect and
 * unregister before it ends.
 */
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/nowplaying/mpris.hpp"
#include "platform/nowplaying/now_playing.hpp"
#include "tests/support/private_session_bus.hpp"

namespace kavro::nowplaying {
namespace {

using kavro::test::BusClient;
using kavro::test::PrivateSessionBus;
using Meta = std::map<std::string, std::string>;

constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";

class MprisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so tests may use service_ and client_
    // without checking them. A failed ASSERT further down has the same effect.
    if (!bus_.ok()) GTEST_SKIP() << "no private session bus: " << bus_.why_not();
    auto s = MprisService::start(
        [this](RemoteCommand c) {
          // This lock pairs with the one in received(), since the test reads the list while the
          // service is running.
          std::lock_guard lock(mutex_);
          received_.push_back(static_cast<uint32_t>(c));
        },
        bus_.address());
    ASSERT_TRUE(s.ok()) << s.error();
    service_ = std::move(s).value();
    client_ = std::make_unique<BusClient>(bus_.address());
    ASSERT_TRUE(*client_);
  }

  // Hands out a copy made under the lock, so a comparison does not hold up the callback.
  std::vector<uint32_t> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::string status() { return client_->string_property(name(), kPlayer, "PlaybackStatus"); }
  const std::string& name() const { return service_->bus_name(); }

  // Declared before the service and the client, so the bus is destroyed after both of them.
  PrivateSessionBus bus_;
  std::unique_ptr<MprisService> service_;
  std::unique_ptr<BusClient> client_;
  std::mutex mutex_;
  std::vector<uint32_t> received_;
};

TEST_F(MprisTest, MediaCommandsArriveOnceEachWithTheirNumbers) {
  EXPECT_EQ(name(), "org.mpris.MediaPlayer2.kavro");
  const std::pair<const char*, uint32_t> cases[] = {
      {"Play", 0}, {"Pause", 1}, {"PlayPause", 2}, {"Next", 3}, {"Previous", 4}, {"Stop", 5},
  };
  std::vector<uint32_t> expected;
  for (const auto& [method, code] : cases) {
    // The list is compared as soon as the call returns, without waiting, so a command must have
    // reached the callback before its caller gets the answer. Comparing the whole list each time
    // pins an extra or misnumbered command to the method that caused it.
    ASSERT_EQ(client_->call(name(), kPlayer, method), 0) << method;
    expected.push_back(code);
    EXPECT_EQ(received(), expected) << method;
  }
  // Calls that move nothing on: no command.
  EXPECT_EQ(client_->call(name(), kRoot, "Raise"), 0);
  std::string error;
  EXPECT_LT(client_->call(name(), kPlayer, "NoSuchMethod", &error), 0);
  EXPECT_EQ(received(), expected);
}

TEST_F(MprisTest, ShowsWhatThePageLastSaid) {
  struct Case {
    const char* what;
    NowPlayingInfo info;
    Meta shown;  // without mpris:trackid, checked separately
    const char* status;
  };
  // Durations go in as seconds and come out as microseconds: 215.5 becomes 215500000. Only a rate
  // above zero counts as playing in these rows; 0, -1 and NAN all read as paused.
  const Case cases[] = {
      {"a full track",
       {"Title", "Artist", "Album", 215.5, 10.0, 1.0},
       {{"mpris:length", "215500000"},
        {"xesam:title", "Title"},
        {"xesam:artist", "Artist"},
        {"xesam:album", "Album"}},
       "Playing"},
      {"numbers only: the earlier texts disappear",
       {std::nullopt, std::nullopt, std::nullopt, 60.0, 0.0, 0.0},
       {{"mpris:length", "60000000"}},
       "Paused"},
      {"a rate that is not a number is paused",
       {"T", std::nullopt, std::nullopt, 1.0, 0.0, NAN},
       {{"mpris:length", "1000000"}, {"xesam:title", "T"}},
       "Paused"},
      {"a negative rate is paused",
       {"T", std::nullopt, std::nullopt, 1.0, 0.0, -1.0},
       {{"mpris:length", "1000000"}, {"xesam:title", "T"}},
       "Paused"},
      {"an unknown duration has no length",
       {"T", std::nullopt, std::nullopt, NAN, 0.0, 1.0},
       {{"xesam:title", "T"}},
       "Playing"},
      {"an empty title is still a title",
       {"", std::nullopt, std::nullopt, 2.0, 0.0, 1.0},
       {{"mpris:length", "2000000"}, {"xesam:title", ""}},
       "Playing"},
      {"bytes that are not UTF-8 are repaired",
       {"a\xff", std::nullopt, std::nullopt, 2.0, 0.0, 1.0},
       {{"mpris:length", "2000000"}, {"xesam:title", "a\xEF\xBF\xBD"}},
       "Playing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All rows use the same service, so each update follows the previous one. The second row
    // depends on this: its missing texts must replace those the first row set.
    service_->update(c.info);
    Meta shown = client_->metadata(name());
    ASSERT_EQ(shown.count("mpris:trackid"), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The id is then erased to let the rest be compared as a whole map.
    EXPECT_EQ(shown["mpris:trackid"].rfind("/org/mpris/MediaPlayer2/kavro/track/", 0), 0u);
    shown.erase("mpris:trackid");
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(status(), c.status);
  }

  service_->clear();
  // Clearing removes the track id as well, so the map is entirely empty.
  EXPECT_EQ(client_->metadata(name()), Meta{});
  EXPECT_EQ(status(), "Stopped");
}

TEST_F(MprisTest, PositionFollowsTheElapsedTime) {
  // At rate 0 the position stands still, so 10 seconds must read back as exactly 10'000'000
  // microseconds.
  service_->update({"T", std::nullopt, std::nullopt, 100.0, 10.0, 0.0});
  EXPECT_EQ(client_->int64_property(name(), kPlayer, "Position"), 10'000'000);
  service_->update({"T", std::nullopt, std::nullopt, 100.0, 10.0, 1.0});
  const int64_t playing = client_->int64_property(name(), kPlayer, "Position");
  // While playing, the position moves on between update and read, so only a range can be checked:
  // from 10 seconds up to, but not including, 20.
  EXPECT_GE(playing, 10'000'000);
  EXPECT_LT(playing, 20'000'000);
  service_->update({"T", std::nullopt, std::nullopt, 100.0, 250.0, 0.0});
  EXPECT_EQ(client_->int64_property(name(), kPlayer, "Position"), 100'000'000)
      << "held to the length";
}

TEST_F(MprisTest, TellsTheDesktopWhenSomethingChanged) {
  struct Seen {
    int signals = 0;
  } seen;
  sd_bus_slot* slot = nullptr;
  // The match is installed before the update, or the signal could pass unseen. sd-bus takes a
  // plain function pointer, so the lambda captures nothing and gets the counter through userdata.
  ASSERT_GE(sd_bus_match_signal(
                client_->get(), &slot, nullptr, "/org/mpris/MediaPlayer2",
                "org.freedesktop.DBus.Properties", "PropertiesChanged",
                [](sd_bus_message*, void* userdata, sd_bus_error*) {
                  static_cast<Seen*>(userdata)->signals++;
                  return 0;
                },
                &seen),
            0);
  service_->update({"T", "A", std::nullopt, 3.0, 0.0, 1.0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen.signals == 0 && std::chrono::steady_clock::now() < deadline) {
    // A positive result means something was processed and more may be queued, so the loop goes
    // round at once. Otherwise it waits at most 100'000 microseconds, which keeps the deadline
    // checked.
    if (sd_bus_process(client_->get(), nullptr) > 0) continue;
    sd_bus_wait(client_->get(), 100'000);
  }
  // Dropping the slot ends the match, which holds a pointer to the local counter.
  sd_bus_slot_unref(slot);
  EXPECT_GE(seen.signals, 1);
}

TEST_F(MprisTest, ASecondPlayerTakesAnInstanceName) {
  // The fixture's service already holds the plain name, so this one has to fall back to a name
  // with the process id in it.
  auto second = MprisService::start(nullptr, bus_.address());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)->bus_name(),
            fmt::format("org.mpris.MediaPlayer2.kavro.instance{}", ::getpid()));
  EXPECT_EQ(client_->string_property((*second)->bus_name(), kRoot, "Identity"),
            "KAVRO Player Tolvane");
}

TEST(Mpris, WithoutABusStartingFailsWithAReason) {
  auto s = MprisService::start(nullptr, "unix:path=/nonexistent/kavro-test-bus");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("cannot connect to the session bus: ", 0), 0u) << s.error();
}

// The process-wide bridge: one callback at a time, replaced, never doubled.
std::vector<uint32_t>& bridge_calls() {
  // The callbacks are plain functions and cannot capture a test's locals, so they record into this
  // shared list.
  static std::vector<uint32_t> calls;
  return calls;
}
std::mutex bridge_mutex;
// The added 100 or 200 shows which callback ran: Play (0) through the second gives 200, Previous
// (4) through the first gives 104.
void first_callback(uint32_t c) {
  std::lock_guard lock(bridge_mutex);
  bridge_calls().push_back(100 + c);
}
void second_callback(uint32_t c) {
  std::lock_guard lock(bridge_mutex);
  bridge_calls().push_back(200 + c);
}

TEST(NowPlayingBridge, RegisteringAgainReplacesTheCallback) {
  PrivateSessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.why_not();
  ASSERT_TRUE(kavro_np_connect(bus.address()).ok());
  BusClient client(bus.address());
  const std::string name = "org.mpris.MediaPlayer2.kavro";
  {
    std::lock_guard lock(bridge_mutex);
    // The list lives as long as the process, so a repeated run of this test would otherwise start
    // with old entries.
    bridge_calls().clear();
  }

  kavro_np_register_commands(first_callback);
  kavro_np_register_commands(second_callback);
  ASSERT_EQ(client.call(name, kPlayer, "Play"), 0);
  kavro_np_register_commands(nullptr);
  // With no callback registered the call still succeeds, but nothing is recorded.
  ASSERT_EQ(client.call(name, kPlayer, "Next"), 0);
  kavro_np_register_commands(first_callback);
  ASSERT_EQ(client.call(name, kPlayer, "Previous"), 0);
  {
    std::lock_guard lock(bridge_mutex);
    // One entry for Play shows that the second registration replaced the first; with both active
    // there would be a 100 as well. Next left no trace.
    EXPECT_EQ(bridge_calls(), (std::vector<uint32_t>{200, 104}));
  }

  kavro_np_update("Song", nullptr, nullptr, 5.0, 1.0, 1.0);
  EXPECT_EQ(client.metadata(name)["xesam:title"], "Song");
  kavro_np_clear();
  EXPECT_EQ(client.string_property(name, kPlayer, "PlaybackStatus"), "Stopped");
  kavro_np_disconnect();
  kavro_np_register_commands(nullptr);
}

}  // namespace
}  // namespace kavro::nowplaying
