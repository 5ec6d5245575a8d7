// Events on their way to the pages: the engine's callbacks, the desktop's
// media commands and what the page says is playing.
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nowplaying/now_playing.hpp"
#include "platform/shell/bridge_server.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/event_hub.hpp"
#include "src/app/process_cells.hpp"
#include "src/app/remote_commands.hpp"
#include "src/app/ui_event_sink.hpp"
#include "tests/support/private_session_bus.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

// Every event, as the page receives it.
struct Recorder {
  // The callback holds this, so the recorder must stay where it was built; the id from listen is
  // kept for the destructor to take the callback back.
  explicit Recorder(EventHub& hub) : hub_(hub) {
    id_ = hub.listen([this](std::string_view event, const json& payload) {
      // Media keys arrive on another thread than the test's, so the list is only touched under the
      // lock.
      std::lock_guard lock(mutex_);
      // An entry is the event name, a space and the payload as bridge JSON: "av:ended" with a null
      // payload becomes "av:ended null".
      seen_.push_back(std::string(event) + " " + shell::bridge_json_text(payload));
    });
  }
  // Runs before the members are destroyed, so the hub lets go of the callback while the list and
  // its lock still exist. The hub has to outlive the recorder, which is why tests create it first.
  ~Recorder() { hub_.unlisten(id_); }

  // Hands out a copy made under the lock, so a test can compare it while further events come in.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits a little for events sent from another thread.
  std::vector<std::string> wait_for(size_t n) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // After a timeout this returns what did arrive, so the caller's comparison fails and prints
    // it. It can also hold more than n entries.
    return seen();
  }

 private:
  EventHub& hub_;
  uint64_t id_ = 0;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// An application handle without commands or services. The runtime is declared first because
// members are built in order and the handle is constructed from it.
struct Bare {
  Runtime runtime{Runtime::Options{1, 1}};
  AppHandle app{runtime, [] {}};
};

// The expectations read seen() without waiting, so the sink has to deliver to listeners before
// each call returns.
TEST(UiEventSink, SendsThePlaybackEventsWithTheirPayloads) {
  Bare bare;
  Recorder rec(bare.app.events());
  UiEventSink sink(bare.app);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  sink.position(12.5, 215.25);
  sink.position(0.0, NAN);  // the system player does not know the length yet
  // JSON has no notation for infinity or NaN, so the two fields turn to null independently: in the
  // call above only the duration does, here both.
  sink.position(-kInf, kInf);
  sink.playing();
  sink.paused();
  sink.ended();
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{
                            R"(av:position {"position":12.5,"duration":215.25})",
                            R"(av:position {"position":0.0,"duration":null})",
                            R"(av:position {"position":null,"duration":null})",
                            "av:playing null",
                            "av:paused null",
                            "av:ended null",
                        }));
}

// The throwing listener is registered ahead of the recorder, so an exception escaping from the
// first call would keep the event from the second.
TEST(EventHub, AFailingListenerNeitherStopsTheOthersNorTheEmitter) {
  EventHub hub;
  hub.listen([](std::string_view, const json&) { throw std::runtime_error("page gone"); });
  Recorder rec(hub);
  EXPECT_NO_THROW(hub.emit("av:ended", nullptr));
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"av:ended null"});
}

TEST(RemoteCommands, ReachThePagesOnceTheHandleIsThere) {
  Bare bare;
  Recorder rec(bare.app.events());
  SetOnce<AppHandle> cell;
  emit_remote_command(cell, 0);  // before start-up stored the handle: dropped
  ASSERT_TRUE(cell.set(bare.app));
  Bare other;
  // The recorder listens on the first application's hub, so the five events below also show that
  // the refused set left the stored handle in place.
  EXPECT_FALSE(cell.set(other.app)) << "a second handle is refused";
  for (uint32_t c : {0u, 1u, 2u, 3u, 4u}) emit_remote_command(cell, c);
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{
                            "kavro://remote-command 0",
                            "kavro://remote-command 1",
                            "kavro://remote-command 2",
                            "kavro://remote-command 3",
                            "kavro://remote-command 4",
                        }));
}

// The page's now-playing commands, the desktop's view of them, and a media
// key back to the page, over a private session bus.
TEST(NowPlayingCommands, PublishWhatThePageSaysAndBringTheKeysBack) {
  // Without a private bus the test is skipped rather than failed.
  kavro::test::PrivateSessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.why_not();
  ASSERT_TRUE(nowplaying::kavro_np_connect(bus.address()).ok());
  kavro::test::BusClient desktop(bus.address());
  ASSERT_TRUE(desktop);
  const std::string name = "org.mpris.MediaPlayer2.kavro";
  const char* player = "org.mpris.MediaPlayer2.Player";

  testing::CommandLayer layer({commands::all_command_tables()});
  using Meta = std::map<std::string, std::string>;
  // One update's arguments and what the desktop must then read: the metadata as text, and the
  // playback status.
  struct Case {
    const char* what;
    const char* args;
    Meta shown;  // without mpris:trackid
    const char* status;
  };
  // The cases run in order on one player, so each also shows that an update replaces the previous
  // metadata: the second sends no texts, and T, A and B from the first are gone. Lengths are
  // published in microseconds, so 215.5 s reads 215500000. Rate 1 shows as Playing, rate 0 as
  // Paused.
  const Case cases[] = {
      {"everything",
       R"({"title":"T","artist":"A","album":"B","duration":215.5,"elapsed":3,"rate":1})",
       {{"mpris:length", "215500000"},
        {"xesam:title", "T"},
        {"xesam:artist", "A"},
        {"xesam:album", "B"}},
       "Playing"},
      {"numbers only: the title goes",
       R"({"duration":60,"elapsed":0,"rate":0})",
       {{"mpris:length", "60000000"}},
       "Paused"},
      {"null texts are left out",
       R"({"title":null,"artist":"A","duration":1,"elapsed":0,"rate":1})",
       {{"mpris:length", "1000000"}, {"xesam:artist", "A"}},
       "Playing"},
      {"a title with a NUL is published empty",
       R"({"title":"a\u0000b","duration":1,"elapsed":0,"rate":1})",
       {{"mpris:length", "1000000"}, {"xesam:title", ""}},
       "Playing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = layer.call("nowplaying_update", json::parse(c.args));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->is_null());
    Meta shown = desktop.metadata(name);
    // The table leaves the track id out, so it is dropped before comparing; erasing an absent key
    // does nothing.
    shown.erase("mpris:trackid");
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(desktop.string_property(name, player, "PlaybackStatus"), c.status);
  }
  // Nothing is erased from the metadata this time: after a clear the track id has to be gone too.
  auto cleared = layer.call("nowplaying_clear");
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(desktop.metadata(name), Meta{});
  EXPECT_EQ(desktop.string_property(name, player, "PlaybackStatus"), "Stopped");

  // A media key goes to whichever application start-up stored.
  APP_HANDLE.set(layer.app());
  // The cell keeps the first handle it was given, so the recorder takes its hub from the cell
  // rather than from the layer.
  Recorder rec(APP_HANDLE.get()->events());
  nowplaying::kavro_np_register_commands(remote_cb);
  nowplaying::kavro_np_register_commands(remote_cb);  // again: still one event per press
  // PlayPause reaches the page as command 2 and Next as command 3; the 0 is the bus call's
  // success.
  ASSERT_EQ(desktop.call(name, player, "PlayPause"), 0);
  ASSERT_EQ(desktop.call(name, player, "Next"), 0);
  // Exact equality also catches a double delivery: two events for PlayPause would put a second 2
  // where the 3 belongs.
  EXPECT_EQ(rec.wait_for(2),
            (std::vector<std::string>{"kavro://remote-command 2", "kavro://remote-command 3"}));
  // The callback is replaced by null and the connection closed while the recorder, the layer and
  // the bus are still alive; they go when the test returns.
  nowplaying::kavro_np_register_commands(nullptr);
  nowplaying::kavro_np_disconnect();
}

}  // namespace
}  // namespace kavro::app
