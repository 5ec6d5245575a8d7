/*
 * Turns the raw text of tag values into numbers and genre names, rejecting what doesn't fit rather
 * than guessing. The public parsers trim Unicode white space first, then pass the rest to strict
 * helpers that must consume the whole string, so trailing junk yields nullopt instead of a partial
 * number. Range limits are applied last, on the parsed value. Genres differ: unresolvable text is
 * kept as it stands, and a collector gathers the values across calls, then joins them.
 */
#include "src/scan/tag_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "src/common/text.hpp"

namespace kavro::scan {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty string, so a caller that needs a digit must check for emptiness itself.
bool all_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

using text::ascii_lower;

// Decodes the code point at s[i] (well-formed UTF-8 assumed; anything else
// reads as a non-space) and its length.
char32_t code_point_at(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below from
  // reading past it.
  if (i + n > s.size()) n = 1;
  *len = n;
  if (n == 1) return c < 0x80 ? c : 0xFFFD;
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Start of the UTF-8 sequence that ends at s[end - 1].
size_t sequence_start(std::string_view s, size_t end) {
  // Needs end > 0. It steps back over at most three continuation bytes, the most a UTF-8 sequence
  // can have.
  size_t i = end - 1;
  size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

// Parses digits only (at least one) into an unsigned 64-bit value.
std::optional<uint64_t> parse_digits(std::string_view s) {
  if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still fail here: a value above 64 bits sets ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Optional sign and digits only, as a signed 64-bit value.
std::optional<int64_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const auto digits = parse_digits(s);
  if (!digits) return std::nullopt;
  // The negative range reaches one further than the positive, to 2^63, whose negation is returned
  // as min() because the cast to int64_t can't hold 2^63 itself.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (*digits > limit) return std::nullopt;
  if (negative) return *digits == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*digits);
  return static_cast<int64_t>(*digits);
}

}  // namespace

std::string_view trim_ws(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 0;
    if (!is_white_space(code_point_at(text, begin, &len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = sequence_start(text, end);
    size_t len = 0;
    const char32_t cp = code_point_at(text, start, &len);
    // The decoded length must end exactly at `end`; stray continuation bytes after a character
    // would otherwise be cut off along with it.
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes no leading "+"; one is allowed, but not before another sign.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also accepts "inf" and "nan", so callers that need a finite value test for it.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_rg_gain(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.find(',') != std::string_view::npos) return std::nullopt;
  // The unit is optional and its case is ignored: "-6.50 dB" loses "dB", then the space, and gives
  // -6.5.
  if (t.size() >= 2 && ascii_lower(t[t.size() - 2]) == 'd' && ascii_lower(t.back()) == 'b') {
    t.remove_suffix(2);
  }
  const auto v = parse_decimal(trim_ws(t));
  if (!v || !std::isfinite(*v) || std::fabs(*v) > 64.0) return std::nullopt;
  return v;
}

std::optional<double> r128_to_rg_db(std::string_view text) {
  const auto q78 = parse_signed(trim_ws(text));
  if (!q78 || *q78 < std::numeric_limits<int32_t>::min() || *q78 > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  // The integer counts 1/256 dB steps, and 5 dB moves it to the ReplayGain reference level:
  // "-1280" is -5 dB, which gives 0.
  const double gain = static_cast<double>(*q78) / 256.0 + 5.0;
  if (gain < -64.0 || gain > 64.0) return std::nullopt;
  return gain;
}

std::optional<double> parse_rg_peak(std::string_view text) {
  const auto v = parse_decimal(trim_ws(text));
  if (!v || !std::isfinite(*v) || *v <= 0.0 || *v > 10.0) return std::nullopt;
  return v;
}

std::optional<uint32_t> parse_track_number(std::string_view text) {
  std::string_view t = trim_ws(text);
  // "3/12" gives 3; "/12" leaves nothing before the slash and gives nullopt.
  if (const size_t slash = t.find('/'); slash != std::string_view::npos) t = trim_ws(t.substr(0, slash));
  const auto v = parse_digits(t);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint32_t> parse_disc_number(std::string_view text) {
  const auto n = parse_track_number(text);
  // Zero is refused for discs, though parse_track_number lets it through.
  if (n && *n == 0) return std::nullopt;
  return n;
}

std::optional<int32_t> parse_year(std::string_view text) {
  std::string_view t = trim_ws(text);
  // A full date ("2021-05-01", "2021-05-01T12:00") starts with its year.
  size_t end = 0;
  if (end < t.size() && (t[end] == '+' || t[end] == '-')) ++end;
  while (end < t.size() && is_ascii_digit(t[end])) ++end;
  // "2021-05-01" stops at the first dash and gives 2021, while "2021/05" is refused.
  if (end < t.size() && t[end] != '-' && t[end] != 'T') return std::nullopt;
  const auto v = parse_signed(t.substr(0, end));
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

std::string resolve_genre_value(std::string_view text) {
  // Empty text also takes this branch and comes back empty, so front() below always has a
  // character to read.
  if (all_ascii_digits(text)) {
    const auto n = parse_digits(text);
    if (n && *n < kGenreCount) return std::string(genre_name(*n));
    return std::string(text);
  }
  if (text.front() == '(') {
    const size_t close = text.find(')');
    if (close == std::string_view::npos) return std::string(text);
    const std::string_view rest = trim_ws(text.substr(close + 1));
    // Text after the parenthesis wins over the number inside: "(17)Rock" gives "Rock".
    if (!rest.empty()) return std::string(rest);
    const std::string_view inner = text.substr(1, close - 1);
    const auto n = parse_digits(inner);
    if (n && *n < kGenreCount) return std::string(genre_name(*n));
    return std::string(text);
  }
  return std::string(text);
}

void GenreCollector::add(std::string_view text) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return;
  std::string resolved = resolve_genre_value(t);
  if (resolved.empty()) return;
  for (const auto& seen : values_) {
    // Compared after resolving, so a number and the name it stands for count as one genre; the
    // first spelling is kept.
    if (ascii_iequals(seen, resolved)) return;
  }
  values_.push_back(std::move(resolved));
}

std::optional<std::string> GenreCollector::joined() const {
  if (values_.empty()) return std::nullopt;
  std::string out;
  for (const auto& v : values_) {
    // add() stores no empty value, so `out` is empty only before the first one: "Rock" and "Jazz"
    // give "Rock; Jazz".
    if (!out.empty()) out += "; ";
    out += v;
  }
  return out;
}

}  // namespace kavro::scan
