// The headphone equaliser: applying a profile, reporting the switch and the
// stored profile, and the switch itself. The settings table is written before
// memory, and memory before the engine, so a failure leaves them agreeing.
#include <memory>
#include <optional>
#include <string>

#include "kavro-engine/src/player.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/playback/equaliser.hpp"
#include "src/app/preferences.hpp"
#include "src/app/wire/command_json.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app::commands {

namespace {

using engine::ZazevAdaduv;
using library::LibraryDb;

Result<playback::EqApplyReply> eq_apply(std::string profile_id, std::string params_json,
                                        std::shared_ptr<ZazevAdaduv> player, std::shared_ptr<EqPrefs> eq,
                                        std::shared_ptr<LibraryDb> db) {
  return playback::eq_apply(profile_id, params_json, *player, *eq, *db);
}

EqState eq_state(std::shared_ptr<EqPrefs> eq) {
  EqState r;
  r.enabled = eq->enabled();
  r.profile_id = eq->profile_id();
  return r;
}

// The engine may refuse the switch (nothing loaded, a path without the
// equaliser); the stored switch governs the next load all the same.
Status eq_set_enabled(bool enabled, std::shared_ptr<ZazevAdaduv> player, std::shared_ptr<EqPrefs> eq,
                      std::shared_ptr<LibraryDb> db) {
  if (auto stored = db->set_eq_enabled(enabled); !stored) return stored;
  eq->set_enabled(enabled);
  (void)player->set_eq_enabled(enabled);
  return {};
}

}  // namespace

std::span<const CommandDef> eq_commands() {
  static const CommandDef table[] = {
      command<&eq_apply>("eq_apply", CommandMode::Sync, Arg<std::string>{"profileId"},
                         Arg<std::string>{"paramsJson"}, State<ZazevAdaduv>{"player"}, State<EqPrefs>{"eq"},
                         State<LibraryDb>{"db"}),
      command<&eq_state>("eq_state", CommandMode::Sync, State<EqPrefs>{"eq"}),
      command<&eq_set_enabled>("eq_set_enabled", CommandMode::Sync, Arg<bool>{"enabled"},
                               State<ZazevAdaduv>{"player"}, State<EqPrefs>{"eq"}, State<LibraryDb>{"db"}),
  };
  return table;
}

}  // namespace kavro::app::commands
