/*
 * Trims, lower-cases and checks text for the lookups, using the tag scanner's trimming and ICU's
 * case mapping.
 */
#include "src/online/text_fold.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "src/scan/tag_values.hpp"

namespace kavro::online {

std::string_view trim_ws(std::string_view s) { return scan::trim_ws(s); }

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would map
  // "I" to a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_mbid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Hyphens follow the groups of 8, 4, 4 and 4 digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace kavro::online
