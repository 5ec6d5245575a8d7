#include "src/app/application.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kavro-engine/src/player.hpp"
#include "platform/nowplaying/now_playing.hpp"
#include "platform/shell/bridge_file.hpp"
#include "platform/shell/bridge_secret.hpp"
#include "platform/shell/bridge_server.hpp"
#include "platform/shell/opener.hpp"
#include "platform/system/system.hpp"
#include "src/common/log.hpp"
#include "src/app/app_paths.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/playback/routing.hpp"
#include "src/app/runtime.hpp"
#include "src/app/startup.hpp"

namespace kavro::app {

namespace {

// How long the exit waits for the worker pools before leaving without them.
constexpr auto kPoolExitBound = std::chrono::milliseconds(2000);
constexpr auto kBridgeCloseBound = std::chrono::milliseconds(500);

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The player's façade and the playback state exist before the setup hook,
// which selects the engine and gives the player its event sink.
void register_player_state(const AppHandle& app) {
  app.state().manage(std::make_shared<engine::ZazevAdaduv>());
  app.state().manage(std::make_shared<playback::PlaybackPrefs>());
}

// Where an exit request goes: the main loop, while there is one.
struct ExitSwitch {
  std::mutex mutex;
  Runtime* runtime = nullptr;
  std::function<void()> begin;

  void request() {
    std::lock_guard lock(mutex);
    if (runtime != nullptr && begin) runtime->post_main(begin);
  }
  void disarm() {
    std::lock_guard lock(mutex);
    runtime = nullptr;
  }
};

// Opens a page of our own that forwards to the address, so that the secret
// never appears on a command line; the opener is reaped on the blocking pool.
void open_page_in_browser(Runtime& runtime, const std::string& dir, const std::string& url,
                          std::string& launch_page) {
  auto page = shell::write_launch_page(dir, url);
  if (!page) {
    log("[bridge] cannot open a browser: {}", page.error());
    return;
  }
  launch_page = *page;
  auto pid = shell::spawn_opener(launch_page);
  if (!pid) {
    log("[bridge] cannot open a browser: {}", pid.error());
    return;
  }
  runtime.post_blocking([pid = *pid] { shell::wait_for_opener(pid); });
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--version") {
      out.action = CommandLine::Action::Version;
      return out;
    }
    if (a == "--help" || a == "-h") {
      out.action = CommandLine::Action::Help;
      return out;
    }
    if (a == "--headless") {
      out.options.headless = true;
      continue;
    }
    std::optional<std::string_view> port_text;
    if (a == "--port") {
      if (i + 1 >= argc) {
        out.action = CommandLine::Action::Error;
        out.error = "--port needs a port number";
        return out;
      }
      port_text = argv[++i];
    } else if (a.starts_with("--port=")) {
      port_text = a.substr(7);
    }
    if (port_text) {
      out.options.port = parse_port(*port_text);
      if (!out.options.port) {
        out.action = CommandLine::Action::Error;
        out.error = fmt::format("not a port number: {}", *port_text);
        return out;
      }
      continue;
    }
    out.action = CommandLine::Action::Error;
    out.error = fmt::format("unknown option {}", a);
    return out;
  }
  return out;
}

std::string help_text() {
  return fmt::format(
      "Usage: kavro-player [--headless] [--port N] [--version] [--help]\n"
      "\n"
      "Plays the music library in $XDG_DATA_HOME/{} and serves its window as a\n"
      "page on 127.0.0.1; the address to open is printed at start and written, with\n"
      "the port and the access token, to $XDG_RUNTIME_DIR/kavro-player/bridge.json.\n"
      "\n"
      "  --headless  open no browser window\n"
      "  --port N    serve on port N, or the next free one (default {}; 0: any free port)\n"
      "  --version   print the version and exit\n"
      "  --help      print this text and exit\n"
      "\n"
      "SIGINT or SIGTERM ends the player.\n",
      kAppIdentifier, shell::kDefaultBridgePort);
}

int run(LaunchOptions options) {
  // A page that disappears mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  Runtime runtime;
  auto exit_switch = std::make_shared<ExitSwitch>();
  exit_switch->runtime = &runtime;
  AppHandle app(runtime, [exit_switch] { exit_switch->request(); });
  runtime.on_exit_signals([exit_switch](int) { exit_switch->request(); });

  // Without a session bus the desktop shows nothing and media keys do not
  // reach us; the player itself works as before.
  if (auto np = nowplaying::kavro_np_connect(); !np) {
    log("[nowplaying] no session bus, now playing and media keys are off: {}", np.error());
  }

  // Ends the worker pools within the bound, or the process without them.
  auto wind_down = [&](int code) {
    exit_switch->disarm();
    nowplaying::kavro_np_disconnect();
    const int result = finish_workers_or_leave(runtime, kPoolExitBound, code);
    // Every worker has ended: the shared objects can go, the database last.
    app.state().clear();
    return result;
  };

  register_player_state(app);
  // Who we are, for the commands that report it.
  app.state().manage(std::make_shared<AppInfo>(options.info));

  auto dispatcher = std::make_shared<Dispatcher>(app);
  for (const auto& table : commands::all_command_tables()) {
    if (auto s = dispatcher->add(table); !s) {
      log("[commands] {}", s.error());
      return wind_down(70);
    }
  }

  if (auto s = setup(app, app_data_dir); !s) {
    std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
    return wind_down(1);
  }

  auto token = shell::make_bridge_secret();
  if (!token) {
    log("[bridge] {}", token.error());
    return wind_down(1);
  }
  shell::BridgeOptions bridge_options;
  bridge_options.token = *token;
  if (options.port) bridge_options.port = *options.port;
  auto started = shell::BridgeServer::start(std::move(bridge_options),
                                            make_bridge_handler(app, dispatcher, options.info));
  if (!started) {
    log("[bridge] {}", started.error());
    return wind_down(1);
  }
  std::shared_ptr<shell::BridgeServer> bridge = std::move(started).value();
  // The listener keeps its own share: an event in flight while the bridge
  // shuts down still finds it (and is dropped).
  const uint64_t listener = app.events().listen(
      [bridge](std::string_view event, const json& payload) { bridge->broadcast(event, payload); });

  const std::string url = bridge->page_url();
  // Printed before bridge.json appears, so that whoever sees the file sees the
  // line too.
  std::printf("%s %s is running; open %s\n", options.info.name.c_str(),
              options.info.version.c_str(), url.c_str());
  std::fflush(stdout);
  shell::BridgeFile bridge_file;
  std::string launch_page;
  std::string runtime_path;
  if (auto dir = shell::runtime_dir(); !dir) {
    log("[bridge] bridge.json not written: {}", dir.error());
  } else {
    runtime_path = dir->path;
    if (dir->fallback) log("[bridge] no usable XDG_RUNTIME_DIR; using {}", dir->path);
    auto file = shell::BridgeFile::write(
        dir->path,
        shell::BridgeFileInfo{url, bridge->port(), *token, static_cast<int64_t>(sys::process_id())});
    if (!file) {
      log("[bridge] bridge.json not written: {}", file.error());
    } else {
      bridge_file = std::move(file).value();
    }
  }

  if (!options.headless && shell::have_display() && !runtime_path.empty()) {
    open_page_in_browser(runtime, runtime_path, url, launch_page);
  }

  bool exiting = false;
  {
    std::lock_guard lock(exit_switch->mutex);
    exit_switch->begin = [&] {
      if (exiting) return;
      exiting = true;
      on_app_exit(app, RunEvent::ExitRequested);
      app.events().unlisten(listener);
      bridge->shutdown(kBridgeCloseBound);
      bridge_file.remove();
      shell::remove_file(launch_page);
      runtime.stop_main();
    };
  }

  runtime.run_main();

  on_app_exit(app, RunEvent::Exit);
  return wind_down(0);
}

}  // namespace kavro::app
