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
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kavro-engine/src/player.hpp"
#include "platform/nowplaying/now_playing.hpp"
#include "platform/shell/bridge_file.hpp"
#include "platform/shell/bridge_secret.hpp"
#include "platform/shell/bridge_server.hpp"
#include "platform/shell/instance_lock.hpp"
#include "platform/shell/opener.hpp"
#include "platform/system/system.hpp"
#include "platform/system/thread_name.hpp"
#include "platform/window/native_window.hpp"
#include "src/app/app_paths.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/desktop/browser_host.hpp"
#include "src/app/desktop/menus.hpp"
#include "src/app/desktop/native_host.hpp"
#include "src/app/now_playing_relay.hpp"
#include "src/app/playback/routing.hpp"
#include "src/app/process_cells.hpp"
#include "src/app/runtime.hpp"
#include "src/app/startup.hpp"
#include "src/common/log.hpp"
#include "src/common/startup_trace.hpp"
#include "src/scan/ogg_capability.hpp"

namespace kavro::app {

namespace {

// How long the exit waits for the worker pools before leaving without them.
constexpr auto kPoolExitBound = std::chrono::milliseconds(2000);
constexpr auto kBridgeCloseBound = std::chrono::milliseconds(500);
// How long a second start waits for the running player's address (that
// player may still be opening its library).
constexpr auto kRunningPlayerWait = std::chrono::seconds(10);
// How long an exit request waits for the main loop to take it up. A command
// that cannot be stopped (a device call that hangs) must not keep the player
// running against the user's wish.
constexpr auto kMainLoopExitBound = std::chrono::milliseconds(5000);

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

// Where an exit request goes: the main loop, while there is one. When the
// loop is still busy after a bound, the request's own thread removes the
// files that announce the player and leaves the process.
struct ExitSwitch : std::enable_shared_from_this<ExitSwitch> {
  std::mutex mutex;
  Runtime* runtime = nullptr;
  std::function<void()> begin;
  // Removes bridge.json and the launch page; runs once, on whichever side
  // comes first.
  std::function<void()> cleanup;
  std::mutex cleanup_mutex;
  bool cleaned_up = false;
  std::atomic<bool> main_ended{false};
  std::atomic<bool> watchdog_started{false};
  // A request heard during start-up, before there was anything to run: it
  // is taken up once the switch is armed (a SIGTERM sent as soon as
  // bridge.json appears must not be lost).
  bool requested_early = false;

  void request() {
    std::lock_guard lock(mutex);
    if (runtime == nullptr) return;
    if (!begin) {
      requested_early = true;
      return;
    }
    runtime->post_main(begin);
    if (!watchdog_started.exchange(true)) {
      std::thread([self = shared_from_this()] {
        sys::name_this_thread("exit-watchdog");
        std::this_thread::sleep_for(kMainLoopExitBound);
        if (self->main_ended.load()) return;
        log("[exit] the main loop did not take up the exit within {} ms; leaving without it",
            kMainLoopExitBound.count());
        self->clean_up();
        std::fflush(nullptr);
        std::_Exit(0);
      }).detach();
    }
  }
  void clean_up() {
    std::lock_guard lock(cleanup_mutex);
    if (cleaned_up) return;
    cleaned_up = true;
    if (cleanup) cleanup();
  }
  void disarm() {
    {
      std::lock_guard lock(mutex);
      runtime = nullptr;
    }
    // What the cleanup refers to ends with the caller.
    std::lock_guard lock(cleanup_mutex);
    cleanup = nullptr;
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

// Takes the library's lock into `held`. False when another player holds it:
// its address (from its bridge.json, once it serves) has then been printed,
// and nothing of the library or the bridge was touched.
bool claim_library(const std::string& dir, const AppInfo& info,
                   std::optional<shell::InstanceLock>& held) {
  const auto deadline = std::chrono::steady_clock::now() + kRunningPlayerWait;
  std::optional<std::string> runtime;
  for (;;) {
    auto lock = shell::InstanceLock::try_acquire(dir);
    if (!lock) {
      // A data directory that cannot be used is reported by the library's
      // open, which fails on it too.
      log("[instance] {}; another player on this library would not be stopped", lock.error());
      return true;
    }
    if (*lock) {
      held = std::move(*lock);
      return true;
    }
    const std::optional<int64_t> pid = shell::InstanceLock::holder_pid(dir);
    if (!runtime) {
      if (auto d = shell::runtime_dir()) runtime = d->path;
    }
    if (pid && runtime) {
      if (auto running = shell::read_bridge_file(*runtime); running && running->pid == *pid) {
        std::printf("%s is already running for this library; open %s\n", info.name.c_str(),
                    running->url.c_str());
        std::fflush(stdout);
        return false;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::printf("%s is already running for this library (pid %s); its address is not known here\n",
                  info.name.c_str(), pid ? std::to_string(*pid).c_str() : "unknown");
      std::fflush(stdout);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Ends the worker pools within the bound, or the process without them.
int wind_down_workers(Runtime& runtime, ExitSwitch& exit_switch, const AppHandle& app, int code) {
  exit_switch.disarm();
  nowplaying::kavro_np_disconnect();
  const int result = finish_workers_or_leave(runtime, kPoolExitBound, code);
  // The watcher's drain thread may be inside a reconcile that holds the
  // database and the application; it must end before they go.
  if (const auto* watcher = WATCH_MANAGER.get(); watcher != nullptr && *watcher) {
    (*watcher)->raise_stop_flag();
    if (!(*watcher)->wait_stopped(kPoolExitBound)) {
      log("[exit] the folder watcher did not finish within {} ms; leaving without it",
          kPoolExitBound.count());
      std::fflush(nullptr);
      std::_Exit(result);
    }
  }
  // Every worker has ended: the shared objects can go, the database last.
  app.state().clear();
  return result;
}

// Without a session bus the desktop shows nothing and media keys do not
// reach us; the player itself works as before.
void connect_now_playing() {
  if (auto np = nowplaying::kavro_np_connect(); !np) {
    log("[nowplaying] no session bus, now playing and media keys are off: {}", np.error());
  }
}

// False when a command table could not be added (logged).
bool add_command_tables(Dispatcher& dispatcher) {
  for (const auto& table : commands::all_command_tables()) {
    if (auto s = dispatcher.add(table); !s) {
      log("[commands] {}", s.error());
      return false;
    }
  }
  return true;
}

// Media keys and the desktop's view of playback while no page is there.
std::shared_ptr<NowPlayingRelay> make_now_playing_relay(
    const AppHandle& app, const std::shared_ptr<Dispatcher>& dispatcher) {
  return std::make_shared<NowPlayingRelay>(
      app, [weak = std::weak_ptr<Dispatcher>(dispatcher)](std::string_view name, json args,
                                                          std::function<void()> done) {
        auto d = weak.lock();
        if (!d) return;
        CommandRequest request{std::string(name), CommandArgs{std::move(args)},
                               Responder([done = std::move(done)](CommandReply) { done(); })};
        (void)d->dispatch_command(request);
      });
}

Result<std::unique_ptr<shell::BridgeServer>> start_bridge(
    const std::shared_ptr<NowPlayingRelay>& relay, const LaunchOptions& options,
    const std::string& token, shell::CallHandler handler) {
  shell::BridgeOptions bridge_options;
  bridge_options.token = token;
  if (options.port) bridge_options.port = *options.port;
  bridge_options.on_pages_changed = [relay](size_t pages) { relay->pages_changed(pages); };
  return shell::BridgeServer::start(std::move(bridge_options), std::move(handler));
}

// Writes bridge.json, which tells others where this player serves, into
// `bridge_file`. Returns the runtime directory, empty when there is none.
std::string write_bridge_file(const std::string& url, uint16_t port, const std::string& token,
                              shell::BridgeFile& bridge_file) {
  std::string runtime_path;
  if (auto dir = shell::runtime_dir(); !dir) {
    log("[bridge] bridge.json not written: {}", dir.error());
  } else {
    runtime_path = dir->path;
    if (dir->fallback) log("[bridge] no usable XDG_RUNTIME_DIR; using {}", dir->path);
    auto file = shell::BridgeFile::write(
        dir->path,
        shell::BridgeFileInfo{url, port, token, static_cast<int64_t>(sys::process_id())});
    if (!file) {
      log("[bridge] bridge.json not written: {}", file.error());
    } else {
      bridge_file = std::move(file).value();
    }
  }
  return runtime_path;
}

// Hands the exit switch what an exit does: `begin` on the main loop, and
// `cleanup` on whichever side comes first.
void arm_exit_switch(ExitSwitch& exit_switch, std::function<void()> cleanup,
                     std::function<void()> begin) {
  bool early = false;
  {
    std::lock_guard lock(exit_switch.mutex);
    std::lock_guard cleanup_lock(exit_switch.cleanup_mutex);
    exit_switch.cleanup = std::move(cleanup);
    exit_switch.begin = std::move(begin);
    early = std::exchange(exit_switch.requested_early, false);
  }
  if (early) exit_switch.request();
}

// The page in a window of its own, or none (said why) when the window cannot
// open: the page then goes to the browser as without a display.
std::shared_ptr<window::NativeWindows> open_window(const AppHandle& app,
                                                   const shell::BridgeServer& bridge,
                                                   const AppInfo& info, const std::string& url) {
  NativeWindowOptions o;
  // "n=1" tells the page that the window owns the menu bar.
  o.page_url = url + "&n=1";
  o.origin = bridge.origin() + "/";
  o.title = info.name;
  o.version = info.version;
  if (auto resources = scan::ogg_capability::find_resource_dir()) {
    o.icon_path = (*resources / "icons" / "kavro-player-256.png").string();
  }
  if (auto dir = app_data_dir()) o.drawing_file = *dir + "/" + kWindowDrawingFile;
  auto opened = open_native_window(app, o);
  if (!opened) {
    log("[window] no window of its own ({}); the page goes to the browser", opened.error());
    return nullptr;
  }
  return std::move(opened).value();
}

// Whether the page is meant for a window of its own: a display, and neither
// --headless nor --browser. (A build without one says so when it tries.)
bool window_wanted(const LaunchOptions& options) {
  return !options.headless && !options.browser && shell::have_display();
}

// The page without a window of its own: in the desktop's browser (never with
// --headless), whose launch page is named in `launch_page`.
void show_page_in_browser(const AppHandle& app, Runtime& runtime, const LaunchOptions& options,
                          const std::string& url, const std::string& runtime_path,
                          std::string& launch_page) {
  app.state().manage(std::shared_ptr<WindowHost>(std::make_shared<BrowserWindowHost>(app)));
  if (!options.headless && shell::have_display() && !runtime_path.empty()) {
    open_page_in_browser(runtime, runtime_path, url, launch_page);
  }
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
    if (a == "--browser") {
      out.options.browser = true;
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
      "Usage: kavro-player [--headless] [--browser] [--port N] [--version] [--help]\n"
      "\n"
      "Plays the music library in $XDG_DATA_HOME/{} in a window of its own. Its\n"
      "page is served on 127.0.0.1; without a display, with --browser or in a build\n"
      "without a native window it goes to the desktop's browser instead. The address\n"
      "to open is printed at start and written, with the port and the access token,\n"
      "to $XDG_RUNTIME_DIR/kavro-player/bridge.json.\n"
      "\n"
      "  --headless  open no window and no browser\n"
      "  --browser   show the page in the desktop's browser, not in a window\n"
      "  --port N    serve on port N, or the next free one (default {}; 0: any free port)\n"
      "  --version   print the version and exit\n"
      "  --help      print this text and exit\n"
      "\n"
      "SIGINT, SIGTERM or SIGHUP ends the player.\n",
      kAppIdentifier, shell::kDefaultBridgePort);
}

int run(LaunchOptions options) {
  startup_mark("run");
  // A page that disappears mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // While no other thread runs: what the window's toolkit reads from the
  // environment when it starts.
  if (window_wanted(options)) {
    if (auto dir = app_data_dir()) window::prepare_process(*dir + "/" + kWindowDrawingFile);
  }

  // One player per library, decided before the library, the session bus or
  // the bridge is touched. Released only when the process ends, after the
  // database has closed.
  std::optional<shell::InstanceLock> library_lock;
  if (auto dir = app_data_dir(); dir && !claim_library(*dir, options.info, library_lock)) {
    return 0;
  }

  startup_mark("library lock taken");
  Runtime runtime;
  auto exit_switch = std::make_shared<ExitSwitch>();
  exit_switch->runtime = &runtime;
  AppHandle app(runtime, [exit_switch] { exit_switch->request(); });
  runtime.on_exit_signals([exit_switch](int) { exit_switch->request(); });

  auto wind_down = [&](int code) { return wind_down_workers(runtime, *exit_switch, app, code); };

  register_player_state(app);
  // Who we are, for the commands that report it.
  app.state().manage(std::make_shared<AppInfo>(options.info));
  // In place before a window can look for it; the setup hook installs it.
  app.state().manage(std::make_shared<menus::AppMenu>());

  auto dispatcher = std::make_shared<Dispatcher>(app);
  if (!add_command_tables(*dispatcher)) return wind_down(70);

  auto relay = make_now_playing_relay(app, dispatcher);
  app.state().manage(relay);

  // With a window of its own the bridge listens and the window opens while
  // the library is still opening: the page loads meanwhile and its calls wait
  // at the gate. Without one, the bridge starts once the library is open.
  const bool with_window = window_wanted(options);
  CallGate gate(make_bridge_handler(app, dispatcher, options.info));
  std::shared_ptr<shell::BridgeServer> bridge;
  std::string token;
  auto listen = [&]() -> Status {
    auto secret = shell::make_bridge_secret();
    if (!secret) return err(secret.error());
    token = *secret;
    auto started = start_bridge(relay, options, token, gate.handler());
    if (!started) return err(started.error());
    bridge = std::move(started).value();
    startup_mark("bridge listening");
    return {};
  };
  std::shared_ptr<window::NativeWindows> windows;
  std::thread window_opener;
  if (with_window) {
    if (auto s = listen(); !s) {
      log("[bridge] {}", s.error());
      return wind_down(1);
    }
    window_opener = std::thread([&app, &windows, &bridge, &options] {
      sys::name_this_thread("window-open");
      windows = open_window(app, *bridge, options.info, bridge->page_url());
    });
  }

  connect_now_playing();
  startup_mark("session bus tried");

  Status set_up = setup(app, app_data_dir);
  startup_mark("setup done");
  if (!set_up) {
    gate.fail(set_up.error());
    std::fprintf(stderr, "Failed to setup app: %s\n", set_up.error().c_str());
    if (window_opener.joinable()) window_opener.join();
    const bool had_window = windows != nullptr;
    close_native_window(app, windows);
    if (bridge) bridge->shutdown(kBridgeCloseBound);
    const int code = wind_down(1);
    if (had_window) {
      // As at the end below: WebKit's exit handlers cannot run here.
      std::fflush(nullptr);
      std::_Exit(code);
    }
    return code;
  }
  if (!bridge) {
    if (auto s = listen(); !s) {
      log("[bridge] {}", s.error());
      return wind_down(1);
    }
  }
  gate.open();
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
  const std::string runtime_path = write_bridge_file(url, bridge->port(), token, bridge_file);

  // The window may still be on its way; whoever waits for bridge.json need
  // not wait for it too.
  if (window_opener.joinable()) window_opener.join();
  const bool had_window = windows != nullptr;
  if (!windows) show_page_in_browser(app, runtime, options, url, runtime_path, launch_page);
  startup_mark("page shown");

  bool exiting = false;
  arm_exit_switch(
      *exit_switch,
      [&] {
        bridge_file.remove();
        shell::remove_file(launch_page);
      },
      [&] {
        if (exiting) return;
        exiting = true;
        on_app_exit(app, RunEvent::ExitRequested);
        app.events().unlisten(listener);
        close_native_window(app, windows);
        bridge->shutdown(kBridgeCloseBound);
        exit_switch->clean_up();
        runtime.stop_main();
      });

  runtime.run_main();
  exit_switch->main_ended = true;

  on_app_exit(app, RunEvent::Exit);
  const int code = wind_down(0);
  if (had_window) {
    // WebKit's own exit handlers must run on the thread that ran the window,
    // which has ended; everything of ours is closed by now.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace kavro::app
