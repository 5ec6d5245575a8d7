// What the commands need of the windows the player shows: the native
// window's implementation, or the browser mode's stand-in.
#pragma once

#include <string>

#include "src/common/result.hpp"

namespace kavro::app {

// The manual window: the viewer page with the manual in one language, given
// to the viewer by a script that runs before the page's own.
struct ManualWindowRequest {
  std::string lang;
  std::string viewer_path;  // absolute path of viewer.html
  std::string viewer_url;   // its file:// address
  std::string init_script;  // renders the manual once the page has loaded
};

inline constexpr const char* kManualTitle = "KAVRO Player Tolvane Manual";
inline constexpr int kManualWidth = 820;
inline constexpr int kManualHeight = 720;
inline constexpr int kManualMinWidth = 480;
inline constexpr int kManualMinHeight = 400;

// The main window's outer size in physical pixels and its scale factor.
struct MainWindowGeometry {
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

inline constexpr const char* kNoWindowOfItsOwn = "the page has no window of its own in this mode";

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // The main window's size and stacking (the compact player); a page shown
  // in a browser has none of these.
  virtual Result<MainWindowGeometry> main_window_geometry() { return err(kNoWindowOfItsOwn); }
  virtual Status set_main_window_size(int /*width*/, int /*height*/) {
    return err(kNoWindowOfItsOwn);
  }
  virtual Status set_main_window_resizable(bool /*resizable*/) { return err(kNoWindowOfItsOwn); }
  virtual Status set_main_window_always_on_top(bool /*on_top*/) { return err(kNoWindowOfItsOwn); }

  // Brings the manual window to the front; false when there is none.
  virtual Result<bool> focus_manual() = 0;
  // Shows a new manual window; its page gets no access to the commands.
  virtual Status open_manual(const ManualWindowRequest& request) = 0;
};

}  // namespace kavro::app
