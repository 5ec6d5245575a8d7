// The whole player as the whole-process benchmarks run it: the built
// executable with private data and runtime directories on the virtual audio
// device, a library written straight into its database, and pages that talk
// to it over its WebSocket.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

struct Process {
  pid_t pid = -1;

  Process(const fs::path& exe, const fs::path& home) {
    fs::create_directories(home / "data");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms(0700));
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "KAVRO_AUDIO=virtual",
        "PATH=/usr/bin:/bin",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kavro-bench-bus"};
    std::vector<std::string> args = {exe.string(), "--headless", "--port", "0"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Process() { stop(); }

  long rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }
};

// The player beside the benchmark's own folder: <build>/kavro-player.
inline fs::path player_executable() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

inline fs::path library_file(const fs::path& home) {
  return home / "data" / "com.brelham.kavro.player.tolvane" / "kavro-player-library.db";
}

inline nlohmann::json wait_bridge(const fs::path& home) {
  const fs::path file = home / "run" / "kavro-player" / "bridge.json";
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(file)) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      auto j = nlohmann::json::parse(text.str(), nullptr, false);
      if (!j.is_discarded()) return j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "the player did not start\n");
  std::exit(1);
}

// One page's WebSocket.
struct Page {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};

  Page(int port, const std::string& token) {
    namespace net = boost::asio;
    ws.next_layer().connect(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
    ws.text(true);
    ws.read_message_max(size_t{1} << 30);
  }
  void send(const std::string& text) { ws.write(boost::asio::buffer(text)); }
  std::string read_text() {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }
  nlohmann::json read() { return nlohmann::json::parse(read_text()); }
  // The reply to `id`, events and other replies passed over.
  nlohmann::json reply_to(int id) {
    for (;;) {
      auto msg = read();
      if (msg.contains("id") && msg["id"] == id) return msg;
    }
  }
};

// Tracks 1..n at "/music/Artist/Album {i / 10}/{i} Track.flac", ten to an album.
inline std::string track_path(int i) {
  return "/music/Artist/Album " + std::to_string(i / 10) + "/" + std::to_string(i) + " Track.flac";
}

inline void fill_library(const fs::path& db_path, int tracks) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) std::exit(1);
  const std::string n = std::to_string(tracks);
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
      ") INSERT INTO albums(title, artist) SELECT 'Album ' || (i / 10), 'Artist' FROM n "
      "WHERE i % 10 = 0;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      n +
      ") INSERT INTO tracks(path, mtime, title, artist, album_id, duration, sr, bits, ch) "
      "SELECT '/music/Artist/Album ' || (i / 10) || '/' || i || ' Track.flac', 1, "
      "'Track number ' || i, 'Artist', 1 + (i / 10), 240.5, 44100, 16, 2 FROM n;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_close(db);
}

// A player started once to create its library, filled with `tracks`, and
// started again on it; its folder goes with it.
struct PlayerWithLibrary {
  fs::path home;
  std::unique_ptr<Process> player;
  nlohmann::json bridge;

  PlayerWithLibrary(const std::string& name, int tracks)
      : home(fs::temp_directory_path() /
             ("kavro-bench-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(home);
    {
      Process first(player_executable(), home);
      wait_bridge(home);
      first.stop();
    }
    fill_library(library_file(home), tracks);
    player = std::make_unique<Process>(player_executable(), home);
    bridge = wait_bridge(home);
  }
  ~PlayerWithLibrary() {
    player.reset();
    fs::remove_all(home);
  }
  int port() const { return bridge["port"]; }
  std::string token() const { return bridge["token"]; }
};

}  // namespace bench
