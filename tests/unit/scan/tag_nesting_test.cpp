#include "src/scan/tag_nesting.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/scan/extract.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/scan/hostile_tags.hpp"

namespace kavro::scan {
namespace {

using kavro::test::fixture;
using kavro::test::TempDir;
using namespace kavro::scan::test;

Status mp4(const std::string& bytes) {
  MemorySource source(bytes);
  return check_mp4_nesting(source);
}

TEST(TagNesting, HostileFilesAreRefusedAsUnreadableBeforeTheTagReaderSeesThem) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string chapters = nested_chapters_id3(kHostileChapterDepth);
  std::string flac_after_tag = chapters + kavro::test::read_file(fixture("tagged.flac"));
  const std::vector<Case> cases = {
      {"boxes.m4a", nested_mp4(kHostileBoxDepth)},
      {"tracks.mp4", nested_mp4(kHostileBoxDepth, "trak")},
      {"meta.m4a", nested_mp4(kHostileBoxDepth, "meta")},
      {"chapters.mp3", mp3_with_tag(chapters)},
      {"chapters.flac", flac_after_tag},
      {"chapters.wav", wav_with_id3_chunk(chapters)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    kavro::test::write_file(path, c.bytes);
    auto t = extract(path);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), kTagsNestedTooDeeply);
  }
}

TEST(TagNesting, ATagTheReaderFindsAfterJunkNeverFollowsItsChapters) {
  // The MPEG reader looks for a tag past leading junk, where the walk does
  // not look: chapter frames are then read as opaque frames, never followed.
  TempDir dir;
  const std::string path = dir.file("junk_first.mp3");
  kavro::test::write_file(path, std::string(64, '\0') + mp3_with_tag(nested_chapters_id3(kHostileChapterDepth)));
  (void)extract(path);  // any answer, but an answer
  SUCCEED();
}

TEST(TagNesting, TheBoundLiesWhereItIsSaid) {
  EXPECT_TRUE(mp4(nested_mp4(kMaxTagNesting)).ok());
  EXPECT_EQ(mp4(nested_mp4(kMaxTagNesting + 1)).error(), kTagsNestedTooDeeply);
  EXPECT_TRUE(check_id3v2_nesting(nested_chapters_id3(kMaxTagNesting - 1)).ok());
  EXPECT_EQ(check_id3v2_nesting(nested_chapters_id3(kMaxTagNesting)).error(), kTagsNestedTooDeeply);
  // A box that claims more than its parent holds, or a size below its own
  // header, ends the walk of its level without a refusal.
  std::string lying = nested_mp4(3);
  lying[19] = '\x7f';
  EXPECT_TRUE(mp4(lying).ok());
  EXPECT_TRUE(mp4(std::string("\0\0\0\4moov", 8)).ok());
  EXPECT_TRUE(check_id3v2_nesting("ID3").ok());
}

TEST(TagNesting, RealFilesPass) {
  for (const char* name : {"tagged_aac.m4a", "alac.m4a", "eac3_51.mp4", "tagged.mp3", "tagged.flac", "tagged_id3.wav",
                           "tagged.aiff"}) {
    SCOPED_TRACE(name);
    auto source = FileSource::open(fixture(name));
    ASSERT_TRUE(source.ok()) << source.error();
    const std::string path = fixture(name);
    const std::string ext = path.substr(path.rfind('.') + 1);
    EXPECT_TRUE(check_tag_nesting(*source, ext).ok());
    EXPECT_TRUE(extract(path).ok());
  }
}

}  // namespace
}  // namespace kavro::scan
