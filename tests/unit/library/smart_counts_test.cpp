// The listing's single-scan counts against SQL itself, on stored values the
// random libraries of the interpreter test never hold: bytes that are not
// UTF-8, a NUL inside a text (where LIKE stops reading), blobs in text
// columns, U+FFFD, letters beyond ASCII in either case; and the values the
// C++ counting leaves to SQL (a real or a text where the schema keeps an
// integer), after which the listing still counts right.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/library/library_db.hpp"
#include "src/library/smart_counts.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using testing::exec_or_fail;

// Two albums and seven tracks, small enough to work out a count by hand when a comparison fails.
class SmartCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LibraryDb::open(":memory:", testing::failing_probe());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db = *opened;
    // CAST(X'..' AS TEXT) stores raw bytes as a text value, which a quoted literal could not
    // carry, while a bare X'..' stays a blob. Tracks 4 and 5 have no album, so their album fields
    // read as absent.
    exec(
        "INSERT INTO albums (id, title, artist, year) VALUES (1, 'Blue', 'Joni', 1971), "
        "(2, CAST(X'C080' AS TEXT), X'4142', NULL);"
        "INSERT INTO tracks (id, path, mtime, title, artist, album_id, rating, duration) VALUES "
        "(1, '/m/a.FLAC', 10, CAST(X'41004243' AS TEXT), '  ', 1, 5, 61.5),"
        "(2, '/m/b.flac', 10, CAST(X'C080' AS TEXT), X'2020', 2, 4, 0),"
        "(3, CAST(X'2F6D2F632E666C6163002E6D7033' AS TEXT), 10, CAST(X'80' AS TEXT), 'Ab', 2, 3, "
        "10),"
        "(4, '/m/d.ÉÄ', 10, 'ÉCOLE', X'4142', NULL, 2, 10),"
        "(5, '/m/e.éä', 10, 'école ' || char(65533), char(9), NULL, 1, 10),"
        "(6, '/m/f.Mp3', 10, X'616263', NULL, 1, 0, 10),"
        "(7, '/m/g', 10, '', '%_\\', 2, 0, 10);");
  }
  void exec(std::string_view sql) {
    db->with_conn([&](sqlite::Connection& c) { exec_or_fail(c, sql); });
  }
  static SmartRule rule(const std::string& field, const std::string& op, const std::string& text) {
    // text goes into the JSON as it stands, so callers pass it with its quotes, or pass null. The
    // doubled braces are literal braces to fmt.
    auto r = SmartRule::from_json(fmt::format(
        R"({{"matchAll":true,"nodes":[{{"kind":"condition","field":"{}","op":"{}","text":{}}}]}})",
        field, op, text));
    EXPECT_TRUE(r.ok()) << r.error();
    // A rule that does not parse has already failed the test above; the empty rule only avoids
    // dereferencing an error.
    return r.ok() ? *r : SmartRule{};
  }
  std::shared_ptr<LibraryDb> db;
};

TEST_F(SmartCounts, OddStoredTextsCountAsSqlCountsThem) {
  std::vector<SmartRule> rules;
  // Crosses 4 fields with 4 operators and 19 texts and adds the two emptiness checks, which makes
  // 4 * (76 + 2) = 312 rules.
  for (const std::string field : {"title", "artist", "album", "albumArtist"}) {
    for (const std::string op : {"contains", "notContains", "is", "isNot"}) {
      for (const std::string text :
           {R"("a")", R"("B")", R"("ab")", R"("A")", R"("abc")", R"("\u00c0\u0080")", R"("\u0080")",
            R"("\ufffd")", R"("école")", R"("ÉCOLE")", R"("École")", R"("a\u0000b")", R"("%")",
            R"("_")", R"("\\")", R"("%_\\")", R"("Joni")", R"("blue")", R"("é")"}) {
        rules.push_back(rule(field, op, text));
      }
    }
    rules.push_back(rule(field, "isEmpty", "null"));
    rules.push_back(rule(field, "isNotEmpty", "null"));
  }
  for (const std::string op : {"is", "isNot"}) {
    // "m/g" is the end of a path without a dot, so it must not pass as an extension. "_p3" would
    // match the .Mp3 file if the underscore still worked as a wildcard.
    for (const std::string text : {R"("flac")", R"(".FLAC")", R"("mp3")", R"("éä")", R"("ÉÄ")",
                                   R"("c")", R"("flac\u0000")", R"("m/g")", R"("_p3")"}) {
      rules.push_back(rule("format", op, text));
    }
  }
  auto got = db->with_conn([&](sqlite::Connection& c) {
    std::vector<int64_t> one_by_one;
    // The query for a single rule is the reference for both batch counters. No rule here looks at
    // a date, so 0 will do as the current time.
    for (const auto& r : rules) one_by_one.push_back(*LibraryDb::smart_count(c, r, 0));
    return std::make_tuple(count_rules_natively(c, rules, 0), count_rules_in_sql(c, rules, 0),
                           one_by_one);
  });
  ASSERT_TRUE(std::get<0>(got).has_value());
  ASSERT_TRUE(std::get<1>(got).has_value());
  const auto& native = *std::get<0>(got);
  const auto& in_sql = *std::get<1>(got);
  const auto& one_by_one = std::get<2>(got);
  for (size_t i = 0; i < rules.size(); ++i) {
    // Names the failing rule as JSON, since an index into the list would say little.
    SCOPED_TRACE(*SmartRule::to_json(rules[i]));
    EXPECT_EQ(native[i], one_by_one[i]);
    EXPECT_EQ(in_sql[i], one_by_one[i]);
  }
  // The cases above are not all alike: some match, some do not.
  EXPECT_EQ(native[0],
            2);  // title contains "a": "A\0BC" (LIKE reads up to the NUL) and the blob "abc"
}

TEST_F(SmartCounts, ValuesLeftToSqlStillCountRight) {
  // Built by hand because rule() can only write a text operand, not a number.
  const auto by_rating = SmartRule::from_json(
      R"({"matchAll":true,"nodes":[{"kind":"condition","field":"rating","op":"greaterThan","num":2}]})");
  const auto by_year = SmartRule::from_json(
      R"({"matchAll":false,"nodes":[{"kind":"condition","field":"year","op":"is","num":1971}]})");
  const auto by_title = rule("title", "contains", R"("a")");
  ASSERT_TRUE(by_rating.ok() && by_year.ok());
  const std::vector<SmartRule> rules = {*by_rating, *by_year, by_title};

  const auto counts = [&] {
    return db->with_conn([&](sqlite::Connection& c) {
      return std::make_pair(count_rules_natively(c, rules, 0), count_rules_in_sql(c, rules, 0));
    });
  };
  auto plain = counts();
  ASSERT_TRUE(plain.first.has_value());
  EXPECT_EQ(*plain.first, *plain.second);
  // Ratings 5, 4 and 3 are above 2; tracks 1 and 6 are on the 1971 album; tracks 1 and 6 have an
  // "a" in the title.
  EXPECT_EQ(*plain.first, (std::vector<int64_t>{3, 2, 2}));

  // Each odd value comes with the statement that restores what SetUp stored, so the rounds do not
  // build on each other.
  const std::pair<const char*, const char*> odd_values[] = {
      {"UPDATE tracks SET rating = 2.5 WHERE id = 6", "UPDATE tracks SET rating = 0 WHERE id = 6"},
      {"UPDATE tracks SET rating = 'high' WHERE id = 6",
       "UPDATE tracks SET rating = 0 WHERE id = 6"},
      {"UPDATE albums SET year = '1971a' WHERE id = 2",
       "UPDATE albums SET year = NULL WHERE id = 2"},
  };
  for (const auto& [odd, undo] : odd_values) {
    SCOPED_TRACE(odd);
    exec(odd);
    auto got = counts();
    // One value the C++ side will not judge makes it give up the whole batch, with no partial
    // counts.
    EXPECT_FALSE(got.first.has_value());
    ASSERT_TRUE(got.second.has_value());
    // Only the rule that reads the odd value is left to SQL.
    auto title_only = db->with_conn([&](sqlite::Connection& c) {
      return count_rules_natively(c, std::vector<SmartRule>{by_title}, 0);
    });
    ASSERT_TRUE(title_only.has_value());
    EXPECT_EQ((*title_only)[0], 2);

    // One playlist per rule, created in order, so that entry i of the listing can be held against
    // rule i.
    for (const auto& r : rules) {
      auto p = db->create_smart_playlist("s", *SmartRule::to_json(r));
      ASSERT_TRUE(p.ok()) << p.error();
    }
    auto list = db->playlists();
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      auto one = db->with_conn(
          [&](sqlite::Connection& c) { return LibraryDb::smart_count(c, rules[i], 0); });
      ASSERT_TRUE(one.ok()) << one.error();
      EXPECT_EQ((*list)[i].track_count, *one);
      EXPECT_EQ((*list)[i].track_count, (*got.second)[i]);
    }
    // Without this the next round would list six playlists and fail the size check.
    exec("DELETE FROM playlists");
    exec(undo);
  }
}

}  // namespace
}  // namespace kavro::library
