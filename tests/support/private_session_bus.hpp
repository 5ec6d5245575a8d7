// A private D-Bus session bus for one test, started with dbus-run-session, and
// a client connection to it over sd-bus. The bus ends when the object goes
// (or when the test process dies: the helper shell reads our end of a pipe).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Starts a throwaway session bus in a child process and talks to it as a D-Bus client. The child
// prints the bus address into one pipe, then blocks reading a second one whose write end the
// parent keeps, so closing that end stops the bus. Check ok() before handing address() to a
// BusClient, and check the client before using it. Failures are kept as state or returned as
// marker values, not thrown.
extern char** environ;

namespace kavro::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    if (::access("/usr/bin/dbus-run-session", X_OK) != 0) {
      why_ = "dbus-run-session is not installed (package dbus)";
      return;
    }
    int out[2], in[2];
    // O_CLOEXEC keeps these descriptors out of other programs the test starts; a stray copy of
    // in[1] there would keep the shell's cat from seeing end of file. The dup2 actions below clear
    // the flag on the two copies the child needs.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // The daemon's complaints about resource limits in containers are noise.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The address, then wait until the test closes its end of the pipe.
    const char* script = "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
    const char* argv[] = {"dbus-run-session", "--", "sh", "-c", script, nullptr};
    const int rc = ::posix_spawn(&pid_, "/usr/bin/dbus-run-session", &fa, nullptr,
                                 const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    keep_alive_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      why_ = "cannot start dbus-run-session";
      pid_ = -1;
      return;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 200 ms lets the loop look at the 10 s deadline again even when the
      // child prints nothing.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const size_t nl = line.find('\n');
    // A newline at position 0 means the shell's address variable was empty. The child is still
    // recorded in pid_, so the destructor reaps it.
    if (nl == std::string::npos || nl == 0) {
      why_ = "dbus-run-session printed no address";
      return;
    }
    address_ = line.substr(0, nl);
  }

  ~PrivateSessionBus() {
    // Closing the pipe gives cat its end of file, and the session ends with it. This must come
    // before the wait, which would otherwise run its full 100 x 20 ms = 2 s and end in SIGTERM.
    if (keep_alive_ >= 0) ::close(keep_alive_);
    // With -1, waitpid and kill would mean any child and all processes, so they run only for a
    // real pid.
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        ::usleep(20000);
      }
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
    }
  }

  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& why_not() const { return why_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int keep_alive_ = -1;
  std::string address_;
  std::string why_;
};

// A client connection to a bus by address.
class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    // sd_bus_start only begins the connection; the handshake goes on during later calls. A
    // non-null bus_ thus means that the setup was accepted, not that the bus has answered.
    if (r >= 0) r = sd_bus_start(bus_);
    if (r < 0) {
      sd_bus_unref(bus_);
      bus_ = nullptr;
    }
  }
  ~BusClient() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  sd_bus* get() const { return bus_; }
  explicit operator bool() const { return bus_ != nullptr; }

  // Calls a method without arguments; 0 or the negative errno, with the
  // error's name in *error_name.
  int call(const std::string& dest, const char* iface, const char* member,
           std::string* error_name = nullptr) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, dest.c_str(), "/org/mpris/MediaPlayer2", iface, member,
                                     &error, &reply, "");
    // error.name belongs to error, so it is copied before the free below. After a successful call
    // *error_name keeps its old content.
    if (error_name != nullptr && error.name != nullptr) *error_name = error.name;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 0;
  }

  std::string string_property(const std::string& dest, const char* iface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus_, dest.c_str(), "/org/mpris/MediaPlayer2", iface,
                                             name, &error, &value);
    sd_bus_error_free(&error);
    // The library allocates value for the caller, so it is copied into out first and freed
    // afterwards; on failure it is still null, which free accepts.
    std::string out = r >= 0 && value != nullptr ? value : "<error>";
    free(value);
    return out;
  }

  int64_t int64_property(const std::string& dest, const char* iface, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The caller gets this -1 when the read fails, so a property that really is -1 looks the same.
    int64_t value = -1;
    sd_bus_get_property_trivial(bus_, dest.c_str(), "/org/mpris/MediaPlayer2", iface, name, &error,
                                'x', &value);
    sd_bus_error_free(&error);
    return value;
  }

  // The Metadata dictionary, each value rendered as text: strings as they
  // are, a list of strings joined with "|", integers in decimal, object paths
  // as they are. {"<error>": ...} when it could not be read.
  std::map<std::string, std::string> metadata(const std::string& dest) {
    std::map<std::string, std::string> out;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r =
        sd_bus_get_property(bus_, dest.c_str(), "/org/mpris/MediaPlayer2",
                            "org.mpris.MediaPlayer2.Player", "Metadata", &error, &reply, "a{sv}");
    sd_bus_error_free(&error);
    if (r < 0) return {{"<error>", std::to_string(r)}};
    r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    // Entering returns 0 at the end of the array and a negative value on an error; either ends the
    // loop and keeps the entries read so far.
    while (r >= 0 && sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(reply, "s", &key);
      const std::string k = key;
      char type = 0;
      const char* contents = nullptr;
      sd_bus_message_peek_type(reply, &type, &contents);
      const std::string sig = contents;
      sd_bus_message_enter_container(reply, 'v', contents);
      if (sig == "s" || sig == "o") {
        const char* v = nullptr;
        sd_bus_message_read_basic(reply, sig[0], &v);
        out[k] = v;
      } else if (sig == "x") {
        int64_t v = 0;
        sd_bus_message_read_basic(reply, 'x', &v);
        out[k] = std::to_string(v);
      } else if (sig == "as") {
        // sd-bus allocates the array and each string, so both are freed here. A list of "A" and
        // "B" becomes "A|B", and an empty list an empty text.
        char** list = nullptr;
        sd_bus_message_read_strv(reply, &list);
        std::string joined;
        for (char** p = list; p != nullptr && *p != nullptr; ++p) {
          if (!joined.empty()) joined += "|";
          joined += *p;
          free(*p);
        }
        free(list);
        out[k] = joined;
      } else {
        // The value must be consumed before the variant can be exited. A double, for instance, is
        // skipped and shown as "<d>".
        sd_bus_message_skip(reply, contents);
        out[k] = "<" + sig + ">";
      }
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    return out;
  }

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace kavro::test
