/*
 * Reads smart playlist rules from JSON, writes them back, and compiles them into an SQL filter
 * with bound values, an ordering and a limit. Reading goes from parse_strict to read_rule and its
 * helpers, which throw ReadError; from_json turns that into an Error, checks the counts and limit,
 * then compiles the rule once so that a wrong operator or operand is refused on input. Compiling
 * sends each condition through compile_condition, which checks the field and operator pair and
 * hands over to a compiler for the field's kind. The constant tables tie enum values to names and
 * SQL by position, so their order must follow the enums. The SQL expects the aliases `t` for
 * tracks and `a` for albums in the surrounding statement.
 */
#include "src/library/smart_rule.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "src/library/saturating.hpp"
#include "src/scan/tag_values.hpp"

namespace kavro::library {
namespace {

using Json = nlohmann::json;

// One row per field: `json` is the spelling in stored rules, `message` the one in error texts,
// `kind` picks the compiler and the accepted operators, and `column` is SQL text pasted into the
// statement as it stands.
struct FieldInfo {
  std::string_view json;
  std::string_view message;
  FieldKind kind;
  std::string_view column;
};

// The column expression each field is tested on, over `tracks t` LEFT JOIN
// `albums a`. The artist falls back to the album's when the track's is
// absent or blank.
constexpr std::string_view kArtistExpr =
    "CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END";
// An override title wins over the stored one. For a track with no album row the LEFT JOIN makes
// both NULL, and so the whole expression.
constexpr std::string_view kAlbumExpr = "COALESCE(a.display_title_override, a.title)";
// A track without an added time is dated by its mtime, so the addedAt filter and sort still have a
// value for it.
constexpr std::string_view kAddedExpr = "COALESCE(t.added_at, t.mtime)";

// Indexed by the numeric value of SmartField, so a new field needs its row at the same position as
// its enumerator. The JSON reader also turns a row's index back into the enum.
constexpr std::array<FieldInfo, kSmartFieldCount> kFields = {{
    {"title", "Title", FieldKind::Text, "t.title"},
    {"artist", "Artist", FieldKind::Text, kArtistExpr},
    {"album", "Album", FieldKind::Text, kAlbumExpr},
    {"albumArtist", "AlbumArtist", FieldKind::Text, "a.artist"},
    {"genre", "Genre", FieldKind::Text, "t.genre"},
    {"composer", "Composer", FieldKind::Text, "t.composer"},
    {"year", "Year", FieldKind::Number, "a.year"},
    {"rating", "Rating", FieldKind::Number, "t.rating"},
    {"favorite", "Favorite", FieldKind::Bool, "t.favorite"},
    {"playCount", "PlayCount", FieldKind::Number, "t.play_count"},
    {"lastPlayedAt", "LastPlayedAt", FieldKind::Date, "t.last_played_at"},
    {"addedAt", "AddedAt", FieldKind::Date, kAddedExpr},
    {"sampleRate", "SampleRate", FieldKind::Number, "t.sr"},
    {"bitDepth", "BitDepth", FieldKind::Number, "t.bits"},
    {"channels", "Channels", FieldKind::Number, "t.ch"},
    {"format", "Format", FieldKind::Format, "LOWER(t.path)"},
    {"duration", "Duration", FieldKind::Number, "t.duration"},
    {"fileMissing", "FileMissing", FieldKind::Bool, "t.missing"},
}};

// Indexed by SmartOp: first the JSON spelling, second the name used in error messages.
constexpr std::array<std::pair<std::string_view, std::string_view>, kSmartOpCount> kOps = {{
    {"contains", "Contains"},
    {"notContains", "NotContains"},
    {"is", "Is"},
    {"isNot", "IsNot"},
    {"greaterThan", "GreaterThan"},
    {"lessThan", "LessThan"},
    {"between", "Between"},
    {"inLastDays", "InLastDays"},
    {"isEmpty", "IsEmpty"},
    {"isNotEmpty", "IsNotEmpty"},
}};

// Indexed by SmartSort, and parallel to kSortExprs below; a change of order in one must be made in
// the other.
constexpr std::array<std::string_view, kSmartSortCount> kSorts = {
    "title", "artist", "album", "year", "rating", "playCount", "lastPlayedAt", "addedAt",
    "duration", "random"};

const FieldInfo& info(SmartField f) { return kFields[static_cast<size_t>(f)]; }

// ---- the strict reader -----------------------------------------------------

// Ends the reading with the reader's message; caught in from_json.
struct ReadError {
  std::string message;
};

// Throws rather than returning an Error so that the nested readers can hand back plain values.
// Callers of these readers must therefore sit under the catch in from_json.
[[noreturn]] void fail(std::string message) { throw ReadError{std::move(message)}; }

// Words the found value for a type error, for example "integer `7`" or "string \"x\"". Unsigned
// numbers have their own case because reading one above the int64 range as int64_t would change
// its value.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// An empty path stands for the root of the rule, where the message carries no location.
std::string at(std::string_view where) {
  return where.empty() ? std::string() : fmt::format(" at {}", where);
}

[[noreturn]] void wrong_type(const Json& v, std::string_view expected, std::string_view where) {
  fail(fmt::format("invalid type: {}, expected {}{}", describe(v), expected, at(where)));
}

// Builds the path shown in errors, one step per level: "nodes[2]" and "conditions" give
// "nodes[2].conditions", and the root adds no leading dot.
std::string join_key(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// Only absence fails here. A key present with null is returned, and the typed reader that receives
// it decides.
const Json& required(const Json& obj, std::string_view key, std::string_view where) {
  const auto it = obj.find(key);
  if (it == obj.end()) fail(fmt::format("missing field `{}`{}", key, at(where)));
  return *it;
}

// Returns a pointer into `obj`, valid only while that value lives, or nullptr when the key is
// absent. A null value gives a non-null pointer to a JSON null.
const Json* optional_key(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& expect_object(const Json& v, std::string_view what, std::string_view where) {
  if (!v.is_object()) wrong_type(v, what, where);
  return v;
}

bool read_bool(const Json& v, std::string_view where) {
  if (!v.is_boolean()) wrong_type(v, "a boolean", where);
  return v.get<bool>();
}

// Matches the string exactly, case included, and returns its index, which callers cast straight to
// the enum. The names come through a callable so that tables of different shapes share this loop;
// N must not exceed the size of the table behind it.
template <size_t N, class Names>
size_t read_name(const Json& v, const Names& names, std::string_view where) {
  if (!v.is_string()) wrong_type(v, "a string", where);
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (names(i) == s) return i;
  }
  // The list of accepted names is built only once the match has failed, from the same table, so it
  // cannot drift from what the reader takes.
  std::string accepted;
  for (size_t i = 0; i < N; ++i) {
    accepted += fmt::format("{}`{}`", i == 0 ? "" : ", ", names(i));
  }
  fail(fmt::format("unknown variant {}, expected one of {}{}", v.dump(), accepted, at(where)));
}

// An absent key and an explicit null both mean no operand. Whether the operator needs one is
// settled later, by num_value during compilation.
std::optional<double> read_operand_number(const Json* v, std::string_view where) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) wrong_type(*v, "a number", where);
  return v->get<double>();
}

std::optional<std::string> read_operand_text(const Json* v, std::string_view where) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(*v, "a string", where);
  return v->get<std::string>();
}

// Reads the shape only: any operand may be present with any operator, and keys not looked up here,
// such as `kind`, are passed over. The pairing of field, operator and operands is checked by
// compile_condition.
SmartCondition read_condition(const Json& obj, std::string_view where) {
  SmartCondition c;
  c.field = static_cast<SmartField>(read_name<kSmartFieldCount>(
      required(obj, "field", where), [](size_t i) { return kFields[i].json; },
      join_key(where, "field")));
  c.op = static_cast<SmartOp>(read_name<kSmartOpCount>(
      required(obj, "op", where), [](size_t i) { return kOps[i].first; }, join_key(where, "op")));
  c.text = read_operand_text(optional_key(obj, "text"), join_key(where, "text"));
  c.num = read_operand_number(optional_key(obj, "num"), join_key(where, "num"));
  c.num2 = read_operand_number(optional_key(obj, "num2"), join_key(where, "num2"));
  return c;
}

// Members are read directly as conditions, so a group cannot hold another group. An empty list
// gets through here and is refused by from_json and compile.
SmartGroup read_group(const Json& obj, std::string_view where) {
  SmartGroup g;
  g.match_all = read_bool(required(obj, "matchAll", where), join_key(where, "matchAll"));
  const Json& list = required(obj, "conditions", where);
  const std::string list_at = join_key(where, "conditions");
  if (!list.is_array()) wrong_type(list, "a sequence", list_at);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string item_at = fmt::format("{}[{}]", list_at, i);
    g.conditions.push_back(
        read_condition(expect_object(list[i], "struct SmartCondition", item_at), item_at));
  }
  return g;
}

// The `kind` key sits in the same object as the condition's or group's own keys, which is why
// `obj` is passed on whole.
SmartNode read_node(const Json& obj, std::string_view where) {
  static constexpr std::array<std::string_view, 2> kKinds = {"condition", "group"};
  const size_t kind = read_name<2>(
      required(obj, "kind", where), [](size_t i) { return kKinds[i]; }, join_key(where, "kind"));
  if (kind == 0) return read_condition(obj, where);
  return read_group(obj, where);
}

// Zero and values above kMaxSmartLimit pass this reader as long as they fit in 32 bits; from_json
// refuses them with messages of its own.
std::optional<uint32_t> read_limit(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  // The parser stores non-negative integers as unsigned. This test has to come first because
  // is_number_integer is true for those as well; what reaches the second test is negative, so -1
  // is reported as an invalid value and 2.5 as an invalid type.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > std::numeric_limits<uint32_t>::max()) {
      fail(fmt::format("invalid value: {}, expected u32 at limit", describe(*v)));
    }
    return static_cast<uint32_t>(u);
  }
  if (v->is_number_integer()) {
    fail(fmt::format("invalid value: {}, expected u32 at limit", describe(*v)));
  }
  wrong_type(*v, "u32", "limit");
}

// Only `matchAll` is required. An absent `nodes`, `limit`, `sort` or `sortDesc` leaves the default
// of SmartRule in place; an explicit null is accepted for `limit` alone and is a type error for
// the other three.
SmartRule read_rule(const Json& root) {
  expect_object(root, "struct SmartRule", "");
  SmartRule r;
  r.match_all = read_bool(required(root, "matchAll", ""), "matchAll");
  if (const Json* nodes = optional_key(root, "nodes")) {
    if (!nodes->is_array()) wrong_type(*nodes, "a sequence", "nodes");
    for (size_t i = 0; i < nodes->size(); ++i) {
      const std::string item_at = fmt::format("nodes[{}]", i);
      r.nodes.push_back(read_node(expect_object((*nodes)[i], "struct SmartNode", item_at), item_at));
    }
  }
  r.limit = read_limit(optional_key(root, "limit"));
  if (const Json* sort = optional_key(root, "sort")) {
    r.sort = static_cast<SmartSort>(
        read_name<kSmartSortCount>(*sort, [](size_t i) { return kSorts[i]; }, "sort"));
  }
  if (const Json* desc = optional_key(root, "sortDesc")) r.sort_desc = read_bool(*desc, "sortDesc");
  return r;
}

// Parses the text into a JSON value, refusing a key that appears twice in
// one object (the plain parser would keep the last one silently).
Json parse_strict(std::string_view text) {
  // One set of seen keys per object still open, the innermost last. The same key may thus appear
  // in a parent, a child or a sibling object, and only a repeat within one object fails.
  std::vector<std::set<std::string>> open_objects;
  auto on_event = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second) {
          fail(fmt::format("duplicate field `{}`", key));
        }
        break;
      }
      default:
        break;
    }
    // True tells the parser to keep the value; false would drop it from the result.
    return true;
  };
  // ReadError does not derive from the library's exception type, so a duplicate key reported
  // inside the callback passes through this catch with its message unchanged.
  try {
    return Json::parse(text.begin(), text.end(), on_event);
  } catch (const Json::exception& e) {
    // The library's messages start with a bracketed id of its own.
    std::string_view m = e.what();
    if (m.starts_with("[json.exception.")) {
      if (const size_t end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
    }
    fail(std::string(m));
  }
}

// Groups count by their members and not for themselves: two plain conditions and a group of three
// make 5. An empty group adds nothing, so it needs its own check.
size_t condition_count(const SmartRule& rule) {
  size_t n = 0;
  for (const auto& node : rule.nodes) {
    if (const auto* g = std::get_if<SmartGroup>(&node)) {
      n += g->conditions.size();
    } else {
      n += 1;
    }
  }
  return n;
}

// ---- the writer ------------------------------------------------------------

void write_condition(nlohmann::ordered_json& out, const SmartCondition& c) {
  out["field"] = json_name(c.field);
  out["op"] = json_name(c.op);
  // Absent operands are left out rather than written as null; the reader takes both the same way.
  if (c.text) out["text"] = *c.text;
  if (c.num) out["num"] = *c.num;
  if (c.num2) out["num2"] = *c.num2;
}

// ---- the compiler ----------------------------------------------------------

Error needs_value(const SmartCondition& c, std::string_view label) {
  return err(fmt::format("{} needs a {} value", message_name(c.op), label));
}

// The escaped LIKE pattern, refused when SQLite would refuse to match it.
Result<std::string> like_pattern(const SmartCondition& c, std::string pattern) {
  // Measured on the finished pattern in bytes, after escaping and wildcards: the 3-byte text `50%`
  // under Contains becomes `%50\%%`, which counts as 6.
  if (pattern.size() > kMaxLikePatternBytes) {
    return err(fmt::format("{}'s text value is too long", message_name(c.op)));
  }
  return pattern;
}

// Text, the scalar at `i` of valid UTF-8 (U+FFFD for a broken sequence).
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the six payload bits of the k-th byte after the lead, or -1 when the text ends there or
  // the byte is no continuation byte.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  // The high bits of the lead byte tell how many continuation bytes follow, and its low bits start
  // the value. For C3 89, `cp` starts as 3, then (3 << 6) | 9 gives U+00C9.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    *len = 1;
    // A stray continuation byte or an impossible lead uses up one byte, so the caller's loop moves
    // on.
    return 0xFFFD;
  }
  for (int k = 1; k <= need; ++k) {
    const int c = cont(static_cast<size_t>(k));
    if (c < 0) {
      *len = static_cast<size_t>(k);
      // Only the bytes before the offending one are consumed, and `k` is at least 1. In E2 41 the
      // first byte becomes U+FFFD and the next call still reads the 41 as `A`.
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  *len = static_cast<size_t>(need) + 1;
  return cp;
}

// The inverse of decode_at, choosing one to four bytes by the size of the value: U+00E9 is written
// as C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode lower case, one scalar at a time, from the C.UTF-8 character
// tables (the process's own locale may be anything).
std::string unicode_lower(std::string_view s) {
  // Created on the first call and kept for the life of the process. If the locale cannot be had
  // the handle is null, and scalars beyond ASCII are then copied without folding.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = decode_at(s, i, &len);
    // ASCII is folded by hand, so it works without the locale too.
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8 != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, cp);
    i += len;
  }
  return out;
}

// The SQL for all text operators folds NULL into the empty string, so a track without a value
// satisfies NotContains and IsNot instead of dropping out through a NULL result.
Result<smart::CompiledCondition> compile_text(const SmartCondition& c, std::string_view col) {
  using smart::CompiledCondition;
  switch (c.op) {
    case SmartOp::IsEmpty:
      // SQLite's one-argument TRIM removes spaces, so NULL, an empty string and a string of spaces
      // all count as empty.
      return CompiledCondition{fmt::format("TRIM(COALESCE({}, '')) = ''", col), {}};
    case SmartOp::IsNotEmpty:
      return CompiledCondition{fmt::format("TRIM(COALESCE({}, '')) <> ''", col), {}};
    default:
      break;
  }
  auto text = smart::text_value(c);
  if (!text) return std::move(text).take_error();
  // Is and IsNot use LIKE as well, only without the surrounding `%`. They compare the whole value,
  // with LIKE's own case rules rather than those of `=`.
  const bool wildcards = c.op == SmartOp::Contains || c.op == SmartOp::NotContains;
  const bool negated = c.op == SmartOp::NotContains || c.op == SmartOp::IsNot;
  // Escaping must precede the added wildcards, otherwise those would be escaped too and match
  // literally.
  std::string escaped = smart::escape_like(*text);
  auto pattern = like_pattern(c, wildcards ? "%" + escaped + "%" : std::move(escaped));
  if (!pattern) return std::move(pattern).take_error();
  return CompiledCondition{
      fmt::format("COALESCE({}, '') {}LIKE ? ESCAPE '\\'", col, negated ? "NOT " : ""),
      {std::move(*pattern)}};
}

// Any operator other than Between, IsNot, GreaterThan or LessThan ends up as `=`, so this relies
// on field_accepts having been checked first.
Result<smart::CompiledCondition> compile_number(const SmartCondition& c, std::string_view col) {
  using smart::CompiledCondition;
  const bool real = c.field == SmartField::Duration;
  // Duration is bound as a real; the other number fields are rounded to an integer, so a year of
  // 1999.5 is bound as 2000.
  auto bound = [real](double v) -> SmartValue {
    if (real) return v;
    return smart::round_saturating(v);
  };
  CompiledCondition out;
  if (c.op == SmartOp::Between) {
    auto lo = smart::num_value(c.num, c, "lower");
    if (!lo) return std::move(lo).take_error();
    auto hi = smart::num_value(c.num2, c, "upper");
    if (!hi) return std::move(hi).take_error();
    // Bounds may come in either order. SQL's BETWEEN matches nothing when the first is larger, so
    // 2010 and 2000 are bound as 2000 and 2010.
    const double a = std::min(*lo, *hi);
    const double b = std::max(*lo, *hi);
    out.sql = fmt::format("{} BETWEEN ? AND ?", col);
    out.params = {bound(a), bound(b)};
  } else {
    auto v = smart::num_value(c.num, c, "number");
    if (!v) return std::move(v).take_error();
    std::string_view cmp = "=";
    if (c.op == SmartOp::IsNot) cmp = "<>";
    if (c.op == SmartOp::GreaterThan) cmp = ">";
    if (c.op == SmartOp::LessThan) cmp = "<";
    out.sql = fmt::format("{} {} ?", col, cmp);
    out.params = {bound(*v)};
  }
  // With no year the comparison alone would give NULL; the guard makes the condition plainly
  // false. The parentheses keep its AND together when the piece is joined with OR.
  if (c.field == SmartField::Year) out.sql = fmt::format("({} IS NOT NULL AND {})", col, out.sql);
  return out;
}

// Times are in seconds, 86400 to the day. With `now` at 1000000 and 7 days the cut-off is 1000000
// - 604800 = 395200, and a track at exactly that time still matches.
Result<smart::CompiledCondition> compile_date(const SmartCondition& c, std::string_view col,
                                              int64_t now) {
  using smart::CompiledCondition;
  if (c.op == SmartOp::IsEmpty) return CompiledCondition{fmt::format("{} IS NULL", col), {}};
  if (c.op == SmartOp::IsNotEmpty) return CompiledCondition{fmt::format("{} IS NOT NULL", col), {}};
  auto days = smart::num_value(c.num, c, "days");
  if (!days) return std::move(days).take_error();
  // Tested before rounding, so 0.6 is refused although it would round to 1.
  if (*days < 1.0) return err("in-the-last-N-days needs at least 1 day");
  const int64_t n = smart::round_saturating(*days);
  // The cap comes before the multiplication by 86400, which works on the bounded count; the
  // subtraction then saturates for an extreme `now`.
  if (n > kMaxInLastDays) {
    return err(fmt::format("in-the-last-N-days cannot exceed {} days", kMaxInLastDays));
  }
  return CompiledCondition{fmt::format("({} IS NOT NULL AND {} >= ?)", col, col),
                           {saturating_sub(now, n * 86400)}};
}

// `null_test` is a leading sort key that is 0 for a present value and 1 for NULL, which puts
// tracks without the value last.
struct SortInfo {
  std::string_view null_test;  // empty: none
  std::string_view expr;
};

// Indexed by SmartSort. The artist, album and added expressions repeat those of the filter
// columns, so a change to one side should be carried to the other if sorting and filtering are to
// see the same value.
constexpr std::array<SortInfo, kSmartSortCount> kSortExprs = {{
    {"t.title IS NULL", "t.title COLLATE NOCASE"},
    {"CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END "
     "IS NULL",
     "CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END "
     "COLLATE NOCASE"},
    {"COALESCE(a.display_title_override, a.title) IS NULL",
     "COALESCE(a.display_title_override, a.title) COLLATE NOCASE"},
    {"a.year IS NULL", "a.year"},
    {"", "t.rating"},
    {"", "t.play_count"},
    {"t.last_played_at IS NULL", "t.last_played_at"},
    {"", "COALESCE(t.added_at, t.mtime)"},
    {"", "t.duration"},
    {"", "RANDOM()"},
}};

}  // namespace

// These lookups index the tables without a range check, so the argument must be a real enumerator.
// The views point at string literals and stay valid for the whole run.
std::string_view json_name(SmartField f) { return info(f).json; }
std::string_view message_name(SmartField f) { return info(f).message; }
FieldKind field_kind(SmartField f) { return info(f).kind; }
std::string_view json_name(SmartOp op) { return kOps[static_cast<size_t>(op)].first; }
std::string_view message_name(SmartOp op) { return kOps[static_cast<size_t>(op)].second; }
std::string_view json_name(SmartSort s) { return kSorts[static_cast<size_t>(s)]; }

// The two date fields are settled by name because they differ: lastPlayedAt can be empty, while
// addedAt takes InLastDays alone. The other fields follow their kind.
bool field_accepts(SmartField f, SmartOp op) {
  switch (f) {
    case SmartField::LastPlayedAt:
      return op == SmartOp::InLastDays || op == SmartOp::IsEmpty || op == SmartOp::IsNotEmpty;
    case SmartField::AddedAt:
      return op == SmartOp::InLastDays;
    default:
      break;
  }
  switch (field_kind(f)) {
    case FieldKind::Text:
      return op == SmartOp::Contains || op == SmartOp::NotContains || op == SmartOp::Is ||
             op == SmartOp::IsNot || op == SmartOp::IsEmpty || op == SmartOp::IsNotEmpty;
    case FieldKind::Number:
      return op == SmartOp::Is || op == SmartOp::IsNot || op == SmartOp::GreaterThan ||
             op == SmartOp::LessThan || op == SmartOp::Between;
    case FieldKind::Bool:
      return op == SmartOp::Is;
    case FieldKind::Format:
      return op == SmartOp::Is || op == SmartOp::IsNot;
    case FieldKind::Date:
      break;
  }
  return false;
}

Result<SmartRule> SmartRule::from_json(std::string_view text) {
  SmartRule rule;
  try {
    rule = read_rule(parse_strict(text));
  } catch (const ReadError& e) {
    return err(fmt::format("invalid smart rule: {}", e.message));
  }
  // Counted before compiling, so an oversized rule is refused without building its SQL.
  if (condition_count(rule) > kMaxSmartConditions) {
    return err(fmt::format("a smart playlist rule cannot have more than {} conditions",
                           kMaxSmartConditions));
  }
  if (rule.limit) {
    if (*rule.limit == 0) return err("limit must be at least 1");
    if (*rule.limit > kMaxSmartLimit) {
      return err(fmt::format("limit cannot exceed {}", kMaxSmartLimit));
    }
  }
  for (const auto& node : rule.nodes) {
    const auto* g = std::get_if<SmartGroup>(&node);
    if (g != nullptr && g->conditions.empty()) {
      return err("a condition group needs at least one condition");
    }
  }
  // Compiled only for its errors; the SQL is thrown away. The time 0 serves because no check
  // depends on `now`, which affects just the bound cut-off.
  if (auto compiled = compile(rule, 0); !compiled) return std::move(compiled).take_error();
  return rule;
}

// Does not validate the rule. The library throws while dumping a string that is not valid UTF-8,
// and the catch turns that into an Error.
Result<std::string> SmartRule::to_json(const SmartRule& rule) {
  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["matchAll"] = rule.match_all;
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& node : rule.nodes) {
      nlohmann::ordered_json n = nlohmann::ordered_json::object();
      if (const auto* c = std::get_if<SmartCondition>(&node)) {
        n["kind"] = "condition";
        write_condition(n, *c);
      } else {
        const auto& g = std::get<SmartGroup>(node);
        n["kind"] = "group";
        n["matchAll"] = g.match_all;
        nlohmann::ordered_json conditions = nlohmann::ordered_json::array();
        for (const auto& member : g.conditions) {
          nlohmann::ordered_json one = nlohmann::ordered_json::object();
          write_condition(one, member);
          conditions.push_back(std::move(one));
        }
        n["conditions"] = std::move(conditions);
      }
      nodes.push_back(std::move(n));
    }
    out["nodes"] = std::move(nodes);
    if (rule.limit) out["limit"] = *rule.limit;
    out["sort"] = json_name(rule.sort);
    out["sortDesc"] = rule.sort_desc;
    return out.dump();
  } catch (const std::exception& e) {
    return err(fmt::format("could not serialise smart rule: {}", e.what()));
  }
}

// Values are appended to `params` in the order their `?` marks appear in the text, across plain
// conditions and groups alike. Any change to how pieces are joined has to keep both orders equal,
// since binding goes by position.
Result<CompiledRule> SmartRule::compile(const SmartRule& rule, int64_t now) {
  CompiledRule out;
  std::vector<std::string> pieces;
  for (const auto& node : rule.nodes) {
    if (const auto* c = std::get_if<SmartCondition>(&node)) {
      auto piece = smart::compile_condition(*c, now);
      if (!piece) return std::move(piece).take_error();
      pieces.push_back(std::move(piece->sql));
      for (auto& p : piece->params) out.params.push_back(std::move(p));
      continue;
    }
    const auto& g = std::get<SmartGroup>(node);
    if (g.conditions.empty()) return err("a condition group needs at least one condition");
    std::string joined;
    for (const auto& c : g.conditions) {
      auto piece = smart::compile_condition(c, now);
      if (!piece) return std::move(piece).take_error();
      if (!joined.empty()) joined += g.match_all ? " AND " : " OR ";
      joined += piece->sql;
      for (auto& p : piece->params) out.params.push_back(std::move(p));
    }
    // A group may use OR inside a rule that uses AND, or the reverse; the parentheses keep its
    // members together whatever joins the pieces outside.
    pieces.push_back("(" + joined + ")");
  }
  // A rule without nodes matches every track, whether `match_all` is set or not.
  if (pieces.empty()) {
    out.where_sql = "1 = 1";
  } else {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out.where_sql += rule.match_all ? " AND " : " OR ";
      out.where_sql += pieces[i];
    }
  }
  const SortInfo& sort = kSortExprs[static_cast<size_t>(rule.sort)];
  const std::string_view desc = rule.sort_desc ? " DESC" : "";
  if (rule.sort == SmartSort::Random) {
    out.order_by = "RANDOM()";
  } else if (!sort.null_test.empty()) {
    // DESC applies to the value and not to the NULL test, so missing values stay last in both
    // directions. The track id breaks ties and makes the order repeatable.
    out.order_by = fmt::format("{}, {}{}, t.id", sort.null_test, sort.expr, desc);
  } else {
    out.order_by = fmt::format("{}{}, t.id", sort.expr, desc);
  }
  // Passed on beside the SQL rather than written into it, so a caller can use the filter without
  // the limit.
  out.limit = rule.limit;
  return out;
}

namespace smart {

// Converting a double outside the int64 range is undefined in C++, hence the range tests before
// the cast. NaN fails both comparisons and is caught by the third test. Examples: 2.5 gives 3,
// -2.5 gives -3, infinity gives the maximum.
int64_t round_saturating(double v) {
  const double r = std::round(v);  // halves away from zero
  // 2^63 is the first double past the int64 range; the lower end is exact.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (std::isnan(r)) return 0;
  return static_cast<int64_t>(r);
}

// Refuses both a missing operand and NaN or infinity, so the compilers work on finite numbers.
// `label` names the operand in the message, as in "Between needs a lower value".
Result<double> num_value(const std::optional<double>& v, const SmartCondition& c,
                         std::string_view label) {
  if (!v) return needs_value(c, label);
  if (!std::isfinite(*v)) {
    return err(fmt::format("{}'s {} value is not a finite number", message_name(c.op), label));
  }
  return *v;
}

// Text that is blank after trimming is treated like missing text; otherwise Contains would compile
// to `%%` and match everything.
Result<std::string> text_value(const SmartCondition& c) {
  if (!c.text) return err(fmt::format("{} needs a text value", message_name(c.op)));
  const std::string_view trimmed = scan::trim_ws(*c.text);
  if (trimmed.empty()) return err(fmt::format("{} needs a text value", message_name(c.op)));
  return std::string(trimmed);
}

// Puts a backslash before `%`, `_` and the backslash itself, to go with the ESCAPE clause in the
// compiled SQL: `a_b` becomes `a\_b`. Going byte by byte is fine for UTF-8, whose multi-byte
// sequences contain no ASCII bytes.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// Turns a format name into a pattern for the end of the path: " .FLAC" is trimmed, loses its dot,
// is lowered and gives `%.flac`. With or without the leading dot the result is the same.
std::string format_pattern(std::string_view text) {
  std::string_view t = scan::trim_ws(text);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return "%." + escape_like(unicode_lower(t));
}

std::string_view column_sql(SmartField f) { return info(f).column; }

// The operator check at the top is what lets the per-kind compilers treat unlisted operators as a
// default case. It must stay ahead of the switch.
Result<CompiledCondition> compile_condition(const SmartCondition& c, int64_t now) {
  if (!field_accepts(c.field, c.op)) {
    return err(fmt::format("operator {} cannot be used with field {}", message_name(c.op),
                           message_name(c.field)));
  }
  const std::string_view col = info(c.field).column;
  switch (field_kind(c.field)) {
    case FieldKind::Text:
      return compile_text(c, col);
    case FieldKind::Number:
      return compile_number(c, col);
    case FieldKind::Date:
      return compile_date(c, col, now);
    case FieldKind::Bool: {
      auto v = num_value(c.num, c, "0/1");
      if (!v) return std::move(v).take_error();
      // Any non-zero operand means true and is bound as 1, so the comparison is with exactly 0 or
      // 1.
      return CompiledCondition{fmt::format("{} = ?", col), {int64_t{*v != 0.0 ? 1 : 0}}};
    }
    case FieldKind::Format: {
      auto text = text_value(c);
      if (!text) return std::move(text).take_error();
      auto pattern = like_pattern(c, format_pattern(*text));
      if (!pattern) return std::move(pattern).take_error();
      return CompiledCondition{
          fmt::format("{} {}LIKE ? ESCAPE '\\'", col, c.op == SmartOp::IsNot ? "NOT " : ""),
          {std::move(*pattern)}};
    }
  }
  return err("unknown field");
}

}  // namespace smart

}  // namespace kavro::library
