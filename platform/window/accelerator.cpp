/*
 * Turns accelerators such as "CmdOrCtrl+Shift+N" into the form GTK parses, "<Control><Shift>n",
 * and says which menu roles are shown. toolkit_accelerator() splits the text at its plus signs,
 * reads the last part as the key and those before it as modifiers. One unknown part makes the
 * whole result empty, so no half-understood shortcut comes out.
 */
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/native_window.hpp"

namespace kavro::window {

namespace {

std::optional<std::string> modifier_of(std::string_view part) {
  if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Cmd" || part == "Command" ||
      part == "Ctrl" || part == "Control") {
    return "<Control>";
  }
  if (part == "Shift") return "<Shift>";
  if (part == "Alt" || part == "Option") return "<Alt>";
  return std::nullopt;
}

std::optional<std::string> key_of(std::string_view part) {
  if (part.size() == 1) {
    const auto c = static_cast<unsigned char>(part[0]);
    if (std::isalnum(c) != 0) return std::string(1, static_cast<char>(std::tolower(c)));
    if (part == ",") return "comma";
    if (part == ".") return "period";
    if (part == "+") return "plus";
    return std::nullopt;
  }
  // A lone "F" was taken as a letter above; "F5" passes through unchanged.
  if (part.size() >= 2 && part[0] == 'F' &&
      std::isdigit(static_cast<unsigned char>(part[1])) != 0) {
    return std::string(part);
  }
  return std::nullopt;
}

// "CmdOrCtrl+Shift+N" -> {"CmdOrCtrl", "Shift", "N"}; a "+" at the very end
// after another is the key itself ("CmdOrCtrl++").
std::vector<std::string_view> split_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    // For "CmdOrCtrl++" the first plus, at 9, ends the modifier and start becomes 10; the second,
    // at 10, is both at start and last of 11 characters, so it is the key.
    const bool plus_is_key = plus == start && plus + 1 == text.size();
    if (plus == std::string_view::npos || plus_is_key) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

}  // namespace

std::string toolkit_accelerator(std::string_view accelerator) {
  const auto parts = split_accelerator(accelerator);
  std::string modifiers;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto m = modifier_of(parts[i]);
    if (!m) return {};
    modifiers += *m;
  }
  const auto key = key_of(parts.back());
  return key ? modifiers + *key : std::string();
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
