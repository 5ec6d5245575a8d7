// DSF files built byte by byte: the header checks, the duration and the
// ID3v2 tag at the metadata pointer with its 16 MiB cap.
#include "src/scan/dsf_reader.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/scan/extract.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/scan/byte_builders.hpp"

namespace kavro::scan {
namespace {

using test::build_dsf;
using test::DsfSpec;
using test::Id3Builder;
using test::kAfterData;

// Hands the path back so that a test can nest the write inside the extraction call. The loops
// below reuse one file name for all their cases, so they depend on each write replacing the
// earlier contents.
std::string write(const kavro::test::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string p = dir.file(name);
  kavro::test::write_file(p, bytes);
  return p;
}

// The expected values come from the defaults of DsfSpec: 28,224,000 samples at 2,822,400 per
// second make exactly 10 seconds. The bit depth is reported as 0 although the header's
// bits-per-sample field holds 1. With a metadata pointer of 0 and no tail, the tag fields checked
// at the end must stay empty.
TEST(DsfReader, ReadsTheTechnicalFactsFromTheHeader) {
  kavro::test::TempDir dir;
  const auto p = write(dir, "a.dsf", build_dsf({}));
  const auto t = extract_from_dsf_header(p);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_DOUBLE_EQ(t->duration, 10.0);
  EXPECT_EQ(t->sample_rate, 2'822'400u);
  EXPECT_EQ(t->channels, 2u);
  EXPECT_EQ(t->bit_depth, 0u);
  EXPECT_FALSE(t->format_id.has_value());
  EXPECT_EQ(t->path, p);
  EXPECT_FALSE(t->title || t->artist || t->album || t->genre || t->artwork || t->year || t->track_no);
}

// The tag is found through the pointer alone. Here build_dsf turns kAfterData into 156: an 80-byte
// header plus a 76-byte data chunk. The raw values also pass through the normal tag clean-up:
// "3/9" gives track 3, "(32)" becomes a genre name, the composer loses its outer spaces and the
// gain loses its unit.
TEST(DsfReader, ReadsTheTagAtTheMetadataPointer) {
  kavro::test::TempDir dir;
  DsfSpec s;
  s.metadata_pointer = kAfterData;
  s.tail = Id3Builder(3)
               .text("TIT2", "Dsd Title")
               .text("TPE1", "Dsd Artist")
               .text("TALB", "Dsd Album")
               .text("TPE2", "Dsd Album Artist")
               .text("TRCK", "3/9")
               .text("TYER", "1999")
               .text("TCON", "(32)")
               .text("TCOM", " Dsd Composer ")
               .txxx("replaygain_album_gain", "-4.25 dB")
               .apic("picture-bytes")
               .build();
  const auto t = extract_from_dsf_header(write(dir, "tagged.dsf", build_dsf(s)));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->title, "Dsd Title");
  EXPECT_EQ(t->artist, "Dsd Artist");
  EXPECT_EQ(t->album, "Dsd Album");
  EXPECT_EQ(t->album_artist, "Dsd Album Artist");
  EXPECT_EQ(t->track_no, 3u);
  EXPECT_EQ(t->year, 1999);
  EXPECT_EQ(t->genre, "Classical");
  EXPECT_EQ(t->composer, "Dsd Composer");
  EXPECT_EQ(t->rg_album_gain, -4.25);
  ASSERT_TRUE(t->artwork.has_value());
  EXPECT_EQ(std::string(t->artwork->begin(), t->artwork->end()), "picture-bytes");
  EXPECT_DOUBLE_EQ(t->duration, 10.0);
}

// A bad tag is not an error for the file: extraction still succeeds with the header's duration,
// and only the title is absent. That is why each case asserts ok() first and then checks both.
TEST(DsfReader, ATagThatCannotBeReadLeavesTheFactsAlone) {
  const std::string tag = Id3Builder(3).text("TIT2", "x").build();
  std::string top_bit = tag;
  // Byte 9 is the last of the four size bytes, which carry 7 bits each, so a set top bit is
  // invalid there. The true size is 12: a 10-byte frame header, the encoding byte and "x".
  top_bit[9] = static_cast<char>(0x81);
  struct Case {
    const char* name;
    uint64_t pointer;
    std::string tail;
  };
  // Each row spoils one thing. The good tag is 22 bytes long, so the whole file has 178 bytes and
  // a pointer of 1,000,000 lies far outside it. Dropping 2 bytes leaves 10 of the 12 that the size
  // promises, and 6 bytes do not fill the 10-byte tag header.
  const std::vector<Case> cases = {
      {"pointer 0", 0, tag},
      {"no ID3 magic", kAfterData, "TAG" + tag.substr(3)},
      {"size byte with top bit", kAfterData, top_bit},
      {"pointer past the end", 1'000'000, tag},
      {"tag cut short", kAfterData, tag.substr(0, tag.size() - 2)},
      {"header cut short", kAfterData, tag.substr(0, 6)},
  };
  kavro::test::TempDir dir;
  for (const auto& c : cases) {
    DsfSpec s;
    s.metadata_pointer = c.pointer;
    s.tail = c.tail;
    const auto t = extract_from_dsf_header(write(dir, "x.dsf", build_dsf(s)));
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error();
    EXPECT_FALSE(t->title.has_value()) << c.name;
    EXPECT_DOUBLE_EQ(t->duration, 10.0) << c.name;
  }
}

// A tag of exactly the cap is read; one byte more is taken for corruption.
// The padding is a hole in a sparse file, so the test writes little.
TEST(DsfReader, CapsTheTagAt16MiB) {
  kavro::test::TempDir dir;
  for (const uint32_t size : {kMaxId3Size, kMaxId3Size + 1}) {
    const Id3Builder frames = Id3Builder(3).text("TIT2", "Big");
    // The tag header is written by hand because Id3Builder::build would store the true size of its
    // frames. Here the size field has to claim the cap, or one byte more, while only one small
    // frame follows.
    std::string tag = "ID3\x03";
    tag += std::string(2, '\0');
    test::put_synchsafe(tag, size);
    tag += frames.frames();
    DsfSpec s;
    s.metadata_pointer = kAfterData;
    s.tail = tag;
    const std::string bytes = build_dsf(s);
    const std::string p = write(dir, "big.dsf", bytes);
    // The subtraction gives the offset of the tag, 156; adding its 10-byte header and the claimed
    // size makes the file end exactly where the tag does. Without this the tag would count as cut
    // short, and the title would be absent for the wrong reason.
    std::filesystem::resize_file(p, bytes.size() - tag.size() + 10 + size);
    const auto t = extract_from_dsf_header(p);
    ASSERT_TRUE(t.ok()) << t.error();
    if (size == kMaxId3Size) {
      EXPECT_EQ(t->title, "Big");
    } else {
      EXPECT_FALSE(t->title.has_value());
    }
  }
}

TEST(DsfReader, RefusesHeadersThatFailTheirChecks) {
  struct Case {
    const char* name;
    DsfSpec spec;
  };
  // Starts from a valid default spec and applies one change, so a refusal can only come from the
  // field that the row names.
  const auto with = [](auto change) {
    DsfSpec s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"9 channels", with([](DsfSpec& s) { s.channels = 9; })},
      {"0 channels", with([](DsfSpec& s) { s.channels = 0; })},
      {"rate 0", with([](DsfSpec& s) { s.sample_rate = 0; })},
      {"rate above 30 MHz", with([](DsfSpec& s) { s.sample_rate = 30'000'001; })},
      {"no samples", with([](DsfSpec& s) { s.sample_count = 0; })},
      {"wrong magic", with([](DsfSpec& s) { s.magic = "DSF "; })},
      {"wrong fmt id", with([](DsfSpec& s) { s.fmt_id = "FMT "; })},
  };
  kavro::test::TempDir dir;
  for (const auto& c : cases) {
    const auto p = write(dir, "bad.dsf", build_dsf(c.spec));
    const auto t = extract_from_dsf_header(p);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error(), "dsf header parse failed: " + p) << c.name;
  }
  // One byte less than the 80-byte header. This file and the absent one below give the same
  // message as a bad field, so callers see one error text for every header failure.
  const auto short_file = write(dir, "short.dsf", build_dsf({}).substr(0, 79));
  EXPECT_EQ(extract_from_dsf_header(short_file).error(), "dsf header parse failed: " + short_file);
  const auto missing = dir.file("missing.dsf");
  EXPECT_EQ(extract_from_dsf_header(missing).error(), "dsf header parse failed: " + missing);
  // The limits themselves pass.
  EXPECT_TRUE(extract_from_dsf_header(write(dir, "8ch.dsf", build_dsf(with([](DsfSpec& s) {
                s.channels = 8;
                s.sample_rate = 30'000'000;
              })))).ok());
}

TEST(DsfExtraction, TheTagReaderHandsDsfFilesToTheHeaderReaderWhateverTheCase) {
  kavro::test::TempDir dir;
  DsfSpec s;
  s.metadata_pointer = kAfterData;
  s.tail = Id3Builder(4).text("TIT2", "Upper").build();
  const auto p = write(dir, "UPPER.DSF", build_dsf(s));
  const auto t = extract(p);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->title, "Upper");
  EXPECT_DOUBLE_EQ(t->duration, 10.0);
  EXPECT_FALSE(t->format_id.has_value());  // the engine probe is not asked for DSF

  // The error of the header reader comes through extract unchanged, with no second reader tried in
  // its place.
  DsfSpec nine;
  nine.channels = 9;
  const auto bad = write(dir, "bad.dsf", build_dsf(nine));
  EXPECT_EQ(extract(bad).error(), "dsf header parse failed: " + bad);
}

// No file named mem.dsf is created; the name is only passed along while the bytes come from the
// source. The header parser is also called directly and answers 79 bytes with an empty result
// instead of an error text.
TEST(DsfReader, ReadsTheSameFromMemory) {
  const std::string bytes = build_dsf({});
  MemorySource source(bytes);
  const auto t = extract_dsf(source, "mem.dsf");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_DOUBLE_EQ(t->duration, 10.0);
  EXPECT_FALSE(parse_dsf_header(bytes.substr(0, 79)).has_value());
}

}  // namespace
}  // namespace kavro::scan
