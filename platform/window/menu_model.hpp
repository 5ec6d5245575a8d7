// A menu bar as plain data: what the back end builds and owns, and what a
// renderer (the native window's menu bar, or nothing in browser mode) shows.
#pragma once

#include <string>
#include <vector>

namespace kavro::window {

// The standard items every desktop menu bar offers, which the renderer maps
// to its own toolkit's actions. An item of role None is the application's own.
enum class MenuRole {
  None,
  About,
  Services,
  Hide,
  HideOthers,
  Quit,
  CloseWindow,
  Cut,
  Copy,
  Paste,
  SelectAll,
  FullScreen,
  Minimize,
  Zoom,
};

struct MenuItem {
  enum class Kind { Action, Check, Separator, Submenu };
  Kind kind = Kind::Action;
  MenuRole role = MenuRole::None;
  std::string id;     // the application's own items only
  std::string label;  // titles of items and submenus
  // "CmdOrCtrl+Shift+N" form; empty for none.
  std::string accelerator;
  bool checked = false;            // Check items
  std::vector<MenuItem> children;  // Submenu items
};

// The top-level submenus, in order.
struct MenuBar {
  std::vector<MenuItem> menus;
};

}  // namespace kavro::window
