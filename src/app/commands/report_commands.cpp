// The facts a problem report carries about the program and the system it
// runs on. The command never fails: whatever cannot be learnt reads "unknown".
#include <memory>
#include <string>

#include "src/app/bridge_routing.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/system_facts.hpp"

namespace kavro::app::commands {

namespace {

struct BugReportMetadata {
  std::string app_display_name;
  std::string version;
  std::string build;
  std::string os_version;
  std::string architecture;
};

void to_json(json& j, const BugReportMetadata& m) {
  j = json::object();
  j["appDisplayName"] = m.app_display_name;
  j["version"] = m.version;
  j["build"] = m.build;
  j["macOSVersion"] = m.os_version;
  j["architecture"] = m.architecture;
}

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

}  // namespace

std::span<const CommandDef> report_commands() {
  static const CommandDef table[] = {
      command<&bug_report_metadata>("bug_report_metadata", CommandMode::Sync, kApp),
  };
  return table;
}

}  // namespace kavro::app::commands
