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

#include "src/app/runtime.hpp"
#include "src/library/sqlite.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/ws_test_client.hpp"

extern char** environ;

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using kavro::test::TempDir;
using kavro::test::WsTestClient;
using namespace std::chrono_literals;

// The executable of this build: <build>/kavro-player, next to <build>/tests/.
fs::path player_path() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

struct Outcome {
  bool exited = false;
  int code = -1;
};

struct Setting {
  bool runtime_dir = true;        // XDG_RUNTIME_DIR set
  bool data_dir_is_file = false;  // XDG_DATA_HOME names a regular file
};

// One player process with its own data, runtime and temporary directories.
class Player {
 public:
  Player(const TempDir& home, std::vector<std::string> args, Setting setting = {})
      : home_(home.path()) {
    if (setting.data_dir_is_file) {
      kavro::test::write_file(home_ / "data", "not a directory");
    } else {
      fs::create_directories(home_ / "data");
    }
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms(0700));
    fs::create_directories(home_ / "tmp");
    std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "TMPDIR=" + (home_ / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "KAVRO_AUDIO=virtual",
        // No session bus: now playing is off, as on a build machine.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kavro-test-bus",
    };
    if (setting.runtime_dir) env.push_back("XDG_RUNTIME_DIR=" + (home_ / "run").string());
    args.insert(args.begin(), player_path().string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (home_ / "stdout").string(), errf = (home_ / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  ~Player() {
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(file)) {
        auto j = nlohmann::json::parse(kavro::test::read_file(file), nullptr, false);
        if (!j.is_discarded()) return j;
      }
      if (wait(0ms)) return std::nullopt;  // it ended instead
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Waits for the process to end.
  std::optional<Outcome> wait(std::chrono::milliseconds timeout) {
    if (outcome_) return outcome_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        outcome_ = Outcome{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        return outcome_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string out() const { return kavro::test::read_file(home_ / "stdout"); }
  std::string err() const { return kavro::test::read_file(home_ / "stderr"); }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::optional<Outcome> outcome_;
};

class PlayerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(player_path())) GTEST_SKIP() << "no " << player_path() << " in this build";
  }
};

TEST_F(PlayerProcess, ServesItsPageAndEndsCleanlyHoweverItIsAskedTo) {
  enum class Ending { Term, Interrupt, Hangup, QuitRequest };
  for (Ending ending : {Ending::Term, Ending::Interrupt, Ending::Hangup, Ending::QuitRequest}) {
    SCOPED_TRACE(static_cast<int>(ending));
    TempDir home;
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
        auto bye = ws.call(4, "app:exit");
        ASSERT_TRUE(bye) << ws.last_error().message() << "\n" << player.err();
        EXPECT_EQ((*bye)["ok"], true);
        break;
      }
    }
    // The page is told goodbye.
    EXPECT_FALSE(ws.read_text());
    auto outcome = player.wait(30s);
    ASSERT_TRUE(outcome) << "still running";
    EXPECT_TRUE(outcome->exited);
    EXPECT_EQ(outcome->code, 0) << player.err();
    EXPECT_FALSE(fs::exists(file)) << "bridge.json is removed at exit";
    EXPECT_TRUE(fs::exists(home.path() / "data" / "com.brelham.kavro.player.tolvane" /
                           "kavro-player-library.db"));
    // No session bus here: one line says so, and that is all.
    const std::string err = player.err();
    EXPECT_EQ(err.rfind("[nowplaying] no session bus, now playing and media keys are off: ", 0), 0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// A started player's port and token, from bridge.json.
struct Started {
  uint16_t port = 0;
  std::string token;
};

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
  fs::create_symlink("/dev/zero", zero);
  fs::create_symlink("/dev/urandom", noise);
  ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
  const int writer = ::open(fed.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  std::atomic<bool> stop_feeding{false};
  std::thread feeder([&] {
    const std::string zeros(64 * 1024, '\0');
    while (!stop_feeding.load()) {
      if (::write(writer, zeros.data(), zeros.size()) < 0) std::this_thread::sleep_for(1ms);
    }
  });

  Player player(home, {"--headless", "--port", "0"});
  auto started = wait_started(player, home);
  ASSERT_TRUE(started) << player.err();
  WsTestClient ws(started->port, {"/ipc?token=" + started->token, "", {}});
  ASSERT_TRUE(ws.open());
  int64_t id = 0;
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
    ASSERT_TRUE(wait_started(first, home)) << first.err();
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(first.wait(30s));
  }
  int64_t root = 0;
  int64_t page_size = 0;
  {
    auto conn = library::sqlite::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn.ok()) << conn.error();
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
  ASSERT_FALSE(ws.events().empty()) << player.err();
  EXPECT_EQ(ws.events().front()["event"], "library:damaged");
  EXPECT_EQ(ws.events().front()["payload"]["path"], db_path.string());
  auto write = ws.call(3, "player_set_multich_out", {{"mode", "spatial"}});
  ASSERT_TRUE(write);
  EXPECT_EQ((*write)["ok"], false) << write->dump();
  ::kill(player.pid(), SIGTERM);
  ASSERT_TRUE(player.wait(30s));
}

TEST_F(PlayerProcess, AnUnusableDataDirectoryStopsStartUp) {
  TempDir home;
  Player player(home, {"--headless", "--port", "0"}, Setting{.data_dir_is_file = true});
  auto outcome = player.wait(30s);
  ASSERT_TRUE(outcome) << "still running";
  EXPECT_EQ(outcome->code, 1);
  const std::string expected = fmt::format(
      "Failed to setup app: failed to open library db at {}/com.brelham.kavro.player.tolvane/"
      "kavro-player-library.db: ",
      (home.path() / "data").string());
  EXPECT_NE(player.err().find(expected), std::string::npos) << player.err();
  EXPECT_FALSE(fs::exists(home.path() / "run" / "kavro-player" / "bridge.json"));
  EXPECT_EQ(player.out(), "") << "no address: nothing was served";
}

TEST_F(PlayerProcess, TakesTheNextPortWhenItsOwnIsTaken) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::acceptor busy(io, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const int taken = busy.local_endpoint().port();
  if (taken > 65000) GTEST_SKIP() << "too close to the top of the port range";
  TempDir home;
  Player player(home, {"--headless", "--port", std::to_string(taken)});
  auto bridge = player.bridge_json(home.path() / "run" / "kavro-player" / "bridge.json");
  ASSERT_TRUE(bridge) << player.err();
  EXPECT_GT((*bridge)["port"].get<int>(), taken);
  ::kill(player.pid(), SIGTERM);
  auto outcome = player.wait(30s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0);
}

TEST_F(PlayerProcess, WithoutARuntimeDirectoryBridgeJsonGoesToAPrivateFallback) {
  TempDir home;
  Player player(home, {"--headless", "--port", "0"}, Setting{.runtime_dir = false});
  const fs::path fallback = home.path() / "tmp" / fmt::format("kavro-runtime-{}", ::getuid()) /
                            "kavro-player" / "bridge.json";
  auto bridge = player.bridge_json(fallback);
  ASSERT_TRUE(bridge) << player.err();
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
    EXPECT_FALSE(fs::exists(home.path() / "data" / "com.brelham.kavro.player.tolvane"));
  }
}

// ---- leaving the process while workers still run ----

// Writes a marker file when destroyed: proof that static destructors ran.
struct StaticWitness {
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
  const Case cases[] = {
      {"the workers finish within the bound", 0ms, true},
      {"a worker outlives the bound", 60s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string marker = tmp.file("destroyed");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          witness.path = marker;
          static Runtime runtime(Runtime::Options{1, 2});
          runtime.post_blocking([job = c.job] { std::this_thread::sleep_for(job); });
          std::this_thread::sleep_for(20ms);  // the job has begun
          std::exit(finish_workers_or_leave(runtime, 300ms, 7));
        },
        ::testing::ExitedWithCode(7), "");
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
  auto heard = std::make_shared<std::promise<int>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  runtime.on_exit_signals([heard, once](int signal) {
    if (!once->exchange(true)) heard->set_value(signal);
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runtime.post_main([released] { released.wait(); });  // a command that does not end
  std::thread main([&] { runtime.run_main(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  auto answer = heard->get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  if (answer.valid() && answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_EQ(answer.get(), SIGHUP);
  }
  release.set_value();
  runtime.stop_main();
  main.join();
}

}  // namespace
}  // namespace kavro::app
