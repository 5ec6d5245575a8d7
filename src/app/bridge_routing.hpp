// From the bridge to the command layer: each call a page makes is either one
// of the shell's own operations, a program command, or refused.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/bridge_server.hpp"
#include "src/app/app_handle.hpp"
#include "src/app/dispatcher.hpp"

namespace kavro::app {

// What "app:info" tells a page.
struct AppInfo {
  std::string name = "KAVRO Player Tolvane";
  std::string version;
  std::string identifier = "com.brelham.kavro.player.tolvane";
};

// The shell's own operations, which never reach the dispatcher:
//   "app:info"  -> {"name", "version", "identifier"}
//   "app:exit"  -> null, then the application exits (as on SIGTERM)
// Everything else goes to the dispatcher; a name it does not know is answered
// "Command {name} not found".
shell::CallHandler make_bridge_handler(AppHandle app, std::shared_ptr<Dispatcher> dispatcher,
                                       AppInfo info);

// Lets the bridge serve before the library is open: the page's files go out
// at once, while every call waits here, in the order it came, until the
// start-up has finished. Then the waiting calls go to `inner` and later ones
// pass straight through; or, when the start-up failed, each is answered with
// its error.
class CallGate {
 public:
  explicit CallGate(shell::CallHandler inner);
  // The handler to start the bridge with; it may outlive the gate.
  shell::CallHandler handler() const;
  void open();
  void fail(std::string error);
  // How many calls wait now.
  size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kavro::app
