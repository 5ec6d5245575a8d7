// The windowing toolkit is a module of its own, loaded when the first native
// window opens: a player without a window never maps GTK or WebKit, and a
// module that is missing or not ours is reported, not trusted.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/window/native_window.hpp"

namespace kavro::app {
namespace {

std::string own_mappings() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowModule, PlayerWithoutWindowMapsNoToolkit) {
  // This binary links the whole application, window layer included.
  const std::string maps = own_mappings();
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
}

TEST(WindowModule, MissingOrForeignModuleIsReported) {
  if (!window::native_windows_built()) GTEST_SKIP() << "built without WebKitGTK";
  struct Case {
    std::string module;
    std::string says;
  };
  const Case cases[] = {
      {"/nonexistent/kavro-window-gtk.so",
       "the window module is not installed (looked for /nonexistent/kavro-window-gtk.so)"},
      // A shared object, but not a window module.
      {KAVRO_TEST_ALSA_SINK, "is not a window module of this player"},
      // Not loadable at all.
      {"/proc/self/exe", "cannot load the window module /proc/self/exe"},
  };
  for (const auto& c : cases) {
    ::setenv("KAVRO_WINDOW_MODULE", c.module.c_str(), 1);
    window::MainWindowOptions o;
    o.url = "http://127.0.0.1:1/";
    auto started = window::NativeWindows::start(std::move(o));
    ::unsetenv("KAVRO_WINDOW_MODULE");
    ASSERT_FALSE(started) << c.module;
    EXPECT_NE(started.error().find(c.says), std::string::npos) << started.error();
  }
  EXPECT_EQ(own_mappings().find("libwebkit2gtk"), std::string::npos);
}

}  // namespace
}  // namespace kavro::app
