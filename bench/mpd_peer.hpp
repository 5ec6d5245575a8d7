// MPD as the peer of the scan benchmarks: a private daemon (own config,
// database, socket; no audio output) over a given music folder, whose
// database update is timed the way a user would see it: "mpc update --wait".
//
// MPD is not a build or CI dependency. When mpd or mpc is not installed,
// available() is false and the benchmarks print "-" in MPD's column.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct PeerFigures {
  double wall_s = 0;
  double cpu_s = 0;        // the daemon's user + system time during the update
  double read_mb = 0;      // bytes the daemon read during the update
  double peak_rss_mb = 0;  // the daemon's high-water mark since it started
};

class MpdPeer {
 public:
  static bool available() {
    return std::system("command -v mpd >/dev/null 2>&1 && command -v mpc >/dev/null 2>&1") == 0;
  }

  // Starts a daemon over `music` with its files under `work` (made afresh,
  // unless `keep_database`: then a database an earlier daemon left there is
  // loaded at start-up, as after a restart).
  MpdPeer(const std::filesystem::path& music, const std::filesystem::path& work,
          bool keep_database = false)
      : work_(work), keep_(keep_database) {
    if (!keep_database) std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    socket_ = (work / "socket").string();
    std::ofstream(work / "mpd.conf") << "music_directory \"" << music.string() << "\"\n"
                                     << "db_file \"" << (work / "db").string() << "\"\n"
                                     << "state_file \"" << (work / "state").string() << "\"\n"
                                     << "bind_to_address \"" << socket_ << "\"\n"
                                     << "auto_update \"no\"\nzeroconf_enabled \"no\"\n"
                                     // A whole library's listing is far beyond
                                     // the default 8 MB a client may be owed.
                                     << "max_output_buffer_size \"1048576\"\n"
                                     << "audio_output {\n  type \"null\"\n  name \"none\"\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string conf = (work / "mpd.conf").string();
      const std::string log = (work / "log").string();
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execlp("mpd", "mpd", "--no-daemon", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once the socket answers.
    for (int i = 0; i < 200 && !mpc("status"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  ~MpdPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!keep_) {
      std::error_code ec;
      std::filesystem::remove_all(work_, ec);
    }
  }

  MpdPeer(const MpdPeer&) = delete;
  MpdPeer& operator=(const MpdPeer&) = delete;

  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  pid_t pid() const { return pid_; }

  // One protocol command on a connection of its own, its whole answer read
  // (up to the closing "OK" line): the bytes of the answer, or none when it
  // failed ("ACK") or the daemon did not answer.
  std::optional<size_t> command(const std::string& line) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    std::optional<size_t> result;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      std::string got;
      std::vector<char> buf(1 << 20);
      // The greeting "OK MPD x.y.z\n" first.
      bool greeted = false;
      size_t bytes = 0;
      const std::string request = line + "\n";
      for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        if (!greeted) {
          got.append(buf.data(), static_cast<size_t>(n));
          const size_t eol = got.find('\n');
          if (eol == std::string::npos) continue;
          greeted = true;
          got.erase(0, eol + 1);
          if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            break;
          continue;
        }
        bytes += static_cast<size_t>(n);
        // Only the tail is kept, to find the closing line.
        got.append(buf.data(), static_cast<size_t>(n));
        if (got.size() > 4096) got.erase(0, got.size() - 4096);
        if (got.size() >= 3 && got.compare(got.size() - 3, 3, "OK\n") == 0 &&
            (got.size() == 3 || got[got.size() - 4] == '\n')) {
          result = bytes;
          break;
        }
        if (const size_t ack = got.rfind("ACK ");
            ack != std::string::npos && (ack == 0 || got[ack - 1] == '\n') && got.back() == '\n') {
          break;
        }
      }
    }
    ::close(fd);
    return result;
  }

  // Resident memory now and at its highest, in MB.
  double rss_mb() const { return status_kb("VmRSS:") / 1024.0; }

  // One database update, waited for; none when the daemon did not answer.
  //
  // MPD runs its update thread at the idle scheduling priority, which on a
  // busy machine measures the machine rather than MPD (it can sit for
  // minutes without the processor). Ours imports at ordinary priority, so
  // while the update runs its thread is put back to ordinary priority too
  // (this needs root or CAP_SYS_NICE; without it MPD's figures may be slow).
  std::optional<PeerFigures> update() {
    std::atomic<bool> updating{true};
    std::thread ordinary([&] {
      while (updating.load()) {
        ordinary_priority();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const double cpu0 = cpu_seconds();
    const double read0 = read_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    const bool updated = mpc("update --wait");
    updating.store(false);
    ordinary.join();
    if (!updated) return std::nullopt;
    PeerFigures f;
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu_s = cpu_seconds() - cpu0;
    f.read_mb = (read_bytes() - read0) / 1e6;
    f.peak_rss_mb = status_kb("VmHWM:") / 1024.0;
    return f;
  }

  // Every thread of the daemon at the idle priority goes to ordinary.
  void ordinary_priority() const {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
      if (tid > 0 && ::sched_getscheduler(tid) == SCHED_IDLE) {
        sched_param p{};
        (void)::sched_setscheduler(tid, SCHED_OTHER, &p);
      }
    }
  }

  bool mpc(const std::string& args) const {
    const std::string cmd = "MPD_HOST='" + socket_ + "' mpc -q " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  std::string proc(const char* name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // utime + stime of every thread, from /proc/<pid>/stat.
  double cpu_seconds() const {
    const std::string stat = proc("stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  double read_bytes() const {
    std::istringstream in(proc("io"));
    std::string key;
    double value = 0;
    while (in >> key >> value) {
      if (key == "rchar:") return value;
    }
    return 0;
  }

  double status_kb(const std::string& key) const {
    std::istringstream in(proc("status"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
    }
    return 0;
  }

 private:
  std::filesystem::path work_;
  bool keep_ = false;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace bench
