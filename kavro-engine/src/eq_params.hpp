// The parametric equaliser's parameters as one JSON text: a preamp and up to
// ten filters [type, freq Hz, gain dB, Q]. The front end, the equaliser
// catalogs and the settings table all speak this text; the native equaliser
// consumes the normal form that `EqParams::to_json` writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::engine {

// A class around the enum so that the tag conversions live with the type and
// call sites still read `EqFilterKind::Peaking`.
class EqFilterKind {
 public:
  enum Value : int32_t { Peaking = 0, LowShelf = 1, HighShelf = 2 };

  constexpr EqFilterKind() = default;
  constexpr EqFilterKind(Value v) : v_(v) {}  // NOLINT(implicit)
  constexpr operator Value() const { return v_; }  // NOLINT(implicit)

  // Compared after ASCII upper-casing: "PK", "LSC", "HSC";
  // else "Unknown EQ filter type: {upper-cased tag}".
  static Result<EqFilterKind> from_tag(std::string_view tag);

  // "PK", "LSC" or "HSC".
  std::string_view tag() const;

  // The type number of the native filter design (`kavro_eq_design`).
  constexpr int32_t design_type() const { return static_cast<int32_t>(v_); }

 private:
  Value v_ = Peaking;
};

struct EqFilter {
  double freq = 0.0;  // Hz, > 0
  double gain = 0.0;  // dB, finite (the native equaliser limits it to +-24)
  double q = 0.0;     // > 0
  EqFilterKind kind;
};

inline constexpr size_t kEqMaxFilters = 10;

struct ParsedEqParams;

struct EqParams {
  double preamp_db = 0.0;
  std::vector<EqFilter> filters;  // at most kEqMaxFilters, in input order

  // Validates the text; the first failure ends the parse with its error text.
  // Elements of "filters" after the tenth kept one are not examined.
  static Result<ParsedEqParams> from_json(std::string_view text);

  // The normal form: compact, "filters" then "preamp_db", tags in capitals,
  // numbers in their shortest round-trip form with ".0" on integral values.
  std::string to_json() const;
};

struct ParsedEqParams {
  EqParams params;
  size_t requested = 0;  // length of the "filters" array, also beyond ten
};

// One JSON number as the normal form writes it: the shortest digits that
// read back to the same double; fixed notation with ".0" for integral values
// below 1e16, exponent notation ("1e22", "1.5e-7") outside 1e-5 .. 1e16;
// "null" for a value JSON cannot carry (NaN, infinities).
std::string eq_json_number(double v);

}  // namespace kavro::engine
