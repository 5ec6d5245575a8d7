// A build without WebKitGTK: the page is served to a browser instead.
#include "platform/window/native_window.hpp"

namespace kavro::window {

// Empty, yet it has to be a complete type before the constructor and destructor below, because
// destroying a unique_ptr to an incomplete type does not compile.
struct NativeWindows::Impl {};

bool native_windows_built() { return false; }

// Fails for every set of options, so no object comes out of here; the members below are defined
// because the class declares them for every build.
Result<std::unique_ptr<NativeWindows>> NativeWindows::start(MainWindowOptions) {
  return err("this build has no native window (WebKitGTK was not found when it was built)");
}

NativeWindows::NativeWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeWindows::~NativeWindows() = default;
void NativeWindows::show_menu(const MenuBar&) {}
void NativeWindows::set_checked(const std::string&, bool) {}
// A successful Result holding false: no window was focused, which callers can tell apart from the
// errors that the opening and sizing calls return.
Result<bool> NativeWindows::focus_window(const std::string&) { return false; }
Status NativeWindows::open_window(const SecondaryWindowOptions&) {
  return err("no native windows in this build");
}
bool NativeWindows::window_exists(const std::string&) { return false; }
bool NativeWindows::activate_menu_item(const std::string&) { return false; }
std::vector<std::string> NativeWindows::rendered_menu() { return {}; }
Result<WindowGeometry> NativeWindows::main_window_geometry() {
  return err("no native windows in this build");
}
Status NativeWindows::set_main_window_size(int, int) {
  return err("no native windows in this build");
}
Status NativeWindows::set_main_window_resizable(bool) {
  return err("no native windows in this build");
}
Status NativeWindows::set_main_window_always_on_top(bool) {
  return err("no native windows in this build");
}

}  // namespace kavro::window
