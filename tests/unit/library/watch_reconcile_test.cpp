// Watch folders and the reconcile of changed paths: what is imported,
// re-read, moved, flagged missing or restored, that moved files keep their
// tracks with everything the user gave them, and that an unreachable root
// changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "src/app/wire/library_json.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using testing::untagged;
using testing::value_of;
using Strings = std::vector<std::string>;

// Reads "tags" from the file's text: "bad" fails like a damaged file,
// "album:X" puts the file on album X.
Result<scan::ExtractedTrack> fake_extract(std::string_view path) {
  // The file's bytes decide the outcome, not its name: bad.flac can be extracted once its text no
  // longer begins with "bad". Fields without a prefix keep what untagged() gives for the path.
  const std::string bytes = kavro::test::read_file(fs::path(path));
  if (bytes.starts_with("bad")) return err("not a valid FLAC file");
  auto t = untagged(std::string(path));
  // With no newline, find returns npos and npos - 6 is still far past the end, so substr takes the
  // rest: "title:Old1" gives Old1. In "album:Blue\nnew tags" the newline is at index 10, so 4
  // characters are taken and the text behind it just makes the file longer.
  if (bytes.starts_with("album:")) t.album = bytes.substr(6, bytes.find('\n') - 6);
  if (bytes.starts_with("title:")) t.title = bytes.substr(6, bytes.find('\n') - 6);
  return t;
}

// Ordered JSON keeps its keys in the order they were written, so tests can compare whole strings
// or prefixes of fixed length. With one-digit counts, the first 13 characters end at the imported
// count, the first 26 at the comma after updated, and the first 64 at the restored count.
std::string sync_text(const WatchSync& s) {
  return nlohmann::ordered_json(s).dump();
}

// Each test gets a new folder and a new database, with library.db beside the music folder and not
// in it. Tests change real files and then hand reconcile() or reconciled() the changed paths
// themselves.
class WatchReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "music").string();
    fs::create_directories(root_);
    volumes_ = {{(dir_.path() / "media").string(), 1, 1}};
  }

  // A file with its own bytes and modification time.
  std::string put(const std::string& rel, const std::string& bytes, int64_t mtime = 1700000000) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    kavro::test::write_file(p, bytes);
    // Set after the write, which would otherwise leave the current time. With the fixed default,
    // two calls with texts of equal length agree in size and time, so a test that wants a change
    // noticed varies one of them.
    set_mtime(p, mtime);
    return p.string();
  }
  static void set_mtime(const fs::path& p, int64_t mtime) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                               std::chrono::sys_seconds(std::chrono::seconds(mtime))));
  }

  Result<WatchSync> reconcile(Strings paths) {
    return db_->reconcile_watch_paths(paths, {}, fake_extract, volumes_);
  }
  std::string reconciled(Strings paths) {
    auto r = reconcile(std::move(paths));
    return r ? sync_text(*r) : "error: " + r.error();
  }

  // Path (relative to the root) and missing flag of every track, by path.
  Strings tracks() {
    Strings out;
    for (const auto& row : testing::column_texts(
             *db_, "SELECT path || ' ' || missing FROM tracks ORDER BY path")) {
      std::string r = row;
      if (const auto at = r.find(root_); at != std::string::npos) r.replace(at, root_.size(), "~");
      out.push_back(r);
    }
    return out;
  }

  // Declared before db_, whose initialiser asks it for a file name; in the reverse order of
  // destruction, db_ is released before the folder goes.
  kavro::test::TempDir dir_;
  std::string root_;
  VolumeRoots volumes_;
  std::shared_ptr<LibraryDb> db_ = testing::open_db(dir_.file("library.db"));
};

TEST_F(WatchReconcile, MovedAndRenamedFilesKeepTheirTracksAndEverythingOnThem) {
  ASSERT_TRUE(db_->add_watch_folder(root_).ok());
  const std::string a = put("a.flac", "one");
  put("b/c.flac", "three", 1700000100);
  EXPECT_EQ(reconciled({root_}),
            R"({"imported":2,"updated":0,"relocated":0,"missing":0,"restored":0,"failed":0,)"
            R"("albums":2,"tracks":2,"missingTotal":0})");
  EXPECT_EQ(tracks(), (Strings{"~/a.flac 0", "~/b/c.flac 0"}));
  const std::string a_id = value_of(*db_, "SELECT id FROM tracks WHERE path LIKE '%/a.flac'");
  const std::string c_id = value_of(*db_, "SELECT id FROM tracks WHERE path LIKE '%/c.flac'");

  ASSERT_TRUE(db_->set_rating(std::stoll(a_id), 4).ok());
  ASSERT_TRUE(db_->set_favorite(std::stoll(c_id), true).ok());
  ASSERT_TRUE(db_->record_play(std::stoll(a_id)).ok());
  // These two caches are keyed by path, so a move has to rewrite their rows too. Rating, favourite
  // and play count sit on the track row, and play history refers to its id.
  ASSERT_TRUE(db_->metadata_cache_put(a, "found", "mbid-1", std::nullopt).ok());
  ASSERT_TRUE(db_->lyrics_cache_put(a, "found", std::nullopt, "la la", std::nullopt).ok());

  // A rename in place and a folder moved, as one batch of the watcher would
  // report them: the old and the new paths.
  fs::rename(a, fs::path(root_) / "a renamed.flac");
  fs::rename(fs::path(root_) / "b", fs::path(root_) / "d");
  // Two of the four paths no longer exist, and files are mixed with whole folders. An old and a
  // new path that belong together count as one relocation, with nothing imported or missing.
  EXPECT_EQ(reconciled({root_ + "/a.flac", root_ + "/a renamed.flac", root_ + "/b", root_ + "/d"}),
            R"({"imported":0,"updated":0,"relocated":2,"missing":0,"restored":0,"failed":0,)"
            R"("albums":2,"tracks":2,"missingTotal":0})");
  EXPECT_EQ(tracks(), (Strings{"~/a renamed.flac 0", "~/d/c.flac 0"}));
  EXPECT_EQ(value_of(*db_, "SELECT id || ' ' || rating || ' ' || play_count FROM tracks "
                           "WHERE path LIKE '%/a renamed.flac'"),
            a_id + " 4 1");
  EXPECT_EQ(value_of(*db_, "SELECT id || ' ' || favorite FROM tracks WHERE path LIKE '%/d/c.flac'"),
            c_id + " 1");
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM play_history WHERE track_id = " + a_id), "1");
  EXPECT_EQ(value_of(*db_, "SELECT group_concat(track_path) FROM metadata_cache"),
            root_ + "/a renamed.flac");
  EXPECT_EQ(value_of(*db_, "SELECT group_concat(track_path) FROM lyrics_cache"),
            root_ + "/a renamed.flac");

  // Nothing changed since: an empty plan.
  EXPECT_EQ(reconciled({root_}),
            R"({"imported":0,"updated":0,"relocated":0,"missing":0,"restored":0,"failed":0,)"
            R"("albums":2,"tracks":2,"missingTotal":0})");
}

// No watch folder is registered: reconcile works on the paths it is given. The cache row for b is
// stored before any file has that path, so after the move both rows claim b. The row already there
// keeps its value, new, and the row holding old is gone.
TEST_F(WatchReconcile, ARowAlreadyCachedForTheNewPathWins) {
  const std::string a = put("a.flac", "one");
  ASSERT_EQ(reconciled({root_}).substr(0, 13), R"({"imported":1)");
  const std::string b = root_ + "/b.flac";
  ASSERT_TRUE(db_->metadata_cache_put(a, "found", "old", std::nullopt).ok());
  ASSERT_TRUE(db_->metadata_cache_put(b, "found", "new", std::nullopt).ok());
  fs::rename(a, b);
  EXPECT_EQ(reconciled({a, b}),
            R"({"imported":0,"updated":0,"relocated":1,"missing":0,"restored":0,"failed":0,)"
            R"("albums":1,"tracks":1,"missingTotal":0})");
  EXPECT_EQ(value_of(*db_, "SELECT group_concat(track_path || '=' || mbid) FROM metadata_cache"),
            b + "=new");
}

TEST_F(WatchReconcile, VanishedFilesAreFlaggedAndRestoredNeverDeleted) {
  ASSERT_TRUE(db_->add_watch_folder(root_).ok());
  put("keep.flac", "k");
  put("gone/x.flac", "x");
  put("gone/y.flac", "yy");
  ASSERT_TRUE(reconcile({root_}).ok());

  const fs::path away = dir_.path() / "away";
  fs::rename(fs::path(root_) / "gone", away);
  // Naming the vanished folder is enough to flag both tracks below it. keep.flac lies outside that
  // path and stays 0, and tracks remains 3 because flagged rows still count.
  EXPECT_EQ(reconciled({root_ + "/gone"}),
            R"({"imported":0,"updated":0,"relocated":0,"missing":2,"restored":0,"failed":0,)"
            R"("albums":2,"tracks":3,"missingTotal":2})");
  EXPECT_EQ(tracks(), (Strings{"~/gone/x.flac 1", "~/gone/y.flac 1", "~/keep.flac 0"}));

  fs::rename(away, fs::path(root_) / "gone");
  EXPECT_EQ(reconciled({root_}),
            R"({"imported":0,"updated":0,"relocated":0,"missing":0,"restored":2,"failed":0,)"
            R"("albums":2,"tracks":3,"missingTotal":0})");
}

TEST_F(WatchReconcile, NothingBelowAnUnreachableRootIsTouched) {
  // A root that is gone, and a root that is an empty mount folder of a
  // volume that is not mounted.
  const std::string mount = (dir_.path() / "media" / "usbdisk").string();
  fs::create_directories(mount + "/album");
  kavro::test::write_file(mount + "/album/t.flac", "t");
  ASSERT_TRUE(db_->add_watch_folder(mount).ok());
  ASSERT_TRUE(db_->add_watch_folder(root_).ok());
  put("a.flac", "a");
  ASSERT_TRUE(reconcile({root_, mount}).ok());
  const Strings before = tracks();
  // Without this check, the comparison at the end would also pass if nothing had been imported.
  ASSERT_EQ(before.size(), 2u);

  fs::remove_all(mount + "/album");  // the disk is unplugged: its folder stays, empty
  fs::remove_all(root_);
  Strings lines;
  const auto log = testing::stderr_lines("[watch]", [&] {
    EXPECT_EQ(reconciled({mount, mount + "/album", root_, root_ + "/a.flac"}),
              R"({"imported":0,"updated":0,"relocated":0,"missing":0,"restored":0,"failed":0,)"
              R"("albums":2,"tracks":2,"missingTotal":0})");
  });
  // One line for each path given; the last two are for root_ and the file below it. The line for
  // root_ goes on with a reason that is not compared, so rfind from position 0 tests just its
  // beginning.
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log.at(2).rfind("[watch] root unreachable, skipping reconcile: " + root_ + ": ", 0),
            0u);
  EXPECT_EQ(log.at(3), "[watch] root unreachable, skipping reconcile: " + root_ + "/a.flac");
  EXPECT_EQ(tracks(), before);
}

TEST_F(WatchReconcile, UnreadableFilesCountAsFailedAndAreTriedAgain) {
  const std::string bad = put("bad.flac", "bad");
  put("notes.txt", "not audio");
  const auto log = testing::stderr_lines("[watch]", [&] {
    EXPECT_EQ(reconciled({root_}),
              R"({"imported":0,"updated":0,"relocated":0,"missing":0,"restored":0,"failed":1,)"
              R"("albums":0,"tracks":0,"missingTotal":0})");
  });
  EXPECT_EQ(log, (Strings{"[watch] extract failed " + bad + ": not a valid FLAC file"}));

  // A name that is not UTF-8 names no file once it is text: left out, said once.
  kavro::test::write_file(fs::path(root_) / "caf\xe9.flac", "latin-1 name");
  const auto skipped = testing::stderr_lines("[watch]", [&] {
    EXPECT_EQ(reconciled({root_}).substr(0, 13), R"({"imported":0)");
  });
  EXPECT_EQ(skipped.size(), 2u);  // that name, and the failing file again
  EXPECT_NE(skipped.at(0).find("file name is not valid UTF-8"), std::string::npos);
  put("bad.flac", "good now", 1700000500);
  // Imported and not updated, because the failed attempts left no track row behind.
  EXPECT_EQ(reconciled({bad}).substr(0, 13), R"({"imported":1)");
}

TEST_F(WatchReconcile, OverlappingPathsCountEachFileOnceAndEmptyListsOnlyTotal) {
  const std::string a = put("a.flac", "a");
  // The root with and without its slash and the file named twice all lead to a.flac, which is
  // imported once.
  EXPECT_EQ(reconciled({root_, a, root_ + "/", a}).substr(0, 13), R"({"imported":1)");
  EXPECT_EQ(reconciled({}),
            R"({"imported":0,"updated":0,"relocated":0,"missing":0,"restored":0,"failed":0,)"
            R"("albums":1,"tracks":1,"missingTotal":0})");
}

// By byte value the order is space, dot, slash, 0, so the paths below a start at "a/" and end
// before "a0". "a b" and "a.flac" sort before that range, "a0" right after it and "ab" later
// still; a plain prefix test on "a" would take in all six.
TEST_F(WatchReconcile, ScopesFindExactlyTheTracksBelowThem) {
  // Neighbours whose paths sort between "/x/a/" and "/x/a0" or share the
  // text "/x/a" without being below it.
  for (const char* rel : {"a/in.flac", "a/deep/in.flac", "a b/out.flac", "a.flac", "a0/out.flac",
                          "ab/out.flac"}) {
    put(rel, rel);
  }
  ASSERT_TRUE(reconcile({root_}).ok());
  fs::remove_all(fs::path(root_));
  // Made again so that root_ is reachable, since a missing root would leave everything untouched.
  // All six files are gone, but just a/in.flac and a/deep/in.flac lie below the path passed, so 2
  // tracks are flagged.
  fs::create_directories(root_);
  EXPECT_EQ(reconciled({root_ + "/a"}),
            R"({"imported":0,"updated":0,"relocated":0,"missing":2,"restored":0,"failed":0,)"
            R"("albums":6,"tracks":6,"missingTotal":2})");
}

TEST_F(WatchReconcile, ReReadingAChangedFileKeepsTheUsersEdits) {
  put("a.flac", "album:Blue\n");
  ASSERT_TRUE(reconcile({root_}).ok());
  ASSERT_TRUE(db_->set_rating(1, 5).ok());
  // The display title belongs to the album row and the rating to the track row. The second version
  // of the file names album Blue again but is longer and newer, so the re-read has to store tags
  // without resetting either.
  ASSERT_TRUE(db_->album_set_display_title(1, std::string("Blue (remaster)")).ok());
  put("a.flac", "album:Blue\nnew tags", 1700009999);
  EXPECT_EQ(reconciled({root_ + "/a.flac"}).substr(0, 26), R"({"imported":0,"updated":1,)");
  EXPECT_EQ(value_of(*db_, "SELECT rating FROM tracks WHERE id = 1"), "5");
  EXPECT_EQ(value_of(*db_, "SELECT display_title_override FROM albums WHERE id = 1"),
            "Blue (remaster)");
}

TEST_F(WatchReconcile, WatchFoldersAreStoredOnceInOneSpelling) {
  const fs::path file = put("f.flac", "f");
  const std::string other = (dir_.path() / "other").string();
  fs::create_directories(other + "/inner");

  auto added = db_->add_watch_folder("  " + root_ + "/ \t");
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, root_);
  const auto first = db_->watch_folders();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(db_->add_watch_folder(root_).ok());
  EXPECT_EQ(db_->watch_folders().value(), first.value());

  const std::vector<std::pair<std::string, std::string>> refused = {
      {" \t", "watch folder path is empty"},
      {file.string(), "not a folder: " + file.string()},
      {root_ + "/absent", "not a folder: " + root_ + "/absent"},
      {root_ + "/sub", root_ + "/sub is already watched as part of " + root_},
      {dir_.path().string(), dir_.path().string() + " holds the watched folder " + root_ +
                                 "; remove that one first"},
  };
  // Made before the loop, since a missing sub would be answered with "not a folder" and not with
  // the overlap.
  fs::create_directories(root_ + "/sub");
  for (const auto& [path, text] : refused) {
    auto r = db_->add_watch_folder(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(db_->watch_folders().value().size(), 1u);

  // Removing is exact, and removing what is not stored succeeds.
  EXPECT_TRUE(db_->remove_watch_folder(root_ + "/").ok());
  EXPECT_EQ(db_->watch_folders().value().size(), 1u);
  EXPECT_TRUE(db_->remove_watch_folder(root_).ok());
  EXPECT_TRUE(db_->watch_folders().value().empty());
}

// IFNULL is needed because || with a NULL title gives NULL and group_concat leaves NULLs out,
// which would drop the whole track from the text. A row reads as id, title and missing flag, as in
// "1 New2 0".
std::string title_and_id(LibraryDb& db) {
  return value_of(db,
                  "SELECT group_concat(id || ' ' || IFNULL(title, '-') || ' ' || missing, ', ') "
                  "FROM tracks");
}

TEST_F(WatchReconcile, AFileThatChangedOnItsWayIsReadAgain) {
  ASSERT_TRUE(db_->add_watch_folder(root_).ok());
  const std::string a = put("A/x.flac", "title:Old1");
  ASSERT_EQ(reconciled({root_}).substr(0, 13), R"({"imported":1)");
  ASSERT_TRUE(db_->set_rating(1, 4).ok());
  // Retagged (same length, so same size, new time), then moved: one batch.
  kavro::test::write_file(a, "title:New2");
  // Both titles make a file of 10 bytes, so the time is what tells the versions apart. It is set
  // 500 seconds past the default, and the rename carries it along.
  set_mtime(a, 1700000500);
  fs::create_directories(root_ + "/B");
  fs::rename(a, root_ + "/B/x.flac");
  EXPECT_EQ(reconciled({a, root_ + "/B/x.flac"}),
            R"({"imported":0,"updated":1,"relocated":1,"missing":0,"restored":0,"failed":0,)"
            R"("albums":2,"tracks":1,"missingTotal":0})");
  EXPECT_EQ(title_and_id(*db_), "1 New2 0");
  // The new time has to be stored with the new tags; otherwise the next reconcile would take the
  // file for changed and read it again.
  EXPECT_EQ(value_of(*db_, "SELECT rating || ' ' || mtime FROM tracks"), "4 1700000500");
  EXPECT_EQ(reconciled({root_}).substr(0, 64),
            R"({"imported":0,"updated":0,"relocated":0,"missing":0,"restored":0)");
}

TEST_F(WatchReconcile, MissingTracksPairWithNewFilesOfALaterBatch) {
  ASSERT_TRUE(db_->add_watch_folder(root_).ok());
  put("Album/01.flac", "one");
  put("Album/02.flac", "three", 1700000100);
  put("Album/03.flac", "title:Five");
  ASSERT_EQ(reconciled({root_}).substr(0, 13), R"({"imported":3)");
  const fs::path away = dir_.path() / "away";
  fs::create_directories(away);
  // The files leave in one batch and return in another, so the second reconcile is given no
  // vanished path and has to pair the new files with tracks already flagged missing.
  fs::rename(root_ + "/Album", away / "Album");
  ASSERT_EQ(reconciled({root_ + "/Album"}),
            R"({"imported":0,"updated":0,"relocated":0,"missing":3,"restored":0,"failed":0,)"
            R"("albums":1,"tracks":3,"missingTotal":3})");
  // Back under another name, one of them retagged on the way (another size
  // and time, the same name and length).
  kavro::test::write_file(away / "Album" / "03.flac", "title:Seven!");
  fs::rename(away / "Album", root_ + "/Album (2019)");
  // 03.flac grew from 10 to 12 bytes and has a new time, yet it is paired with track 3 and then
  // read again for its title Seven!. The other two move without a re-read, so updated is 1 while
  // relocated is 3.
  EXPECT_EQ(reconciled({root_ + "/Album (2019)"}),
            R"({"imported":0,"updated":1,"relocated":3,"missing":0,"restored":0,"failed":0,)"
            R"("albums":2,"tracks":3,"missingTotal":0})");
  EXPECT_EQ(title_and_id(*db_), "1 01 0, 2 02 0, 3 Seven! 0");
  EXPECT_EQ(tracks(), (Strings{"~/Album (2019)/01.flac 0", "~/Album (2019)/02.flac 0",
                               "~/Album (2019)/03.flac 0"}));
}

TEST_F(WatchReconcile, AFileStillBeingWrittenIsLeftForLater) {
  ASSERT_TRUE(db_->add_watch_folder(root_).ok());
  const std::string song = put("song.flac", "title:Song");
  ASSERT_EQ(reconciled({root_}).substr(0, 13), R"({"imported":1)");
  fs::remove(song);
  ASSERT_EQ(reconciled({song}).substr(0, 64),
            R"({"imported":0,"updated":0,"relocated":0,"missing":1,"restored":0)");
  // The same name elsewhere, open for writing: not read, not paired.
  fs::create_directories(root_ + "/Copy");
  const std::string copy = root_ + "/Copy/song.flac";
  // The descriptor stays open across the next reconcile, which makes the file unfinished. Its
  // first 8 bytes would already extract as the title So, so reading too early would not fail but
  // store a wrong title.
  const int fd = ::open(copy.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "title:So", 8), 8);
  EXPECT_EQ(reconciled({root_}).substr(0, 64),
            R"({"imported":0,"updated":0,"relocated":0,"missing":0,"restored":0)");
  EXPECT_EQ(tracks(), (Strings{"~/song.flac 1"}));
  ASSERT_EQ(::write(fd, "ng", 2), 2);
  ::close(fd);
  // Once closed, the file holds the same 10 bytes as the original but has the time of these
  // writes, so it counts as relocated and as updated.
  EXPECT_EQ(reconciled({copy}).substr(0, 64),
            R"({"imported":0,"updated":1,"relocated":1,"missing":0,"restored":0)");
  EXPECT_EQ(tracks(), (Strings{"~/Copy/song.flac 0"}));
}

TEST_F(WatchReconcile, AFolderIsStoredOnceWhateverNameLeadsToIt) {
  const std::string link = (dir_.path() / "link").string();
  fs::create_directory_symlink(root_, link);
  ASSERT_EQ(*db_->add_watch_folder(root_ + "//./"), root_);
  // These names go through the symlink. The message shows the tidied spelling, link, in all three
  // cases, although the match is made on the folder it leads to.
  for (const std::string& other : {link, link + "/", link + "/../link"}) {
    auto r = db_->add_watch_folder(other);
    ASSERT_FALSE(r.ok()) << other;
    EXPECT_EQ(r.error(), link + " is already watched as " + root_) << other;
  }
  // Each spelling, the symlink included, gives the text that add_watch_folder stored.
  // remove_watch_folder compares exactly, so this is how another spelling can be turned into one
  // it matches.
  for (const std::string& spelt : {root_, root_ + "/", root_ + "/./", link}) {
    EXPECT_EQ(db_->stored_watch_folder(spelt).value(), std::optional<std::string>(root_)) << spelt;
  }
  EXPECT_FALSE(db_->stored_watch_folder(root_ + "/absent").value());
}

}  // namespace
}  // namespace kavro::library
