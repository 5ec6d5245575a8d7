// Small helpers every library operation shares: the owner-only file modes and
// the one clock that stored time stamps are taken from.
#pragma once

#include <cstdint>
#include <string>

#include "src/common/result.hpp"

namespace kavro::library {

// Makes the 12 permission bits of `path` (symbolic links followed) exactly
// `mode`. Nothing is changed when they already match, so a file with the
// right mode never needs to be ours to be accepted.
// Errors: "stat {} failed: {}", "chmod {:o} {} failed: {}".
Status set_owner_only(const std::string& path, unsigned mode);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
int64_t unix_now_secs();

}  // namespace kavro::library
