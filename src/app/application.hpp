// The program from launch to exit: command line, start-up, serving the page
// through the bridge, and winding down on SIGINT, SIGTERM or a quit request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/app/bridge_routing.hpp"

namespace kavro::app {

struct LaunchOptions {
  bool headless = false;         // open no window at all
  bool browser = false;          // serve the page to a browser even where a window could open
  std::optional<uint16_t> port;  // first bridge port to try; 0: any free port
  AppInfo info;
};

struct CommandLine {
  enum class Action { Run, Version, Help, Error };
  Action action = Action::Run;
  LaunchOptions options;
  std::string error;  // for Action::Error
};

// --headless, --browser, --port N, --version, --help.
CommandLine parse_command_line(int argc, const char* const* argv);

std::string help_text();

// Builds the application, serves it until it is asked to exit and returns
// the process's exit code. When background work outlives the exit's bound it
// leaves the process at once instead (no static destructor ever runs under a
// live worker).
int run(LaunchOptions options);

}  // namespace kavro::app
