/*
 * Gathers the domains' command tables into one vector for the dispatcher. The spans only refer to
 * tables stored elsewhere, such as the static array behind cover_commands, so no table entry is
 * copied.
 */
#include "src/app/commands/commands.hpp"

namespace kavro::app::commands {

std::vector<std::span<const CommandDef>> all_command_tables() {
  return {
      now_playing_commands(),
      report_commands(),
      player_commands(),
      eq_commands(),
      library_commands(),
      cover_commands(),
      history_commands(),
      scan_commands(),
      folder_commands(),
      playlist_commands(),
      watch_commands(),
      integrity_commands(),
      online_commands(),
      desktop_commands(),
  };
}

}  // namespace kavro::app::commands
