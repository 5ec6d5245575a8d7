// The missing-file check against real folders: files present, gone, behind
// links, on volumes that are not mounted and on paths that cannot be looked
// at; and the path-to-track matching.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "src/app/wire/library_json.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using testing::column_texts;
using testing::exec_or_fail;
using testing::open_db;
using testing::stderr_lines;
using testing::value_of;
using Strings = std::vector<std::string>;

// A stand-in for the system's mount folders inside a private directory:
// <tmp>/mnt/<name> and <tmp>/media[/<user>]/<name>.
class MountFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mnt());
    fs::create_directories(media());
    roots_ = {{mnt().string(), 1, 1}, {media().string(), 1, 2}};
  }

  fs::path root() const { return dir_.path(); }
  fs::path mnt() const { return dir_.path() / "mnt"; }
  fs::path media() const { return dir_.path() / "media"; }

  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    kavro::test::write_file(p, "x");
  }

  std::optional<std::string> volume(const fs::path& p) const {
    return unmounted_volume(p.string(), roots_);
  }

  kavro::test::TempDir dir_;
  VolumeRoots roots_;
};

TEST_F(MountFolders, VolumeThatIsGoneOrEmptyIsUnmountedAnOrdinaryFolderIsNot) {
  fs::create_directories(mnt() / "empty");
  touch(mnt() / "data" / "kept.flac");
  touch(media() / "alice" / "OTHER" / "x.flac");  // a user's folder holding another disk
  fs::create_directories(media() / "usb0");
  touch(root() / "home" / "a.flac");

  struct Case {
    std::string path;
    std::optional<std::string> volume;
  };
  const std::string r = root().string();
  const std::vector<Case> cases = {
      {r + "/mnt/nas/Album/a.flac", "nas"},       // mount folder gone
      {r + "/mnt/empty/a.flac", "empty"},         // mount folder left empty
      {r + "//mnt///nas//a.flac", "nas"},         // runs of "/" collapse
      {r + "/mnt/data/gone.flac", std::nullopt},  // an ordinary folder with files
      {r + "/mnt/nas", std::nullopt},             // nothing below the folder
      {r + "/mnt/", std::nullopt},
      {r + "/media/usb0/a.flac", "usb0"},
      {r + "/media/alice/DISK/Album/a.flac", "DISK"},  // per-user folder, disk gone
      {r + "/media/alice/OTHER/a.flac", std::nullopt},
      {r + "/home/a.flac", std::nullopt},  // under no mount root
      {r + "/mntx/nas/a.flac", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unmounted_volume(c.path, roots_), c.volume) << c.path;

  // A folder that is a mount point counts as mounted before anything below it
  // is looked at: /proc is one on every Linux system.
  const VolumeRoots system = {{"", 1, 2}};
  EXPECT_EQ(unmounted_volume("/proc/no-such-entry/a.flac", system), std::nullopt);
  EXPECT_EQ(unmounted_volume("/no-such-folder-here/a.flac", system), "no-such-folder-here");

  // The volume rule on this system's own folders: no path outside them is judged.
  EXPECT_EQ(unmounted_volume(r + "/mnt/nas/a.flac"), std::nullopt);
}

class MissingCheckTest : public MountFolders {
 protected:
  void SetUp() override {
    MountFolders::SetUp();
    db_ = open_db(dir_.file("lib.db"));
    ASSERT_TRUE(db_);
  }

  void add_track(const fs::path& p, bool missing) {
    db_->with_conn([&](sqlite::Connection& c) {
      exec_or_fail(c, fmt::format("INSERT INTO tracks (path, mtime, missing) VALUES ('{}', 0, {})",
                                  p.string(), missing ? 1 : 0));
    });
  }

  Strings flags() {
    return column_texts(*db_, "SELECT substr(path, length('" + root().string() +
                                  "') + 2) || ' ' || missing FROM tracks ORDER BY id");
  }

  std::shared_ptr<LibraryDb> db_;
};

TEST_F(MissingCheckTest, FlagsGoneFilesClearsReturnedOnesAndLeavesTheRestAlone) {
  const fs::path home = root() / "home";
  touch(home / "present.flac");
  touch(home / "back.flac");
  touch(media() / "alice" / "OTHER" / "x.flac");
  fs::create_directories(home / "Linked");
  fs::create_symlink(media() / "alice" / "DISK" / "Music", home / "Music");  // disk unplugged
  fs::create_symlink(home / "Linked", home / "Internal");                    // internal target
  touch(root() / "file.txt");
  fs::create_symlink(root() / "loop", root() / "loop");

  add_track(home / "present.flac", false);
  add_track(home / "back.flac", true);
  add_track(home / "deleted.flac", false);
  add_track(home / "long-gone.flac", true);
  add_track(mnt() / "nas" / "one.flac", false);
  add_track(mnt() / "nas" / "two.flac", true);
  add_track(home / "Music" / "Album" / "linked.flac", false);
  add_track(home / "Internal" / "removed.flac", false);
  add_track(root() / "file.txt" / "inside.flac", false);  // a file where a folder should be
  add_track(root() / "loop" / "looped.flac", false);      // a link that points at itself

  Result<MissingCheck> check = err("not run");
  const std::atomic<bool> cancel{false};
  const Strings lines =
      stderr_lines("[library]", [&] { check = db_->check_missing(cancel, roots_); });
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(*check, (MissingCheck{.checked = 5,
                                  .newly_missing = 2,
                                  .restored = 1,
                                  .missing_total = 4,
                                  .skipped_unmounted = 3,
                                  .skipped_unreadable = 2}));
  EXPECT_EQ(lines, (Strings{
                       R"([library] check-missing: volume "DISK" not mounted, skipped 1 track(s))",
                       R"([library] check-missing: volume "nas" not mounted, skipped 2 track(s))",
                   }));
  EXPECT_EQ(flags(), (Strings{"home/present.flac 0", "home/back.flac 0", "home/deleted.flac 1",
                              "home/long-gone.flac 1", "mnt/nas/one.flac 0", "mnt/nas/two.flac 1",
                              "home/Music/Album/linked.flac 0", "home/Internal/removed.flac 1",
                              "file.txt/inside.flac 0", "loop/looped.flac 0"}));
  nlohmann::ordered_json j = *check;
  EXPECT_EQ(j.dump(), R"({"checked":5,"newlyMissing":2,"restored":1,"missingTotal":4,)"
                      R"("skippedUnmounted":3,"skippedUnreadable":2})");

  // Again, with nothing changed on disk: the same conclusions, nothing new.
  const std::string changes = value_of(*db_, "SELECT total_changes()");
  check = db_->check_missing(cancel, roots_);
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(*check, (MissingCheck{5, 0, 0, 4, 3, 2}));
  EXPECT_EQ(value_of(*db_, "SELECT total_changes()"), changes);

  // The disk comes back: its tracks are looked at like any other.
  fs::create_directories(media() / "alice" / "DISK" / "Music" / "Album");
  touch(media() / "alice" / "DISK" / "Music" / "Album" / "linked.flac");
  check = db_->check_missing(cancel, roots_);
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(*check, (MissingCheck{6, 0, 0, 4, 2, 2}));
}

TEST_F(MissingCheckTest, RaisedCancelFlagLooksAtNothingAndStillCounts) {
  add_track(root() / "gone.flac", false);
  add_track(root() / "also-gone.flac", true);
  const std::atomic<bool> cancel{true};
  auto check = db_->check_missing(cancel, roots_);
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(*check, (MissingCheck{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(flags(), (Strings{"gone.flac 0", "also-gone.flac 1"}));
}

TEST_F(MissingCheckTest, EmptyLibrary) {
  const std::atomic<bool> cancel{false};
  auto check = db_->check_missing(cancel);
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(*check, MissingCheck{});
}

TEST_F(MissingCheckTest, PathsMatchExactlyThenByAUniqueFileName) {
  add_track("/music/a/one.flac", false);
  add_track("/music/b/one.flac", false);
  add_track("/music/a/two.flac", false);
  const Strings ids = column_texts(*db_, "SELECT id FROM tracks ORDER BY id");
  ASSERT_EQ(ids.size(), 3u);
  const int64_t one_a = std::stoll(ids[0]);
  const int64_t two = std::stoll(ids[2]);
  using K = PathMatch::Kind;

  const std::vector<std::string> asked = {
      "/music/a/one.flac",    // exact wins over the shared file name
      "/elsewhere/one.flac",  // two tracks have this name
      "/elsewhere/two.flac",  // one track has it
      "/music/a/",            // no file name
      "three.flac",           // nobody has it
      "two.flac",             // a bare name is its own file name
  };
  auto matches = db_->track_ids_for_paths(asked);
  ASSERT_TRUE(matches.ok()) << matches.error();
  EXPECT_EQ(*matches, (std::vector<PathMatch>{{K::Exact, one_a},
                                              {K::AmbiguousBasename, 0},
                                              {K::UniqueBasename, two},
                                              {K::NotFound, 0},
                                              {K::NotFound, 0},
                                              {K::UniqueBasename, two}}));
  auto none = db_->track_ids_for_paths({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kavro::library
