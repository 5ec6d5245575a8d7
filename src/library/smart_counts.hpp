// Counting many smart rules at once, for the playlist listing.
//
// Counting rule by rule scans the library once per smart playlist. Both forms
// here scan it once for all of them; the first evaluates the rules in C++ on
// the values the statement reads, the second is plain SQL and stands in
// wherever the first declines. Both count exactly what `smart_count` counts
// for each rule without its limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/common/result.hpp"
#include "src/library/smart_rule.hpp"
#include "src/library/sqlite.hpp"

namespace kavro::library {

// Makes the counting aggregate known to `conn`; done once when the library
// is opened.
Status register_smart_counts(sqlite::Connection& conn);

// For each rule, how many tracks it matches at `now`, its limit ignored: one
// scan in which SQLite reads each field the rules test once per track, and the
// rules' operators run in C++ with SQLite's own semantics (LIKE through
// sqlite3_strlike). None when a track holds a value the C++ side does not take
// for certain the way SQL would (a NULL or a text where the schema keeps a
// number), when a condition does not compile, or when the statement fails.
std::optional<std::vector<int64_t>> count_rules_natively(sqlite::Connection& conn,
                                                         std::span<const SmartRule> rules,
                                                         int64_t now);

// The same in one SQL statement, a filtered COUNT per distinct filter. None
// when a rule does not compile or the statement fails.
std::optional<std::vector<int64_t>> count_rules_in_sql(sqlite::Connection& conn,
                                                       std::span<const SmartRule> rules,
                                                       int64_t now);

}  // namespace kavro::library
