// Which names count as audio files, file identity, and the folder walk.
#include "src/scan/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "src/scan/extract.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::scan {
namespace {

namespace fs = std::filesystem;
using kavro::test::TempDir;

TEST(AudioFileName, DecidesByTheExtensionAlone) {
  // A name needs something before the dot: ".hidden.flac" counts, ".flac" does not. In
  // "dir.flac/file" the dot belongs to the folder. The literal with \xFF is split because "ac"
  // would otherwise be read as more hex digits.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.wav", true},        {"a.aif", true},         {"a.aiff", true},  {"a.flac", true},
      {"a.alac", true},       {"a.m4a", true},         {"a.mp4", true},   {"a.mp3", true},
      {"a.ogg", true},        {"a.opus", true},        {"a.dsf", true},   {"a.dff", true},
      {"/x/A.FLAC", true},    {"song.Opus", true},     {"a.b.Mp3", true}, {".hidden.flac", true},
      {"a.m4v", false},       {"a.mov", false},        {"a.wave", false}, {"a.aac", false},
      {"flac", false},        {"/music/flac", false},  {".flac", false},  {"a.", false},
      {"dir.flac/file", false}, {"a.fl\xFF" "ac", false}, {"", false},   {"a.flac.txt", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_audio_file(name), want) << name;
}

TEST(FileIdentity, IsModificationTimeAndSize) {
  TempDir dir;
  const std::string p = dir.file("a.flac");
  kavro::test::write_file(p, "12345");
  // The first entry is the access time and the second the modification time; they differ, so
  // mixing them up would show. The 999,999,999 nanoseconds must be cut off, not rounded up to the
  // next second.
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'123, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(file_meta(p), std::make_pair(int64_t{1'600'000'123}, int64_t{5}));

  // Before the epoch the time reads 0; the size stays.
  const timespec old[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  EXPECT_EQ(file_meta(p), std::make_pair(int64_t{0}, int64_t{5}));

  // A missing file gives zeros and no error, so the pair alone cannot tell it from an empty file
  // dated at the epoch.
  EXPECT_EQ(file_meta(dir.file("missing.flac")), std::make_pair(int64_t{0}, int64_t{0}));
  // Links are followed.
  fs::create_symlink(p, dir.file("link.flac"));
  // The link's own size would be the length of the path it holds, so 5 shows that the target was
  // measured.
  EXPECT_EQ(file_meta(dir.file("link.flac")).second, 5);
}

std::vector<ScannedFile> collect(std::string_view root) {
  std::vector<ScannedFile> out;
  for (const ScannedFile& f : iter_audio_files(root)) out.push_back(f);
  return out;
}

std::vector<std::string> paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// The names of `dir` in the order the file system lists them.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d)) {
    // Copied at once, since the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Depth first means that the files below a folder, its subfolders'
// included, come as one run.
void expect_one_run(const std::vector<std::string>& got, const std::string& prefix) {
  // Filled in ascending order, so the first and last entries bound the run.
  std::vector<size_t> at;
  for (size_t i = 0; i < got.size(); ++i) {
    // A starts-with test. Callers pass prefixes that end in "/", so a sibling with a longer name
    // does not match.
    if (got[i].rfind(prefix, 0) == 0) at.push_back(i);
  }
  // Fatal, because front() and back() need at least one element.
  ASSERT_FALSE(at.empty()) << prefix;
  // Without gaps the span equals the count: positions 2, 3, 4 give 4 - 2 + 1 = 3. Positions 2 and
  // 4 also span 3 but count 2, so the run is split.
  EXPECT_EQ(at.back() - at.front() + 1, at.size()) << prefix << " is split: " << ::testing::PrintToString(got);
}

TEST(AudioFileWalk, ListsAudioFilesInFileSystemOrderAndSkipsTheRest) {
  TempDir dir;
  const std::string root = dir.file("lib");
  fs::create_directory(root);
  for (const char* name : {"b.flac", "a.mp3", "c.txt", "d.OGG", "e.m4v", "f.dsf", "g"}) {
    kavro::test::write_file(root + "/" + name, "x");
  }
  // The expected order is read from the folder itself, as the file system promises no particular
  // one.
  std::vector<std::string> want;
  for (const auto& name : listing(root)) {
    if (is_audio_file(name)) want.push_back(root + "/" + name);
  }
  // A fixed count, so that an is_audio_file that refuses too much cannot shrink both sides and
  // still pass.
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(paths(collect(root)), want);
  // A trailing slash on the root does not double the separator.
  EXPECT_EQ(paths(collect(root + "/")), want);
}

TEST(AudioFileWalk, GoesDepthFirstWithEachFolderInOneBlock) {
  TempDir dir;
  const std::string root = dir.file("lib");
  for (const char* d : {"", "/x", "/x/deep", "/y", "/z"}) fs::create_directories(root + d);
  for (const char* f : {"/1.flac", "/2.flac", "/x/3.flac", "/x/deep/4.flac", "/x/5.flac", "/y/6.flac", "/7.flac",
                        "/z/8.flac"}) {
    kavro::test::write_file(root + f, "x");
  }
  const auto got = paths(collect(root));
  ASSERT_EQ(got.size(), 8u);
  // The order among folders and loose files is up to the file system, so only the unbroken runs
  // are checked. The run of /x/ includes the file in /x/deep/.
  for (const char* d : {"/x/", "/x/deep/", "/y/", "/z/"}) expect_one_run(got, root + d);
}

TEST(AudioFileWalk, NeitherFollowsNorYieldsLinksBelowTheRoot) {
  TempDir dir;
  const std::string root = dir.file("lib");
  const std::string outside = dir.file("outside");
  fs::create_directories(root);
  fs::create_directories(outside);
  kavro::test::write_file(root + "/real.flac", "x");
  kavro::test::write_file(outside + "/far.flac", "x");
  fs::create_symlink(root + "/real.flac", root + "/link.flac");
  fs::create_directory_symlink(outside, root + "/linked_dir");
  // Following either link would add a path: a second name for real.flac, or far.flac from outside
  // the root.
  EXPECT_EQ(paths(collect(root)), std::vector<std::string>{root + "/real.flac"});

  // A root that is itself a link is followed.
  fs::create_directory_symlink(root, dir.file("root_link"));
  // The paths keep the root as the caller gave it, with the link's name and not its target's.
  EXPECT_EQ(paths(collect(dir.file("root_link"))), std::vector<std::string>{dir.file("root_link") + "/real.flac"});
}

TEST(AudioFileWalk, ARootThatIsAFileYieldsJustThatFile) {
  TempDir dir;
  kavro::test::write_file(dir.file("one.mp3"), "abc");
  kavro::test::write_file(dir.file("notes.txt"), "abc");
  const auto files = collect(dir.file("one.mp3"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, dir.file("one.mp3"));
  EXPECT_EQ(files[0].size, 3);
  EXPECT_GT(files[0].mtime, 0);
  // A root that is no audio file and a root that does not exist both give an empty walk.
  EXPECT_TRUE(collect(dir.file("notes.txt")).empty());
  EXPECT_TRUE(collect(dir.file("missing")).empty());
}

TEST(AudioFileWalk, SkipsFoldersItCannotRead) {
  // Permission bits do not hold root back, so the locked folder would be listed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  fs::create_directories(dir.file("locked"));
  kavro::test::write_file(dir.file("locked/a.flac"), "x");
  kavro::test::write_file(dir.file("b.flac"), "x");
  // Must follow the writes, since the folder cannot be entered afterwards.
  fs::permissions(dir.file("locked"), fs::perms::none);
  EXPECT_EQ(paths(collect(dir.path().string())), std::vector<std::string>{dir.file("b.flac")});
}

// Restores the open-file limit when it goes out of scope.
class FileLimit {
 public:
  // Lowers the soft limit only. The hard limit stays as it was, which lets the destructor raise
  // the soft one again without privileges.
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A constructor cannot return a result, so the test asks here whether the lower limit took
  // effect.
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(AudioFileWalk, ReachesTheBottomOfATreeDeeperThanTheOpenFileLimit) {
  TempDir dir;
  std::string d = dir.file("t");
  std::vector<std::string> levels;
  std::set<std::string> want;
  for (int depth = 0; depth < 120; ++depth) {
    fs::create_directories(d);
    // The trailing slash makes this the prefix of the level's own files and of all the levels
    // below it.
    levels.push_back(d + "/");
    // Names that differ per level, so that some levels list "sub" before
    // their files and the walk must come back for those.
    for (int k = 0; k < 3; ++k) {
      // Numbers do not repeat across the tree: depth 2 gives f6, f7 and f8, and 120 levels give
      // 360 files.
      const std::string file = d + "/f" + std::to_string(depth * 3 + k) + ".flac";
      kavro::test::write_file(file, "x");
      want.insert(file);
    }
    d += "/sub";
  }
  size_t open_now = 0;
  // Counts the descriptors already in use, the one this iterator holds included, so the limit can
  // be set relative to them.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
  // Far fewer descriptors than the tree is deep: a walk holding one per
  // level would lose the bottom of the tree.
  const FileLimit limit(open_now + 60);
  ASSERT_TRUE(limit.ok());
  const auto got = paths(collect(dir.file("t")));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  // The sets ignore repeats, so the plain count is what catches a file yielded twice.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& level : levels) expect_one_run(got, level);
}

TEST(AudioFileWalk, MarksNamesThatAreNotUtf8) {
  TempDir dir;
  // The byte E9 followed by "." is no valid UTF-8 sequence.
  const std::string raw = dir.file("caf\xE9.flac");  // Latin-1
  kavro::test::write_file(raw, "1234");
  const auto files = collect(dir.path().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].lossy_path);
  // The bad byte appears as U+FFFD, so this text no longer names the file on disk, and lossy_path
  // is how a caller can tell.
  EXPECT_EQ(files[0].path, dir.file("caf\xEF\xBF\xBD.flac"));
  EXPECT_EQ(files[0].size, 4);  // identity of the file on disk, not of the text

  // Given the raw bytes, extract refuses the path itself and quotes the readable form in its
  // error.
  const auto t = extract(raw);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "path is not valid UTF-8: " + files[0].path);

  kavro::test::write_file(dir.file("ok.flac"), "x");
  // The flag belongs to the single file: set for the Latin-1 name, clear for ok.flac in the same
  // walk.
  for (const auto& f : collect(dir.path().string())) EXPECT_EQ(f.lossy_path, f.path != dir.file("ok.flac"));
}

}  // namespace
}  // namespace kavro::scan
