/*
 * Brings an equaliser profile to the engine, either a newly chosen one or the stored one after a
 * load. A new profile is parsed first, then offered to the engine, and only then written to the
 * settings table and to memory. A refusal other than "no file loaded" ends the call before
 * anything is stored.
 */
#include "src/app/playback/equaliser.hpp"

#include <string>

#include "kavro-engine/src/eq_params.hpp"
#include "kavro-engine/src/player.hpp"
#include "src/common/log.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app::playback {

namespace {
// Compared with the engine's error text as a whole, so it must match that text exactly.
constexpr std::string_view kNothingLoaded = "No audio file is loaded";
}

void to_json(nlohmann::ordered_json& j, const EqApplyReply& r) {
  j = nlohmann::ordered_json::object();
  j["appliedNow"] = r.applied_now;
  j["requested"] = r.requested;
  j["applied"] = r.applied;
}

bool apply_stored_to_engine(engine::ZazevAdaduv& player, const EqPrefs& eq) {
  const auto profile = eq.profile();  // copied; the engine is never called under the lock
  if (!profile) return false;
  if (!eq.enabled()) return false;
  // The parameters go first, so the equaliser is not switched on when they are refused.
  if (!player.set_eq_params(profile->params)) return false;
  return player.set_eq_enabled(true).ok();
}

Result<EqApplyReply> eq_apply(std::string_view profile_id, std::string_view params_json,
                              engine::ZazevAdaduv& player, EqPrefs& eq, library::LibraryDb& db) {
  auto parsed = engine::EqParams::from_json(params_json);
  if (!parsed) return std::move(parsed).take_error();
  EqApplyReply reply;
  reply.requested = parsed->requested;
  // The engine, the table and memory all get this normalised text, not the caller's.
  const std::string normal = parsed->params.to_json();
  const bool enabled = eq.enabled();

  auto sent = player.set_eq_params(normal);
  if (sent) {
    reply.applied = sent->second;
    reply.applied_now = player.set_eq_enabled(enabled).ok();
  } else if (sent.error() != kNothingLoaded) {
    log("[eq] engine refused the EQ preset on this playback path: {}", sent.error());
    return err("目前的播放路徑不支援 EQ");
  }

  if (auto stored = db.set_eq_profile(profile_id, normal); !stored) return std::move(stored).take_error();
  // Memory changes only after the table write has succeeded.
  eq.set_profile(StoredProfile{std::string(profile_id), normal});
  return reply;
}

}  // namespace kavro::app::playback
