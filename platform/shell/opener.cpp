/*
 * Starts xdg-open as a child process and later collects its exit status. spawn_opener returns
 * without waiting, so each pid it hands out needs one wait_for_opener call, or the ended child
 * stays a zombie. have_display is a separate check that spawn_opener does not make itself.
 */
#include "platform/shell/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/system/process_environment.hpp"

namespace kavro::shell {

bool have_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (v != nullptr && v[0] != '\0') return true;
  }
  return false;
}

Result<int> spawn_opener(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv wants writable char pointers, hence the local copies.
  std::string program = "xdg-open";
  std::string arg = target;
  char* argv[] = {program.data(), arg.data(), nullptr};
  // The browser or file manager starts with the user's environment, not with
  // what the player set for its own window.
  sys::ChildEnvironment env;
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, env.get());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return err(fmt::format("cannot start xdg-open: {}", std::strerror(rc)));
  return static_cast<int>(pid);
}

int wait_for_opener(int pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    // An opener ended by a signal has no exit status and gives -1 too.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace kavro::shell
