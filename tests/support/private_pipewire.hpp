// A private PipeWire sound server for one test: the daemon with a null sink
// and WirePlumber (its session manager, on a private D-Bus session bus) in a
// runtime directory of their own, so nothing of the machine's own audio is
// touched. Tests skip when the programs are missing or do not come up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

namespace kavro::test {

inline bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// A child process with its own environment, stopped (SIGTERM, then SIGKILL)
// when the object goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { stop(SIGTERM); }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop(SIGTERM);
      pid_ = o.pid_;
      o.pid_ = -1;
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits for the exit; its status, or -1 (killed after `timeout`, or never ran).
  int wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        stop(SIGKILL);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends `sig` and waits up to 2 s for the exit, then kills.
  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PrivatePipeWire {
 public:
  static constexpr const char* kSink = "kavro-test-sink";

  PrivatePipeWire() {
    for (const char* p : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-run-session",
                          "/usr/bin/pw-cli", "/usr/bin/pw-record"}) {
      if (!executable(p)) {
        why_ = std::string(p) + " is not installed";
        return;
      }
    }
    const auto run = dir_.path() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    runtime_ = run.string();
    write_file(dir_.path() / "pipewire.conf", config());
    env_ = {"XDG_RUNTIME_DIR=" + runtime_,
            "PIPEWIRE_RUNTIME_DIR=" + runtime_,
            "XDG_STATE_HOME=" + (dir_.path() / "state").string(),
            "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
            "HOME=" + dir_.path().string(),
            "PATH=/usr/bin:/bin"};
    daemon_ = Child({"/usr/bin/pipewire", "-c", (dir_.path() / "pipewire.conf").string()}, env_,
                    log_path());
    if (!wait_for([&] { return std::filesystem::exists(run / "pipewire-0"); },
                  std::chrono::seconds(5))) {
      why_ = "the PipeWire daemon did not start (see " + log_path() + ")";
      return;
    }
    manager_ = Child({"/usr/bin/dbus-run-session", "--", "/usr/bin/wireplumber"}, env_, log_path());
    ok_ = daemon_.running() && manager_.running();
    if (!ok_) why_ = "WirePlumber did not start (see " + log_path() + ")";
  }

  ~PrivatePipeWire() {
    // The session manager leaves when its daemon does.
    daemon_.stop(SIGTERM);
    manager_.stop(SIGTERM);
  }

  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  // Stops the daemon (the session manager follows it).
  void kill_daemon() { daemon_.stop(SIGKILL); }

  // Starts the daemon and its session manager again after kill_daemon();
  // false when they do not come back.
  bool restart_daemon() {
    daemon_.stop(SIGKILL);
    manager_.stop(SIGTERM);
    const auto run = std::filesystem::path(runtime_);
    std::error_code ec;
    std::filesystem::remove(run / "pipewire-0", ec);
    std::filesystem::remove(run / "pipewire-0.lock", ec);
    daemon_ = Child({"/usr/bin/pipewire", "-c", (dir_.path() / "pipewire.conf").string()}, env_,
                    log_path());
    if (!wait_for([&] { return std::filesystem::exists(run / "pipewire-0"); },
                  std::chrono::seconds(5))) {
      return false;
    }
    manager_ = Child({"/usr/bin/dbus-run-session", "--", "/usr/bin/wireplumber"}, env_, log_path());
    return daemon_.running() && manager_.running();
  }

  bool ok() const { return ok_; }
  // Both programs still run (a session manager that cannot start in this
  // environment leaves soon after it is spawned).
  bool running() { return daemon_.running() && manager_.running(); }
  const std::string& why_not() const { return why_; }
  const std::string& runtime_dir() const { return runtime_; }
  std::string log_path() const { return (dir_.path() / "server.log").string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs a PipeWire tool against this server; its exit status (-1: not run).
  int tool(const std::vector<std::string>& argv) const {
    Child c(argv, env_, log_path());
    return c.wait_exit(std::chrono::seconds(5));
  }
  // Starts a PipeWire tool against this server in the background.
  Child spawn(const std::vector<std::string>& argv) const { return Child(argv, env_, log_path()); }

  template <class Pred>
  static bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  static std::string config() {
    return R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    support.dbus = false
    mem.mlock-all = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
               priority.driver = 20000 } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = kavro-test-sink
               node.description = "Kavro test sink" media.class = Audio/Sink audio.position = [ FL FR ]
               monitor.channel-volumes = false object.linger = true } }
]
)";
  }

  TempDir dir_;
  std::string runtime_;
  std::vector<std::string> env_;
  Child daemon_;
  Child manager_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace kavro::test
