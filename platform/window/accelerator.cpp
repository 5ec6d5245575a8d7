#include <cctype>
#include <string>
#include <string_view>

#include "platform/window/native_window.hpp"

namespace kavro::window {

std::string toolkit_accelerator(std::string_view accelerator) {
  std::string modifiers;
  std::string key;
  size_t start = 0;
  while (start <= accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    // A trailing "+" is the key itself ("CmdOrCtrl++").
    if (plus == start && plus + 1 == accelerator.size()) plus = std::string_view::npos;
    const std::string_view part = accelerator.substr(
        start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const bool last = plus == std::string_view::npos;
    if (!last) {
      if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Cmd" || part == "Command" ||
          part == "Ctrl" || part == "Control") {
        modifiers += "<Control>";
      } else if (part == "Shift") {
        modifiers += "<Shift>";
      } else if (part == "Alt" || part == "Option") {
        modifiers += "<Alt>";
      } else {
        return {};
      }
      start = plus + 1;
      continue;
    }
    if (part.size() == 1) {
      const auto c = static_cast<unsigned char>(part[0]);
      if (std::isalnum(c) != 0) {
        key = std::string(1, static_cast<char>(std::tolower(c)));
      } else if (part == ",") {
        key = "comma";
      } else if (part == ".") {
        key = "period";
      } else if (part == "+") {
        key = "plus";
      } else {
        return {};
      }
    } else if (part.size() >= 2 && part[0] == 'F' &&
               std::isdigit(static_cast<unsigned char>(part[1])) != 0) {
      key = std::string(part);
    } else {
      return {};
    }
    break;
  }
  if (key.empty()) return {};
  return modifiers + key;
}

bool role_shown(MenuRole role) {
  switch (role) {
    case MenuRole::Services:
    case MenuRole::Hide:
    case MenuRole::HideOthers:
      return false;
    default:
      return true;
  }
}

}  // namespace kavro::window
