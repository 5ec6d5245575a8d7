// The seam between the player and the module that holds the windowing
// toolkit (GTK and WebKitGTK). The module is a shared object loaded with
// dlopen only when a native window opens, so that a run without one (no
// display, --headless, --browser) never maps the toolkit's few hundred
// libraries. Both sides are built from the same tree; `kModuleAbi` tells a
// stale module from another build apart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/window/native_window.hpp"
#include "src/common/result.hpp"

namespace kavro::window {

// The windows once the toolkit runs; the calls of NativeWindows, carried out.
class ToolkitWindows {
 public:
  virtual ~ToolkitWindows() = default;
  virtual void show_menu(const MenuBar& menu) = 0;
  virtual void set_checked(const std::string& id, bool checked) = 0;
  virtual Result<bool> focus_window(const std::string& label) = 0;
  virtual Status open_window(const SecondaryWindowOptions& options) = 0;
  virtual bool window_exists(const std::string& label) = 0;
  virtual Result<WindowGeometry> main_window_geometry() = 0;
  virtual Status set_main_window_size(int width, int height) = 0;
  virtual Status set_main_window_resizable(bool resizable) = 0;
  virtual Status set_main_window_always_on_top(bool on_top) = 0;
  virtual bool activate_menu_item(const std::string& id) = 0;
  virtual std::vector<std::string> rendered_menu() = 0;
};

// Changes whenever the seam's types change.
inline constexpr int kModuleAbi = 2;

struct ToolkitModule {
  int abi = 0;
  // The version of the player the module was built with.
  const char* version = nullptr;
  Result<std::unique_ptr<ToolkitWindows>> (*start)(MainWindowOptions options) = nullptr;
};

// The module's only exported symbol.
inline constexpr const char* kModuleEntry = "kavro_window_toolkit";
using ModuleEntryFn = const ToolkitModule* (*)();

}  // namespace kavro::window
