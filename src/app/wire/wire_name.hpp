// A record the wire contract lists under "records" names itself to the
// command layer by specialising WireName with
// `static constexpr std::string_view name`; the reply of a command that
// returns it is then typed for the page by that name. A record without a
// name is "unknown" to the page.
#pragma once

#include <string_view>

namespace kavro::app {

template <class T>
struct WireName {};

}  // namespace kavro::app
