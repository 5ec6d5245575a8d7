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
  EXPECT_EQ(find_nul(std::string_view("ab\0c", 4)), 2u);
  EXPECT_EQ(ascii_lower("Track.M4A\xC3\x89"), "track.m4a\xC3\x89");
}

}  // namespace
}  // namespace kavro::text
