// The local UDP port a desktop head tracker sends its poses to, kept in the
// settings store under "head_tracker_udp_port"; none when never set or
// stored empty (no tracker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/common/result.hpp"

namespace kavro::library {

class LibraryDb;

Result<std::optional<std::string>> get_head_tracker_port(LibraryDb& db);
// None stores the empty text: no tracker.
Status set_head_tracker_port(LibraryDb& db, std::optional<uint16_t> port);

}  // namespace kavro::library
