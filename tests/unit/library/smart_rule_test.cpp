// Smart rules: what the reader accepts and refuses (and in which order it
// reports), the normalised text the writer gives, and the SQL pieces and
// bound values the compiler builds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "src/library/smart_rule.hpp"

namespace kavro::library {
namespace {

// Joins n rating conditions with commas and adds no brackets, so a caller wraps the result in a
// `nodes` array and writes its own comma before a further node. `extra` goes in front as it
// stands, with no comma after it.
std::string conditions(int n, std::string_view extra = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The comma goes before an item, not after it, because JSON allows no trailing comma; a stray
    // one would turn a count test into a parse error.
    if (i > 0) out += ",";
    out += R"({"kind":"condition","field":"rating","op":"is","num":1})";
  }
  return std::string(extra) + out;
}

// Builds one group node holding n conditions. The inner objects carry no `kind`, which the reader
// demands of top-level nodes only. With n = 0 the result would be an empty group, which the reader
// refuses.
std::string group_of(int n) {
  std::string out = R"({"kind":"group","matchAll":true,"conditions":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"field":"rating","op":"is","num":1})";
  }
  return out + "]}";
}

// Folds success and failure into one string so that a table row can state either. The error is
// read only when the result is not ok.
std::string outcome(std::string_view text) {
  auto r = SmartRule::from_json(text);
  return r.ok() ? "ok" : r.error();
}

// Each row goes through from_json alone, which parses, then checks the rule as a whole, then
// compiles it. That is why compiler messages such as "Contains needs a text value" turn up in a
// reader test. Failures while reading the JSON carry the "invalid smart rule: " prefix; the later
// checks give their text without it.
TEST(SmartRuleReader, AcceptsAndRefusesWithThePartsTexts) {
  struct Case {
    std::string json;
    std::string want;  // "ok", an exact text, or a prefix ending in "..."
  };
  // A condition that is valid by itself. It stands before an empty group in one row, so the
  // refusal there can only come from the group.
  const std::string cond = R"({"kind":"condition","field":"title","op":"contains","text":"x"})";
  // Limits are tested on both sides: 60 conditions plus a group of 5 make 65 and are refused,
  // while 59 plus 5 make 64 and pass, so members count and the group itself does not. For text,
  // the finished pattern is what counts: 49998 letters plus the two `%` of contains give 50000 and
  // pass, 49999 give 50001 and fail, and 25001 `%` signs fail because escaping doubles them to
  // 50002. The row with `\xff` needs an ordinary literal, since a raw string would keep the
  // backslash and send no invalid UTF-8 byte.
  const std::vector<Case> cases = {
      {"{}", "invalid smart rule: missing field `matchAll`"},
      {R"({"matchAll":true})", "ok"},
      {R"({"matchAll":true,"limit":0})", "limit must be at least 1"},
      {R"({"matchAll":true,"limit":1})", "ok"},
      {R"({"matchAll":true,"limit":10000})", "ok"},
      {R"({"matchAll":true,"limit":10001})", "limit cannot exceed 10000"},
      {R"({"matchAll":true,"limit":4294967296})", "invalid smart rule: invalid value: ..."},
      {R"({"matchAll":true,"limit":-1})", "invalid smart rule: invalid value: integer `-1`..."},
      {R"({"matchAll":true,"limit":2.5})", "invalid smart rule: invalid type: floating point..."},
      {R"({"matchAll":true,"limit":1e2})", "invalid smart rule: invalid type: floating point..."},
      {R"({"matchAll":true,"limit":null})", "ok"},
      {R"({"matchAll":"yes"})", "invalid smart rule: invalid type: string \"yes\"..."},
      {R"({"matchAll":true,"nodes":null})", "invalid smart rule: invalid type: null..."},
      {R"({"matchAll":true,"sort":null})", "invalid smart rule: invalid type: null..."},
      {R"({"matchAll":true,"sort":"Title"})", "invalid smart rule: unknown variant \"Title\"..."},
      {R"({"matchAll":true,"sort":"random","sortDesc":true})", "ok"},
      {R"({"matchAll":true,"matchAll":false})", "invalid smart rule: duplicate field `matchAll`"},
      {R"({"matchAll":true,"x":{"a":1,"a":2}})", "invalid smart rule: duplicate field `a`"},
      {R"({"matchAll":true,"unknown":[1,2]})", "ok"},
      {R"({"matchAll":true} x)", "invalid smart rule: parse error..."},
      {R"({"matchAll":true}{})", "invalid smart rule: parse error..."},
      {"", "invalid smart rule: parse error..."},
      {"[]", "invalid smart rule: invalid type: sequence, expected struct SmartRule"},
      {"{\"matchAll\":true,\"nodes\":[{\"kind\":\"condition\",\"field\":\"title\",\"op\":"
       "\"contains\",\"text\":\"\xff\"}]}",
       "invalid smart rule: parse error..."},
      {R"({"matchAll":true,"nodes":[{"kind":"Condition","field":"title","op":"contains"}]})",
       "invalid smart rule: unknown variant \"Condition\"..."},
      {R"({"matchAll":true,"nodes":[{"field":"title","op":"contains","text":"a"}]})",
       "invalid smart rule: missing field `kind` at nodes[0]"},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"Title","op":"contains"}]})",
       "invalid smart rule: unknown variant \"Title\"..."},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"title","op":"Contains"}]})",
       "invalid smart rule: unknown variant \"Contains\"..."},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"title","op":"contains","text":5}]})",
       "invalid smart rule: invalid type: integer `5`..."},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"rating","op":"is","num":"5"}]})",
       "invalid smart rule: invalid type: string..."},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"rating","op":"is","num":1e400}]})",
       "invalid smart rule: number overflow..."},
      {R"({"matchAll":true,"nodes":[{"kind":"group","conditions":[]}]})",
       "invalid smart rule: missing field `matchAll` at nodes[0]"},
      {R"({"matchAll":true,"nodes":[{"kind":"group","matchAll":true}]})",
       "invalid smart rule: missing field `conditions` at nodes[0]"},
      {"{\"matchAll\":true,\"nodes\":[" + cond + R"(,{"kind":"group","matchAll":true,"conditions":[]}]})",
       "a condition group needs at least one condition"},
      {"{\"matchAll\":true,\"nodes\":[" + conditions(64) + "]}", "ok"},
      {"{\"matchAll\":true,\"nodes\":[" + conditions(65) + "]}",
       "a smart playlist rule cannot have more than 64 conditions"},
      {"{\"matchAll\":true,\"nodes\":[" + conditions(60) + "," + group_of(5) + "]}",
       "a smart playlist rule cannot have more than 64 conditions"},
      {"{\"matchAll\":true,\"nodes\":[" + conditions(59) + "," + group_of(5) + "]}", "ok"},
      // The count is checked before the limit, the limit before empty groups,
      // empty groups before the compiler.
      {"{\"matchAll\":true,\"limit\":0,\"nodes\":[" + conditions(65) + "]}",
       "a smart playlist rule cannot have more than 64 conditions"},
      {R"({"matchAll":true,"limit":0,"nodes":[{"kind":"group","matchAll":true,"conditions":[]}]})",
       "limit must be at least 1"},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"title","op":"greaterThan"},{"kind":"group","matchAll":true,"conditions":[]}]})",
       "a condition group needs at least one condition"},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"title","op":"greaterThan","num":1}]})",
       "operator GreaterThan cannot be used with field Title"},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"title","op":"contains","text":" \t "}]})",
       "Contains needs a text value"},
      {R"({"matchAll":true,"nodes":[{"kind":"condition","field":"title","op":"isEmpty","text":" \t "}]})",
       "ok"},
      {R"({"matchAll":true,"nodes":[{"kind":"group","matchAll":false,"conditions":[{"kind":"x","field":"genre","op":"is","text":"a"}]}]})",
       "ok"},
      {"{\"matchAll\":true,\"nodes\":[{\"kind\":\"condition\",\"field\":\"title\",\"op\":"
       "\"contains\",\"text\":\"" + std::string(49998, 'a') + "\"}]}",
       "ok"},
      {"{\"matchAll\":true,\"nodes\":[{\"kind\":\"condition\",\"field\":\"title\",\"op\":"
       "\"contains\",\"text\":\"" + std::string(49999, 'a') + "\"}]}",
       "Contains's text value is too long"},
      {"{\"matchAll\":true,\"nodes\":[{\"kind\":\"condition\",\"field\":\"title\",\"op\":"
       "\"is\",\"text\":\"" + std::string(25001, '%') + "\"}]}",
       "Is's text value is too long"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.json);
    // The last three characters are a marker and not part of the message, so they are cut off
    // before the prefix check. "invalid smart rule: parse error..." therefore matches whatever
    // detail follows "parse error". Rows without the marker must match to the last character.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.json.substr(0, 200) << "\n got: " << got;
    } else {
      // The input is cut to 200 characters in the failure message because some rows hold tens of
      // thousands.
      EXPECT_EQ(got, c.want) << c.json.substr(0, 200);
    }
  }
}

// Covers three things: odd but valid input comes out in one fixed form, that form is stable when
// read again, and doubles survive the trip through text.
TEST(SmartRuleWriter, NormalisesAndRoundTrips) {
  // The keys are deliberately out of order, and the input has an unknown `extra`, a null `num` and
  // a `kind` inside a group, none of which may reach the output.
  const auto rule = SmartRule::from_json(
      R"({"sortDesc":false,"extra":{"k":1},"nodes":[{"num":null,"op":"contains","text":"  Rock ","field":"genre","kind":"condition"},)"
      R"({"kind":"group","conditions":[{"kind":"condition","field":"year","op":"between","num":2001,"num2":1999.5},)"
      R"({"field":"rating","op":"greaterThan","num":3,"text":"unused"}],"matchAll":false}],"matchAll":true,"limit":25})");
  ASSERT_TRUE(rule.ok()) << rule.error();
  const auto text = SmartRule::to_json(*rule);
  ASSERT_TRUE(text.ok());
  // Key order is fixed and the missing `sort` is filled in as "title". Operands are kept as given:
  // the spaces around Rock stay, the unused text of greaterThan stays, and between keeps 2001
  // before 1999.5, because trimming and ordering the bounds happen in the compiler. A whole number
  // gains ".0", so 2001 becomes 2001.0.
  EXPECT_EQ(*text,
            R"({"matchAll":true,"nodes":[{"kind":"condition","field":"genre","op":"contains","text":"  Rock "},)"
            R"({"kind":"group","matchAll":false,"conditions":[{"field":"year","op":"between","num":2001.0,"num2":1999.5},)"
            R"({"field":"rating","op":"greaterThan","text":"unused","num":3.0}]}],"limit":25,"sort":"title","sortDesc":false})");
  const auto again = SmartRule::from_json(*text);
  ASSERT_TRUE(again.ok());
  // Equality of the rules shows that nothing was lost in the text; the next check shows that
  // writing a second time changes nothing, so the normalised form is a fixed point.
  EXPECT_EQ(*again, *rule);
  EXPECT_EQ(*SmartRule::to_json(*again), *text);

  // Numbers read back as the same doubles, whatever their digits.
  for (double v : {0.1, 1.0 / 3.0, 1e300, -2.5e-300, 9007199254740993.0, -0.0}) {
    SmartRule r;
    // Duration is bound as a real, so the compile step inside from_json takes fractions and huge
    // values as they are. The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold,
    // so v is already 9007199254740992 before it is written.
    r.nodes.push_back(SmartCondition{SmartField::Duration, SmartOp::Is, std::nullopt, v, v});
    const auto t = SmartRule::to_json(r);
    ASSERT_TRUE(t.ok());
    const auto back = SmartRule::from_json(*t);
    ASSERT_TRUE(back.ok()) << *t;
    // The reference points into `back`, so it is valid only while `back` lives. std::get throws if
    // the node came back as a group.
    const auto& c = std::get<SmartCondition>(back->nodes[0]);
    // -0.0 == 0.0 is true, so the equality check below would miss a lost minus sign; the sign bit
    // is compared separately.
    EXPECT_EQ(std::signbit(*c.num), std::signbit(v)) << *t;
    // Exact equality is intended: a tolerance would hide a writer that drops the last digits.
    EXPECT_EQ(*c.num, v) << *t;
  }

  const auto minimal = SmartRule::from_json(R"({"matchAll":false})");
  ASSERT_TRUE(minimal.ok());
  // `nodes`, `sort` and `sortDesc` are written even when the input left them out, but an absent
  // limit is omitted and not written as null.
  EXPECT_EQ(*SmartRule::to_json(*minimal),
            R"({"matchAll":false,"nodes":[],"sort":"title","sortDesc":false})");
}

// Tags a bound value with its type, so that an integer 3 ("i:3") and a real 3.0 ("r:3") stay
// distinct although both print as 3. The type matters because the compiler rounds for integer
// columns but not for duration.
std::string shown(const SmartValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return "i:" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("r:{}", *d);
  // Reached only when the value is neither integer nor double; std::get would throw for any
  // further alternative, so a new value type needs its own branch above.
  return "t:" + std::get<std::string>(v);
}

// Compiles one condition per row and compares both the SQL piece and the values bound to its `?`
// marks. User text must appear only among the values, never in the SQL.
TEST(SmartRuleCompiler, ConditionPiecesAndValues) {
  struct Case {
    std::string condition;  // JSON of one top-level condition
    int64_t now;
    // A refused row puts the message here and leaves `params` empty; the loop below relies on
    // that.
    std::string sql;  // or the error text
    std::vector<std::string> params;
  };
  // One day is 86400 seconds, so inLastDays with 1 binds 1700000000 - 86400 = 1699913600.
  constexpr int64_t kNow = 1'700'000'000;
  // Integer fields round halves away from zero (2.5 to 3, -2.5 to -3) and clamp to the int64
  // range, so 1e300 binds 9223372036854775807. Between sorts its bounds: 10 and 5 bind as 5, 10.
  // Flags treat any non-zero number as 1, so 0.2 gives 1. Days are checked against 1 before
  // rounding, so 0.7 is refused although it would round to 1; the upper bound is checked after
  // rounding, so 36500.4 passes and 36500.5 does not. Format text is trimmed, loses its leading
  // dots and is lowercased: " .FLAC " becomes "%.flac".
  const std::vector<Case> cases = {
      {R"("field":"title","op":"contains","text":"50%_off\\")", 0,
       R"(COALESCE(t.title, '') LIKE ? ESCAPE '\')", {R"(t:%50\%\_off\\%)"}},
      {R"("field":"genre","op":"notContains","text":"  rock  ")", 0,
       R"(COALESCE(t.genre, '') NOT LIKE ? ESCAPE '\')", {"t:%rock%"}},
      {R"("field":"artist","op":"is","text":"a_c")", 0,
       R"(COALESCE(CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END, '') LIKE ? ESCAPE '\')",
       {R"(t:a\_c)"}},
      {R"("field":"album","op":"isNot","text":"X")", 0,
       R"(COALESCE(COALESCE(a.display_title_override, a.title), '') NOT LIKE ? ESCAPE '\')",
       {"t:X"}},
      {R"("field":"composer","op":"isEmpty")", 0, "TRIM(COALESCE(t.composer, '')) = ''", {}},
      {R"("field":"albumArtist","op":"isNotEmpty")", 0, "TRIM(COALESCE(a.artist, '')) <> ''", {}},
      {R"("field":"title","op":"is")", 0, "Is needs a text value", {}},
      {R"("field":"year","op":"isNot","num":1999)", 0, "(a.year IS NOT NULL AND a.year <> ?)",
       {"i:1999"}},
      {R"("field":"year","op":"between","num":10,"num2":5)", 0,
       "(a.year IS NOT NULL AND a.year BETWEEN ? AND ?)", {"i:5", "i:10"}},
      {R"("field":"rating","op":"is","num":2.5)", 0, "t.rating = ?", {"i:3"}},
      {R"("field":"rating","op":"is","num":-2.5)", 0, "t.rating = ?", {"i:-3"}},
      {R"("field":"rating","op":"is","num":2.4999)", 0, "t.rating = ?", {"i:2"}},
      {R"("field":"playCount","op":"greaterThan","num":1e300)", 0, "t.play_count > ?",
       {"i:9223372036854775807"}},
      {R"("field":"sampleRate","op":"lessThan","num":-1e300)", 0, "t.sr < ?",
       {"i:-9223372036854775808"}},
      {R"("field":"duration","op":"greaterThan","num":299.5)", 0, "t.duration > ?", {"r:299.5"}},
      {R"("field":"duration","op":"between","num":3,"num2":1.5)", 0,
       "t.duration BETWEEN ? AND ?", {"r:1.5", "r:3"}},
      {R"("field":"channels","op":"between","num2":4)", 0, "Between needs a lower value", {}},
      {R"("field":"channels","op":"between","num":4)", 0, "Between needs a upper value", {}},
      {R"("field":"bitDepth","op":"is")", 0, "Is needs a number value", {}},
      {R"("field":"favorite","op":"is","num":0.2)", 0, "t.favorite = ?", {"i:1"}},
      {R"("field":"fileMissing","op":"is","num":0)", 0, "t.missing = ?", {"i:0"}},
      {R"("field":"favorite","op":"is")", 0, "Is needs a 0/1 value", {}},
      {R"("field":"favorite","op":"isNot","num":1)", 0,
       "operator IsNot cannot be used with field Favorite", {}},
      {R"("field":"lastPlayedAt","op":"inLastDays","num":1)", kNow,
       "(t.last_played_at IS NOT NULL AND t.last_played_at >= ?)", {"i:1699913600"}},
      {R"("field":"addedAt","op":"inLastDays","num":1.4)", kNow,
       "(COALESCE(t.added_at, t.mtime) IS NOT NULL AND COALESCE(t.added_at, t.mtime) >= ?)",
       {"i:1699913600"}},
      {R"("field":"addedAt","op":"inLastDays","num":0.99)", kNow,
       "in-the-last-N-days needs at least 1 day", {}},
      {R"("field":"addedAt","op":"inLastDays","num":0.7)", kNow,
       "in-the-last-N-days needs at least 1 day", {}},
      {R"("field":"addedAt","op":"inLastDays","num":36500.4)", 0,
       "(COALESCE(t.added_at, t.mtime) IS NOT NULL AND COALESCE(t.added_at, t.mtime) >= ?)",
       {"i:-3153600000"}},
      {R"("field":"addedAt","op":"inLastDays","num":36500.5)", 0,
       "in-the-last-N-days cannot exceed 36500 days", {}},
      {R"("field":"addedAt","op":"inLastDays")", 0, "InLastDays needs a days value", {}},
      {R"("field":"addedAt","op":"isEmpty")", 0,
       "operator IsEmpty cannot be used with field AddedAt", {}},
      {R"("field":"lastPlayedAt","op":"isEmpty")", 0, "t.last_played_at IS NULL", {}},
      {R"("field":"lastPlayedAt","op":"isNotEmpty")", 0, "t.last_played_at IS NOT NULL", {}},
      {R"("field":"lastPlayedAt","op":"is","num":1)", 0,
       "operator Is cannot be used with field LastPlayedAt", {}},
      {R"("field":"format","op":"is","text":" .FLAC ")", 0, R"(LOWER(t.path) LIKE ? ESCAPE '\')",
       {"t:%.flac"}},
      {R"("field":"format","op":"isNot","text":"..Ogg_")", 0,
       R"(LOWER(t.path) NOT LIKE ? ESCAPE '\')", {R"(t:%.ogg\_)"}},
      {R"("field":"format","op":"is","text":"ÉÄ")", 0, R"(LOWER(t.path) LIKE ? ESCAPE '\')",
       {"t:%.éä"}},
      {R"("field":"format","op":"contains","text":"x")", 0,
       "operator Contains cannot be used with field Format", {}},
  };
  for (const auto& c : cases) {
    // The rows hold only the inner fields; the braces, the `kind` and the enclosing rule are added
    // here, so a row must not repeat them.
    const std::string json = R"({"matchAll":true,"nodes":[{"kind":"condition",)" + c.condition + "}]}";
    const std::string desc = c.condition + " at " + std::to_string(c.now);
    // from_json compiles at time 0, so the texts it refuses with are the
    // compiler's own; read the rule without that check to compile at `now`.
    auto rule = SmartRule::from_json(json);
    if (!rule.ok()) {
      // A row with expected values was meant to compile, so a refusal there fails here too.
      // Without the `continue`, the code below would read a rule that does not exist.
      EXPECT_TRUE(c.params.empty()) << desc;
      EXPECT_EQ(rule.error(), c.sql) << desc;
      continue;
    }
    auto compiled = SmartRule::compile(*rule, c.now);
    ASSERT_TRUE(compiled.ok()) << desc << ": " << compiled.error();
    // A row that expects a refusal but was accepted also fails here, because its `sql` holds the
    // message and not a SQL piece.
    EXPECT_EQ(compiled->where_sql, c.sql) << desc;
    std::vector<std::string> params;
    for (const auto& p : compiled->params) params.push_back(shown(p));
    // Order is part of the check: values bind to the `?` marks from left to right, so swapped
    // bounds would change the query without changing its text.
    EXPECT_EQ(params, c.params) << desc;
  }
}

// Checks how pieces are joined, in what order their values are collected, and how sort and limit
// come out beside the WHERE text.
TEST(SmartRuleCompiler, CombinationOrderAndLimit) {
  // The rule joins with OR and holds one AND group, one OR group and a plain condition, so a group
  // that took the outer joiner by mistake would show up.
  auto rule = SmartRule::from_json(
      R"({"matchAll":false,"limit":7,"sort":"artist","sortDesc":true,"nodes":[)"
      R"({"kind":"group","matchAll":true,"conditions":[{"field":"rating","op":"is","num":1},{"field":"year","op":"is","num":2}]},)"
      R"({"kind":"group","matchAll":false,"conditions":[{"field":"title","op":"is","text":"a"},{"field":"genre","op":"is","text":"b"}]},)"
      R"({"kind":"condition","field":"playCount","op":"lessThan","num":3}]})");
  ASSERT_TRUE(rule.ok()) << rule.error();
  auto c = SmartRule::compile(*rule, 0);
  ASSERT_TRUE(c.ok());
  // Groups get their own parentheses because AND binds tighter than OR in SQL; a plain condition
  // at the top level needs none.
  EXPECT_EQ(c->where_sql,
            "(t.rating = ? AND (a.year IS NOT NULL AND a.year = ?)) OR "
            R"((COALESCE(t.title, '') LIKE ? ESCAPE '\' OR COALESCE(t.genre, '') LIKE ? ESCAPE '\'))"
            " OR t.play_count < ?");
  std::vector<std::string> params;
  for (const auto& p : c->params) params.push_back(shown(p));
  // The values follow the order of the nodes and, within a group, of its conditions, which is the
  // order of the `?` marks in the text above.
  EXPECT_EQ(params, (std::vector<std::string>{"i:1", "i:2", "t:a", "t:b", "i:3"}));
  // The `IS NULL` term sorts first and gives 0 for rows with a value, so rows without an artist
  // come last even though the name itself is DESC. The closing `t.id` settles ties, so equal names
  // keep a fixed order.
  EXPECT_EQ(c->order_by,
            "CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END "
            "IS NULL, CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE "
            "a.artist END COLLATE NOCASE DESC, t.id");
  EXPECT_EQ(c->limit, std::optional<uint32_t>(7));

  struct SortCase {
    std::string sort;
    bool desc;
    std::string order_by;
  };
  // Text sorts add NOCASE and the year sort does not. Rating and addedAt have no `IS NULL` term.
  // DESC applies to the sort key only, not to `t.id`, and random ignores it altogether.
  const SortCase sorts[] = {
      {"title", false, "t.title IS NULL, t.title COLLATE NOCASE, t.id"},
      {"year", true, "a.year IS NULL, a.year DESC, t.id"},
      {"rating", true, "t.rating DESC, t.id"},
      {"addedAt", false, "COALESCE(t.added_at, t.mtime), t.id"},
      {"random", true, "RANDOM()"},
  };
  for (const auto& s : sorts) {
    // The rule has no nodes, so the loop also covers the empty WHERE case.
    auto r = SmartRule::from_json(R"({"matchAll":true,"sort":")" + s.sort + R"(","sortDesc":)" +
                                  (s.desc ? "true" : "false") + "}");
    ASSERT_TRUE(r.ok());
    auto cr = SmartRule::compile(*r, 0);
    // With no conditions the text is still a complete expression that matches every row, so a
    // caller can put it after WHERE without a special case.
    EXPECT_EQ(cr->where_sql, "1 = 1");
    EXPECT_TRUE(cr->params.empty());
    EXPECT_EQ(cr->order_by, s.order_by) << s.sort;
  }
}

// JSON has no notation for infinity or NaN, and 1e400 is already refused while reading, so these
// operands can only come from a rule built in code. Such a rule skips from_json, and compile has
// to make the checks itself.
TEST(SmartRuleCompiler, InMemoryRulesWithNonFiniteOperandsAreRefused) {
  SmartRule r;
  // The lower bound is finite, so the message must name the upper value and not just the operator.
  r.nodes.push_back(SmartCondition{SmartField::Rating, SmartOp::Between, std::nullopt, 1.0,
                                   std::numeric_limits<double>::infinity()});
  EXPECT_EQ(SmartRule::compile(r, 0).error(), "Between's upper value is not a finite number");
  // Replaces the node in place, so the rule still holds a single fault and the message can come
  // from nothing else. The NaN must be caught before the day count is compared or rounded, since
  // comparisons with NaN are false.
  r.nodes[0] = SmartCondition{SmartField::AddedAt, SmartOp::InLastDays, std::nullopt,
                              std::nan(""), std::nullopt};
  EXPECT_EQ(SmartRule::compile(r, 0).error(), "InLastDays's days value is not a finite number");
  // An empty group would otherwise yield empty parentheses, which is not valid SQL; compile
  // refuses it with the same text the reader gives.
  r.nodes[0] = SmartGroup{true, {}};
  EXPECT_EQ(SmartRule::compile(r, 0).error(), "a condition group needs at least one condition");
}

}  // namespace
}  // namespace kavro::library
