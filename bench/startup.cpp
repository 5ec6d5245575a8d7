// Time from starting the player to its first answered command, with a large
// library on disk.
//
//   bench_startup [tracks] [runs]     (default 100000 tracks, 5 runs)
//
// Seeds a library database of `tracks` rows (ten per album, each with its
// container format known, as after the first start) in one transaction, then
// starts <build>/kavro-player --headless with XDG_DATA_HOME pointing at it,
// reads bridge.json as soon as it appears, connects to the command bridge and
// sends "nowplaying_clear" until it is answered. The clock starts just before
// the process is spawned; every run is a fresh process on the same database.
// `bench_startup 1` gives the same figure for an empty library, which is
// what loading the program itself costs; the time to open the library
// in-process is printed as well, to tell the two apart. Each run also prints
// the CPU time the player spent until the answer (user + system, from
// /proc/PID/stat), which a busy machine changes far less than the wall time.
// After the last run's answer the player is left idle until its start-up
// passes are over, and its resident memory is read (VmRSS).
//
// Goals: <= 150 ms from process start to the first answered command; idle
// RSS <= 60 MB.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/player_process.hpp"
#include "src/app/app_paths.hpp"
#include "src/library/library_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using kavro::library::LibraryDb;

fs::path player_path() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kavro-player";
}

bool seed_library(const fs::path& db_path, int tracks) {
  auto db = LibraryDb::open(db_path.string());
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", db_path.c_str(), db.error().c_str());
    return false;
  }
  auto seeded = (*db)->with_conn([&](kavro::library::sqlite::Connection& c) -> kavro::Status {
    auto tx = kavro::library::sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    auto album = c.prepare("INSERT INTO albums (id, title, artist, year) VALUES (?1, ?2, ?3, ?4)");
    if (!album) return std::move(album).take_error();
    auto track = c.prepare(
        "INSERT INTO tracks (path, mtime, title, artist, album_id, track_no, duration, sr, bits, "
        "ch, added_at, genre, size, format_id) "
        "VALUES (?1, 1700000000, ?2, ?3, ?4, ?5, 241.5, 44100, 16, 2, ?6, 'Rock', 30000000, "
        "'flac')");
    if (!track) return std::move(track).take_error();
    for (int i = 0; i < tracks; ++i) {
      const int album_id = i / 10 + 1;
      const std::string artist = fmt::format("Artist {}", album_id / 5);
      if (i % 10 == 0) {
        if (auto s = album->bind(1, album_id); !s) return s;
        if (auto s = album->bind(2, fmt::format("Album {}", album_id)); !s) return s;
        if (auto s = album->bind(3, artist); !s) return s;
        if (auto s = album->bind(4, 1970 + album_id % 50); !s) return s;
        if (auto r = album->execute(); !r) return std::move(r).take_error();
      }
      if (auto s = track->bind(
              1, fmt::format("/music/{}/Album {}/{:02} Track.flac", artist, album_id, i % 10 + 1));
          !s)
        return s;
      if (auto s = track->bind(2, fmt::format("Track {}", i)); !s) return s;
      if (auto s = track->bind(3, artist); !s) return s;
      if (auto s = track->bind(4, album_id); !s) return s;
      if (auto s = track->bind(5, i % 10 + 1); !s) return s;
      if (auto s = track->bind(6, 1700000000 + i); !s) return s;
      if (auto r = track->execute(); !r) return std::move(r).take_error();
    }
    return tx->commit();
  });
  if (!seeded) {
    std::fprintf(stderr, "seeding: %s\n", seeded.error().c_str());
    return false;
  }
  return true;
}

// Sends one command over the bridge and waits for its reply: true when it is
// answered (with any value).
bool answered(int port, const std::string& token) {
  try {
    net::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/ipc?token=" + token);
    ws.write(net::buffer(std::string(R"({"id":1,"cmd":"nowplaying_clear","args":{}})")));
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const auto reply =
          nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"] == 1) return reply["ok"] == true;
    }
  } catch (const std::exception&) {
    return false;
  }
}

struct Run {
  double bridge_json_ms = 0;
  double answered_ms = 0;
  double cpu_ms = 0;
  double idle_rss_mb = 0;
};

// How long the player is left alone before its idle memory is read: the
// start-up passes walk the whole library first.
constexpr auto kIdleWait = std::chrono::seconds(8);

std::optional<Run> one_run(const fs::path& home, bool idle_rss) {
  const fs::path run_dir = home / "run";
  const fs::path bridge_file = run_dir / "kavro-player" / "bridge.json";
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_RUNTIME_DIR=" + run_dir.string(),
      "TMPDIR=" + (home / "tmp").string(),
      "PATH=/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kavro-bench-bus",
  };
  std::vector<std::string> args = {player_path().string(), "--headless", "--port", "0"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (home / "player.log").string();
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);

  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s failed\n", argv[0]);
    return std::nullopt;
  }
  const auto ms_since = [&](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
  };

  std::optional<Run> result;
  const auto deadline = t0 + std::chrono::seconds(30);
  int port = 0;
  std::string token;
  Run run;
  while (Clock::now() < deadline) {
    std::error_code ec;
    if (port == 0 && fs::exists(bridge_file, ec)) {
      std::ifstream in(bridge_file);
      std::stringstream text;
      text << in.rdbuf();
      auto j = nlohmann::json::parse(text.str(), nullptr, false);
      if (j.is_object() && j.contains("port") && j.contains("token")) {
        port = j["port"];
        token = j["token"];
        run.bridge_json_ms = ms_since(Clock::now());
      }
    }
    if (port != 0 && answered(port, token)) {
      run.answered_ms = ms_since(Clock::now());
      run.cpu_ms = bench::cpu_ms_of(pid);
      if (idle_rss) {
        std::this_thread::sleep_for(kIdleWait);
        run.idle_rss_mb = bench::resident_mb_of(pid);
      }
      result = run;
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "the player ended before answering; see %s\n", log.c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int tracks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!fs::exists(player_path())) {
    std::fprintf(stderr, "no %s: build the kavro-player target first\n", player_path().c_str());
    return 1;
  }

  char tmpl[] = "/tmp/kavro-bench-startup-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path home = tmpl;
  const fs::path data = home / "data" / kavro::app::kAppIdentifier;
  fs::create_directories(data);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms(0700));
  fs::create_directories(home / "tmp");

  const auto seed_start = Clock::now();
  if (!seed_library(data / kavro::app::kLibraryDbName, tracks)) return 1;
  std::printf("seeded %d tracks in %.0f ms (%.1f MB)\n", tracks,
              std::chrono::duration<double, std::milli>(Clock::now() - seed_start).count(),
              static_cast<double>(fs::file_size(data / kavro::app::kLibraryDbName)) / 1e6);

  // The library's share of start-up: opening the database in this process.
  std::vector<double> open_ms;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    auto db = LibraryDb::open((data / kavro::app::kLibraryDbName).string());
    if (!db) return 1;
    open_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(open_ms.begin(), open_ms.end());
  std::printf("opening the library in-process: median %.1f ms\n", open_ms[1]);

  std::vector<double> answered_ms;
  std::vector<double> cpu_ms;
  double idle_rss_mb = 0;
  for (int i = 0; i < runs; ++i) {
    auto r = one_run(home, i + 1 == runs);
    if (!r) {
      fs::remove_all(home);
      return 1;
    }
    std::printf(
        "run %d: bridge.json after %.1f ms, first command answered after %.1f ms (player CPU "
        "%.0f ms)\n",
        i + 1, r->bridge_json_ms, r->answered_ms, r->cpu_ms);
    answered_ms.push_back(r->answered_ms);
    cpu_ms.push_back(r->cpu_ms);
    if (r->idle_rss_mb > 0) idle_rss_mb = r->idle_rss_mb;
  }
  std::sort(answered_ms.begin(), answered_ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  const double median = answered_ms[answered_ms.size() / 2];
  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf(
      "start to first answered command, %d tracks: median %.1f ms, best %.1f, worst %.1f "
      "(goal <= 150 ms): %s; player CPU until then: median %.0f ms\n",
      tracks, median, answered_ms.front(), answered_ms.back(), median <= 150.0 ? "met" : "NOT met",
      cpu_ms[cpu_ms.size() / 2]);
  std::printf("idle RSS after %lld s: %.1f MB (goal <= 60 MB): %s; load average %.1f\n",
              static_cast<long long>(kIdleWait.count()), idle_rss_mb,
              idle_rss_mb <= 60.0 ? "met" : "NOT met", load[0]);
  fs::remove_all(home);
  return 0;
}
