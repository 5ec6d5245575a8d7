// Binding a whole parameter list in one call, for statements whose values
// are known at compile time, and running such a statement.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "src/common/result.hpp"
#include "src/library/sqlite.hpp"

namespace kavro::library::sqlite {

// Binds each value to ?1, ?2, ... in order; the first failure stops the rest
// and is returned. A list that does not match the statement's parameters is
// refused before anything is bound: a parameter left out would run as NULL.
template <class... Values>
Status bind_all(Statement& stmt, const Values&... values) {
  if (const int want = stmt.parameter_count(); want != static_cast<int>(sizeof...(Values))) {
    return err("the statement takes " + std::to_string(want) + " parameters, " +
               std::to_string(sizeof...(Values)) + " were given");
  }
  Status status;
  int index = 0;
  ((status.ok() ? (void)(status = stmt.bind(++index, values)) : (void)0), ...);
  return status;
}

// Prepares, binds and runs one statement, discarding any rows.
template <class... Values>
Status run(Connection& c, std::string_view sql, const Values&... values) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, values...); !s) return s;
  if (auto r = stmt->execute(); !r) return std::move(r).take_error();
  return {};
}

// The same, telling whether the statement changed at least one row.
template <class... Values>
Result<bool> run_changed(Connection& c, std::string_view sql, const Values&... values) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, values...); !s) return std::move(s).take_error();
  auto changed = stmt->execute();
  if (!changed) return std::move(changed).take_error();
  return *changed > 0;
}

}  // namespace kavro::library::sqlite
