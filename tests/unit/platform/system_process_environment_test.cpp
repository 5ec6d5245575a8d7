// What the player sets in its own environment for the window's libraries,
// and what the programs it starts for the user (a browser, a file manager)
// get instead. Each case runs in a child process: the environment is the
// whole test binary's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/system/process_environment.hpp"
#include "platform/window/native_window.hpp"
#include "tests/support/test_support.hpp"

namespace kavro {
namespace {

// Walks the null-terminated array and compares whole NAME=value entries, so the same name with
// another value does not count: GDK_GL=always is no match for GDK_GL=disable.
bool child_has(sys::ChildEnvironment& env, std::string_view entry) {
  for (char** e = env.get(); *e != nullptr; ++e) {
    if (entry == *e) return true;
  }
  return false;
}

TEST(ProcessEnvironment, OwnSettingsStayOutOfChildrenAndTheUsersWin) {
  // One variable is cleared and the other set beforehand, so the two calls meet both cases
  // whatever the environment the tests were started in. PATH stands for variables that neither
  // call touches. The output is flushed by hand because _Exit does not do it, and the empty
  // pattern accepts whatever was printed.
  EXPECT_EXIT(
      {
        int failed = 0;
        auto expect = [&](bool ok, const char* what) {
          // A failed gtest check would be recorded only in the child, so failures are counted and
          // reach the parent as the exit code. The message on stderr tells which one it was.
          if (!ok) {
            ++failed;
            std::fprintf(stderr, "check failed: %s\n", what);
          }
        };
        ::unsetenv("KAVRO_TEST_OWN");
        ::setenv("KAVRO_TEST_USERS", "mine", 1);
        expect(sys::set_for_this_process("KAVRO_TEST_OWN", "1"), "own set");
        expect(!sys::set_for_this_process("KAVRO_TEST_USERS", "ours"), "user's kept");
        const char* own = std::getenv("KAVRO_TEST_OWN");
        expect(own != nullptr && std::strcmp(own, "1") == 0, "own visible here");
        sys::ChildEnvironment env;
        expect(!child_has(env, "KAVRO_TEST_OWN=1"), "own not passed on");
        expect(child_has(env, "KAVRO_TEST_USERS=mine"), "user's passed on");
        const char* path = std::getenv("PATH");
        expect(path == nullptr || child_has(env, std::string("PATH=") + path),
               "the rest passed on");
        std::fflush(nullptr);
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

// The window's start-up settings: only on an X11 display that the last
// start found drawing in software, and never over the user's own.
TEST(ProcessEnvironment, WindowSettingsOnlyForSoftwareDrawingOnX11) {
  if (!window::native_windows_built()) GTEST_SKIP() << "built without WebKitGTK";
  struct Case {
    const char* display;
    const char* wayland;
    const char* backend;
    const char* file;  // nullptr: no file
    const char* user_gdk_gl;
    const char* gdk_gl;  // expected; nullptr: unset
    bool dmabuf_off;
  };
  // The first four rows differ only in the file: the settings need the word software, and a
  // missing or empty file changes nothing. A Wayland display turns them off even with DISPLAY set,
  // unless GDK_BACKEND asks for x11. In the last row the user's GDK_GL stays at always, while the
  // dmabuf setting is still made.
  const Case cases[] = {
      {":0", nullptr, nullptr, "software\n", nullptr, "disable", true},
      {":0", nullptr, nullptr, "hardware\n", nullptr, nullptr, false},
      {":0", nullptr, nullptr, nullptr, nullptr, nullptr, false},
      {":0", nullptr, nullptr, "", nullptr, nullptr, false},
      {":0", "wayland-0", nullptr, "software\n", nullptr, nullptr, false},
      {":0", "wayland-0", "x11", "software\n", nullptr, "disable", true},
      {nullptr, "wayland-0", nullptr, "software\n", nullptr, nullptr, false},
      {":0", nullptr, nullptr, "software\n", "always", "always", true},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be made into a string, so it gets a mark of its own. The one for the
    // file also tells a missing file from an empty one.
    SCOPED_TRACE(std::string(c.display ? c.display : "-") + " " + (c.wayland ? c.wayland : "-") +
                 " " + (c.file ? c.file : "(none)"));
    // Each row gets a fresh child, so settings made for one cannot reach the next. The child exits
    // with 0 only if GDK_GL and the dmabuf switch are as expected and GDK_GL=disable is absent
    // from what started programs would get, even where the process itself has it.
    EXPECT_EXIT(
        {
          test::TempDir dir;
          const auto file = (dir.path() / "window-drawing").string();
          if (c.file != nullptr) test::write_file(dir.path() / "window-drawing", c.file);
          auto put = [](const char* name, const char* value) {
            // Null removes the variable, so one set in the session running the tests cannot change
            // a row's outcome.
            if (value != nullptr)
              ::setenv(name, value, 1);
            else
              ::unsetenv(name);
          };
          put("DISPLAY", c.display);
          put("WAYLAND_DISPLAY", c.wayland);
          put("GDK_BACKEND", c.backend);
          put("GDK_GL", c.user_gdk_gl);
          ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
          window::prepare_process(file);
          const char* gl = std::getenv("GDK_GL");
          const bool gl_ok =
              (gl == nullptr && c.gdk_gl == nullptr) ||
              (gl != nullptr && c.gdk_gl != nullptr && std::strcmp(gl, c.gdk_gl) == 0);
          const bool dmabuf_off = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;
          sys::ChildEnvironment env;
          const bool passed_on = child_has(env, "GDK_GL=disable");
          std::fflush(nullptr);
          std::_Exit(gl_ok && dmabuf_off == c.dmabuf_off && !passed_on ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kavro
