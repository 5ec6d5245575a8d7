/*
 * Checks the files through which a running player can be found: the private runtime directory, the
 * bridge file in JSON and the page that forwards to the player's address. Each test works in a
 * temporary directory and, where the directory is being chosen, sets environment variables for the
 * length of a scope. Besides contents, the tests check modes and ownership: who may read a file,
 * and which object may delete it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/bridge_file.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using kavro::test::mode_of;
using kavro::test::TempDir;

using kavro::test::ScopedEnv;

TEST(RuntimeDir, IsAPrivateDirectoryUnderTheUsersRuntimeDirOrAFallback) {
  TempDir tmp;
  const std::string xdg = tmp.file("xdg");
  fs::create_directory(xdg);
  const std::string tmpdir = tmp.file("tmp");
  fs::create_directory(tmpdir);
  // The fallback path is built from TMPDIR, so this keeps the fallback cases inside the temporary
  // directory as well.
  ScopedEnv t("TMPDIR", tmpdir);
  const std::string fallback = fmt::format("{}/kavro-runtime-{}/kavro-player", tmpdir, ::getuid());

  struct Case {
    std::optional<std::string> xdg_runtime_dir;
    std::string path;
    bool fallback;
  };
  // Unset, empty and relative values all lead to the fallback; only an absolute path is used in
  // this table.
  const Case cases[] = {
      {xdg, xdg + "/kavro-player", false},
      {std::nullopt, fallback, true},
      {"", fallback, true},
      {"relative/dir", fallback, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg_runtime_dir.value_or("<unset>"));
    ScopedEnv e("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
    auto dir = runtime_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir->path, c.path);
    EXPECT_EQ(dir->fallback, c.fallback);
    EXPECT_EQ(mode_of(dir->path), 0700u);
    if (c.fallback) {
      // The fallback has two levels of its own, and the one that carries the user id must be
      // private too.
      EXPECT_EQ(mode_of(fs::path(dir->path).parent_path()), 0700u);
    }
  }
}

TEST(RuntimeDir, RefusesADirectoryOthersCanEnterOrALink) {
  TempDir tmp;
  ScopedEnv e("XDG_RUNTIME_DIR", tmp.path().string());
  const std::string dir = tmp.file("kavro-player");

  fs::create_directory(dir);
  // Set explicitly, because the mode of a newly created directory depends on the umask.
  fs::permissions(dir, fs::perms(0755));
  auto open_dir = runtime_dir();
  ASSERT_FALSE(open_dir.ok());
  EXPECT_EQ(open_dir.error(),
            fmt::format("refusing to use {}: not a private directory of this user", dir));

  fs::remove(dir);
  const std::string elsewhere = tmp.file("elsewhere");
  fs::create_directory(elsewhere);
  // The link's target is itself private, so the link alone is the reason for the refusal.
  fs::permissions(elsewhere, fs::perms(0700));
  fs::create_directory_symlink(elsewhere, dir);
  EXPECT_FALSE(runtime_dir().ok());
}

TEST(BridgeFile, IsOwnerOnlyAndGoesAwayOnlyWhileItIsOurs) {
  TempDir tmp;
  const BridgeFileInfo info{"http://127.0.0.1:4242/#t=abc", 4242, "abc", 77};
  std::string path;
  {
    auto file = BridgeFile::write(tmp.path().string(), info);
    ASSERT_TRUE(file.ok()) << file.error();
    path = file->path();
    EXPECT_EQ(path, tmp.file("bridge.json"));
    EXPECT_EQ(mode_of(path), 0600u);
    // No temporary file may stay behind beside the finished one.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    auto j = nlohmann::ordered_json::parse(kavro::test::read_file(path));
    // The ordered JSON type keeps the keys as they stand in the file, so this comparison fixes
    // their order too, and that port and pid are numbers rather than strings.
    EXPECT_EQ(j.dump(),
              R"({"url":"http://127.0.0.1:4242/#t=abc","port":4242,"token":"abc","pid":77})");
  }
  EXPECT_FALSE(fs::exists(path)) << "removed when the object goes";

  // A second player wrote its own file meanwhile: ours must not delete it.
  auto first = BridgeFile::write(tmp.path().string(), info);
  ASSERT_TRUE(first.ok());
  auto second = BridgeFile::write(tmp.path().string(), BridgeFileInfo{"u", 1, "t", 2});
  ASSERT_TRUE(second.ok());
  // Both objects name the same path, and the file there now holds the second one's content. So the
  // first has to leave it, while the second still removes it below.
  first->remove();
  EXPECT_TRUE(fs::exists(path));
  second->remove();
  EXPECT_FALSE(fs::exists(path));
}

TEST(LaunchPage, ForwardsToTheAddressAndIsOwnerOnly) {
  TempDir tmp;
  auto page = write_launch_page(tmp.path().string(), "http://127.0.0.1:4242/#t=abc");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(mode_of(*page), 0600u);
  // A refresh after 0 seconds sends the browser on at once, with the token still in the fragment.
  EXPECT_NE(kavro::test::read_file(*page).find(R"(content="0; url=http://127.0.0.1:4242/#t=abc")"),
            std::string::npos);
}

}  // namespace
}  // namespace kavro::shell
