// The player as a process: start-up, bridge.json, the page and its channel,
// and every way of ending it. Runs build/kavro-player from this build tree.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "src/app/runtime.hpp"
#include "src/library/sqlite.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/support/private_session_bus.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_test_client.hpp"

// Runs the built player as a child process and judges it from outside: by exit code, stdout and
// stderr, the files it leaves, and its answers over HTTP, WebSocket and a private session bus. A
// typical test makes a TempDir, spawns a Player in it, polls for bridge.json to learn the port and
// token, talks to the player, then ends it and collects the outcome. Player owns the child and
// kills and reaps it if nobody has, so a failed assertion leaves no process behind. The TempDir is
// declared first, so it outlives the process using it. The last two tests drive Runtime directly.
extern char** environ;

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using kavro::test::TempDir;
using kavro::test::WsTestClient;
using namespace std::chrono_literals;

// The executable of this build: <build>/kavro-player, next to <build>/tests/.
fs::path player_path() {
  // /proc/self/exe is a link to the running test binary; canonical resolves it, and taking the
  // parent twice climbs from <build>/tests/<binary> to <build>. The result does not depend on the
  // working directory.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

// How a process ended. With exit(2) it holds {true, 2}; after death by a signal it keeps exited
// false and code -1, so a check for code 0 also fails on a crash.
struct Outcome {
  bool exited = false;
  int code = -1;
};

struct Setting {
  bool runtime_dir = true;        // XDG_RUNTIME_DIR set
  bool data_dir_is_file = false;  // XDG_DATA_HOME names a regular file
  std::string tag;                // told apart from other players in `home`: stdout<tag>, ...
  std::vector<std::string> env;   // more variables
};

// A setting with some fields changed: `with([](Setting& s) { s.tag = "-2"; })`.
template <class F>
Setting with(F change) {
  // Starts from the defaults, so a test names only the fields that matter to it and new fields
  // need no change at the callers.
  Setting s;
  change(s);
  return s;
}

// One player process with its own data, runtime and temporary directories.
class Player {
 public:
  // Prepares the directories, builds the environment and argument list, then spawns the player
  // with its output sent to files. Several players may share one `home`; they then need different
  // tags, or a later one truncates the output files of an earlier one.
  Player(const TempDir& home, std::vector<std::string> args, Setting setting = {})
      : home_(home.path()), tag_(setting.tag) {
    // With a regular file in its place, no directory can be created below XDG_DATA_HOME, whatever
    // the user's rights. This works even when the tests run as root, where permission bits would
    // not stop the player.
    if (setting.data_dir_is_file) {
      kavro::test::write_file(home_ / "data", "not a directory");
    } else {
      fs::create_directories(home_ / "data");
    }
    fs::create_directories(home_ / "run");
    // The XDG rules want the runtime directory to be accessible to its owner alone, and
    // create_directories would apply the umask instead.
    fs::permissions(home_ / "run", fs::perms(0700));
    fs::create_directories(home_ / "tmp");
    // The environment is built from nothing rather than copied from the test process, so a
    // developer's own settings, library or session bus do not reach the player.
    std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "TMPDIR=" + (home_ / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "KAVRO_AUDIO=virtual",
        // No session bus: now playing is off, as on a build machine.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kavro-test-bus",
    };
    // Left out altogether, not set to an empty value, when a test wants the player to do without
    // it.
    if (setting.runtime_dir) env.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
    for (const auto& e : setting.env) {
      // A later value of the same name replaces the default.
      const std::string name = e.substr(0, e.find('='));
      // Matching on the name with its "=" removes PATH=/usr/bin:/bin for a new PATH=... but would
      // leave a variable such as PATHS alone. The old entry has to go because a duplicate name
      // leaves it to the reader which value counts.
      std::erase_if(env, [&](const std::string& d) { return d.rfind(name + "=", 0) == 0; });
      env.push_back(e);
    }
    args.insert(args.begin(), player_path().string());
    // These vectors hold bare pointers into the strings of `args` and `env`. Both lists must be
    // complete by now: a later insert could move the strings and leave the pointers dangling. The
    // closing nullptr is how posix_spawn finds the end of each list.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (home_ / ("stdout" + tag_)).string(),
                      errf = (home_ / ("stderr" + tag_)).string();
    // The child's output goes to files instead of pipes, so a player that writes a lot cannot
    // block on a full pipe while the test is waiting for something else.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // posix_spawn returns an error number instead of setting errno. After a failure the value of
    // pid_ is unspecified, so it is set to -1, which started() and the destructor test for.
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  ~Player() {
    // Only a process that has not been reaped is signalled: once wait() has collected it, its pid
    // may belong to another process. The pid_ > 0 test matters as much, since kill(-1, ...)
    // addresses every process the user may signal. The blocking waitpid after SIGKILL leaves no
    // zombie.
    if (pid_ > 0 && !outcome_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // bridge.json once the player has written it.
  std::optional<nlohmann::json> bridge_json(const fs::path& file,
                                            std::chrono::seconds timeout = 30s) {
    // Polls until the file holds complete JSON, the process ends or the time is up; the last two
    // both give nullopt, and err() helps to tell them apart. It does not check who wrote the file,
    // so where an earlier player may have left one behind, the caller has to compare the pid.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(file)) {
        // The last argument turns parse exceptions off. A file caught half written comes back as
        // discarded and is simply read again on the next round.
        auto j = nlohmann::json::parse(kavro::test::read_file(file), nullptr, false);
        if (!j.is_discarded()) return j;
      }
      // A zero timeout makes this a single look. It also reaps and stores the outcome, so a later
      // wait() still returns it.
      if (wait(0ms)) return std::nullopt;  // it ended instead
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Waits for the process to end.
  std::optional<Outcome> wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once; after that waitpid fails. The stored outcome lets wait() be
    // called again, and bridge_json may already have done the reaping.
    if (outcome_) return outcome_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        outcome_ = Outcome{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        return outcome_;
      }
      // Tested after waitpid, not before, so wait(0ms) still looks once.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string out() const { return kavro::test::read_file(home_ / ("stdout" + tag_)); }
  std::string err() const { return kavro::test::read_file(home_ / ("stderr" + tag_)); }

 private:
  fs::path home_;
  std::string tag_;
  pid_t pid_ = -1;
  std::optional<Outcome> outcome_;
};

class PlayerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A build without the player skips these tests instead of failing them. Skipping in SetUp
    // keeps the test body from running.
    if (!fs::exists(player_path())) GTEST_SKIP() << "no " << player_path() << " in this build";
  }
};

TEST_F(PlayerProcess, ServesItsPageAndEndsCleanlyHoweverItIsAskedTo) {
  enum class Ending { Term, Interrupt, Hangup, QuitRequest };
  // Each ending gets a fresh home and a fresh player, so the checks on bridge.json and stderr
  // cannot be met by what the previous round left.
  for (Ending ending : {Ending::Term, Ending::Interrupt, Ending::Hangup, Ending::QuitRequest}) {
    SCOPED_TRACE(static_cast<int>(ending));
    TempDir home;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real number is known only from bridge.json.
    Player player(home, {"--headless", "--port", "0"});
    ASSERT_TRUE(player.started());
    const fs::path file = home.path() / "run" / "kavro-player" / "bridge.json";
    auto bridge = player.bridge_json(file);
    ASSERT_TRUE(bridge) << player.err();

    // bridge.json: owner-only, and what it says is true.
    EXPECT_EQ(kavro::test::mode_of(file), 0600u);
    EXPECT_EQ(kavro::test::mode_of(file.parent_path()), 0700u);
    const int port = (*bridge)["port"];
    const std::string token = (*bridge)["token"];
    EXPECT_EQ((*bridge)["pid"], player.pid());
    // The token stands in the URL's fragment, which a browser does not send in its request for the
    // page. The channel below passes it as a query parameter.
    EXPECT_EQ((*bridge)["url"], fmt::format("http://127.0.0.1:{}/#t={}", port, token));
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(player.out().find((*bridge)["url"].get<std::string>()), std::string::npos)
        << "the address is printed: " << player.out();

    // The page and its channel.
    auto page =
        kavro::test::http_request(static_cast<uint16_t>(port), boost::beast::http::verb::get, "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.message["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
    WsTestClient ws(static_cast<uint16_t>(port), {"/ipc?token=" + token, "", {}});
    ASSERT_TRUE(ws.open());
    auto info = ws.call(1, "app:info");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["value"]["name"], "KAVRO Player Tolvane");
    EXPECT_FALSE((*info)["value"]["version"].get<std::string>().empty());
    auto mode = ws.call(2, "player_lfe_downmix_gain");
    ASSERT_TRUE(mode);
    EXPECT_EQ((*mode)["value"], "-6") << "the player state is in place";
    auto ogg = ws.call(7, "ogg_support");
    ASSERT_TRUE(ogg);
    EXPECT_EQ((*ogg)["value"]["state"], "supported")
        << "the samples beside the executable were probed at start-up: " << ogg->dump();
    auto unregistered = ws.call(3, "player_set_next_track", {{"path", "/x.flac"}});
    ASSERT_TRUE(unregistered);
    // A command the player does not know must still get a reply, with an error naming it, and must
    // not close the channel: the calls below use the same connection.
    EXPECT_EQ((*unregistered)["error"], "Command player_set_next_track not found");
    // The player is in place with the native engine and its event sink.
    auto loaded = ws.call(5, "player_load",
                          {{"path", kavro::test::fixture("pcm16_44k.wav")}, {"fileSr", 44100}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["ok"], true) << loaded->dump();
    auto status = ws.call(6, "player_playback_status", {{"fileSr", nullptr}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["value"]["renderPath"], "engine") << status->dump();

    switch (ending) {
      case Ending::Term:
        ::kill(player.pid(), SIGTERM);
        break;
      case Ending::Interrupt:
        ::kill(player.pid(), SIGINT);
        break;
      case Ending::Hangup:  // the terminal that started it has closed
        ::kill(player.pid(), SIGHUP);
        break;
      case Ending::QuitRequest: {
        // The reply must arrive before the connection closes, so a player that exits at once on
        // this command fails here.
        auto bye = ws.call(4, "app:exit");
        ASSERT_TRUE(bye) << ws.last_error().message() << "\n" << player.err();
        EXPECT_EQ((*bye)["ok"], true);
        break;
      }
    }
    // The page is told goodbye.
    EXPECT_FALSE(ws.read_text());
    // exited and code are checked separately: a player killed by the signal, without handling it,
    // would also be gone, but with exited false.
    auto outcome = player.wait(30s);
    ASSERT_TRUE(outcome) << "still running";
    EXPECT_TRUE(outcome->exited);
    EXPECT_EQ(outcome->code, 0) << player.err();
    EXPECT_FALSE(fs::exists(file)) << "bridge.json is removed at exit";
    EXPECT_TRUE(fs::exists(home.path() / "data" / "com.brelham.kavro.player.tolvane" /
                           "kavro-player-library.db"));
    // No session bus here: one line says so, and that is all.
    const std::string err = player.err();
    // rfind with position 0 can only match at the start of the string. Together with the count of
    // one newline below, this means that nothing else was logged in the whole run; a new start-up
    // message on stderr breaks this test.
    EXPECT_EQ(err.rfind("[nowplaying] no session bus, now playing and media keys are off: ", 0), 0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// Every file under `dir` with its size and modification time.
std::vector<std::string> tree_state(const fs::path& dir) {
  // One line per entry, directories included, in the form "path size seconds.nanoseconds". The
  // {:09} pads the fraction, so 5 ns reads .000000005. Creating or removing a file also shows in
  // the time of its directory.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a symlink itself, not its target. Zeroing `st` gives a defined line for an
    // entry that vanishes between the listing and the call.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.push_back(fmt::format("{} {} {}.{:09}", e.path().string(), st.st_size, st.st_mtim.tv_sec,
                              st.st_mtim.tv_nsec));
  }
  // Directory iteration has no fixed order; without sorting, two snapshots of the same tree could
  // differ.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PlayerProcess, ASecondPlayerOnTheSameLibraryPointsToTheFirstAndTouchesNothing) {
  TempDir home;
  const fs::path file = home.path() / "run" / "kavro-player" / "bridge.json";
  const fs::path data = home.path() / "data";
  Player first(home, {"--headless", "--port", "0"});
  auto bridge = first.bridge_json(file);
  ASSERT_TRUE(bridge) << first.err();
  const std::string url = (*bridge)["url"];
  // The first player's start-up passes write in the background; wait until
  // its files have settled.
  auto data_before = tree_state(data);
  // Settled means two equal snapshots 200 ms apart. The loop gives up after 50 rounds, about 10
  // seconds, and goes on with the last snapshot.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    auto now = tree_state(data);
    if (now == data_before) break;
    data_before = std::move(now);
  }
  const auto run_before = tree_state(home.path() / "run");
  const std::string bridge_before = kavro::test::read_file(file);

  // Two rounds, one after the other: the second would notice if the player of the first had taken
  // away the lock or bridge.json when it exited.
  for (const char* tag : {"-2", "-3"}) {
    // The tag keeps this player's output away from the first one's. Both files lie directly in the
    // home directory, outside the `data` and `run` trees that are compared.
    Player second(home, {"--headless", "--port", "0"}, with([&](Setting& s) { s.tag = tag; }));
    auto outcome = second.wait(30s);
    ASSERT_TRUE(outcome) << "the second player is still running";
    EXPECT_EQ(outcome->code, 0) << second.err();
    EXPECT_NE(second.out().find("already running for this library; open " + url), std::string::npos)
        << second.out() << second.err();
    EXPECT_EQ(kavro::test::read_file(file), bridge_before);
    EXPECT_EQ(tree_state(data), data_before) << "the library was not opened";
    EXPECT_EQ(tree_state(home.path() / "run"), run_before);
  }

  // The first one goes on serving.
  WsTestClient ws(static_cast<uint16_t>((*bridge)["port"].get<int>()),
                  {"/ipc?token=" + (*bridge)["token"].get<std::string>(), "", {}});
  ASSERT_TRUE(ws.open());
  auto info = ws.call(1, "app:info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["ok"], true);

  // Killed outright, it leaves its lock file behind but not its lock: the
  // next player takes the library.
  ::kill(first.pid(), SIGKILL);
  // SIGKILL gives the player no chance to clean up, and its lock goes when the process does.
  // Waiting here makes sure it has gone before the next one starts.
  ASSERT_TRUE(first.wait(30s));
  EXPECT_TRUE(fs::exists(data / "com.brelham.kavro.player.tolvane" / "kavro-player.lock"));
  Player next(home, {"--headless", "--port", "0"}, with([](Setting& s) { s.tag = "-next"; }));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<nlohmann::json> mine;
  while (std::chrono::steady_clock::now() < deadline) {
    // The killed player's bridge.json is still there, so this may return the old content at once.
    // Only a file carrying the new player's pid counts; until then the loop reads again.
    mine = next.bridge_json(file, 1s);
    if (mine && (*mine)["pid"] == next.pid()) break;
  }
  ASSERT_TRUE(mine && (*mine)["pid"] == next.pid()) << next.out() << next.err();
  ::kill(next.pid(), SIGTERM);
  auto ended = next.wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

// A stop asked for at any moment of start-up ends the player: before its
// signal handling is set up, while the library and the bridge are still
// opening, or just as bridge.json appears.
TEST_F(PlayerProcess, AStopDuringStartUpIsNeverLost) {
  // Sixteen runs, from 0 to 600 ms in steps of 40, so that the signal falls into different stages
  // of start-up.
  for (int delay_ms = 0; delay_ms <= 600; delay_ms += 40) {
    SCOPED_TRACE(testing::Message() << "SIGTERM after " << delay_ms << " ms");
    TempDir home;
    Player player(home, {"--headless", "--port", "0"});
    ASSERT_TRUE(player.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(player.pid(), SIGTERM);
    // Only the end is required, not code 0: a SIGTERM that arrives before the handler is installed
    // kills the process by default, which gives exited false.
    EXPECT_TRUE(player.wait(20s)) << "still running after SIGTERM\n"
                                  << player.out() << player.err();
  }
}

// Waits until `read` gives `want`; the last value read.
template <class F>
std::string eventually(F read, const std::string& want, std::chrono::milliseconds bound = 10s) {
  // For state that changes a moment after its cause. It reads once before looking at the clock,
  // and returns the last value instead of a bool, so a failed EXPECT_EQ shows what was really
  // there.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string seen = read();
  while (seen != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    seen = read();
  }
  return seen;
}

// The desktop's media keys and its view of playback, on a private session
// bus: with a page connected they are the page's; with none, the player
// answers them itself and never says it plays when it does not.
TEST_F(PlayerProcess, MediaKeysWithoutAPageActOnThePlayerAndTheStatusTellsTheTruth) {
  kavro::test::PrivateSessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.why_not();
  TempDir home;
  // Thirty seconds of quiet tone: long enough to be playing throughout.
  std::vector<int32_t> samples(2 * 44100 * 30);
  // A sawtooth from -100 to 99, very low for 16 bits. The samples of the two channels alternate,
  // so 200 values are 100 frames, which at 44100 Hz makes a tone of 441 Hz.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>(i % 200) - 100;
  const fs::path song = home.path() / "long.wav";
  kavro::test::write_file(song, kavro::test::wav_pcm(44100, 2, 16, samples));

  Player player(home, {"--headless", "--port", "0"},
                with([&](Setting& s) { s.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}; }));
  auto bridge = player.bridge_json(home.path() / "run" / "kavro-player" / "bridge.json");
  ASSERT_TRUE(bridge) << player.err();
  const auto port = static_cast<uint16_t>((*bridge)["port"].get<int>());
  const std::string target = "/ipc?token=" + (*bridge)["token"].get<std::string>();
  kavro::test::BusClient desktop(bus.address());
  ASSERT_TRUE(desktop);
  const std::string name = "org.mpris.MediaPlayer2.kavro";
  const char* iface = "org.mpris.MediaPlayer2.Player";
  const auto status = [&] { return desktop.string_property(name, iface, "PlaybackStatus"); };
  // An ASSERT inside a lambda returns from the lambda only. A key that fails is reported, and the
  // test carries on.
  const auto press = [&](const char* key) { ASSERT_EQ(desktop.call(name, iface, key), 0) << key; };

  // A page that says it plays while nothing is loaded, then goes away: the
  // desktop must not go on showing "Playing".
  {
    WsTestClient page(port, {target, "", {}});
    ASSERT_TRUE(page.open());
    auto said = page.call(1, "nowplaying_update",
                          {{"title", "Song"}, {"duration", 30}, {"elapsed", 0}, {"rate", 1}});
    ASSERT_TRUE(said && (*said)["ok"] == true) << (said ? said->dump() : "");
    EXPECT_EQ(status(), "Playing");
  }
  // Polled because the player learns of the closed connection some time after the page has gone.
  EXPECT_EQ(eventually(status, "Stopped"), "Stopped");

  // With a page: the keys are its to handle, the engine is left alone.
  std::optional<WsTestClient> page;
  // The optional lets the page be dropped in the middle of the test with reset(). emplace cannot
  // deduce a type from a bare braced list, so Options is spelled out.
  page.emplace(port, WsTestClient::Options{target, "", {}});
  ASSERT_TRUE(page->open());
  auto loaded = page->call(2, "player_load", {{"path", song.string()}, {"fileSr", 44100}});
  ASSERT_TRUE(loaded && (*loaded)["ok"] == true) << (loaded ? loaded->dump() : "");
  auto played = page->call(3, "player_play");
  ASSERT_TRUE(played && (*played)["ok"] == true);
  auto said = page->call(4, "nowplaying_update",
                        {{"title", "Song"}, {"duration", 30}, {"elapsed", 0}, {"rate", 1}});
  ASSERT_TRUE(said && (*said)["ok"] == true);
  press("PlayPause");
  press("Stop");
  std::vector<std::string> keys;
  // Each call serves two purposes: its reply shows that the engine still plays, and waiting for it
  // takes in the events sent meanwhile. The id bound ends the loop if the keys never arrive.
  for (int id = 5; keys.size() < 2 && id < 200; ++id) {
    auto r = page->call(id, "player_is_playing");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["value"], true) << "the engine was not touched";
    for (const auto& e : page->events()) {
      if (e["event"] == "kavro://remote-command") keys.push_back(e["payload"].dump());
    }
    // Emptied after each round, or a key seen once would be counted again in the next.
    page->events().clear();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"2", "1"})) << "stop reaches the page as pause";

  // Without a page: the keys act on the engine, and the desktop sees it.
  page.reset();
  // The engine was started through the page but does not stop with it, so Playing is now the
  // truth, unlike in the first block, where nothing was loaded.
  EXPECT_EQ(eventually(status, "Playing"), "Playing");
  const auto position = [&] { return desktop.int64_property(name, iface, "Position"); };
  // The player hears of the closed connection a moment later; until then a
  // key still goes to the page. Pause is idempotent, so press until it lands.
  std::string after_pause = status();
  // Up to 30 presses, each given 500 ms to show. A toggle such as PlayPause would not do here,
  // since a second press could undo the first.
  for (int tries = 0; tries < 30 && after_pause != "Paused"; ++tries) {
    press("Pause");
    after_pause = eventually(status, "Paused", 500ms);
  }
  EXPECT_EQ(after_pause, "Paused");
  // Had playback gone on, the position would move by about 300 ms between the two reads.
  const int64_t held = position();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(position(), held) << "paused means paused";
  press("PlayPause");
  EXPECT_EQ(eventually(status, "Playing"), "Playing");
  press("PlayPause");
  EXPECT_EQ(eventually(status, "Paused"), "Paused");
  press("Play");
  EXPECT_EQ(eventually(status, "Playing"), "Playing");
  EXPECT_EQ(desktop.metadata(name)["xesam:title"], "Song") << "the page's texts stay";
  press("Stop");
  EXPECT_EQ(eventually(status, "Stopped"), "Stopped");
  press("Play");  // nothing loaded any more: nothing to play
  // A fixed pause, because eventually() would be satisfied at once: the status is already Stopped,
  // and the point is that it does not change.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status(), "Stopped");

  WsTestClient back(port, {target, "", {}});
  ASSERT_TRUE(back.open());
  auto playing = back.call(1, "player_is_playing");
  ASSERT_TRUE(playing);
  EXPECT_EQ((*playing)["value"], false);
  ::kill(player.pid(), SIGTERM);
  auto outcome = player.wait(30s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0) << player.err();
}

// A started player's port and token, from bridge.json.
struct Started {
  uint16_t port = 0;
  std::string token;
};

// Gives nullopt when the player ended or wrote no bridge.json in time; the caller asserts on it
// and prints stderr.
std::optional<Started> wait_started(Player& player, const TempDir& home) {
  auto bridge = player.bridge_json(home.path() / "run" / "kavro-player" / "bridge.json");
  if (!bridge) return std::nullopt;
  return Started{static_cast<uint16_t>((*bridge)["port"].get<int>()), (*bridge)["token"]};
}

TEST_F(PlayerProcess, InputsThatNeverEndAreRefusedAndThePlayerStaysResponsive) {
  TempDir home;
  const fs::path zero = home.path() / "zero.mp3";
  const fs::path noise = home.path() / "noise.wav";
  const fs::path fed = home.path() / "fed.mp3";
  // The names look like audio files, but the links lead to devices that never report an end of
  // file. A player that read them to the end would never answer.
  fs::create_symlink("/dev/zero", zero);
  fs::create_symlink("/dev/urandom", noise);
  ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
  // Opening a FIFO for reading and writing does not wait for a peer on Linux, and as this
  // descriptor also counts as a reader, writes raise no SIGPIPE. O_CLOEXEC keeps it out of the
  // player. O_NONBLOCK makes a write to a full pipe fail instead of hang, so the feeder gets back
  // to its stop flag.
  const int writer = ::open(fed.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  std::atomic<bool> stop_feeding{false};
  std::thread feeder([&] {
    const std::string zeros(64 * 1024, '\0');
    while (!stop_feeding.load()) {
      // The write fails while the pipe is full, which is the normal state when nobody reads; the
      // short sleep avoids a busy loop.
      if (::write(writer, zeros.data(), zeros.size()) < 0) std::this_thread::sleep_for(1ms);
    }
  });

  Player player(home, {"--headless", "--port", "0"});
  auto started = wait_started(player, home);
  ASSERT_TRUE(started) << player.err();
  WsTestClient ws(started->port, {"/ipc?token=" + started->token, "", {}});
  ASSERT_TRUE(ws.open());
  int64_t id = 0;
  // The home directory itself is the fourth case: it is no endless input, but no regular file
  // either. The errors must name the path as it was given, not the target of the link.
  for (const fs::path& path : {zero, noise, fed, home.path()}) {
    SCOPED_TRACE(path.string());
    auto loaded = ws.call(++id, "player_load", {{"path", path.string()}, {"fileSr", 44100}});
    ASSERT_TRUE(loaded) << "no answer";
    EXPECT_EQ((*loaded)["error"], fmt::format("cannot play {}: not a regular file", path.string()));
    auto imported = ws.call(++id, "library_import_file", {{"path", path.string()}});
    ASSERT_TRUE(imported) << "no answer";
    EXPECT_EQ((*imported)["error"], fmt::format("cannot import {}: not a regular file", path.string()));
  }
  auto playing = ws.call(++id, "player_is_playing");
  ASSERT_TRUE(playing);
  EXPECT_EQ((*playing)["value"], false);
  // The order matters: stop, join, then close. Closing first would leave the feeder writing to a
  // descriptor number that might already be in use for something else.
  stop_feeding = true;
  feeder.join();
  ::close(writer);

  ::kill(player.pid(), SIGTERM);
  auto outcome = player.wait(30s);
  ASSERT_TRUE(outcome) << "still running";
  EXPECT_EQ(outcome->code, 0);
}

TEST_F(PlayerProcess, ADamagedLibraryIsReportedToThePageAndNotWrittenTo) {
  TempDir home;
  const fs::path db_path =
      home.path() / "data" / "com.brelham.kavro.player.tolvane" / "kavro-player-library.db";
  {
    // A first run makes the library.
    Player first(home, {"--headless", "--port", "0"});
    // Once bridge.json is there, the library file has been created with its tables. The player is
    // then ended and waited for, so that the test has the database to itself.
    ASSERT_TRUE(wait_started(first, home)) << first.err();
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(first.wait(30s));
  }
  int64_t root = 0;
  int64_t page_size = 0;
  {
    // The block closes the connection before the file is read as plain bytes below, so that no
    // open connection still has changes of its own to bring into it.
    auto conn = library::sqlite::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.ok()) << conn.error();
    // 500 titles of 300 characters are 150,000 bytes, more than SQLite's largest page of 65,536.
    // The table therefore spreads over several pages and its root page only points to others, so
    // losing that one page cuts off all the rows.
    ASSERT_TRUE(conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                           "INSERT INTO albums(title) SELECT printf('%0300d', i) FROM n")
                    .ok());
    ASSERT_TRUE(conn->exec("INSERT INTO tracks(path, mtime, album_id) SELECT '/m/' || id, 1, id FROM albums").ok());
    auto stmt = conn->prepare("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master "
                              "WHERE name = 'albums'");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->step().value());
    root = stmt->column<int64_t>(0).value();
    page_size = stmt->column<int64_t>(1).value();
  }
  std::string bytes = kavro::test::read_file(db_path);
  // Pages are numbered from 1, so page n starts at (n - 1) * page_size: root 5 with pages of 4096
  // covers bytes 16384 to 20479. 0x5a is no valid type for a tree page, so SQLite reports
  // corruption when it reads this one. Page 1, with the header and the schema, stays intact, which
  // lets the player open the library and start.
  for (int64_t i = 0; i < page_size; ++i) bytes[static_cast<size_t>((root - 1) * page_size + i)] = '\x5a';
  kavro::test::write_file(db_path, bytes);

  Player player(home, {"--headless", "--port", "0"});
  auto started = wait_started(player, home);
  ASSERT_TRUE(started) << player.err();
  WsTestClient ws(started->port, {"/ipc?token=" + started->token, "", {}});
  ASSERT_TRUE(ws.open());
  auto albums = ws.call(1, "library_albums");
  ASSERT_TRUE(albums);
  EXPECT_EQ((*albums)["ok"], false);
  // The notice arrives with or after the failed reply.
  auto later = ws.call(2, "player_is_playing");
  ASSERT_TRUE(later);
  // The start-up passes may report their progress before it.
  const auto events = ws.events();
  // Searched for by name instead of taking the first event, as progress reports may come before
  // it.
  const auto damaged = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e["event"] == "library:damaged"; });
  ASSERT_NE(damaged, events.end()) << player.err();
  EXPECT_EQ((*damaged)["payload"]["path"], db_path.string());
  auto write = ws.call(3, "player_set_multich_out", {{"mode", "spatial"}});
  ASSERT_TRUE(write);
  EXPECT_EQ((*write)["ok"], false) << write->dump();
  ::kill(player.pid(), SIGTERM);
  ASSERT_TRUE(player.wait(30s));
}

TEST_F(PlayerProcess, AnUnusableDataDirectoryStopsStartUp) {
  TempDir home;
  Player player(home, {"--headless", "--port", "0"},
                with([](Setting& s) { s.data_dir_is_file = true; }));
  auto outcome = player.wait(30s);
  ASSERT_TRUE(outcome) << "still running";
  // Code 1 stands for a failed start; a faulty command line gives 2, as the flag test below
  // expects.
  EXPECT_EQ(outcome->code, 1);
  const std::string expected = fmt::format(
      "Failed to setup app: failed to open library db at {}/com.brelham.kavro.player.tolvane/"
      "kavro-player-library.db: ",
      (home.path() / "data").string());
  // The expected text stops after the colon, so the reason that follows it may vary.
  EXPECT_NE(player.err().find(expected), std::string::npos) << player.err();
  EXPECT_FALSE(fs::exists(home.path() / "run" / "kavro-player" / "bridge.json"));
  EXPECT_EQ(player.out(), "") << "no address: nothing was served";
}

TEST_F(PlayerProcess, TakesTheNextPortWhenItsOwnIsTaken) {
  namespace net = boost::asio;
  net::io_context io;
  // Binding to port 0 takes a free port, and the acceptor holds it until the end of the test, so
  // the player cannot get it.
  net::ip::tcp::acceptor busy(io, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const int taken = busy.local_endpoint().port();
  // Leaves at least 535 higher ports for the player to try.
  if (taken > 65000) GTEST_SKIP() << "too close to the top of the port range";
  TempDir home;
  Player player(home, {"--headless", "--port", std::to_string(taken)});
  auto bridge = player.bridge_json(home.path() / "run" / "kavro-player" / "bridge.json");
  ASSERT_TRUE(bridge) << player.err();
  // Greater, not exactly one more: the port after it may be in use by some other program.
  EXPECT_GT((*bridge)["port"].get<int>(), taken);
  ::kill(player.pid(), SIGTERM);
  auto outcome = player.wait(30s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
}

TEST_F(PlayerProcess, WithoutARuntimeDirectoryBridgeJsonGoesToAPrivateFallback) {
  TempDir home;
  Player player(home, {"--headless", "--port", "0"},
                with([](Setting& s) { s.runtime_dir = false; }));
  // With TMPDIR set to the test's own directory, user id 1000 gives
  // tmp/kavro-runtime-1000/kavro-player/bridge.json. The user id keeps the fallbacks of different
  // users apart.
  const fs::path fallback = home.path() / "tmp" / fmt::format("kavro-runtime-{}", ::getuid()) /
                            "kavro-player" / "bridge.json";
  auto bridge = player.bridge_json(fallback);
  ASSERT_TRUE(bridge) << player.err();
  // Two parents up from the file is the kavro-runtime directory. Mode 0700 there keeps other users
  // away from the token even where the temporary directory is shared.
  EXPECT_EQ(kavro::test::mode_of(fallback.parent_path().parent_path()), 0700u);
  EXPECT_NE(player.err().find("[bridge] no usable XDG_RUNTIME_DIR; using "), std::string::npos);
  ::kill(player.pid(), SIGTERM);
  ASSERT_TRUE(player.wait(30s));
  EXPECT_FALSE(fs::exists(fallback));
}

TEST_F(PlayerProcess, AnswersItsFlagsWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // found in stdout
    const char* err;  // found in stderr
  };
  // 70000 is a number but above 65535, the highest port. 12ab begins with digits, so a parser that
  // stops at the first letter would take it for 12.
  const Case cases[] = {
      {{"--version"}, 0, "kavro-player ", ""},
      {{"--help"}, 0, "--headless", ""},
      {{"--port"}, 2, "", "--port needs a port number"},
      {{"--port", "70000"}, 2, "", "not a port number: 70000"},
      {{"--port", "12ab"}, 2, "", "not a port number: 12ab"},
      {{"--window"}, 2, "", "unknown option --window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir home;
    Player player(home, c.args);
    auto outcome = player.wait(30s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, c.code);
    EXPECT_NE(player.out().find(c.out), std::string::npos) << player.out();
    EXPECT_NE(player.err().find(c.err), std::string::npos) << player.err();
    // Refused or answered flags must leave no trace: the player's data directory is not even
    // created.
    EXPECT_FALSE(fs::exists(home.path() / "data" / "com.brelham.kavro.player.tolvane"));
  }
}

// ---- leaving the process while workers still run ----

// Writes a marker file when destroyed: proof that static destructors ran.
struct StaticWitness {
  // Set only in the forked child. The test process leaves it unset, so its own exit writes no
  // marker.
  std::string path;
  ~StaticWitness() {
    if (!path.empty()) std::ofstream(path) << "destroyed";
  }
};
StaticWitness witness;

// The child is forked ("fast" death tests), so it shares the marker's path.
TEST(ProcessExit, NeverRunsStaticDestructorsUnderALiveWorker) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* what;
    std::chrono::milliseconds job;
    bool destructors_run;
  };
  // The bound given below is 300 ms. A job of 0 ms is long done by then, while one of 60 s is
  // still asleep.
  const Case cases[] = {
      {"the workers finish within the bound", 0ms, true},
      {"a worker outlives the bound", 60s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string marker = tmp.file("destroyed");
    const auto t0 = std::chrono::steady_clock::now();
    // If the workers finish in time, finish_workers_or_leave returns 7 and std::exit runs the
    // static destructors, which write the marker. If one is still busy, the call must end the
    // process itself with 7 and not return, since returning would lead to std::exit and the
    // marker. The exit code is the same in both cases, so only the marker tells them apart.
    EXPECT_EXIT(
        {
          witness.path = marker;
          static Runtime runtime(Runtime::Options{1, 2});
          runtime.post_blocking([job = c.job] { std::this_thread::sleep_for(job); });
          std::this_thread::sleep_for(20ms);  // the job has begun
          std::exit(finish_workers_or_leave(runtime, 300ms, 7));
        },
        ::testing::ExitedWithCode(7), "");
    // Well above the 300 ms bound, to allow for slow machines, but far below the 60 s job: waiting
    // for the worker would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the bound holds";
    EXPECT_EQ(fs::exists(marker), c.destructors_run);
  }
}

}  // namespace
}  // namespace kavro::app

namespace kavro::app {
namespace {

TEST(RuntimeSignals, AreHeardWhileTheMainLoopIsBusy) {
  Runtime runtime;
  // A promise can be set only once and throws on a second try, so the atomic flag lets only the
  // first signal through. Both are shared pointers because a promise cannot be copied, while a
  // handler holding pointers can.
  auto heard = std::make_shared<std::promise<int>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  runtime.on_exit_signals([heard, once](int signal) {
    if (!once->exchange(true)) heard->set_value(signal);
  });
  std::promise<void> release;
  // A shared_future can be copied into the posted task, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  runtime.post_main([released] { released.wait(); });  // a command that does not end
  std::thread main([&] { runtime.run_main(); });
  // Gives the loop time to enter the task that blocks it, so that the signal really meets a busy
  // main thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // SIGHUP goes to the test process itself and would end it by default, so the handler must be
  // registered before this point.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  auto answer = heard->get_future();
  // The main loop stays blocked until `release` is set further down, so an answer within this time
  // proves that the handler ran on another thread.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Asks again without waiting, because get() would block for good if the signal was not heard and
  // the expectation above had only recorded a failure.
  if (answer.valid() && answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_EQ(answer.get(), SIGHUP);
  }
  // The task must be released first: run_main cannot return while it waits, and join would then
  // hang.
  release.set_value();
  runtime.stop_main();
  main.join();
}

}  // namespace
}  // namespace kavro::app
