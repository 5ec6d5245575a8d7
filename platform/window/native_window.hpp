// The player's own windows on the desktop: the main window showing the page
// with the menu bar above it, and secondary windows (the manual). The toolkit
// runs on a thread of its own; every call here may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/menu_model.hpp"
#include "src/common/result.hpp"

namespace kavro::window {

// True when this build can show native windows.
bool native_windows_built();

struct MainWindowOptions {
  std::string title;
  std::string version;  // for the About box
  std::string url;      // loaded as is; it may carry a secret, so it is never logged
  int width = 1280;
  int height = 820;
  int min_width = 960;
  int min_height = 600;
  std::string icon_path;  // a PNG; none when empty or unreadable
  // A small file the window keeps for the next start: whether the display's
  // GL draws in software, probed once the page has loaded. A display known to
  // draw in software gets its page drawn without GL compositing, which starts
  // faster there. Not kept when empty.
  std::string drawing_file;
  // Only these origins load inside the window; every other address a page
  // tries to open goes to `open_external`.
  std::vector<std::string> own_origins;
  // An item of the application's own was chosen; `checked` is the new state
  // of a check item.
  std::function<void(const std::string& id, std::optional<bool> checked)> on_menu_item;
  // The user asked to quit (the Quit item, or the main window was closed).
  std::function<void()> on_quit;
  std::function<void(const std::string& uri)> open_external;
};

struct SecondaryWindowOptions {
  std::string label;
  std::string title;
  std::string version;  // for the About box
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Runs at the start of every page the window loads, before its scripts.
  std::string init_script;
};

// The main window's outer size (frame included) in physical pixels, and the
// factor from logical to physical pixels.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

class NativeWindows {
 public:
  // Starts the toolkit and shows the main window. Fails when there is no
  // display to open, or when this build has no native windows. Once per
  // process: WebKit stays bound to the thread that ran it, and its own exit
  // handlers cannot run once that thread has ended, so a process that had
  // windows leaves with _Exit.
  static Result<std::unique_ptr<NativeWindows>> start(MainWindowOptions options);

  // Closes every window and ends the toolkit's thread.
  ~NativeWindows();
  NativeWindows(const NativeWindows&) = delete;
  NativeWindows& operator=(const NativeWindows&) = delete;

  // Replaces the menu bar.
  void show_menu(const MenuBar& menu);
  // Sets a check item's mark without counting as the user's choice.
  void set_checked(const std::string& id, bool checked);

  // Brings the window `label` to the front; false when there is none.
  Result<bool> focus_window(const std::string& label);
  // A window of its own storage: its pages share nothing with the main
  // window's (no session, no cookies).
  Status open_window(const SecondaryWindowOptions& options);
  bool window_exists(const std::string& label);

  // The main window's size and stacking, for the page's compact player.
  Result<WindowGeometry> main_window_geometry();
  // The content size in logical pixels; a size below the window's usual
  // minimum lowers the minimum to it and puts the menu bar away (it cannot
  // be narrower than its titles) until a usual size comes back.
  Status set_main_window_size(int width, int height);
  // A window that is not resizable keeps the size asked for last.
  Status set_main_window_resizable(bool resizable);
  Status set_main_window_always_on_top(bool on_top);

  // For tests: chooses a rendered item as a user would (false when no item
  // has that id), and the rendered menu's titles ("File/Open File…").
  bool activate_menu_item(const std::string& id);
  std::vector<std::string> rendered_menu();

  struct Impl;

 private:
  explicit NativeWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// For a process that is about to open a window, before any of its threads
// starts. Where the last start found that the X11 display draws OpenGL in
// software (`drawing_file`, see MainWindowOptions), turns off what costs
// such a start time and draws nothing faster there: GTK's OpenGL set-up
// when it opens the display, and WebKit's DMA-BUF renderer in the window and
// its web processes. A value the user set for either is left alone, and the
// programs the player starts for the user do not inherit them.
void prepare_process(const std::string& drawing_file);

// "CmdOrCtrl+Shift+N" -> "<Control><Shift>n"; empty for a text it cannot
// read. CmdOrCtrl, Cmd, Command and Ctrl all become Control here.
std::string toolkit_accelerator(std::string_view accelerator);

// Whether the native menu bar shows an item of this role (roles without a
// meaning on this desktop are left out).
bool role_shown(MenuRole role);

}  // namespace kavro::window
