// The value rules every tag format shares: gains, peaks, genres, years and
// track numbers as tags write them.
#include "src/scan/tag_values.hpp"

#include <set>

#include <gtest/gtest.h>

namespace kavro::scan {
namespace {

// An absent `want` means that the text must be refused, which is a different result from the
// number 0.
struct TextToNumber {
  const char* text;
  std::optional<double> want;
};

// One loop serves the gain, R128 and peak parsers, which share this signature.
void expect_table(const std::vector<TextToNumber>& cases, std::optional<double> (*fn)(std::string_view)) {
  for (const auto& c : cases) {
    const auto got = fn(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << "'" << c.text << "' gave " << got.value_or(0);
    } else {
      // Fatal, because the next line dereferences the result. The remaining rows are not run after
      // such a failure.
      ASSERT_TRUE(got.has_value()) << "'" << c.text << "' gave nothing";
      // Allows a few units in the last place, so a converted value need not match the literal bit
      // for bit.
      EXPECT_DOUBLE_EQ(*got, *c.want) << "'" << c.text << "'";
    }
  }
}

TEST(ReplayGainGain, ReadsDecibelTextsAndRefusesAmbiguousOrOutOfRangeOnes) {
  // The range is -64 to 64 with both ends included: "64 dB" is kept, "-64.001 dB" is not. The unit
  // may be left out, may touch the number and may have any case, but it may not be repeated or
  // split.
  expect_table(
      {
          {"-7.5 dB", -7.5},
          {"-7,5 dB", std::nullopt},  // a comma is never a decimal separator
          {"1,5 dB", std::nullopt},
          {"-80 dB", std::nullopt},
          {"70 dB", std::nullopt},
          {"64 dB", 64.0},
          {"-64", -64.0},
          {"-64.001 dB", std::nullopt},
          {"-6.20 dB", -6.2},
          {"+3dB", 3.0},
          {"1e0", 1.0},
          {"-3.1 DB", -3.1},
          {"  -3.1 dB  ", -3.1},
          {"\xC2\xA0-2 dB\xE3\x80\x80", -2.0},  // no-break space, ideographic space
          {"-2 dB db", std::nullopt},
          {"dB", std::nullopt},
          {"", std::nullopt},
          {"inf", std::nullopt},
          {"nan dB", std::nullopt},
          {"+-3 dB", std::nullopt},
          {"0x10", std::nullopt},
          {"3 d B", std::nullopt},
      },
      parse_rg_gain);
}

TEST(R128Gain, ConvertsQ78ToReplayGainDecibels) {
  // The integer is divided by 256 and 5 is added: -512 / 256 = -2, and -2 + 5 = 3. The range of 64
  // applies to the sum, so 15104 (59 + 5) is the last value kept above and -17664 (-69 + 5) the
  // last below.
  expect_table(
      {
          {"-512", 3.0},  // -2 dB against -23 LUFS is 3 dB at the ReplayGain level
          {"256", 6.0},
          {"0", 5.0},
          {"+0", 5.0},
          {" -512 ", 3.0},
          {"15104", 64.0},
          {"15105", std::nullopt},
          {"-17664", -64.0},
          {"-17665", std::nullopt},
          {"2147483647", std::nullopt},   // fits 32 bits, out of gain range
          {"2147483648", std::nullopt},   // past 32 bits
          {"-", std::nullopt},
          {"+", std::nullopt},
          {"1.5", std::nullopt},
          {"12 dB", std::nullopt},
          {"", std::nullopt},
      },
      r128_to_rg_db);
}

TEST(ReplayGainPeak, KeepsFinitePositivePeaksUpToTen) {
  // Zero is refused although it parses, while 10 itself is still accepted. Exponents are read, so
  // "1e-3" gives 0.001.
  expect_table(
      {
          {"0", std::nullopt},
          {"12.5", std::nullopt},
          {"1.0", 1.0},
          {"10", 10.0},
          {"10.0001", std::nullopt},
          {"-0.5", std::nullopt},
          {" 0.98765 ", 0.98765},
          {"0,9", std::nullopt},
          {"1e-3", 0.001},
          {"inf", std::nullopt},
      },
      parse_rg_peak);
}

TEST(GenreValue, ResolvesId3v1NumbersAndKeepsEverythingElse) {
  // A number is looked up only below 192, with leading zeros ignored; 192 and numbers too long for
  // an integer stay as text. A code in parentheses must be closed and hold digits alone, so "(12"
  // and "( 9)" pass through unchanged.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"17", "Rock"},
      {"0", "Blues"},
      {"000017", "Rock"},
      {"191", "Psybient"},
      {"192", "192"},
      {"99999999999999999999999", "99999999999999999999999"},
      {"(17)", "Rock"},
      {"(17)Rock", "Rock"},
      {"(17)Jazz", "Jazz"},  // the text after the code wins
      {"(17) Trip Rock", "Trip Rock"},
      {"(255)", "(255)"},
      {"(9)", "Metal"},
      {"(RX)", "(RX)"},
      {"()", "()"},
      {"(12", "(12"},
      {"( 9)", "( 9)"},
      {"Rock", "Rock"},
      {"Drum & Bass", "Drum & Bass"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolve_genre_value(in), want) << in;
}

TEST(GenreList, HasTheStandardNamesAtTheReferencePoints) {
  // Names at known places catch a list that has slipped: an entry lost or added before a
  // checkpoint moves another name into its index.
  const std::vector<std::pair<size_t, const char*>> checkpoints = {
      {0, "Blues"},        {1, "Classic rock"}, {7, "Hip-Hop"},
      {22, "Death metal"}, {64, "Native US"},   {78, "Rock \xE2\x80\x99n\xE2\x80\x99 Roll"},
      {147, "Synthpop"},   {191, "Psybient"},
  };
  for (const auto& [n, name] : checkpoints) EXPECT_EQ(genre_name(n), name) << n;

  std::set<std::string_view> seen;
  for (size_t n = 0; n < kGenreCount; ++n) {
    EXPECT_FALSE(genre_name(n).empty()) << n;
    // insert reports false in `second` when the name is already in the set.
    EXPECT_TRUE(seen.insert(genre_name(n)).second) << "duplicate name at " << n;
  }
  EXPECT_EQ(seen.size(), 192u);
  // The first index past the end gives an empty name.
  EXPECT_TRUE(genre_name(192).empty());
}

TEST(GenreCollection, ResolvesDeduplicatesIgnoringAsciiCaseAndJoins) {
  // Values are resolved before they are compared, so "17" adds nothing after "Rock", and the first
  // spelling is the one kept. Blank values are dropped, and if nothing remains the result is
  // absent, not an empty string.
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{"Rock", "rock", "17"}, "Rock"},
      {{"Jazz", "(9)"}, "Jazz; Metal"},
      {{"  Jazz ", "JAZZ"}, "Jazz"},
      {{"(17)", "17", "Rock"}, "Rock"},
      {{"", " ", "\t"}, std::nullopt},
      {{}, std::nullopt},
      // Case folding is ASCII only, and lengths must match.
      {{"\xC3\x89lectro", "\xC3\xA9lectro"}, "\xC3\x89lectro; \xC3\xA9lectro"},
      {{"Rock", "Rock "}, "Rock"},
      {{"Rock", "Rocks"}, "Rock; Rocks"},
  };
  for (const auto& [values, want] : cases) {
    // The collector accumulates, so each row needs its own.
    GenreCollector c;
    for (const auto& v : values) c.add(v);
    EXPECT_EQ(c.joined(), want) << ::testing::PrintToString(values);
  }
}

TEST(TrackNumberText, TakesTheNumberBeforeTheSlash) {
  // What stands before the slash must be a whole number once trimmed, so "7a" is refused. "0" is a
  // real answer, and 4294967296, one past the 32-bit maximum, is refused and not wrapped to 0.
  const std::vector<std::pair<const char*, std::optional<uint32_t>>> cases = {
      {"7/12", 7u},         {"7", 7u},           {" 7 / 12 ", 7u}, {"0", 0u},
      {"/12", std::nullopt}, {"x", std::nullopt}, {"7a", std::nullopt},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_track_number(in), want) << in;
}

TEST(YearText, ReadsTheYearOfADateAndRefusesWhatDoesNotFit32Bits) {
  // The year ends at the first "-" after its digits, while a leading "-" is a sign: "2021-05-01"
  // gives 2021 and "-44" gives -44. Letters right after the digits refuse the text.
  const std::vector<std::pair<const char*, std::optional<int32_t>>> cases = {
      {"2021", 2021},
      {"2021-05-01", 2021},
      {"2021-05-01T10:00:00Z", 2021},
      {" 1999 ", 1999},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"3000000000", std::nullopt},
      {"-44", -44},
      {"21st century", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_year(in), want) << in;
}

TEST(TagWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  // Trimming has to go by whole code points: U+0085 is the two bytes C2 85 and U+3000 is three,
  // and both go completely. White space between other characters stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \xC2\x85", "a"},
      {"\xE2\x80\x80\xE2\x80\x8A" "x" "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
      {"\xC3\xA9", "\xC3\xA9"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_ws(in), want) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace kavro::scan
