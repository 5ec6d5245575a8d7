// Text rules the lookups match by: Unicode White_Space trimming, the full
// Unicode lower-case mapping and recording ids.
#pragma once

#include <string>
#include <string_view>

namespace kavro::online {

// `s` without leading and trailing Unicode White_Space.
std::string_view trim_ws(std::string_view s);
// The full Unicode lower-case mapping (root locale) of UTF-8 text.
std::string unicode_lower(std::string_view s);
// True for a MusicBrainz id: 8-4-4-4-12 hexadecimal digits. Ids from
// services and caches go into request paths only after this check.
bool is_mbid(std::string_view s);

}  // namespace kavro::online
