// The pure parts of the desktop helpers: file addresses, folders, menu
// shortcuts in the toolkit's form.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/file_manager.hpp"
#include "platform/window/native_window.hpp"
#include "platform/window/view_proxy.hpp"

namespace kavro {
namespace {

// The result is optional: a path that does not start with a slash, or one holding a NUL byte,
// gives no address at all.
TEST(FileUri, PercentEncodesEverythingButUnreservedAndSlash) {
  // Encoding works byte by byte, so the two UTF-8 bytes of an accented letter become %C3%A9. The
  // NUL case passes its length of 4, without which the string would end at "/a" and be a valid
  // path.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/music/a b/song.flac", "file:///music/a%20b/song.flac"},
      {"/-rf", "file:///-rf"},
      {"/x/100%#?&'\"", "file:///x/100%25%23%3F%26%27%22"},
      {"/caf\xC3\xA9", "file:///caf%C3%A9"},
      {"relative/path", std::nullopt},
      {"-option", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::file_uri(in), out) << in;
}

// A trailing slash does not count as a level, so "/a/b/" gives "/a". The root is its own parent,
// and a bare name gives ".".
TEST(FileUri, ParentFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c.flac", "/a/b"}, {"/a", "/"}, {"/a/b/", "/a"}, {"/", "/"}, {"name", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::parent_folder(in), out) << in;
}

TEST(WindowMenu, AcceleratorsInTheToolkitsForm) {
  // Letters come out in lower case even with Shift, while F5 keeps its form. In "CmdOrCtrl++" the
  // last plus is the key itself. An unknown modifier, a missing key or an unknown key name empties
  // the whole result instead of giving part of a shortcut.
  const std::pair<std::string, std::string> cases[] = {
      {"CmdOrCtrl+N", "<Control>n"},
      {"CmdOrCtrl+Shift+N", "<Control><Shift>n"},
      {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Shift+Z", "<Control><Shift>z"},
      {"Ctrl+Alt+F5", "<Control><Alt>F5"},
      {"CmdOrCtrl++", "<Control>plus"},
      {"", ""},
      {"Hyper+N", ""},
      {"CmdOrCtrl+", ""},
      {"CmdOrCtrl+Enter", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(window::toolkit_accelerator(in), out) << in;
  EXPECT_FALSE(window::role_shown(window::MenuRole::Services));
  EXPECT_FALSE(window::role_shown(window::MenuRole::Hide));
  EXPECT_FALSE(window::role_shown(window::MenuRole::HideOthers));
  EXPECT_TRUE(window::role_shown(window::MenuRole::Cut));
  EXPECT_TRUE(window::role_shown(window::MenuRole::Quit));
}

TEST(WindowProxy, LoopbackGoesStraightAndEveryOtherHostKeepsTheUsersProxy) {
  using Env = std::map<std::string, std::string>;
  using Mode = window::ViewProxy::Mode;
  using Schemes = std::vector<std::pair<std::string, std::string>>;
  using Hosts = std::vector<std::string>;
  // These lead the ignore list in each Custom case, ahead of the user's own exceptions.
  const Hosts loopback = {"127.0.0.1", "localhost", "::1"};
  struct Case {
    Env env;
    Mode mode;
    std::string default_uri;
    Schemes schemes;
    Hosts ignore;
  };
  // ALL_PROXY ends up in default_uri, the other variables in the scheme list. An exception list
  // without a proxy leaves the mode at System, and a "*" among the exceptions turns even a set
  // proxy into Direct. "::1:8080" stays beside "::1" because the two strings differ, while the
  // second localhost is dropped.
  const Case cases[] = {
      // Nothing set: the desktop's own settings.
      {{}, Mode::System, "", {}, {}},
      {{{"no_proxy", "example.com"}}, Mode::System, "", {}, {}},
      {{{"http_proxy", "http://127.0.0.1:9"}},
       Mode::Custom,
       "",
       {{"http", "http://127.0.0.1:9"}},
       loopback},
      // The lower-case name wins; a bare host:port is an HTTP proxy.
      {{{"HTTP_PROXY", "http://upper:1"},
        {"http_proxy", "proxy.corp:3128"},
        {"HTTPS_PROXY", "http://secure:8443"},
        {"ALL_PROXY", "socks5://socks:1080"}},
       Mode::Custom,
       "socks5://socks:1080",
       {{"http", "http://proxy.corp:3128"}, {"https", "http://secure:8443"}},
       loopback},
      // The user's exceptions stay, after the loopback names, once each.
      {{{"https_proxy", "http://p:1"},
        {"NO_PROXY", " .corp.example, 10.0.0.0/8,,localhost ,::1:8080"}},
       Mode::Custom,
       "",
       {{"https", "http://p:1"}},
       {"127.0.0.1", "localhost", "::1", ".corp.example", "10.0.0.0/8", "::1:8080"}},
      {{{"http_proxy", "http://p:1"}, {"no_proxy", "example.com,*"}}, Mode::Direct, "", {}, {}},
  };
  for (const auto& c : cases) {
    // Stands in for getenv: null means unset. The pointer refers to a string inside c.env, which
    // outlives the call.
    const auto got = window::view_proxy([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    std::string where;
    for (const auto& [k, v] : c.env) where += k + "=" + v + " ";
    EXPECT_EQ(got.mode, c.mode) << where;
    EXPECT_EQ(got.default_uri, c.default_uri) << where;
    EXPECT_EQ(got.schemes, c.schemes) << where;
    EXPECT_EQ(got.ignore_hosts, c.ignore) << where;
  }
}

}  // namespace
}  // namespace kavro
