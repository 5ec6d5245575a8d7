/*
 * Converts equaliser settings between JSON text and EqParams. Reading parses the whole text, then
 * checks the preamp and each filter in turn, returning an error text at the first bad value.
 * Writing assembles the normal form by hand, because the number layout is fixed by eq_json_number
 * and not by the JSON library.
 */
#include "kavro-engine/src/eq_params.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavro::engine {
namespace {

using nlohmann::json;

// Changes only a to z, whatever the locale; other bytes pass through and show up as they are in
// the error text.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The type test must come first, since get<double> throws on a value that is not a number.
bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

}  // namespace

Result<EqFilterKind> EqFilterKind::from_tag(std::string_view tag) {
  const std::string upper = ascii_upper(tag);
  if (upper == "PK") return EqFilterKind(Peaking);
  if (upper == "LSC") return EqFilterKind(LowShelf);
  if (upper == "HSC") return EqFilterKind(HighShelf);
  return err(fmt::format("Unknown EQ filter type: {}", upper));
}

// Peaking leaves the switch for the shared return, so a value outside the enum also yields "PK".
std::string_view EqFilterKind::tag() const {
  switch (v_) {
    case LowShelf:
      return "LSC";
    case HighShelf:
      return "HSC";
    case Peaking:
      break;
  }
  return "PK";
}

Result<ParsedEqParams> EqParams::from_json(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {  // syntax errors, and numbers beyond the double range
    return err(fmt::format("Invalid EQ JSON: {}", e.what()));
  }
  if (!doc.is_object()) return err("EQ params must be a JSON object");

  ParsedEqParams out;
  // A missing or null preamp keeps the default of 0.0 dB.
  if (const auto it = doc.find("preamp_db"); it != doc.end() && !it->is_null()) {
    if (!finite_number(*it)) return err("preamp_db must be a finite number");
    out.params.preamp_db = it->get<double>();
  }

  const auto filters = doc.find("filters");
  if (filters == doc.end() || filters->is_null()) return out;
  if (!filters->is_array()) return err("filters must be an array");
  // Taken before the limit applies: 14 entries give requested = 14 with ten filters kept.
  out.requested = filters->size();

  // Only the first ten kept filters matter; anything after them, even
  // malformed, is never looked at.
  for (size_t i = 0; i < filters->size() && out.params.filters.size() < kEqMaxFilters; ++i) {
    const json& f = (*filters)[i];
    // Elements after the fourth are ignored.
    if (!f.is_array() || f.size() < 4) return err(fmt::format("filters[{}] must be [type, freq, gain, q]", i));
    if (!f[0].is_string()) return err(fmt::format("filters[{}][0] must be a type string", i));
    auto kind = EqFilterKind::from_tag(f[0].get_ref<const std::string&>());
    if (!kind) return err(fmt::format("filters[{}]: {}", i, kind.error()));
    static constexpr const char* kNames[] = {"freq", "gain", "Q"};
    for (size_t k = 1; k <= 3; ++k) {
      if (!finite_number(f[k])) return err(fmt::format("filters[{}] {} must be a finite number", i, kNames[k - 1]));
    }
    EqFilter filter;
    filter.kind = *kind;
    filter.freq = f[1].get<double>();
    filter.gain = f[2].get<double>();
    filter.q = f[3].get<double>();
    // Gain has no range check here; only frequency and Q must be positive.
    if (!(filter.freq > 0.0)) return err(fmt::format("filters[{}] freq must be > 0", i));
    if (!(filter.q > 0.0)) return err(fmt::format("filters[{}] Q must be > 0", i));
    out.params.filters.push_back(filter);
  }
  return out;
}

std::string eq_json_number(double v) {
  if (!std::isfinite(v)) return "null";

  // The scientific form of to_chars gives the shortest digit string that
  // reads back to the same double; the layout around it is ours.
  char buf[64];
  // Example: 44100 is written as "4.41e+04", which gives digits "441", exp10 4, point 5 and zeros
  // 2, hence "44100.0".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  std::string out;
  size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  std::string digits;
  while (pos < sci.size() && sci[pos] != 'e') {
    if (sci[pos] != '.') digits.push_back(sci[pos]);
    ++pos;
  }
  // to_chars always writes an exponent: 'e', a sign, at least two digits.
  std::string_view exp_text = sci.substr(pos + 1);
  const bool negative_exp = exp_text.front() == '-';
  // The sign is removed by hand because from_chars does not accept a leading plus.
  exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (negative_exp) exp10 = -exp10;

  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  const int zeros = point - length;
  // All digits lie before the point. 1e15 has point 16 and is written out in full; 1e16 has point
  // 17 and takes the exponent form. Zero has the digit "0" and point 1, giving "0.0".
  if (zeros >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(zeros), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 1234.5 has "12345" and point 4.
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00001 has point -4 and becomes "0.00001"; 0.000001 has point -5 and falls through to
    // "1e-6".
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // point - 1 is the original exponent, now without a plus sign or leading zeros.
    out += std::to_string(point - 1);
  }
  return out;
}

// Tags come from a fixed set, so nothing needs escaping. A non-finite preamp is written as null,
// which from_json reads back as 0.0; a null inside a filter is rejected there.
std::string EqParams::to_json() const {
  std::string out = "{\"filters\":[";
  for (size_t i = 0; i < filters.size(); ++i) {
    const EqFilter& f = filters[i];
    if (i > 0) out.push_back(',');
    out += "[\"";
    out += f.kind.tag();
    out += "\",";
    out += eq_json_number(f.freq);
    out.push_back(',');
    out += eq_json_number(f.gain);
    out.push_back(',');
    out += eq_json_number(f.q);
    out.push_back(']');
  }
  out += "],\"preamp_db\":";
  out += eq_json_number(preamp_db);
  out.push_back('}');
  return out;
}

}  // namespace kavro::engine
