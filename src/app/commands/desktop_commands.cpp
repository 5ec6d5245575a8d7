// The commands that reach the desktop: the menu bar's language and check
// mark, the manual window, showing a file in the file manager, the one
// donation page, and the readiness answer.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/shell/file_manager.hpp"
#include "platform/shell/opener.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/desktop/manual.hpp"
#include "src/app/desktop/menus.hpp"
#include "src/app/desktop/window_host.hpp"
#include "src/app/wire/command_json.hpp"
#include "src/common/text.hpp"
#include "src/scan/ogg_capability.hpp"

namespace kavro::app::commands {

namespace {

// The menu is looked up in the application state on each call and may be absent. That case becomes
// an error reply here, because the next line dereferences the pointer.
Status set_menu_locale(std::string locale, AppHandle app) {
  auto menu = app.state().get<menus::AppMenu>();
  if (!menu) return err("app menu is not set");
  return menus::set_menu_locale(*menu, locale);
}

Status set_artwork_only_checked(bool checked, AppHandle app) {
  auto menu = app.state().get<menus::AppMenu>();
  if (!menu) return err("app menu is not set");
  return menu->set_artwork_only_checked(checked);
}

// The window host is checked first, so a mode without one gets the "no window" error even when the
// resource folder is missing as well.
Status open_manual(std::string lang, AppHandle app) {
  auto host = app.state().get<WindowHost>();
  if (!host) return err("no window can be opened in this mode");
  const auto resources = scan::ogg_capability::find_resource_dir();
  if (!resources) return err("the application's resource folder was not found");
  return manual::open_manual(*host, *resources, lang);
}

Status reveal_in_finder(std::string path, AppHandle app) {
  auto started = shell::reveal_in_file_manager(path);
  if (!started) return err(fmt::format("failed to reveal in Finder: {}", started.error()));
  // There may be no process id even on success, and then there is nothing to wait for. Otherwise
  // the wait runs on the blocking pool, so the command answers once the process has started and
  // does not report how it ended.
  if (*started) app.runtime().post_blocking([pid = **started] { shell::wait_for_opener(pid); });
  return {};
}

Status open_donation_url(std::string url, AppHandle app) {
  const std::string_view trimmed = text::trim_unicode_space(url);
  // The whole trimmed text must match exactly. Surrounding spaces are forgiven, but an added
  // slash, a query or a different letter case is refused.
  if (trimmed != kDonationUrl)
    return err(fmt::format("refusing to open non-whitelisted URL: {}", trimmed));
  // Opens the constant rather than the page's text, so what is launched does not depend on how the
  // argument was written.
  auto pid = shell::spawn_opener(std::string(kDonationUrl));
  if (!pid) return err(fmt::format("failed to open donation URL: {}", pid.error()));
  app.runtime().post_blocking([pid = *pid] { shell::wait_for_opener(pid); });
  return {};
}

std::string app_status() { return "kavro-player-ready"; }

// ---- the menu drawn inside the page (browser mode) ----

Result<window::MenuBar> app_menu_model(AppHandle app) {
  auto menu = app.state().get<menus::AppMenu>();
  // A missing menu object and a menu that has not been installed both end up as an empty optional,
  // so one check covers both and the page sees the same error.
  auto installed = menu ? menu->installed() : std::nullopt;
  if (!installed) return err("app menu is not set");
  // The optional is a local value, so moving out of it avoids a copy of the menu bar and leaves
  // the menu object's own state alone.
  return std::move(*installed);
}

// An item of the page's own drawing of the menu was chosen: the same route
// as the native menu bar's items, so every page hears the same event.
void app_menu_activate(std::string id, AppHandle app) { menus::route_menu_event(app, id); }

// ---- the main window's size and stacking (the compact player) ----

Result<std::shared_ptr<WindowHost>> window_host(const AppHandle& app) {
  // Shared by the window commands below so that they fail with the same text when there is no
  // host. The returned shared pointer keeps the host alive while the caller uses it.
  auto host = app.state().get<WindowHost>();
  if (!host) return err(kNoWindowOfItsOwn);
  return host;
}

// Either step can fail, the host lookup or the geometry query, and each error is passed on
// unchanged. The scale that comes with the geometry is dropped here; window_scale_factor makes its
// own query for it.
Result<WindowSize> window_outer_size(AppHandle app) {
  auto host = window_host(app);
  if (!host) return std::move(host).take_error();
  auto g = (*host)->main_window_geometry();
  if (!g) return std::move(g).take_error();
  return WindowSize{g->width, g->height};
}

Result<double> window_scale_factor(AppHandle app) {
  auto host = window_host(app);
  if (!host) return std::move(host).take_error();
  auto g = (*host)->main_window_geometry();
  if (!g) return std::move(g).take_error();
  return g->scale;
}

// Logical pixels; the page hands back a size it read, so whole pixels within
// what a screen could show.
Status window_set_size(double width, double height, AppHandle app) {
  constexpr double kLargest = 32768;
  // Written as a negated range so that NaN is refused: every comparison with NaN is false, which
  // makes the negation true. The limits also guarantee that the rounded values fit an int. The
  // check comes before the host lookup, so a bad size is reported even where there is no window.
  if (!(width >= 1 && width <= kLargest && height >= 1 && height <= kLargest))
    return err(fmt::format("invalid window size {}x{}", width, height));
  auto host = window_host(app);
  if (!host) return std::move(host).take_error();
  // Rounds to the nearest pixel, halves upwards: 799.5 by 600.4 becomes 800 by 600. The lower
  // limit applies before rounding, so 0.9 is refused although it would round to 1.
  return (*host)->set_main_window_size(static_cast<int>(std::lround(width)),
                                       static_cast<int>(std::lround(height)));
}

Status window_set_resizable(bool resizable, AppHandle app) {
  auto host = window_host(app);
  if (!host) return std::move(host).take_error();
  return (*host)->set_main_window_resizable(resizable);
}

Status window_set_always_on_top(bool always_on_top, AppHandle app) {
  auto host = window_host(app);
  if (!host) return std::move(host).take_error();
  return (*host)->set_main_window_always_on_top(always_on_top);
}

}  // namespace

// Descriptors follow the parameter order of each function, with kApp standing for the trailing
// AppHandle. app_status takes no parameters and so lists none. Argument names are the page's
// spelling, as in alwaysOnTop for always_on_top.
std::span<const CommandDef> desktop_commands() {
  constexpr auto S = CommandMode::Sync;
  static const CommandDef table[] = {
      command<&set_menu_locale>("set_menu_locale", S, Arg<std::string>{"locale"}, kApp),
      command<&set_artwork_only_checked>("set_artwork_only_checked", S, Arg<bool>{"checked"}, kApp),
      command<&open_manual>("open_manual", S, Arg<std::string>{"lang"}, kApp),
      command<&reveal_in_finder>("reveal_in_finder", S, Arg<std::string>{"path"}, kApp),
      command<&open_donation_url>("open_donation_url", S, Arg<std::string>{"url"}, kApp),
      command<&app_status>("app_status", S),
      command<&app_menu_model>("app_menu_model", S, kApp),
      command<&app_menu_activate>("app_menu_activate", S, Arg<std::string>{"id"}, kApp),
      command<&window_outer_size>("window_outer_size", S, kApp),
      command<&window_scale_factor>("window_scale_factor", S, kApp),
      command<&window_set_size>("window_set_size", S, Arg<double>{"width"}, Arg<double>{"height"},
                                kApp),
      command<&window_set_resizable>("window_set_resizable", S, Arg<bool>{"resizable"}, kApp),
      command<&window_set_always_on_top>("window_set_always_on_top", S, Arg<bool>{"alwaysOnTop"},
                                         kApp),
  };
  return table;
}

}  // namespace kavro::app::commands
