// The whole player as the whole-process benchmarks run it: the built
// executable with private data and runtime directories on the virtual audio
// device, a library written straight into its database, and pages that talk
// to it over its WebSocket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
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

  // The player's error output goes to `log` when one is named.
  Process(const fs::path& exe, const fs::path& home, const fs::path& log = {}) {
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
    if (!log.empty()) {
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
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

// User + system CPU time of a process so far, in milliseconds.
inline double cpu_ms_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime) counted from the state, field 3.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's resident memory, in MB.
inline double resident_mb_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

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

// A page's WebSocket read the way a protocol peer's client reads a long
// answer: frames straight off the socket into one reused buffer, the text
// counted and not kept (no UTF-8 check, no message assembled), so that the
// time to a reply's last byte is the player's, not this client's.
class LeanPage {
 public:
  struct Reply {
    bool ok = false;
    size_t bytes = 0;  // the message's text
    size_t rows = 0;   // objects with an "id" key inside its value
  };

  LeanPage(int port, const std::string& token) : buffer_(size_t{1} << 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to the player");
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    put("GET /ipc?token=" + token + " HTTP/1.1\r\nHost: " + host +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: a2F2cm8tYmVuY2gtcGFnZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: http://" +
        host + "\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) throw std::runtime_error("the player closed the connection");
      head.append(buffer_.data(), static_cast<size_t>(n));
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("refused: " + head);
    pending_ = head.substr(head.find("\r\n\r\n") + 4);
  }
  LeanPage(const LeanPage&) = delete;
  LeanPage& operator=(const LeanPage&) = delete;
  ~LeanPage() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends `cmd` with no arguments and reads up to its reply, passing over
  // events and other replies.
  Reply call(const std::string& cmd) {
    const std::string id = std::to_string(++last_id_);
    const std::string text = "{\"id\":" + id + ",\"cmd\":\"" + cmd + "\",\"args\":{}}";
    // A client's frame is masked; a zero mask leaves the text as it is.
    std::string frame = {static_cast<char>(0x81)};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame.append(4, '\0');
    put(frame + text);
    const std::string head = "{\"id\":" + id + ",";
    for (;;) {
      Reply r = read_message(head);
      if (r.bytes > 0) return r;
    }
  }

 private:
  void put(const std::string& bytes) {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("cannot write to the player");
    }
  }

  // Fills `out` (n bytes) from what was read ahead, then from the socket.
  void take(char* out, size_t n) {
    const size_t ahead = std::min(n, pending_.size());
    std::memcpy(out, pending_.data(), ahead);
    pending_.erase(0, ahead);
    for (size_t got = ahead; got < n;) {
      const ssize_t k = ::read(fd_, out + got, n - got);
      if (k <= 0) throw std::runtime_error("the player closed the connection");
      got += static_cast<size_t>(k);
    }
  }

  // One message; its figures when it starts with `head`, else bytes 0.
  Reply read_message(const std::string& head) {
    Reply r;
    bool mine = false, first = true, fin = false;
    std::string carry;  // the end of the last piece, for a key cut in two
    static constexpr std::string_view kRow = "{\"id\":";
    while (!fin) {
      unsigned char h[10];
      take(reinterpret_cast<char*>(h), 2);
      fin = (h[0] & 0x80) != 0;
      uint64_t length = h[1] & 0x7f;
      if (length >= 126) {
        const size_t n = length == 126 ? 2 : 8;
        take(reinterpret_cast<char*>(h + 2), n);
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | h[2 + i];
      }
      while (length > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, buffer_.size()));
        take(buffer_.data(), n);
        length -= n;
        std::string_view piece(buffer_.data(), n);
        if (first) {
          first = false;
          mine = piece.substr(0, head.size()) == head;
          r.ok = mine && piece.substr(head.size(), 9) == "\"ok\":true";
        }
        if (!mine) continue;
        r.bytes += n;
        std::string joined = carry;
        joined.append(piece.substr(0, std::min<size_t>(n, kRow.size() - 1)));
        for (size_t at = joined.find(kRow); at != std::string::npos;
             at = joined.find(kRow, at + 1)) {
          ++r.rows;
        }
        for (size_t at = piece.find(kRow); at != std::string_view::npos;
             at = piece.find(kRow, at + 1)) {
          ++r.rows;
        }
        carry = std::string(piece.substr(n - std::min<size_t>(n, kRow.size() - 1)));
      }
    }
    // The reply's own id key opens the message.
    if (r.rows > 0) --r.rows;
    return r;
  }

  int fd_ = -1;
  std::vector<char> buffer_;
  std::string pending_;
  int last_id_ = 0;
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
