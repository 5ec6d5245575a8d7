// The user's headphone equaliser between the settings table, the shared
// EqPrefs and the engine: applying a chosen profile, and sending the stored
// one to each newly loaded engine and after each device switch.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/app/preferences.hpp"
#include "src/app/wire/wire_name.hpp"
#include "src/common/result.hpp"

namespace kavro::engine {
class ZazevAdaduv;
}
namespace kavro::library {
class LibraryDb;
}

namespace kavro::app::playback {

struct EqApplyReply {
  bool applied_now = false;
  uint64_t requested = 0;  // filters in the request, also beyond those kept
  uint64_t applied = 0;    // filters the engine installed now
};
void to_json(nlohmann::ordered_json& j, const EqApplyReply& r);

// Sends the stored profile and switches the engine's equaliser on; true only
// when both took. False without a stored profile, with the switch off, or
// when the engine refuses (its text dropped).
bool apply_stored_to_engine(engine::ZazevAdaduv& player, const EqPrefs& eq);

// Validates and normalises the parameters, sends them to the engine with the
// current switch, then stores the profile (settings table first, then
// memory). An engine with no file loaded is not a failure: the profile is
// stored and reaches the engine at the next load.
Result<EqApplyReply> eq_apply(std::string_view profile_id, std::string_view params_json,
                              engine::ZazevAdaduv& player, EqPrefs& eq, library::LibraryDb& db);

}  // namespace kavro::app::playback

namespace kavro::app {
template <>
struct WireName<playback::EqApplyReply> {
  static constexpr std::string_view name = "EqApplyReply";
};
}  // namespace kavro::app
