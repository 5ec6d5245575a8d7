/*
 * Connects the application to the platform's native windows in both directions. open_native_window
 * starts the window, registers a NativeWindowHost in the application state and links the menu's
 * renderer to the window; close_native_window undoes the menu link and drops the caller's pointer.
 * The host and the renderer hold the windows weakly, so they do not keep them alive, and a host
 * call made after the windows have gone returns an error.
 */
#include "src/app/desktop/native_host.hpp"

#include <utility>

#include "platform/shell/opener.hpp"
#include "src/app/desktop/menus.hpp"

namespace kavro::app {

namespace {

// The trailing slash ends the host name: without it the prefix test would also take a longer host
// that begins the same way.
constexpr std::string_view kMakerSite = "https://kavro.brelham.com/";

}  // namespace

bool external_link_allowed(std::string_view uri) {
  return uri.starts_with("mailto:") || uri.starts_with(kMakerSite);
}

Result<bool> NativeWindowHost::focus_manual() {
  auto windows = windows_.lock();
  if (!windows) return err("the window is closing");
  return windows->focus_window("manual");
}

Status NativeWindowHost::open_manual(const ManualWindowRequest& request) {
  auto windows = windows_.lock();
  if (!windows) return err("the window is closing");
  window::SecondaryWindowOptions o;
  // focus_manual asks for this same label; change both together, or an open manual is no longer
  // found.
  o.label = "manual";
  o.title = kManualTitle;
  o.url = request.viewer_url;
  o.width = kManualWidth;
  o.height = kManualHeight;
  o.min_width = kManualMinWidth;
  o.min_height = kManualMinHeight;
  o.init_script = request.init_script;
  return windows->open_window(o);
}

Result<MainWindowGeometry> NativeWindowHost::main_window_geometry() {
  auto windows = windows_.lock();
  if (!windows) return err("the window is closing");
  auto g = windows->main_window_geometry();
  if (!g) return std::move(g).take_error();
  return MainWindowGeometry{g->width, g->height, g->scale};
}

Status NativeWindowHost::set_main_window_size(int width, int height) {
  auto windows = windows_.lock();
  if (!windows) return err("the window is closing");
  return windows->set_main_window_size(width, height);
}

Status NativeWindowHost::set_main_window_resizable(bool resizable) {
  auto windows = windows_.lock();
  if (!windows) return err("the window is closing");
  return windows->set_main_window_resizable(resizable);
}

Status NativeWindowHost::set_main_window_always_on_top(bool on_top) {
  auto windows = windows_.lock();
  if (!windows) return err("the window is closing");
  return windows->set_main_window_always_on_top(on_top);
}

Result<std::shared_ptr<window::NativeWindows>> open_native_window(
    const AppHandle& app, const NativeWindowOptions& options) {
  window::MainWindowOptions o;
  o.title = options.title;
  o.version = options.version;
  o.url = options.page_url;
  o.icon_path = options.icon_path;
  o.drawing_file = options.drawing_file;
  o.own_origins = {options.origin};
  o.on_menu_item = [app](const std::string& id, std::optional<bool> checked) {
    // A check state that comes with the event is noted before routing, so that whatever the
    // routing starts finds the menu up to date.
    if (checked) {
      if (auto menu = app.state().get<menus::AppMenu>()) menu->note_checked(id, *checked);
    }
    menus::route_menu_event(app, id);
  };
  o.on_quit = [app] { app.request_exit(); };
  o.open_external = [app](const std::string& uri) {
    if (!external_link_allowed(uri)) return;
    if (auto pid = shell::spawn_opener(uri)) {
      // Waiting for the opener goes to the runtime's blocking work, so this callback need not wait
      // for it.
      app.runtime().post_blocking([pid = *pid] { shell::wait_for_opener(pid); });
    }
  };
  auto started = window::NativeWindows::start(std::move(o));
  if (!started) return std::move(started).take_error();
  std::shared_ptr<window::NativeWindows> windows = std::move(started).value();
  std::weak_ptr<window::NativeWindows> weak = windows;
  // Objects are looked up by type, so the host goes in as WindowHost; under its own class a lookup
  // of the interface would miss it.
  app.state().manage(std::shared_ptr<WindowHost>(std::make_shared<NativeWindowHost>(weak)));
  if (auto menu = app.state().get<menus::AppMenu>()) {
    menu->set_renderer({
        .show =
            [weak](const window::MenuBar& bar) {
              if (auto w = weak.lock()) w->show_menu(bar);
            },
        .set_checked =
            [weak](std::string_view id, bool checked) {
              if (auto w = weak.lock()) w->set_checked(std::string(id), checked);
            },
    });
  }
  return windows;
}

void close_native_window(const AppHandle& app, std::shared_ptr<window::NativeWindows>& windows) {
  if (!windows) return;
  if (auto menu = app.state().get<menus::AppMenu>()) menu->set_renderer({});
  // Only the caller's share goes here: a host call that has locked its pointer keeps the windows
  // until it returns. The emptied pointer makes a second close do nothing.
  windows.reset();
}

}  // namespace kavro::app
