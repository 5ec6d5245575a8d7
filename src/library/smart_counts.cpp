#include "src/library/smart_counts.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>
#include <variant>

namespace kavro::library {
namespace {

using sqlite::Connection;

constexpr std::string_view kFromTracks = "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id";
constexpr const char* kFunction = "kavro_smart_counts";
// The pointer type the program travels under; SQL text cannot forge it.
constexpr const char* kProgramType = "kavro.smart_counts.program";

// One condition as the compiler writes it in SQL, with the same values.
// Every form is true or false for every track, never NULL: that is what lets
// the rules combine with plain && and ||.
struct Condition {
  enum class Test : uint8_t {
    Like,     // COALESCE(c, '') [NOT] LIKE pattern ESCAPE '\'
    Blank,    // TRIM(COALESCE(c, '')) = ''  (negated: <> '')
    Compare,  // c op value; a NULL c is false when null_is_false, else declined
    IsNull,   // c IS NULL  (negated: IS NOT NULL)
  };
  enum class Op : uint8_t { Eq, Ne, Gt, Lt, Ge, Between };

  // A LIKE pattern of the shapes the compiler writes, a literal with an
  // optional "%" before and after it, when the literal is ASCII without "_":
  // it is then matched on the ASCII-folded text directly (see `like`).
  enum class Shape : uint8_t { General, Equals, StartsWith, EndsWith, Contains };

  int arg = 0;
  Test test = Test::Like;
  Shape shape = Shape::General;
  std::string literal;  // ASCII-folded, escapes removed
  bool negated = false;
  bool null_is_false = false;  // LIKE: a NULL reads as '' unless this is set
  Op op = Op::Eq;
  SmartValue lo, hi;
  std::string pattern;

  bool operator==(const Condition&) const = default;
};

char fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Reads `pattern` as SQLite's LIKE with ESCAPE '\' would. Only ASCII
// literals qualify: one ASCII pattern character then matches exactly one
// ASCII byte of the text, equal when folded, and never part of a longer
// UTF-8 sequence (which SQLite decodes to a character >= 0x80). A NUL ends
// the pattern for SQLite; such patterns, "_" wildcards, repeated "%" and a
// trailing lone escape stay with sqlite3_strlike.
void classify(Condition& c) {
  const std::string_view p = c.pattern;
  size_t i = 0;
  const bool lead = !p.empty() && p[0] == '%';
  if (lead) ++i;
  bool trail = false;
  std::string lit;
  while (i < p.size()) {
    char ch = p[i];
    if (ch == '%') {
      if (i + 1 != p.size() || lit.empty()) return;
      trail = true;
      break;
    }
    if (ch == '_') return;
    if (ch == '\\') {
      if (++i == p.size()) return;
      ch = p[i];
    }
    if (ch == '\0' || (static_cast<unsigned char>(ch) & 0x80) != 0) return;
    lit.push_back(fold(ch));
    ++i;
  }
  if (lit.empty()) return;
  c.literal = std::move(lit);
  if (lead && trail)
    c.shape = Condition::Shape::Contains;
  else if (lead)
    c.shape = Condition::Shape::EndsWith;
  else if (trail)
    c.shape = Condition::Shape::StartsWith;
  else
    c.shape = Condition::Shape::Equals;
}

struct Node {
  bool all = true;
  std::vector<size_t> conditions;

  bool operator==(const Node&) const = default;
};

struct Rule {
  bool all = true;
  std::vector<Node> nodes;

  bool operator==(const Rule&) const = default;
};

// Three-way comparison of a stored value with an operand of the same storage
// class. Mixed classes are left to SQL (its integer/real comparison rules).
template <class T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Where a field's value comes from: one argument of the aggregate, or for
// the artist the track's and the album's artist, chosen as the field's SQL
// expression chooses (the track's unless absent or only spaces).
struct Slot {
  int arg = 0;
  bool artist = false;
};

bool only_spaces(const unsigned char* text, int n) {
  return std::all_of(text, text + n, [](unsigned char ch) { return ch == ' '; });
}

struct Program {
  std::vector<Condition> conditions;
  std::vector<Rule> rules;
  std::vector<Slot> slots;
  int args = 0;
  std::vector<int64_t> counts;
  bool declined = false;

  // Per track: each condition's result once known (-1 before), and each
  // argument's text once read.
  std::vector<int8_t> known;
  std::array<sqlite3_value*, kSmartFieldCount> values{};
  std::array<int, kSmartFieldCount> types{};
  std::array<const unsigned char*, kSmartFieldCount> texts{};
  // The text up to its first NUL (where LIKE stops), ASCII-folded.
  std::array<std::string, kSmartFieldCount> folded;
  std::array<bool, kSmartFieldCount> has_folded{};

  const unsigned char* text_of(sqlite3_value* v, int arg) {
    if (texts[static_cast<size_t>(arg)] == nullptr) {
      texts[static_cast<size_t>(arg)] = sqlite3_value_text(v);
    }
    return texts[static_cast<size_t>(arg)];
  }

  sqlite3_value* value_of(int slot, sqlite3_value** argv) {
    sqlite3_value*& v = values[static_cast<size_t>(slot)];
    if (v != nullptr) return v;
    const Slot& s = slots[static_cast<size_t>(slot)];
    v = argv[s.arg];
    if (s.artist) {
      // CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END
      bool blank = true;
      if (sqlite3_value_type(v) != SQLITE_NULL) {
        const unsigned char* text = sqlite3_value_text(v);
        if (text == nullptr) declined = true;
        blank = text == nullptr || only_spaces(text, sqlite3_value_bytes(v));
      }
      if (blank) v = argv[s.arg + 1];
    }
    types[static_cast<size_t>(slot)] = sqlite3_value_type(v);
    return v;
  }

  std::string_view folded_of(const char* text, int arg) {
    auto& f = folded[static_cast<size_t>(arg)];
    if (!has_folded[static_cast<size_t>(arg)]) {
      f.assign(text);
      for (char& ch : f) ch = fold(ch);
      has_folded[static_cast<size_t>(arg)] = true;
    }
    return f;
  }

  bool like(const Condition& c, const char* text, int arg) {
    if (c.shape == Condition::Shape::General) {
      return sqlite3_strlike(c.pattern.c_str(), text, '\\') == 0;
    }
    const std::string_view t = folded_of(text, arg);
    switch (c.shape) {
      case Condition::Shape::Equals:
        return t == c.literal;
      case Condition::Shape::StartsWith:
        return t.starts_with(c.literal);
      case Condition::Shape::EndsWith:
        return t.ends_with(c.literal);
      case Condition::Shape::Contains:
        return t.find(c.literal) != std::string_view::npos;
      case Condition::Shape::General:
        break;
    }
    return false;
  }

  bool compare(sqlite3_value* v, int type, const Condition& c) {
    int lo = 0, hi = 0;
    if (type == SQLITE_INTEGER && std::holds_alternative<int64_t>(c.lo)) {
      const int64_t x = sqlite3_value_int64(v);
      lo = three_way(x, std::get<int64_t>(c.lo));
      if (c.op == Condition::Op::Between) hi = three_way(x, std::get<int64_t>(c.hi));
    } else if (type == SQLITE_FLOAT && std::holds_alternative<double>(c.lo)) {
      const double x = sqlite3_value_double(v);
      lo = three_way(x, std::get<double>(c.lo));
      if (c.op == Condition::Op::Between) hi = three_way(x, std::get<double>(c.hi));
    } else {
      declined = true;
      return false;
    }
    switch (c.op) {
      case Condition::Op::Eq:
        return lo == 0;
      case Condition::Op::Ne:
        return lo != 0;
      case Condition::Op::Gt:
        return lo > 0;
      case Condition::Op::Lt:
        return lo < 0;
      case Condition::Op::Ge:
        return lo >= 0;
      case Condition::Op::Between:
        return lo >= 0 && hi <= 0;
    }
    return false;
  }

  bool evaluate(const Condition& c, sqlite3_value** argv) {
    sqlite3_value* v = value_of(c.arg, argv);
    const int type = types[static_cast<size_t>(c.arg)];
    const bool null = type == SQLITE_NULL;
    switch (c.test) {
      case Condition::Test::Like: {
        if (null && c.null_is_false) {
          declined = true;  // SQL would give NULL here, not a plain false
          return false;
        }
        const unsigned char* text =
            null ? reinterpret_cast<const unsigned char*>("") : text_of(v, c.arg);
        if (text == nullptr) {
          declined = true;
          return false;
        }
        return like(c, reinterpret_cast<const char*>(text), c.arg) != c.negated;
      }
      case Condition::Test::Blank: {
        bool blank = true;
        if (!null) {
          const unsigned char* text = text_of(v, c.arg);
          if (text == nullptr) {
            declined = true;
            return false;
          }
          blank = only_spaces(text, sqlite3_value_bytes(v));
        }
        return blank != c.negated;
      }
      case Condition::Test::Compare:
        if (null) {
          if (!c.null_is_false) declined = true;
          return false;
        }
        return compare(v, type, c);
      case Condition::Test::IsNull:
        return null != c.negated;
    }
    return false;
  }

  bool holds(size_t k, sqlite3_value** argv) {
    if (known[k] < 0) known[k] = evaluate(conditions[k], argv) ? 1 : 0;
    return known[k] != 0;
  }

  bool matches(const Rule& r, sqlite3_value** argv) {
    if (r.nodes.empty()) return true;
    for (const Node& node : r.nodes) {
      bool node_holds = node.all;
      for (size_t k : node.conditions) {
        if (holds(k, argv) != node.all) {
          node_holds = !node.all;
          break;
        }
      }
      if (node_holds != r.all) return !r.all;
    }
    return r.all;
  }

  void track(sqlite3_value** argv) {
    std::fill(known.begin(), known.end(), int8_t{-1});
    for (size_t i = 0; i < slots.size(); ++i) {
      values[i] = nullptr;
      texts[i] = nullptr;
      has_folded[i] = false;
    }
    for (size_t i = 0; i < rules.size() && !declined; ++i) {
      if (matches(rules[i], argv)) ++counts[i];
    }
  }
};

void step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* p =
      argc > 0 ? static_cast<Program*>(sqlite3_value_pointer(argv[0], kProgramType)) : nullptr;
  if (p == nullptr || argc - 1 != p->args) {
    sqlite3_result_error(ctx, "kavro_smart_counts: no program for these arguments", -1);
    return;
  }
  p->track(argv + 1);
  if (p->declined) sqlite3_result_error(ctx, "kavro_smart_counts: a value left to SQL", -1);
}

void finish(sqlite3_context* ctx) { sqlite3_result_null(ctx); }

std::optional<Condition::Op> compare_op(SmartOp op) {
  switch (op) {
    case SmartOp::Is:
      return Condition::Op::Eq;
    case SmartOp::IsNot:
      return Condition::Op::Ne;
    case SmartOp::GreaterThan:
      return Condition::Op::Gt;
    case SmartOp::LessThan:
      return Condition::Op::Lt;
    case SmartOp::Between:
      return Condition::Op::Between;
    default:
      return std::nullopt;
  }
}

// Takes the pattern the compiler bound.
bool take_pattern(Condition& c, const std::vector<SmartValue>& params) {
  if (params.size() != 1 || !std::holds_alternative<std::string>(params[0])) return false;
  c.pattern = std::get<std::string>(params[0]);
  classify(c);
  return true;
}

// Takes the one or two numbers the compiler bound, both of one type.
bool take_numbers(Condition& c, const std::vector<SmartValue>& params) {
  const size_t n = c.op == Condition::Op::Between ? 2 : 1;
  if (params.size() != n || std::holds_alternative<std::string>(params[0])) return false;
  c.lo = params[0];
  if (n == 2) c.hi = params[1];
  return n == 1 || c.hi.index() == c.lo.index();
}

// The condition as `smart::compile_condition` writes it, from the values it
// binds; none for a condition that does not compile.
std::optional<Condition> condition_for(const SmartCondition& sc, int slot, int64_t now) {
  auto compiled = smart::compile_condition(sc, now);
  if (!compiled) return std::nullopt;
  const auto& params = compiled->params;
  Condition c;
  c.arg = slot;
  const bool emptiness = sc.op == SmartOp::IsEmpty || sc.op == SmartOp::IsNotEmpty;
  bool ok = false;
  switch (field_kind(sc.field)) {
    case FieldKind::Text:
      c.test = emptiness ? Condition::Test::Blank : Condition::Test::Like;
      c.negated =
          sc.op == SmartOp::IsNotEmpty || sc.op == SmartOp::NotContains || sc.op == SmartOp::IsNot;
      ok = emptiness ? params.empty() : take_pattern(c, params);
      break;
    case FieldKind::Format:
      // LOWER(t.path) is never NULL for a stored track; should it be, SQL
      // decides.
      c.test = Condition::Test::Like;
      c.negated = sc.op == SmartOp::IsNot;
      c.null_is_false = true;
      ok = take_pattern(c, params);
      break;
    case FieldKind::Number: {
      c.test = Condition::Test::Compare;
      c.null_is_false = sc.field == SmartField::Year;  // "(a.year IS NOT NULL AND ...)"
      const auto op = compare_op(sc.op);
      if (op) c.op = *op;
      ok = op.has_value() && take_numbers(c, params);
      break;
    }
    case FieldKind::Bool:
      c.test = Condition::Test::Compare;
      c.op = Condition::Op::Eq;
      ok = take_numbers(c, params);
      break;
    case FieldKind::Date:
      // "c IS [NOT] NULL", or "(c IS NOT NULL AND c >= ?)"
      c.test = emptiness ? Condition::Test::IsNull : Condition::Test::Compare;
      c.negated = sc.op == SmartOp::IsNotEmpty;
      c.op = Condition::Op::Ge;
      c.null_is_false = true;
      ok = emptiness ? params.empty() : take_numbers(c, params);
      break;
  }
  return ok ? std::optional(std::move(c)) : std::nullopt;
}

// Builds the program and the aggregate's argument list from the rules.
struct Builder {
  Builder(Program& program, int64_t at) : p(program), now(at) { slot_of.fill(-1); }

  Program& p;
  int64_t now;
  std::array<int, kSmartFieldCount> slot_of{};
  std::string columns;

  int slot(SmartField f) {
    int& s = slot_of[static_cast<size_t>(f)];
    if (s >= 0) return s;
    s = static_cast<int>(p.slots.size());
    p.slots.push_back({p.args, f == SmartField::Artist});
    // The artist's choice is made in C++ (value_of); LIKE folds ASCII
    // letters itself, so the path needs no LOWER for the format tests.
    if (f == SmartField::Artist) {
      columns += ", t.artist, a.artist";
      p.args += 2;
    } else {
      columns += ", ";
      columns += f == SmartField::Format ? "t.path" : smart::column_sql(f);
      ++p.args;
    }
    return s;
  }

  std::optional<size_t> condition(const SmartCondition& sc) {
    auto c = condition_for(sc, slot(sc.field), now);
    if (!c) return std::nullopt;
    const auto same = std::find(p.conditions.begin(), p.conditions.end(), *c);
    if (same != p.conditions.end()) return static_cast<size_t>(same - p.conditions.begin());
    p.conditions.push_back(std::move(*c));
    return p.conditions.size() - 1;
  }

  std::optional<Node> node(const SmartNode& sn) {
    Node n;
    const auto* g = std::get_if<SmartGroup>(&sn);
    const std::span<const SmartCondition> members =
        g != nullptr ? std::span<const SmartCondition>(g->conditions)
                     : std::span<const SmartCondition>(&std::get<SmartCondition>(sn), 1);
    if (members.empty()) return std::nullopt;
    if (g != nullptr) n.all = g->match_all;
    for (const auto& sc : members) {
      auto k = condition(sc);
      if (!k) return std::nullopt;
      n.conditions.push_back(*k);
    }
    return n;
  }

  // The index of the rule in the program; rules that differ only in sort or
  // limit are evaluated once.
  std::optional<size_t> rule(const SmartRule& rule) {
    Rule r{rule.match_all, {}};
    for (const SmartNode& sn : rule.nodes) {
      auto n = node(sn);
      if (!n) return std::nullopt;
      r.nodes.push_back(std::move(*n));
    }
    const auto same = std::find(p.rules.begin(), p.rules.end(), r);
    if (same != p.rules.end()) return static_cast<size_t>(same - p.rules.begin());
    p.rules.push_back(std::move(r));
    return p.rules.size() - 1;
  }
};

Status bind_values(sqlite::Statement& stmt, const std::vector<SmartValue>& values) {
  int index = 1;
  for (const auto& v : values) {
    Status s = std::visit([&](const auto& x) { return stmt.bind(index, x); }, v);
    if (!s) return s;
    ++index;
  }
  return {};
}

}  // namespace

Status register_smart_counts(Connection& conn) {
  // Direct-only: the schema (views, triggers) can never call it.
  const int rc =
      sqlite3_create_function_v2(conn.handle(), kFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                 nullptr, nullptr, step, finish, nullptr);
  if (rc != SQLITE_OK) return err(conn.error_message(rc));
  return {};
}

std::optional<std::vector<int64_t>> count_rules_natively(Connection& conn,
                                                         std::span<const SmartRule> rules,
                                                         int64_t now) {
  Program p;
  Builder build(p, now);
  std::vector<size_t> rule_of;
  for (const SmartRule& rule : rules) {
    auto k = build.rule(rule);
    if (!k) return std::nullopt;
    rule_of.push_back(*k);
  }
  // A pattern SQLite would refuse as too complex is left to SQL to report.
  const auto like_limit =
      static_cast<size_t>(sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
  for (const auto& c : p.conditions) {
    if (c.test == Condition::Test::Like && c.pattern.size() > like_limit) return std::nullopt;
  }
  p.counts.assign(p.rules.size(), 0);
  p.known.assign(p.conditions.size(), -1);

  auto stmt =
      conn.prepare(fmt::format("SELECT {}(?1{}) {}", kFunction, build.columns, kFromTracks));
  if (!stmt || !stmt->bind_pointer(1, &p, kProgramType) || !stmt->step_row() || p.declined) {
    return std::nullopt;
  }
  std::vector<int64_t> out;
  out.reserve(rule_of.size());
  for (size_t k : rule_of) out.push_back(p.counts[k]);
  return out;
}

std::optional<std::vector<int64_t>> count_rules_in_sql(Connection& conn,
                                                       std::span<const SmartRule> rules,
                                                       int64_t now) {
  std::vector<CompiledRule> compiled;
  for (const SmartRule& rule : rules) {
    auto c = SmartRule::compile(rule, now);
    if (!c) return std::nullopt;
    compiled.push_back(std::move(*c));
  }
  if (compiled.empty()) return std::vector<int64_t>{};
  // Rules that filter alike (they may differ in sort or limit) share a column.
  std::vector<size_t> column_of(compiled.size());
  std::vector<size_t> firsts;
  for (size_t i = 0; i < compiled.size(); ++i) {
    size_t k = 0;
    while (k < firsts.size() && (compiled[firsts[k]].where_sql != compiled[i].where_sql ||
                                 compiled[firsts[k]].params != compiled[i].params)) {
      ++k;
    }
    if (k == firsts.size()) firsts.push_back(i);
    column_of[i] = k;
  }
  // A filtered count steps only the rows that pass, where a sum of CASE
  // steps every row for every rule.
  std::string sql = "SELECT ";
  std::vector<SmartValue> values;
  for (size_t k = 0; k < firsts.size(); ++k) {
    if (k > 0) sql += ", ";
    sql += fmt::format("COUNT(*) FILTER (WHERE {})", compiled[firsts[k]].where_sql);
    values.insert(values.end(), compiled[firsts[k]].params.begin(),
                  compiled[firsts[k]].params.end());
  }
  sql += ' ';
  sql += kFromTracks;
  auto stmt = conn.prepare(sql);
  if (!stmt || stmt->parameter_count() != static_cast<int>(values.size())) return std::nullopt;
  if (!bind_values(*stmt, values) || !stmt->step_row()) return std::nullopt;
  std::vector<int64_t> counts;
  for (size_t k = 0; k < firsts.size(); ++k) {
    auto n = stmt->column<int64_t>(static_cast<int>(k));
    if (!n) return std::nullopt;
    counts.push_back(*n);
  }
  std::vector<int64_t> out;
  out.reserve(compiled.size());
  for (size_t i = 0; i < compiled.size(); ++i) out.push_back(counts[column_of[i]]);
  return out;
}

}  // namespace kavro::library
