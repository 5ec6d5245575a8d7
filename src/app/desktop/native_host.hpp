// The player in its own window: the page in a WebKitGTK window with the menu
// bar rendered from the installed menu, and the manual in a second window.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/window/native_window.hpp"
#include "src/app/app_handle.hpp"
#include "src/app/desktop/window_host.hpp"

namespace kavro::app {

// Whether a page in the window may hand `uri` to the desktop's browser: mail
// addresses and the maker's site over https.
bool external_link_allowed(std::string_view uri);

class NativeWindowHost final : public WindowHost {
 public:
  explicit NativeWindowHost(std::weak_ptr<window::NativeWindows> windows)
      : windows_(std::move(windows)) {}
  Result<bool> focus_manual() override;
  Status open_manual(const ManualWindowRequest& request) override;
  Result<MainWindowGeometry> main_window_geometry() override;
  Status set_main_window_size(int width, int height) override;
  Status set_main_window_resizable(bool resizable) override;
  Status set_main_window_always_on_top(bool on_top) override;

 private:
  std::weak_ptr<window::NativeWindows> windows_;
};

struct NativeWindowOptions {
  std::string page_url;  // the page's address with the access token in its fragment
  std::string origin;    // "http://127.0.0.1:PORT/"
  std::string title;
  std::string version;
  std::string icon_path;
  std::string drawing_file;  // see window::MainWindowOptions
};

// Opens the main window on the page, shows the installed menu in it and
// routes its items; registers the window host. Fails when no window could
// be opened (no display, or a build without WebKitGTK).
Result<std::shared_ptr<window::NativeWindows>> open_native_window(
    const AppHandle& app, const NativeWindowOptions& options);

// Detaches the menu from the window before the window goes.
void close_native_window(const AppHandle& app, std::shared_ptr<window::NativeWindows>& windows);

}  // namespace kavro::app
