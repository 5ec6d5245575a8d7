/*
 * Checks and repairs UTF-8, trims white space and does small ASCII and Base64 conversions, with no
 * state kept between calls. One step, sequence_length, decides what is well-formed: the validity
 * check stops at its first refusal, while the lossy copy replaces the refused bytes and goes on.
 * Trimming takes a sequence's length from its lead byte, has the bytes validated, and only then
 * decodes them.
 */
#include "src/common/text.hpp"

#include <cstdint>
#include <cstring>

namespace kavro::text {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there do not begin one. `sub` receives the length of the maximal invalid
// subpart, so the lossy conversion can skip it as one unit.
size_t sequence_length(std::string_view s, size_t i, size_t* sub) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  *sub = 1;
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Four leads narrow the range of the second byte: E0 and F0 would otherwise admit overlong
    // forms, ED the surrogates, and F4 values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t x = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    // For E2 82 41 the second byte passes and sets the subpart to 2, then 41 fails, so the lossy
    // copy replaces two bytes and reads 41 again as a letter.
    if (x < l || x > h) return 0;
    *sub = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, sub = 0;
  while (i < s.size()) {
    // Most text read back from the library is ASCII: skip it eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII, so the word is left to the
      // step-by-step check below.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The skip may have used up the string, and sequence_length reads its first byte unchecked.
    if (i >= s.size()) break;
    const size_t n = sequence_length(s, i, &sub);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, sub = 0;
  while (i < s.size()) {
    const size_t n = sequence_length(s, i, &sub);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // The subpart is at least one byte long, so the loop moves on whatever it meets.
      i += sub;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<size_t> find_nul(std::string_view s) {
  const size_t p = s.find('\0');
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = ascii_lower(ch);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Goes through unsigned char because a signed char from 0x80 up would spread its sign over the
  // higher bits.
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    // "Man" is 4D 61 6E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    for (const int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // The missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point of one well-formed UTF-8 sequence.
uint32_t decode(std::string_view seq) {
  const auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(seq[i]));
  };
  // Needs one validated sequence, as lengths are not checked here. C2 A0 gives (2 << 6) | 0x20,
  // which is 0xA0.
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Looks at the lead's bit pattern only and lets C0 or F5 through, so callers validate the bytes as
// well. A continuation byte gives 0.
size_t lead_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    const size_t len = lead_length(static_cast<unsigned char>(s.front()));
    if (len == 0 || len > s.size() || !is_valid_utf8(s.substr(0, len)) ||
        !is_white_space(decode(s.substr(0, len))))
      break;
    s.remove_prefix(len);
  }
  for (;;) {
    if (s.empty()) return s;
    // Steps back over at most three continuation bytes to find the last lead. After "x" a stray 80
    // gives a two-byte piece whose lead says one, so trimming stops and the byte stays.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::string_view last = s.substr(start);
    if (lead_length(static_cast<unsigned char>(last.front())) != last.size() ||
        !is_valid_utf8(last) || !is_white_space(decode(last)))
      break;
    s.remove_suffix(last.size());
  }
  return s;
}

}  // namespace kavro::text
