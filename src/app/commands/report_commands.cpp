// The facts a problem report carries about the program and the system it
// runs on. The command never fails: whatever cannot be learnt reads "unknown".
#include <memory>
#include <string>

#include "kavro-engine/src/player.hpp"
#include "platform/fs/fs.hpp"
#include "src/app/bridge_routing.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/desktop/diagnostics_report.hpp"
#include "src/app/diag.hpp"
#include "src/app/playback/routing.hpp"
#include "src/app/playback/status.hpp"
#include "src/app/preferences.hpp"
#include "src/app/system_facts.hpp"
#include "src/app/wire/command_json.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app::commands {

namespace {

BugReportMetadata bug_report_metadata(AppHandle app) {
  // The identity the application was started with; the built-in product name
  // when none was registered.
  const auto registered = app.state().get<AppInfo>();
  const AppInfo info = registered ? *registered : AppInfo{};
  BugReportMetadata m;
  m.app_display_name = info.name.empty() ? AppInfo{}.name : info.name;
  m.version = info.version.empty() ? "unknown" : info.version;
  // Builds carry no build number of their own beside the version.
  m.build = "unknown";
  m.os_version = read_os_version();
  m.architecture = machine_architecture();
  return m;
}

// The report is written whole beside the target and then moved over it, so
// that a failed export never leaves a cut-off file or spoils an older one.
Status diagnostics_export(std::string path, AppHandle app,
                          std::shared_ptr<playback::PlaybackPrefs> prefs,
                          std::shared_ptr<engine::ZazevAdaduv> player, std::shared_ptr<EqPrefs> eq,
                          std::shared_ptr<MultichPrefs> multich, std::shared_ptr<LfePrefs> lfe,
                          std::shared_ptr<library::LibraryDb> db) {
  diagnostics::Report report;
  const auto registered = app.state().get<AppInfo>();
  const AppInfo info = registered ? *registered : AppInfo{};
  report.version = info.version;
  report.bundle_id = info.identifier;
  if (auto now = seconds_since_epoch(std::chrono::system_clock::now())) report.generated_at = *now;
  nlohmann::ordered_json status;
  to_json(status, playback::take_playback_status(*prefs, *player, *eq, *multich, std::nullopt));
  report.playback_status = std::move(status);
  auto devices = engine::list_output_devices();
  report.output_devices_json = devices ? *devices : "[]";
  report.prefs.auto_sr = prefs->auto_sr.load();
  report.prefs.exclusive = prefs->exclusive.load();
  const uint8_t mode = multich->mode();
  report.prefs.render_mode =
      std::string(kMultichSettings[mode < kMultichSettings.size() ? mode : 0]);
  report.prefs.lfe_downmix_db = diagnostics::lfe_db_of_index(lfe->index());
  auto upload = db->get_upload_pref();
  report.prefs.upload_pref = upload && *upload;
  auto lookups = db->get_online_lookups_pref();
  report.prefs.online_lookups = lookups && *lookups;
  report.recent_log = diag::LOG_BUFFER().lines();
  if (auto s = files::replace_file(path, diagnostics::render(report)); !s) {
    return err(fmt::format("failed to write diagnostics to {}: {}", path, s.error()));
  }
  return {};
}

}  // namespace

std::span<const CommandDef> report_commands() {
  static const CommandDef table[] = {
      command<&bug_report_metadata>("bug_report_metadata", CommandMode::Sync, kApp),
      command<&diagnostics_export>(
          "diagnostics_export", CommandMode::Sync, Arg<std::string>{"path"}, kApp,
          State<playback::PlaybackPrefs>{"prefs"}, State<engine::ZazevAdaduv>{"player"},
          State<EqPrefs>{"eq"}, State<MultichPrefs>{"multich"}, State<LfePrefs>{"lfe"},
          State<library::LibraryDb>{"db"}),
  };
  return table;
}

}  // namespace kavro::app::commands
