// ID3v2 tags as the DSF and WAV readers take them, parsed from byte-built
// tags so that every frame's exact bytes are known.
#include "src/scan/id3_frames.hpp"

#include <gtest/gtest.h>

#include "tests/unit/scan/byte_builders.hpp"

namespace kavro::scan {
namespace {

using test::Id3Builder;

// Builds ID3v2 tags in memory frame by frame, parses them with id3_tags_from_bytes and compares
// the resulting fields with expected values. The field tests go through tags_of, which records a
// failed parse as a non-fatal failure and returns an empty Id3Tags, so the caller's own checks
// still run. The last test calls the parser directly, because there an error is the expected
// result.
Id3Tags tags_of(const Id3Builder& b) {
  auto tags = id3_tags_from_bytes(b.build());
  EXPECT_TRUE(tags.ok()) << (tags.ok() ? "" : tags.error());
  return tags.ok() ? std::move(*tags) : Id3Tags{};
}

TEST(Id3ReplayGain, MatchesPaddedDescriptionsIgnoringCase) {
  const auto t = tags_of(Id3Builder(3).txxx(" ReplayGain_Track_Gain ", "-3.1 dB"));
  // Stops the test here when the gain is missing, since the next line dereferences the optional.
  ASSERT_TRUE(t.rg_track_gain.has_value());
  EXPECT_DOUBLE_EQ(*t.rg_track_gain, -3.1);
}

// The last matching frame decides even when its value can't be read: "-1 dB" followed by "-1,5 dB"
// must leave no gain at all, not fall back to -1. Peaks of 0 and 12.5 must likewise come out
// empty.
TEST(Id3ReplayGain, TakesEveryTxxxFrameInOrderALaterOneOverwriting) {
  struct Case {
    const char* name;
    Id3Builder tag;
    std::optional<double> track_gain, track_peak, album_gain, album_peak;
  };
  const std::vector<Case> cases = {
      {"all four",
       Id3Builder(3)
           .txxx("replaygain_track_gain", "-6.50 dB")
           .txxx("REPLAYGAIN_TRACK_PEAK", "0.5")
           .txxx("replaygain_album_gain", "-7.00 dB")
           .txxx("replaygain_album_peak", "0.6"),
       -6.5, 0.5, -7.0, 0.6},
      {"later valid wins",
       Id3Builder(4).txxx("replaygain_track_gain", "-1 dB").txxx("replaygain_track_gain", "-2 dB"), -2.0,
       std::nullopt, std::nullopt, std::nullopt},
      {"later unreadable clears",
       Id3Builder(4).txxx("replaygain_track_gain", "-1 dB").txxx("replaygain_track_gain", "-1,5 dB"),
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"peaks out of range",
       Id3Builder(3).txxx("replaygain_track_peak", "0").txxx("replaygain_album_peak", "12.5"), std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"other descriptions ignored",
       Id3Builder(3).txxx("replaygain_track_gain2", "-1 dB").txxx("replaygain track gain", "-1 dB"),
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = tags_of(c.tag);
    EXPECT_EQ(t.rg_track_gain, c.track_gain) << c.name;
    EXPECT_EQ(t.rg_track_peak, c.track_peak) << c.name;
    EXPECT_EQ(t.rg_album_gain, c.album_gain) << c.name;
    EXPECT_EQ(t.rg_album_peak, c.album_peak) << c.name;
  }
}

// A number in parentheses gives way to text after it, so "(17)Jazz" is Jazz, while "(255)" has no
// genre name and stays as written. In the version 2.4 list, "17" resolves to Rock, which is
// already there, so "Rock", "17", "Jazz" joins to "Rock; Jazz".
TEST(Id3Genre, ReadsTheFirstTconFrameAsWritten) {
  struct Case {
    Id3Builder tag;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {Id3Builder(3).text("TCON", "(9)"), "Metal"},
      {Id3Builder(3).text("TCON", "(17)Rock"), "Rock"},
      // TagLib's own factory would make this two genres, Rock and Jazz.
      {Id3Builder(3).text("TCON", "(17)Jazz"), "Jazz"},
      {Id3Builder(3).text("TCON", "(255)"), "(255)"},
      {Id3Builder(3).text("TCON", "(RX)"), "(RX)"},
      {Id3Builder(3).text("TCON", "1"), "Classic rock"},
      {Id3Builder(3).text("TCON", "  "), std::nullopt},
      {Id3Builder(3).text("TCON", "Jazz").text("TCON", "Rock"), "Jazz"},
      {Id3Builder(4).text("TCON", std::vector<std::string>{"Rock", "17", "Jazz"}), "Rock; Jazz"},
      {Id3Builder(3), std::nullopt},
  };
  // The cases carry no names, so a failure prints the frame bytes instead.
  for (const auto& c : cases) EXPECT_EQ(tags_of(c.tag).genre, c.want) << ::testing::PrintToString(c.tag.frames());
}

TEST(Id3Composer, TakesTheFirstTcomTrimmedAndDropsBlankOnes) {
  EXPECT_EQ(tags_of(Id3Builder(3).text("TCOM", "  Bach \t")).composer, "Bach");
  EXPECT_EQ(tags_of(Id3Builder(3).text("TCOM", "   ")).composer, std::nullopt);
  // The first frame is chosen before the blank check, so a blank one hides the "Bach" behind it.
  EXPECT_EQ(tags_of(Id3Builder(3).text("TCOM", " ").text("TCOM", "Bach")).composer, std::nullopt);
}

TEST(Id3Fields, TakesTextFramesUntrimmedAndNumbersFromTheirText) {
  const std::string png = "\x89PNG\r\n\x1a\nfirst";
  const auto t = tags_of(Id3Builder(3)
                             .text("TIT2", " Title ")
                             .text("TPE1", "Artist")
                             .text("TALB", "Album")
                             .text("TPE2", "Album Artist")
                             .text("TRCK", "7/12")
                             .text("TYER", "2021")
                             .apic(png, 0)
                             .apic("second", 3));
  EXPECT_EQ(t.title, " Title ");
  EXPECT_EQ(t.artist, "Artist");
  EXPECT_EQ(t.album, "Album");
  EXPECT_EQ(t.album_artist, "Album Artist");
  EXPECT_EQ(t.track_no, 7u);
  EXPECT_EQ(t.year, 2021);
  ASSERT_TRUE(t.artwork.has_value());
  EXPECT_EQ(std::string(t.artwork->begin(), t.artwork->end()), png);  // the first picture, whatever its type
}

TEST(Id3Fields, ReadsTheYearOfAVersion24Date) {
  // Only the leading year is taken from the full date.
  EXPECT_EQ(tags_of(Id3Builder(4).text("TDRC", "2019-03-04")).year, 2019);
  // 3000000000 is above 2147483647, the largest signed 32-bit value, and must give no year instead
  // of a wrapped one.
  EXPECT_EQ(tags_of(Id3Builder(3).text("TYER", "3000000000")).year, std::nullopt);
}

TEST(Id3Parse, RefusesBytesThatAreNotACompleteTag) {
  const std::string good = Id3Builder(3).text("TIT2", "x").build();
  std::string bad_version = good;
  // Byte 3, right after "ID3", holds the major version.
  bad_version[3] = 5;
  std::string bad_size = good;
  // Bytes 6 to 9 hold the tag size with seven bits in each, so a set top bit makes the size
  // invalid.
  bad_size[8] = static_cast<char>(0x80);
  // Each case spoils a good tag in one way. Dropping the last byte leaves the declared size one
  // past the end, and nine bytes are one short of the ten-byte header.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no magic", "ID2" + good.substr(3)},
      {"version 2.5", bad_version},
      {"size byte with top bit", bad_size},
      {"cut short", good.substr(0, good.size() - 1)},
      {"header only, cut", good.substr(0, 9)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(id3_tags_from_bytes(bytes).ok()) << name;
  // Padding after the tag belongs to the chunk, not to the tag.
  EXPECT_TRUE(id3_tags_from_bytes(good + std::string(100, '\0')).ok());
}

}  // namespace
}  // namespace kavro::scan
