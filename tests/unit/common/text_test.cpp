/*
 * Pins down the text helpers with tables of raw bytes and expected results, so that malformed
 * UTF-8, embedded NULs and non-ASCII bytes are covered alongside plain text.
 */
#include "src/common/text.hpp"

#include <gtest/gtest.h>

namespace kavro::text {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

// A cut-off but so far valid prefix becomes one U+FFFD, as with E2 82. In ED A0 80 the second byte
// may not follow ED, so the three bytes are replaced singly.
TEST(Utf8, ValidityAndLossyReplacementFollowMaximalSubparts) {
  const std::string fffd = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two-byte", "\xC3\xA9", true, "\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x8E\xB5", true, "\xF0\x9F\x8E\xB5"},
      {"latin1 byte", "caf\xE9", false, "caf" + fffd},
      {"overlong slash", "\xC0\xAF", false, fffd + fffd},
      {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
      {"truncated three-byte", "\xE2\x82", false, fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
      {"truncated then ascii", "\xE2\x82x", false, fffd + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
  }
}

TEST(Text, NulAndAsciiLower) {
  EXPECT_FALSE(find_nul("abc").has_value());
  // The explicit length keeps the NUL and the "c" in the view; built from the bare literal, it
  // would end after "ab".
  EXPECT_EQ(find_nul(std::string_view("ab\0c", 4)), 2u);
  EXPECT_EQ(ascii_lower("Track.M4A\xC3\x89"), "track.m4a\xC3\x89");
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
      {"\xE3\x81\x82", "44GC"},
  };
  // FF FE 00 splits into the sextets 63, 63, 56 and 0, which reach the alphabet's last character
  // and keep the zero byte.
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

TEST(TrimUnicodeSpace, BothEndsOnlyAndBadBytesKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx\n", "x"},
      {"\u00a0x\u3000", "x"},
      {"\u2028\u2009x\u202f\u205f", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is not white space
      {"\xFF x \xFE", "\xFF x \xFE"},
      {" \xC2", "\xC2"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

}  // namespace
}  // namespace kavro::text
