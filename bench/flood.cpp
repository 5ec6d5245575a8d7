// A page that pipelines requests and never reads the replies, against the
// whole player: how large the process grows, and how long another page waits
// for a trivial command meanwhile.
//
//   bench_flood [tracks] [requests]     (defaults 5000 and 2000)
//
// Runs <build>/kavro-player (next to <build>/bench/) with private data and
// runtime directories and a library of `tracks` rows written straight into
// its database, then sends `requests` "library_all_tracks" on one WebSocket
// without reading, and meanwhile times 100 "player_is_playing" round trips on
// a second one. Prints the peak resident size and the round-trip percentiles.
//
// Goals: peak RSS under 300 MB; the other page's p99 under 100 ms.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Process {
  pid_t pid = -1;

  Process(const fs::path& exe, const fs::path& home) {
    fs::create_directories(home / "data");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms(0700));
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(), "KAVRO_AUDIO=virtual",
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

nlohmann::json wait_bridge(const fs::path& home) {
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

struct Page {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};

  Page(int port, const std::string& token) {
    ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?token=" + token);
    ws.text(true);
  }
  void send(const std::string& text) { ws.write(net::buffer(text)); }
  nlohmann::json read() {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
  }
};

void fill_library(const fs::path& db_path, int tracks) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) std::exit(1);
  const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(tracks) +
                          ") INSERT INTO albums(title, artist) SELECT 'Album ' || (i / 10), 'Artist' FROM n "
                          "WHERE i % 10 = 0;"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(tracks) +
                          ") INSERT INTO tracks(path, mtime, title, artist, album_id, duration, sr, bits, ch) "
                          "SELECT '/music/Artist/Album ' || (i / 10) || '/' || i || ' Track.flac', 1, "
                          "'Track number ' || i, 'Artist', 1 + (i / 10), 240.5, 44100, 16, 2 FROM n;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const int tracks = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
  const fs::path home = fs::temp_directory_path() / ("kavro-bench-flood-" + std::to_string(::getpid()));
  fs::remove_all(home);
  {
    Process first(exe, home);
    wait_bridge(home);
    first.stop();
  }
  fill_library(home / "data" / "com.brelham.kavro.player.tolvane" / "kavro-player-library.db", tracks);

  Process player(exe, home);
  const auto bridge = wait_bridge(home);
  const int port = bridge["port"];
  const std::string token = bridge["token"];
  const long rss_start = player.rss_kb();

  Page flood(port, token);
  Page other(port, token);
  std::atomic<bool> done{false};
  std::atomic<long> peak{rss_start};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), player.rss_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The writes end when the player stops reading and the socket buffers are
  // full; they go on from their own thread meanwhile.
  std::thread sender([&] {
    try {
      for (int id = 1; id <= requests; ++id) {
        flood.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"library_all_tracks"})");
      }
    } catch (const std::exception&) {
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<double> ms;
  for (int i = 1; i <= 100; ++i) {
    const auto t0 = Clock::now();
    other.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"player_is_playing"})");
    for (;;) {
      auto msg = other.read();
      if (msg.contains("id") && msg["id"] == i) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  done = true;
  sampler.join();
  std::sort(ms.begin(), ms.end());
  std::printf("library of %d tracks, %d unread library_all_tracks requests\n", tracks, requests);
  std::printf("RSS at start %.1f MB, peak %.1f MB (goal < 300 MB)\n", rss_start / 1024.0, peak.load() / 1024.0);
  std::printf("other page's player_is_playing: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal < 100 ms)\n",
              ms[ms.size() / 2], ms[ms.size() * 99 / 100 - 1], ms.back());
  player.stop();
  flood.ws.next_layer().close();
  sender.join();
  fs::remove_all(home);
  return 0;
}
