// Files and directories: the one extension rule, the bounded whole-file read
// and the directory listing every layer above uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "platform/fs/directory.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/path.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::files {
namespace {

using kavro::test::TempDir;
using kavro::test::write_file;

// The rule looks at the last path component alone, so the dot in "/m.dir" does not count. A
// leading dot by itself starts a hidden name, not an extension, yet in "..m4a" the last dot is the
// second character and "m4a" qualifies.
TEST(FileExtension, IsTheTextAfterTheLastDotOfTheName) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"/m/a.M4A", "M4A"},           {"/m/a.tar.mov", "mov"},
      {"/m/noext", std::nullopt},    {"/m/.m4a", std::nullopt},
      {"/x/.dsf", std::nullopt},     {"/m/..m4a", "m4a"},
      {"/m.dir/file", std::nullopt}, {"/m/a.flac/", std::nullopt},
      {"/m/..", std::nullopt},       {"/m/a.", ""},
      {"relative.caf", "caf"},
  };
  // The comparison is between optionals, so "/m/a." with its empty extension is told apart from
  // "/m/noext" with none.
  for (const auto& [path, ext] : cases) EXPECT_EQ(extension(path), ext) << path;

  // Letter case is ignored, but the whole extension has to match: "dsff" merely begins with "dsf"
  // and is refused.
  EXPECT_TRUE(has_extension("/m/A.DsF", "dsf"));
  EXPECT_FALSE(has_extension("/m/.dsf", "dsf"));
  EXPECT_FALSE(has_extension("/m/a.dsff", "dsf"));
}

TEST(RegularFileRead, ReadsWholeFilesAndRefusesWhatItMustNot) {
  TempDir dir;
  write_file(dir.file("ten"), "0123456789");
  write_file(dir.file("empty"), "");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("sub"));

  // The limit is inclusive: ten bytes pass a limit of 10, and the first row of the table below
  // refuses the same file at 9.
  const FileBytes whole = read_regular_file(dir.file("ten"), 10);
  EXPECT_FALSE(whole.failure);
  EXPECT_EQ(std::string(whole.bytes.begin(), whole.bytes.end()), "0123456789");
  EXPECT_FALSE(read_regular_file(dir.file("empty"), 0).failure);

  struct Case {
    std::string path;
    size_t limit;
    ReadFailure failure;
    std::string error;
  };
  // One MiB is far above any file made here, so a refusal under this limit cannot be due to size.
  constexpr size_t kRoomy = 1 << 20;
  // The last path has a nul byte in the middle. Handed to the system as a C string it would end at
  // "ten" and read the wrong file successfully, so EINVAL is expected instead.
  const Case cases[] = {
      {dir.file("ten"), 9, ReadFailure::TooLarge, ""},
      // Never opened: the open of a FIFO would wait for a writer.
      {dir.file("fifo"), kRoomy, ReadFailure::NotRegular, ""},
      {dir.file("sub"), kRoomy, ReadFailure::System, errno_text(EISDIR)},
      {dir.file("absent"), kRoomy, ReadFailure::System, errno_text(ENOENT)},
      {dir.file("ten") + std::string(1, '\0') + "x", kRoomy, ReadFailure::System,
       errno_text(EINVAL)},
  };
  // A refusal must also leave the bytes empty: even the TooLarge case hands out no first part of
  // the file.
  for (const Case& c : cases) {
    const FileBytes got = read_regular_file(c.path, c.limit);
    ASSERT_TRUE(got.failure) << c.path;
    EXPECT_EQ(*got.failure, c.failure) << c.path;
    EXPECT_EQ(got.error, c.error) << c.path;
    EXPECT_TRUE(got.bytes.empty()) << c.path;
  }
}

TEST(DirectoryListing, GivesEveryEntryOnceWithoutTheDotEntries) {
  TempDir dir;
  write_file(dir.file("a.flac"), "x");
  std::filesystem::create_directory(dir.file("sub"));
  std::filesystem::create_symlink("a.flac", dir.file("link"));

  auto reader = DirectoryReader::open(dir.path().string());
  ASSERT_TRUE(reader);
  std::set<std::string> names;
  // The insert reports false for a name already in the set, which is how an entry delivered twice
  // is caught.
  while (auto e = reader->next()) {
    EXPECT_TRUE(names.insert(e->name).second) << e->name;
    // File systems may leave the type unknown; when told, it is right.
    using Type = DirectoryEntry::Type;
    if (e->type == Type::Unknown) continue;
    const Type want = e->name == "sub"    ? Type::Directory
                      : e->name == "link" ? Type::Link
                                          : Type::Regular;
    EXPECT_EQ(e->type, want) << e->name;
  }
  // Comparing the complete set catches missing names as well as "." and "..", which the loop
  // itself would accept as new names.
  EXPECT_EQ(names, (std::set<std::string>{"a.flac", "sub", "link"}));

  // Cleared first so that ENOENT can only have been set by the failed open below.
  errno = 0;
  EXPECT_FALSE(DirectoryReader::open(dir.file("absent")));
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileStatusAndDescriptors, ReportKindsAndCloseOnce) {
  TempDir dir;
  write_file(dir.file("f"), "abc");
  std::filesystem::create_symlink("f", dir.file("l"));

  // The same link is asked about twice: status follows it to the three-byte file, while
  // link_status describes the link itself.
  EXPECT_EQ(status(dir.file("l"))->kind, FileKind::Regular);
  EXPECT_EQ(status(dir.file("l"))->size, 3);
  EXPECT_EQ(link_status(dir.file("l"))->kind, FileKind::Link);
  EXPECT_EQ(read_link(dir.file("l")), "f");
  EXPECT_EQ(status(dir.path().string())->kind, FileKind::Directory);

  UniqueFd fd = open_read_only(dir.file("f"));
  ASSERT_TRUE(fd);
  char buf[8];
  // Offset 1 of a three-byte file leaves two bytes, so the count is 2 although the buffer has room
  // for 8.
  EXPECT_EQ(*read_at(fd, 1, buf), 2u);
  EXPECT_EQ(std::string_view(buf, 2), "bc");
  // The number is kept because the owner forgets it on reset. Nothing may open a descriptor
  // between that reset and the fcntl call, or the number could be reused and look open.
  const int raw = fd.get();
  UniqueFd moved = std::move(fd);
  EXPECT_FALSE(fd);
  moved.reset();
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed, and only once
  EXPECT_EQ(errno, EBADF);
}

TEST(ReplaceFile, WritesWholeOrLeavesTheOldFile) {
  TempDir dir;
  const std::string target = dir.file("out.json");
  // The mask can only be read by setting another one, so it is changed and put back at once. A
  // mask of 077 would turn the 0644 expected below into 0600.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(replace_file(target, "first").ok());
  EXPECT_EQ(kavro::test::read_file(target), "first");
  EXPECT_EQ(kavro::test::mode_of(target) & 0777, 0644u & ~mask);
  // A replaced file keeps its mode.
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(replace_file(target, "second").ok());
  EXPECT_EQ(kavro::test::read_file(target), "second");
  EXPECT_EQ(kavro::test::mode_of(target) & 0777, 0600u);
  // Only the file itself is left: no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  struct Case {
    std::string path;
    std::string error;
  };
  std::filesystem::create_directory(dir.path() / "folder");
  const Case failures[] = {
      {dir.file("missing/out.json"), "No such file or directory"},
      {dir.file("folder"), "Is a directory"},
      {"", "No such file or directory"},
  };
  for (const auto& c : failures) {
    auto s = replace_file(c.path, "x");
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error(), c.error) << c.path;
  }
  // The two entries are out.json and the folder; a failed write adds nothing to them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  EXPECT_EQ(kavro::test::read_file(target), "second");
}

// A link is written through to the file it names, in that file's folder,
// and stays a link; whatever is not a regular file is refused and left as
// it was.
TEST(ReplaceFile, WritesThroughLinksAndNeverReplacesWhatIsNotAFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "lists");
  const std::string real = dir.file("lists/real.m3u");
  write_file(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // A relative target is resolved from the folder holding the link, so the dangling link in lists
  // creates lists/new.m3u. The chain passes through two links before reaching the real file.
  const struct {
    std::string link;
    std::string target;
  } links[] = {{"relative.m3u", "lists/real.m3u"},
               {"absolute.m3u", real},
               {"chain.m3u", "relative.m3u"},
               {"lists/dangling.m3u", "new.m3u"}};
  for (const auto& l : links) {
    ASSERT_EQ(::symlink(l.target.c_str(), dir.file(l.link).c_str()), 0) << l.link;
  }
  for (const auto& l : links) {
    SCOPED_TRACE(l.link);
    // The text differs for each link, so what the previous round left in the shared target cannot
    // pass for a new write.
    const std::string text = "through " + l.link;
    ASSERT_TRUE(replace_file(dir.file(l.link), text).ok());
    EXPECT_EQ(link_status(dir.file(l.link))->kind, FileKind::Link);
    EXPECT_EQ(read_link(dir.file(l.link)), l.target);
    const std::string written = l.link == "lists/dangling.m3u" ? dir.file("lists/new.m3u") : real;
    EXPECT_EQ(kavro::test::read_file(written), text);
  }
  EXPECT_EQ(kavro::test::mode_of(real) & 07777, 0640u);
  // Only the links, the file and the one made through the dangling link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
  // These are real.m3u, dangling.m3u and new.m3u. The four entries above are the lists folder and
  // the three links beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "lists"), {}), 3);

  // A name near the system's limit still leaves room for the temporary file.
  ASSERT_TRUE(replace_file(dir.file(std::string(250, 'n')), "long").ok());

  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo", dir.file("to-fifo").c_str()), 0);
  // A device node of our own where the rights allow it; elsewhere a system
  // device this process cannot replace anyway.
  std::string device = dir.file("null");
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) device = "/dev/null";
  // Each link names the other, so following either never reaches a file.
  ASSERT_EQ(::symlink("loop-b", dir.file("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", dir.file("loop-b").c_str()), 0);
  const struct {
    std::string path;
    std::string error;
  } refused[] = {{dir.file("fifo"), "not a regular file"},
                 {dir.file("to-fifo"), "not a regular file"},
                 {device, "not a regular file"},
                 {dir.file("loop-a"), "Too many levels of symbolic links"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    // The entry is examined without following links, since the loop could not be followed. An
    // unchanged inode shows that it was not swapped for a new one of the same kind.
    const auto before = link_status(r.path);
    ASSERT_TRUE(before);
    auto s = replace_file(r.path, "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), r.error);
    const auto after = link_status(r.path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, before->kind);
    EXPECT_EQ(after->inode, before->inode);
  }
  EXPECT_EQ(status(dir.file("fifo"))->kind, FileKind::Other);
  // The test creates no name with a leading dot, so one found here would be a leftover.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

}  // namespace
}  // namespace kavro::files
