// Binding a whole parameter list in one call, for statements whose values
// are known at compile time.
#pragma once

#include "src/common/result.hpp"
#include "src/library/sqlite.hpp"

namespace kavro::library::sqlite {

// Binds each value to ?1, ?2, ... in order; the first failure stops the rest
// and is returned.
template <class... Values>
Status bind_all(Statement& stmt, const Values&... values) {
  Status status;
  int index = 0;
  ((status.ok() ? (void)(status = stmt.bind(++index, values)) : (void)0), ...);
  return status;
}

}  // namespace kavro::library::sqlite
