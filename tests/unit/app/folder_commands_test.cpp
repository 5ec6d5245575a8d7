// "folder_list" through the dispatcher: only the visible sub-folders of a
// folder, "~" read as the home folder, and a plain reason for every path
// that cannot be listed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "src/app/commands/commands.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using testing::CommandLayer;

// Sets HOME for one test and puts the old value back.
class HomeFor {
 public:
  explicit HomeFor(const std::string& home) {
    // The value is copied into a string at once, because the pointer from getenv may not survive
    // the setenv that follows.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeFor() {
    // A HOME that was not set is removed again instead of being left as an empty string, which
    // programs can tell apart.
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // A copy would put the old value back a second time, possibly in the middle of another test.
  HomeFor(const HomeFor&) = delete;
  HomeFor& operator=(const HomeFor&) = delete;

 private:
  // Empty when HOME was not set at all.
  std::optional<std::string> old_;
};

// Gives each test its own folder tree and a dispatcher that knows the folder commands only.
class FolderList : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "music";
    // Mixed case tests the sorting, the dot name the hiding, and the nested folder that only
    // direct children are listed.
    for (const char* d : {"Zeta", "alpha", "Beta", ".hidden", "Beta/inner"}) fs::create_directories(root_ / d);
    kavro::test::write_file(root_ / "cover.jpg", "not a folder");
    // A link to a folder counts as a folder, a link to a file does not.
    fs::create_directory_symlink(root_ / "alpha", root_ / "link-to-alpha");
    fs::create_symlink(root_ / "cover.jpg", root_ / "link-to-file");
  }

  Result<json> call(const std::string& path) { return layer_.call("folder_list", json{{"path", path}}); }

  kavro::test::TempDir dir_;
  fs::path root_;
  CommandLayer layer_{{commands::folder_commands()}};
};

// Three spellings of one folder must give the same reply, so the trailing slash and the ".." are
// gone from its path. Plain byte order would put "Beta" and "Zeta" before "alpha"; the expected
// order ignores case.
TEST_F(FolderList, ListsVisibleSubFoldersOnlyInReadingOrder) {
  for (const std::string& typed : {root_.string(), root_.string() + "/", root_.string() + "/Beta/.."}) {
    const Result<json> r = call(typed);
    ASSERT_TRUE(r.ok()) << typed << ": " << r.error();
    EXPECT_EQ(r.value().dump(),
              json({{"path", root_.string()},
                    {"parent", root_.parent_path().string()},
                    {"folders", {"alpha", "Beta", "link-to-alpha", "Zeta"}}})
                  .dump())
        << typed;
  }
  // The root has nothing above it, so its parent is null rather than "/" again.
  const Result<json> top = call("/");
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_TRUE(top.value()["parent"].is_null());
}

// An empty path means the home folder as well, and the reply carries the expanded path, never the
// "~".
TEST_F(FolderList, TildeIsTheHomeFolder) {
  HomeFor home(root_.string());
  for (const auto& [typed, expected] : {std::pair<std::string, fs::path>{"~", root_},
                                        {"", root_},
                                        {"~/Beta", root_ / "Beta"}}) {
    const Result<json> r = call(typed);
    ASSERT_TRUE(r.ok()) << typed << ": " << r.error();
    EXPECT_EQ(r.value()["path"], expected.string()) << typed;
  }
}

TEST_F(FolderList, RefusesWhatIsNoFolderWithItsReason) {
  const fs::path locked = root_ / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0);
  // Mode 0 does not stop the superuser from reading, so the locked folder is only tried as another
  // user.
  const bool root_user = ::geteuid() == 0;

  struct Case {
    std::string path;
    std::string error;
  };
  // A path that runs through a file, "cover.jpg/x", is reported as absent, not as a non-folder. A
  // relative path is refused without being resolved against the working directory.
  const Case cases[] = {
      {(root_ / "absent").string(), "no such folder: " + (root_ / "absent").string()},
      {(root_ / "cover.jpg").string(), "not a folder: " + (root_ / "cover.jpg").string()},
      {(root_ / "link-to-file").string(), "not a folder: " + (root_ / "link-to-file").string()},
      {(root_ / "cover.jpg" / "x").string(), "no such folder: " + (root_ / "cover.jpg" / "x").string()},
      {"music/Beta", "not an absolute path: music/Beta"},
  };
  for (const Case& c : cases) {
    const Result<json> r = call(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  if (!root_user) {
    const Result<json> r = call(locked.string());
    ASSERT_FALSE(r.ok());
    // Only the start is compared, since the text after the colon is the reason and may differ
    // between systems.
    EXPECT_EQ(r.error().rfind("cannot read folder " + locked.string() + ": ", 0), 0u) << r.error();
  }
  ::chmod(locked.c_str(), 0700);
}

}  // namespace
}  // namespace kavro::app
