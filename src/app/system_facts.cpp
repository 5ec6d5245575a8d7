#include "src/app/system_facts.hpp"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "platform/system/system.hpp"
#include "src/common/text.hpp"

namespace kavro::app {

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";
constexpr const char* kUnknown = "unknown";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// One assignment's value with its quoting removed. Double quotes allow the
// shell's backslash escapes of $, ", \ and `; single quotes take the text as
// it stands. An unterminated quote makes the line unreadable.
std::optional<std::string> unquote(std::string_view raw) {
  raw = trim(raw);
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  if (quote != '"' && quote != '\'') return std::string(raw);
  std::string out;
  for (size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == quote) return out;
    if (quote == '"' && c == '\\' && i + 1 < raw.size() &&
        std::string_view("$\"\\`").find(raw[i + 1]) != std::string_view::npos) {
      out.push_back(raw[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

// A value counts only when it is UTF-8 with something besides white space.
std::optional<std::string> usable(const std::map<std::string, std::string, std::less<>>& vars,
                                  std::string_view key) {
  const auto it = vars.find(key);
  if (it == vars.end()) return std::nullopt;
  if (!text::is_valid_utf8(it->second)) return std::nullopt;
  const std::string_view v = trim(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string os_version_from_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> vars;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto value = unquote(l.substr(eq + 1));
    if (value) vars[std::string(trim(l.substr(0, eq)))] = std::move(*value);
  }
  if (auto pretty = usable(vars, "PRETTY_NAME")) return *pretty;
  const auto name = usable(vars, "NAME");
  auto version = usable(vars, "VERSION_ID");
  if (!version) version = usable(vars, "VERSION");
  if (name && version) return *name + " " + *version;
  if (name) return *name;
  return kUnknown;
}

std::string read_os_version(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // A directory or a device of that name is not the file (and reading a
    // directory through a stream throws).
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string content;
    try {
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (in.bad()) continue;
    return os_version_from_os_release(content);
  }
  return kUnknown;
}

std::string machine_architecture() {
  const auto name = sys::machine_name();
  if (!name) return kUnknown;
  const std::string_view machine = trim(*name);
  if (machine.empty()) return kUnknown;
  return std::string(machine);
}

}  // namespace kavro::app
