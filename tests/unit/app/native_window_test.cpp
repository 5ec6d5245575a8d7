// The native window's menu bar as the user meets it: rendered from the
// menu model, its items sending their ids, the system items kept to
// themselves; and the manual's second window. Needs a display (the test runs
// under xvfb-run); without one it is skipped. WebKit binds itself to the
// first thread that shows a window and cannot be torn down at exit from any
// other, so the checks run in a child process of their own that leaves with
// _Exit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window/native_window.hpp"
#include "src/app/desktop/menus.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::app {
namespace {

bool have_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// Failed checks are printed and counted; the child's exit code carries them.
struct Checks {
  int failed = 0;
  void expect(bool ok, const std::string& what) {
    if (ok) return;
    ++failed;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
  }
};

struct Chosen {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<bool>>> items;
  int quits = 0;
  std::vector<std::pair<std::string, std::optional<bool>>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(items, {});
  }
};

void check_menu(window::NativeWindows& windows, Chosen& chosen, Checks& c) {
  windows.show_menu(menus::build_app_menu("en", false));
  const auto rendered = windows.rendered_menu();
  auto has = [&](const std::string& entry) {
    return std::find(rendered.begin(), rendered.end(), entry) != rendered.end();
  };
  for (const char* entry :
       {"KAVRO Player Tolvane/About KAVRO Player Tolvane", "KAVRO Player Tolvane/Settings…",
        "KAVRO Player Tolvane/Quit KAVRO Player Tolvane", "File/Close Window",
        "Window/Close Window", "Edit/Cut", "View/Show Only Albums With Artwork"}) {
    c.expect(has(entry), std::string("rendered: ") + entry);
  }
  // Items without a meaning on this desktop are left out.
  for (const char* entry :
       {"KAVRO Player Tolvane/Services", "KAVRO Player Tolvane/Hide KAVRO Player Tolvane",
        "KAVRO Player Tolvane/Hide Others"}) {
    c.expect(!has(entry), std::string("left out: ") + entry);
  }

  const std::vector<std::string> ids = {
      "kavro-menu-open-file",          "kavro-menu-import",      "kavro-menu-new-playlist",
      "kavro-menu-new-folder",         "kavro-menu-undo",        "kavro-menu-redo",
      "kavro-menu-settings",           "kavro-menu-toggle-mini", "kavro-menu-goto-current",
      "kavro-menu-show-artwork-only",  "kavro-menu-manual",      "kavro-menu-report-problem",
      "kavro-menu-export-diagnostics",
  };
  for (const auto& id : ids) {
    c.expect(windows.activate_menu_item(id), "activated " + id);
    const auto got = chosen.take();
    const bool check_item = id == "kavro-menu-show-artwork-only";
    c.expect(got.size() == 1 && got[0].first == id, "exactly its id: " + id);
    if (got.size() == 1) {
      c.expect(got[0].second == (check_item ? std::optional<bool>(true) : std::nullopt),
               "check state: " + id);
    }
  }
  c.expect(!windows.activate_menu_item("no-such-item"), "unknown id");

  // Setting the mark from the model is not a choice of the user's.
  windows.set_checked("kavro-menu-show-artwork-only", false);
  windows.set_checked("kavro-menu-show-artwork-only", true);
  c.expect(chosen.take().empty(), "set_checked sends nothing");

  // A new language keeps the ids; the mark comes from the model.
  windows.show_menu(menus::build_app_menu("de", true));
  const auto german = windows.rendered_menu();
  c.expect(std::find(german.begin(), german.end(),
                     "Darstellung/Nur Alben mit Cover anzeigen [x]") != german.end(),
           "German menu with the mark");
  c.expect(chosen.take().empty(), "a new menu sends nothing");
  c.expect(windows.activate_menu_item("kavro-menu-undo") && chosen.take().size() == 1,
           "ids survive a language");
}

void check_secondary_window(window::NativeWindows& windows, Chosen& chosen, Checks& c) {
  test::TempDir dir;
  test::write_file(dir.path() / "viewer.html", "<html><head></head><body>manual</body></html>");
  auto before = windows.focus_window("manual");
  c.expect(before.ok() && !*before, "no manual window at first");
  window::SecondaryWindowOptions o;
  o.label = "manual";
  o.title = "KAVRO Player Tolvane Manual";
  o.url = "file://" + (dir.path() / "viewer.html").string();
  o.width = 820;
  o.height = 720;
  o.min_width = 480;
  o.min_height = 400;
  o.init_script = "window.kavroInit = 1;";
  c.expect(windows.open_window(o).ok(), "manual window opens");
  c.expect(windows.window_exists("manual"), "manual window exists");
  auto after = windows.focus_window("manual");
  c.expect(after.ok() && *after, "manual window takes the focus");
  c.expect(!windows.open_window(o).ok(), "one manual window only");
  c.expect(chosen.take().empty() && chosen.quits == 0, "nothing chosen, no quit");
}

// The compact player's steps on the main window: a size below the usual
// minimum, held while not resizable, and back.
void check_window_operations(window::NativeWindows& windows, Checks& c) {
  auto reaches = [&](int width, int height) {
    for (int i = 0; i < 100; ++i) {
      auto g = windows.main_window_geometry();
      if (g && g->width == static_cast<int>(width * g->scale) &&
          g->height == static_cast<int>(height * g->scale))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (auto g = windows.main_window_geometry())
      std::fprintf(stderr, "the window is %d x %d at scale %g\n", g->width, g->height, g->scale);
    return false;
  };
  auto first = windows.main_window_geometry();
  c.expect(first.ok() && first->width > 0 && first->scale >= 1.0, "the window has a size");
  c.expect(windows.set_main_window_size(420, 164).ok(), "set the compact size");
  c.expect(windows.set_main_window_resizable(false).ok(), "not resizable");
  c.expect(windows.set_main_window_always_on_top(true).ok(), "on top");
  c.expect(reaches(420, 164), "the window is 420 x 164");
  // A new menu language meanwhile keeps the menu bar put away.
  windows.show_menu(menus::build_app_menu("de", false));
  c.expect(reaches(420, 164), "still 420 x 164 after a new menu");
  c.expect(windows.set_main_window_always_on_top(false).ok(), "not on top");
  c.expect(windows.set_main_window_resizable(true).ok(), "resizable again");
  c.expect(windows.set_main_window_size(1280, 820).ok(), "set the old size");
  c.expect(reaches(1280, 820), "the window is 1280 x 820 again");
  c.expect(!windows.set_main_window_size(0, 164).ok(), "no empty size");
}

// The page learns how the display draws, as the last start found it, before
// its own scripts run. The page below reports what it was told by trying to
// leave for another site, which the window hands to `open_external`.
struct Reported {
  std::mutex mutex;
  std::vector<std::string> uris;
  std::optional<std::string> wait_first() {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!uris.empty()) return uris.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

int window_checks() {
  Checks c;
  Chosen chosen;
  Reported reported;
  test::TempDir dir;
  test::write_file(dir.path() / "drawing", "software\n");
  test::write_file(dir.path() / "page.html",
                   "<html><head><script>location.href = 'https://drawing.invalid/' + "
                   "(document.documentElement.dataset.hostDrawing || 'unknown');"
                   "</script></head><body></body></html>");
  window::MainWindowOptions o;
  o.title = "KAVRO Player Tolvane";
  o.url = "file://" + (dir.path() / "page.html").string();
  o.own_origins = {"file://"};
  o.drawing_file = (dir.path() / "drawing").string();
  o.open_external = [&](const std::string& uri) {
    std::lock_guard lock(reported.mutex);
    reported.uris.push_back(uri);
  };
  o.on_menu_item = [&](const std::string& id, std::optional<bool> checked) {
    std::lock_guard lock(chosen.mutex);
    chosen.items.emplace_back(id, checked);
  };
  o.on_quit = [&] {
    std::lock_guard lock(chosen.mutex);
    ++chosen.quits;
  };
  auto started = window::NativeWindows::start(std::move(o));
  if (!started) {
    std::fprintf(stderr, "no window: %s\n", started.error().c_str());
    return 1;
  }
  auto windows = std::move(started).value();
  const auto told = reported.wait_first();
  c.expect(told == "https://drawing.invalid/software",
           "the page is told it draws in software: " + told.value_or("(nothing)"));
  check_menu(*windows, chosen, c);
  check_secondary_window(*windows, chosen, c);
  check_window_operations(*windows, c);
  windows.reset();
  return c.failed;
}

// A port on the loopback interface that refuses every connection: bound,
// never listening, for as long as the object lives.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Both windows load the player's loopback pages with every proxy variable
// pointing at a dead port: each page reaches its own server (first by
// 127.0.0.1, then by "localhost") and then reports by leaving for another
// site, which goes to `open_external`. A page sent through the proxy would
// show the proxy's error instead and never report.
int proxy_checks() {
  Checks c;
  Reported reported;
  DeadPort proxy;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy"})
    ::setenv(name, proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  test::FakeHttpServer pages([](const test::FakeRequest& r) -> test::FakeReply {
    const std::string host = r.headers.count("host") != 0 ? r.headers.at("host") : "";
    const std::string port = host.substr(host.rfind(':') + 1);
    std::string next;
    if (r.path() == "/main/first.html") next = "http://localhost:" + port + "/main/second.html";
    if (r.path() == "/main/second.html") next = "https://reached.invalid/main";
    if (r.path() == "/manual/viewer.html") next = "https://reached.invalid/manual";
    if (next.empty()) return {404, {}, ""};
    return {200,
            {{"Content-Type", "text/html"}},
            "<html><head><script>location.href = '" + next + "';</script></head></html>"};
  });
  const std::string port = std::to_string(pages.port());
  window::MainWindowOptions o;
  o.title = "KAVRO Player Tolvane";
  o.url = pages.base() + "/main/first.html";
  o.own_origins = {pages.base() + "/", "http://localhost:" + port + "/"};
  o.open_external = [&](const std::string& uri) {
    std::lock_guard lock(reported.mutex);
    reported.uris.push_back(uri);
  };
  auto started = window::NativeWindows::start(std::move(o));
  if (!started) {
    std::fprintf(stderr, "no window: %s\n", started.error().c_str());
    return 1;
  }
  auto windows = std::move(started).value();
  const auto main_page = reported.wait_first();
  c.expect(main_page == "https://reached.invalid/main",
           "the main window reaches its pages past the proxy: " + main_page.value_or("(nothing)"));
  {
    std::lock_guard lock(reported.mutex);
    reported.uris.clear();
  }
  window::SecondaryWindowOptions m;
  m.label = "manual";
  m.title = "KAVRO Player Tolvane Manual";
  m.url = pages.base() + "/manual/viewer.html";
  m.width = 820;
  m.height = 720;
  c.expect(windows->open_window(m).ok(), "manual window opens");
  const auto manual_page = reported.wait_first();
  c.expect(
      manual_page == "https://reached.invalid/manual",
      "the manual window reaches its page past the proxy: " + manual_page.value_or("(nothing)"));
  // On a loaded machine, tearing these views down can stall inside WebKit
  // for minutes; this runs in a child that ends with _Exit, so it leaves them.
  (void)windows.release();
  return c.failed;
}

TEST(NativeWindow, LoopbackPagesBypassTheProxy) {
  if (!window::native_windows_built()) GTEST_SKIP() << "built without WebKitGTK";
  if (!have_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KAVRO_WINDOW_MODULE", KAVRO_TEST_WINDOW_MODULE, 1);
        const int failed = proxy_checks();
        std::fflush(nullptr);
        std::_Exit(failed == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NativeWindow, MenuBarAndManualWindow) {
  if (!window::native_windows_built()) GTEST_SKIP() << "built without WebKitGTK";
  if (!have_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The module sits beside the player, not beside this test.
        ::setenv("KAVRO_WINDOW_MODULE", KAVRO_TEST_WINDOW_MODULE, 1);
        const int failed = window_checks();
        std::fflush(nullptr);
        std::_Exit(failed == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kavro::app
