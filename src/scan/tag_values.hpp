// Parsers for the loosely written values that tags carry: ReplayGain and
// R128 gains, peaks, years, track numbers and genres. Every parser refuses
// what it cannot read exactly; a refused value drops that one field and
// never fails an extraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/text.hpp"

namespace kavro::scan {

// ReplayGain gain text ("-6.20 dB", "+3dB", "1e0") in dB, within -64..64.
// A comma anywhere refuses the text: "-7,5 dB" could be -7.5 or -75 and
// guessing wrong would change the level by a lot.
std::optional<double> parse_rg_gain(std::string_view text);

// Opus R128 gain text: a Q7.8 integer relative to -23 LUFS, converted to
// dB at the ReplayGain reference level, within -64..64.
std::optional<double> r128_to_rg_db(std::string_view text);

// One genre text (trimmed, not empty): ID3v1 numbers, bare ("17") or in the
// ID3v2.3 form ("(17)", "(17)Rock"), become names; anything else is kept.
std::string resolve_genre_value(std::string_view text);

// The ID3v1 list with the Winamp extensions: 192 names for 0..191.
inline constexpr std::size_t kGenreCount = 192;
std::string_view genre_name(std::size_t number);  // empty past the list

// ReplayGain peak text, linear, kept when finite and 0 < peak <= 10.
std::optional<double> parse_rg_peak(std::string_view text);

// A decimal float as tags write it: optional sign, digits, decimal point,
// exponent; nothing else around it.
std::optional<double> parse_decimal(std::string_view text);

// The number before any "/" of a track text ("7/12" -> 7).
std::optional<uint32_t> parse_track_number(std::string_view text);

// A disc number as "2" or "2/3"; 0, like text that is not a number, is none.
std::optional<uint32_t> parse_disc_number(std::string_view text);

// The year at the start of a date text ("2021", "2021-05-01", "-44"), as a
// signed 32-bit value; anything past 32 bits is refused.
std::optional<int32_t> parse_year(std::string_view text);

// `text` without leading and trailing Unicode White_Space.
std::string_view trim_ws(std::string_view text);

// ASCII-case-insensitive equality (same length required).
using text::ascii_iequals;

// Collects genre texts in order: each is trimmed, resolved, and dropped when
// empty or already collected (ASCII case folded), then all are joined.
class GenreCollector {
 public:
  void add(std::string_view text);
  std::optional<std::string> joined() const;  // "; "-separated, absent when none

 private:
  std::vector<std::string> values_;
};

}  // namespace kavro::scan
