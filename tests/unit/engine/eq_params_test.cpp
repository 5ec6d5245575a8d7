/*
 * Checks equaliser parameters as text in both directions: JSON read by EqParams::from_json and the
 * normal form written by to_json. Tables of fixed cases pin the normal form, the exact error text
 * and which error wins when several apply. Smaller tables cover the filter tags and the digits
 * that eq_json_number writes. A seeded random test then writes whole parameter sets, reads them
 * back and compares the doubles bit by bit. Helper functions build the long filter lists and ask
 * the JSON library for its own message, so those expected texts are computed.
 */
#include "kavro-engine/src/eq_params.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavro::engine {
namespace {

// What the JSON reader itself says about a text, for the "Invalid EQ JSON"
// cases: the message is passed on, not rewritten.
std::string reader_error(const std::string& text) {
  try {
    const auto doc = nlohmann::json::parse(text);
    // Reached when the text parses after all. These words differ from the message from_json gives
    // for bad JSON, so such a case fails and shows the parsed document.
    return "(the reader accepted " + doc.dump() + ")";
  } catch (const nlohmann::json::exception& e) {
    // The base exception type is caught because the two texts fail differently: "{" is a parse
    // error, while 1e400 is a number out of range.
    return std::string("Invalid EQ JSON: ") + e.what();
  }
}

// Builds n filters at 100, 200, 300 and so on, written as integers, then appends `last` as it
// stands. pk_filters(1, "[\"PK\"]") gives [["PK",100,-1,1],["PK"]]. With n at 0 and a `last` the
// text would begin with a comma, so pass at least 1 in that case.
std::string pk_filters(int n, const std::string& last = "") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += "[\"PK\"," + std::to_string(100 * (i + 1)) + ",-1,1]";
  }
  if (!last.empty()) s += "," + last;
  return s + "]";
}

// The text to_json should give for pk_filters(n): the same filters with ".0" on each whole number,
// "filters" ahead of "preamp_db", and a preamp of 0.0 because the input has none.
std::string pk_normal(int n) {
  std::string s = "{\"filters\":[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += "[\"PK\"," + std::to_string(100 * (i + 1)) + ".0,-1.0,1.0]";
  }
  return s + "],\"preamp_db\":0.0}";
}

struct ParseCase {
  const char* name;
  std::string input;
  std::string expected;  // the normal form, or the exact error text
  bool ok;
  // The number of filters in the input, which can exceed the number kept: 12 against 10 in the
  // twelve-filter case. It is compared for successful cases alone.
  size_t requested;
};

TEST(EqParamsText, ParsesToNormalFormOrFailsWithTheFirstErrorInOrder) {
  // Checks run in a fixed order: preamp, then the filters array, then each filter's shape, tag,
  // number types and ranges. So ["PK",-1,0,"x"] reports the Q that is no number, not the negative
  // frequency. The twelve-filter text ends in a malformed ["PK"] at index 11 and still parses,
  // which shows that elements past the tenth are counted but not checked; a malformed element at
  // index 3 fails the whole text.
  const ParseCase cases[] = {
      {"empty object", "{}", R"({"filters":[],"preamp_db":0.0})", true, 0},
      {"null preamp and filters", R"({"preamp_db":null,"filters":null})", R"({"filters":[],"preamp_db":0.0})", true, 0},
      {"documented example",
       R"({"preamp_db":-4,"filters":[["PK",1000,-3,1.41],["HSC",8000,2.5,0.7]]})",
       R"({"filters":[["PK",1000.0,-3.0,1.41],["HSC",8000.0,2.5,0.7]],"preamp_db":-4.0})", true, 2},
      {"other keys ignored", R"({"name":"x","preamp_db":2.5,"extra":[1]})", R"({"filters":[],"preamp_db":2.5})",
       true, 0},
      {"preamp as string", R"({"preamp_db":"3"})", "preamp_db must be a finite number", false, 0},
      {"preamp as bool", R"({"preamp_db":true})", "preamp_db must be a finite number", false, 0},
      {"preamp before filters", R"({"preamp_db":[],"filters":7})", "preamp_db must be a finite number", false, 0},
      {"filters as object", R"({"filters":{}})", "filters must be an array", false, 0},
      {"filters as string", R"({"filters":"PK"})", "filters must be an array", false, 0},
      {"not an object", "[]", "EQ params must be a JSON object", false, 0},
      {"bare number", "3", "EQ params must be a JSON object", false, 0},
      {"syntax error", "{", reader_error("{"), false, 0},
      {"number beyond double range", R"({"preamp_db":1e400})", reader_error(R"({"preamp_db":1e400})"), false, 0},
      {"twelve filters: ten kept, all counted", "{\"filters\":" + pk_filters(11, "[\"PK\"]") + "}", pk_normal(10),
       true, 12},
      {"exactly ten", "{\"filters\":" + pk_filters(10) + "}", pk_normal(10), true, 10},
      {"malformed fourth fails the whole text", "{\"filters\":" + pk_filters(3, "[\"PK\",1,2]") + "}",
       "filters[3] must be [type, freq, gain, q]", false, 0},
      {"lower-case tag", R"({"filters":[["pk",1000,-3,1.41]]})",
       R"({"filters":[["PK",1000.0,-3.0,1.41]],"preamp_db":0.0})", true, 1},
      {"mixed-case shelves", R"({"filters":[["Lsc",100,3,0.7],["hSc",9000,-2,0.7]]})",
       R"({"filters":[["LSC",100.0,3.0,0.7],["HSC",9000.0,-2.0,0.7]],"preamp_db":0.0})", true, 2},
      {"unknown tag", R"({"filters":[["bq",1000,0,1]]})", "filters[0]: Unknown EQ filter type: BQ", false, 0},
      {"only ASCII is upper-cased", R"({"filters":[["pk\u00e9",1000,0,1]]})",
       "filters[0]: Unknown EQ filter type: PK\xC3\xA9", false, 0},
      {"integers written as floats", R"({"filters":[["PK",1000,0,1]]})",
       R"({"filters":[["PK",1000.0,0.0,1.0]],"preamp_db":0.0})", true, 1},
      {"gain beyond 24 dB kept", R"({"filters":[["PK",1000,-30,1]]})",
       R"({"filters":[["PK",1000.0,-30.0,1.0]],"preamp_db":0.0})", true, 1},
      {"Q of zero", R"({"filters":[["PK",1000,0,0]]})", "filters[0] Q must be > 0", false, 0},
      {"negative frequency", R"({"filters":[["PK",-5,0,1]]})", "filters[0] freq must be > 0", false, 0},
      {"frequency reported before Q", R"({"filters":[["PK",0,0,0]]})", "filters[0] freq must be > 0", false, 0},
      {"three entries", R"({"filters":[["PK",1000,-3]]})", "filters[0] must be [type, freq, gain, q]", false, 0},
      {"element not an array", R"({"filters":["PK"]})", "filters[0] must be [type, freq, gain, q]", false, 0},
      {"fifth entry ignored", R"({"filters":[["PK",1000,-3,1.0,"extra"]]})",
       R"({"filters":[["PK",1000.0,-3.0,1.0]],"preamp_db":0.0})", true, 1},
      {"type not a string", R"({"filters":[[0,1000,0,1]]})", "filters[0][0] must be a type string", false, 0},
      {"tag checked before numbers", R"({"filters":[["XX","a","b","c"]]})",
       "filters[0]: Unknown EQ filter type: XX", false, 0},
      {"freq not a number", R"({"filters":[["PK","1000",0,1]]})", "filters[0] freq must be a finite number", false,
       0},
      {"gain null", R"({"filters":[["LSC",100,null,1]]})", "filters[0] gain must be a finite number", false, 0},
      {"Q as string", R"({"filters":[["HSC",100,0,"1"]]})", "filters[0] Q must be a finite number", false, 0},
      {"numbers checked before ranges", R"({"filters":[["PK",-1,0,"x"]]})", "filters[0] Q must be a finite number",
       false, 0},
      {"index of the failing element", R"({"filters":[["PK",1000,0,1],["PK",2000,0,1],["PK",3000,0,-1]]})",
       "filters[2] Q must be > 0", false, 0},
  };
  for (const auto& c : cases) {
    const auto r = EqParams::from_json(c.input);
    // Must be an ASSERT: the lines after it read either the value or the error, and just one of
    // them exists, depending on the outcome.
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? r->params.to_json() : r.error());
    if (c.ok) {
      EXPECT_EQ(r->params.to_json(), c.expected) << c.name;
      EXPECT_EQ(r->requested, c.requested) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.expected) << c.name;
    }
  }
}

TEST(EqParamsText, FilterKindsMapToTagsAndDesignTypes) {
  struct Case {
    const char* tag;
    EqFilterKind kind;
    const char* normal;
    int32_t design;
  };
  const Case cases[] = {
      {"pk", EqFilterKind::Peaking, "PK", 0},
      {"LSC", EqFilterKind::LowShelf, "LSC", 1},
      {"hsc", EqFilterKind::HighShelf, "HSC", 2},
  };
  for (const auto& c : cases) {
    const auto k = EqFilterKind::from_tag(c.tag);
    ASSERT_TRUE(k.ok()) << c.tag;
    EXPECT_EQ(*k, c.kind) << c.tag;
    EXPECT_EQ(k->tag(), c.normal) << c.tag;
    EXPECT_EQ(k->design_type(), c.design) << c.tag;
  }
  // Tags are upper-cased but not trimmed, so the trailing space survives into the message and
  // makes the tag unknown.
  EXPECT_EQ(EqFilterKind::from_tag("lsc ").error(), "Unknown EQ filter type: LSC ");
  EXPECT_EQ(EqFilterKind::from_tag("").error(), "Unknown EQ filter type: ");
}

TEST(EqParamsText, NumbersUseShortestRoundTripDigitsWithFloatMarkOnIntegers) {
  struct Case {
    double v;
    const char* text;
  };
  // Fixed notation holds up to 9007199254740992.0 and down to 0.00001; 1e16 and 1e-6 already use
  // an exponent. The ".0" mark goes on whole numbers in fixed notation, not on those with an
  // exponent. NaN and infinity become null because JSON has no number for them.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1000.0, "1000.0"},
      {-4.0, "-4.0"},
      {0.1, "0.1"},
      {1.41, "1.41"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1e22, "1e22"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(eq_json_number(c.v), c.text) << c.text;
}

// Awkward doubles survive the text unchanged to the last bit, and the normal
// form is a fixed point of parse-then-write.
TEST(EqParamsText, NormalFormRoundTripsEveryDoubleExactly) {
  // A fixed seed repeats the same values on each run of a build, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  // Includes subnormals (5e-324, 2e-308), both ends of the normal range and -0.0, where a writer
  // that drops digits or the sign is most likely to be caught.
  const double awkward[] = {0.1,     1e-7,   1e22,   0.3,          1.0 / 3.0, 2.0 / 3.0, 1e-300, 5e-324,
                            DBL_MAX, 1e16,   1e15,   4.35,         1e23,      0.000012,  -0.0,   123456789.125,
                            1e-5,    9.95e-6, 2e-308, DBL_MIN,     19999.999999999996};
  // Draws until the value is usable. Non-finite values are rejected because they would be written
  // as null, and with `positive` set so is zero, because from_json refuses a frequency or Q that
  // is not above 0.
  const auto random_double = [&](bool positive) {
    for (;;) {
      double v;
      switch (rng() % 4) {
        case 0:
          v = std::bit_cast<double>(rng());  // any bit pattern
          break;
        case 1:
          v = awkward[rng() % std::size(awkward)];
          break;
        case 2:
          v = static_cast<double>(rng() % 200000) / 100.0;  // decimal-looking values
          break;
        default:
          // A whole number below 2^53 fits a double exactly, and scaling by 2^-100 to 2^19 keeps
          // its digits, so this branch yields full-precision values over a wide range.
          v = std::ldexp(static_cast<double>(rng() % (1ull << 53)), static_cast<int>(rng() % 120) - 100);
          break;
      }
      if (!std::isfinite(v)) continue;
      if (positive) {
        // After fabs, zero is the one finite value left to reject; -0.0 turns into 0.0 and is
        // drawn again.
        v = std::fabs(v);
        if (!(v > 0.0)) continue;
      } else if (rng() % 2) {
        // The sign flip applies to zero too, so both 0.0 and -0.0 reach the preamp and the gains.
        v = -v;
      }
      return v;
    }
  };
  const EqFilterKind kinds[] = {EqFilterKind::Peaking, EqFilterKind::LowShelf, EqFilterKind::HighShelf};

  for (int round = 0; round < 2000; ++round) {
    EqParams p;
    p.preamp_db = random_double(false);
    // From 0 to 10 filters, the number from_json keeps; an eleventh would be dropped on reading
    // and break the size check.
    const size_t n = rng() % 11;
    for (size_t i = 0; i < n; ++i) {
      // The braces follow the field order frequency, gain, Q, kind, whereas the JSON text puts the
      // kind first.
      p.filters.push_back({random_double(true), random_double(false), random_double(true), kinds[rng() % 3]});
    }
    const std::string text = p.to_json();
    const auto back = EqParams::from_json(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    const EqParams& q = back->params;
    EXPECT_EQ(back->requested, n) << text;
    // Bits are compared instead of values because == treats 0.0 and -0.0 as equal and would miss a
    // lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(q.preamp_db), std::bit_cast<uint64_t>(p.preamp_db)) << text;
    ASSERT_EQ(q.filters.size(), n) << text;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(std::bit_cast<uint64_t>(q.filters[i].freq), std::bit_cast<uint64_t>(p.filters[i].freq)) << text;
      EXPECT_EQ(std::bit_cast<uint64_t>(q.filters[i].gain), std::bit_cast<uint64_t>(p.filters[i].gain)) << text;
      EXPECT_EQ(std::bit_cast<uint64_t>(q.filters[i].q), std::bit_cast<uint64_t>(p.filters[i].q)) << text;
      EXPECT_EQ(q.filters[i].kind, p.filters[i].kind) << text;
    }
    EXPECT_EQ(q.to_json(), text);
  }
}

}  // namespace
}  // namespace kavro::engine
