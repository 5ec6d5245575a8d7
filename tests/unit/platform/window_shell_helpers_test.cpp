// The pure parts of the desktop helpers: file addresses, folders, menu
// shortcuts in the toolkit's form.
#include <gtest/gtest.h>

#include "platform/shell/file_manager.hpp"
#include "platform/window/native_window.hpp"

namespace kavro {
namespace {

TEST(FileUri, PercentEncodesEverythingButUnreservedAndSlash) {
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

TEST(FileUri, ParentFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c.flac", "/a/b"}, {"/a", "/"}, {"/a/b/", "/a"}, {"/", "/"}, {"name", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell::parent_folder(in), out) << in;
}

TEST(WindowMenu, AcceleratorsInTheToolkitsForm) {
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

}  // namespace
}  // namespace kavro
