// UTF-8 helpers. Paths on Linux are bytes; the library, the front end and
// JSON speak UTF-8, so every boundary that turns bytes into text goes here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, following the
// "maximal subpart" practice (one replacement per maximal invalid prefix).
std::string utf8_lossy(std::string_view s);

// Position of the first NUL byte, if any.
std::optional<size_t> find_nul(std::string_view s);

// ASCII-only lower-casing (file extensions, codes).
std::string ascii_lower(std::string_view s);
char ascii_lower(char c);

// Equal when ASCII letters are compared without case; other bytes exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Standard Base64 (RFC 4648 alphabet, padded with "=").
std::string base64(std::string_view bytes);

// `s` without the white space (Unicode's White_Space property) at either end;
// bytes that are not UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kavro::text
