// The application's menu bar: its labels in eight languages, its tree, the
// installed menu (the one source of the artwork-only check mark) and the
// events its own items send to the pages.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/window/menu_model.hpp"
#include "src/app/app_handle.hpp"
#include "src/app/wire/wire_name.hpp"
#include "src/common/result.hpp"

namespace kavro::app::menus {

inline constexpr size_t kLabelSlots = 31;
using LabelTable = std::array<std::string_view, kLabelSlots>;

// The table for a language code: "es", "fr", "de", "ko", "ja", "cn"
// (Simplified Chinese) and "zh" (Traditional Chinese) byte for byte; every
// other text selects English.
const LabelTable& menu_labels(std::string_view code);

inline constexpr std::string_view kAppMenuTitle = "KAVRO Player Tolvane";
inline constexpr std::string_view kArtworkOnlyId = "kavro-menu-show-artwork-only";

// The whole menu for a language and the artwork-only mark.
window::MenuBar build_app_menu(std::string_view code, bool artwork_only);

// The event an item of the application's own sends, or none for any other id.
std::optional<std::string_view> menu_event_for(std::string_view id);

// Sends the event of item `id` to every page with a null payload; any other id
// is ignored. False when nothing was sent.
bool route_menu_event(const AppHandle& app, std::string_view id);

// The installed menu and whoever shows it. Thread-safe; the renderer's
// callbacks run under no lock of ours.
class AppMenu {
 public:
  struct Renderer {
    std::function<void(const window::MenuBar&)> show;
    std::function<void(std::string_view id, bool checked)> set_checked;
  };

  // Hands the installed menu (if any) to `renderer` at once and every later
  // change too.
  void set_renderer(Renderer renderer);

  std::optional<window::MenuBar> installed() const;
  void install(window::MenuBar menu);

  // The mark of the first check item `kArtworkOnlyId` found walking the
  // top-level submenus in order; off without a menu or without such an item.
  bool artwork_only_mark() const;

  // "app menu is not set", "menu item {id} exists but is not a check item",
  // "check menu item {id} not found in any submenu".
  Status set_artwork_only_checked(bool checked);

  // A check item the user toggled in the rendered menu: the installed menu
  // follows it (the page's own flag follows through the item's event).
  void note_checked(std::string_view id, bool checked);

 private:
  mutable std::mutex mutex_;
  std::optional<window::MenuBar> installed_;
  Renderer renderer_;
};

// "set_menu_locale", "set_artwork_only_checked"
Status set_menu_locale(AppMenu& menu, std::string_view code);

}  // namespace kavro::app::menus

namespace kavro::window {
// The menu as the page draws it when no native menu bar exists: top-level
// submenus under "menus", each item with "kind" ("action", "check",
// "separator" or "submenu"), "role" (null for the application's own items),
// "id", "label", "accelerator" (null for none), "checked" and "items".
void to_json(nlohmann::ordered_json& j, const MenuBar& bar);
}  // namespace kavro::window

namespace kavro::app {
template <>
struct WireName<window::MenuBar> {
  static constexpr std::string_view name = "MenuModel";
};
}  // namespace kavro::app
