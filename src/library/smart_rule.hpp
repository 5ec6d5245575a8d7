// Smart playlist rules: the model, its strict JSON reader, its normalising
// writer and the compiler that turns a rule into a filter for the tracks
// statements.
//
// A rule reaches the database as text from the page and is read back from the
// playlists table at every use, so the reader trusts nothing: duplicate keys,
// unknown names and text after the object are refused, and every rule it
// accepts has also compiled. The compiler builds SQL only from fixed fragments
// chosen by enum; every value the user typed travels as a bound parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::library {

enum class FieldKind : uint8_t { Text, Number, Date, Bool, Format };

enum class SmartField : uint8_t {
  Title,
  Artist,
  Album,
  AlbumArtist,
  Genre,
  Composer,
  Year,
  Rating,
  Favorite,
  PlayCount,
  LastPlayedAt,
  AddedAt,
  SampleRate,
  BitDepth,
  Channels,
  Format,
  Duration,
  FileMissing,
};
inline constexpr int kSmartFieldCount = 18;

enum class SmartOp : uint8_t {
  Contains,
  NotContains,
  Is,
  IsNot,
  GreaterThan,
  LessThan,
  Between,
  InLastDays,
  IsEmpty,
  IsNotEmpty,
};
inline constexpr int kSmartOpCount = 10;

enum class SmartSort : uint8_t {
  Title,
  Artist,
  Album,
  Year,
  Rating,
  PlayCount,
  LastPlayedAt,
  AddedAt,
  Duration,
  Random,
};
inline constexpr int kSmartSortCount = 10;

// Names as the rule's JSON carries them, and as error texts show them.
std::string_view json_name(SmartField f);
std::string_view json_name(SmartOp op);
std::string_view json_name(SmartSort s);
std::string_view message_name(SmartField f);
std::string_view message_name(SmartOp op);
FieldKind field_kind(SmartField f);
// Whether `f` takes `op` at all (the field's own operator set).
bool field_accepts(SmartField f, SmartOp op);

struct SmartCondition {
  SmartField field = SmartField::Title;
  SmartOp op = SmartOp::Contains;
  std::optional<std::string> text;
  std::optional<double> num;
  std::optional<double> num2;

  bool operator==(const SmartCondition&) const = default;
};

struct SmartGroup {
  bool match_all = true;
  std::vector<SmartCondition> conditions;

  bool operator==(const SmartGroup&) const = default;
};

using SmartNode = std::variant<SmartCondition, SmartGroup>;

// The limits a rule must keep.
inline constexpr size_t kMaxSmartConditions = 64;
inline constexpr uint32_t kMaxSmartLimit = 10000;
inline constexpr int64_t kMaxInLastDays = 36500;
// SQLite refuses LIKE patterns longer than this many bytes at run time, so a
// rule whose pattern would be longer is refused when it is read instead.
inline constexpr size_t kMaxLikePatternBytes = 50000;

// One value bound to a "?" of a compiled filter.
using SmartValue = std::variant<int64_t, double, std::string>;

struct CompiledRule {
  std::string where_sql;
  std::vector<SmartValue> params;
  std::string order_by;
  std::optional<uint32_t> limit;
};

struct SmartRule {
  bool match_all = true;
  std::vector<SmartNode> nodes;
  std::optional<uint32_t> limit;
  SmartSort sort = SmartSort::Title;
  bool sort_desc = false;

  bool operator==(const SmartRule&) const = default;

  // The validated rule, or "invalid smart rule: {}" and the other rule texts.
  static Result<SmartRule> from_json(std::string_view text);
  // The normalised JSON text: fixed key order, defaults written out, unknown
  // keys and absent operands left out, no white space.
  static Result<std::string> to_json(const SmartRule& rule);
  // The filter, its values, the order and the limit, with "inLastDays"
  // measured back from `now` (seconds since the Unix epoch).
  static Result<CompiledRule> compile(const SmartRule& rule, int64_t now);
};

namespace smart {

struct CompiledCondition {
  std::string sql;
  std::vector<SmartValue> params;
};

Result<CompiledCondition> compile_condition(const SmartCondition& c, int64_t now);
// The SQL expression a field is tested on, over `tracks t` LEFT JOIN `albums a`.
std::string_view column_sql(SmartField f);
// The trimmed text operand, or "{} needs a text value".
Result<std::string> text_value(const SmartCondition& c);
// A backslash before every "%", "_" and backslash.
std::string escape_like(std::string_view text);
// "%." + the escaped, lower-cased extension without leading dots.
std::string format_pattern(std::string_view text);
// The operand, or "{} needs a {} value" / "{}'s {} value is not a finite number".
Result<double> num_value(const std::optional<double>& v, const SmartCondition& c,
                         std::string_view label);
// Nearest integer, halves away from zero, held to the int64 range.
int64_t round_saturating(double v);

}  // namespace smart

}  // namespace kavro::library
