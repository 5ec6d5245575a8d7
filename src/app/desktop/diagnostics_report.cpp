#include "src/app/desktop/diagnostics_report.hpp"

#include <array>

#include "src/common/text.hpp"

namespace kavro::app::diagnostics {

namespace {

using json = nlohmann::ordered_json;

// Names whose values are never written out; matched without case, as the
// end of a word ("api_key", "clientKey", "X-Token").
constexpr std::array<std::string_view, 8> kSecretNames = {
    "token", "key", "secret", "password", "passwd", "authorization", "apikey", "client",
};

bool ends_with_secret_name(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  for (const auto name : kSecretNames) {
    if (lower.size() >= name.size() &&
        lower.compare(lower.size() - name.size(), name.size(), name) == 0) {
      return true;
    }
  }
  return false;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool ends_value(char c) {
  return c == ' ' || c == '\t' || c == '&' || c == '"' || c == '\'' || c == ',' || c == ';';
}

// Where the value after a "name:" or "name=" at `i` begins, when the name is
// a secret's (npos otherwise). "#t=" is how the page's address carries the
// bridge's secret; "Authorization: Bearer x" keeps the scheme's name.
size_t secret_value_at(std::string_view line, size_t i) {
  if (line.compare(i, 3, "#t=") == 0) return i + 3;
  if (line[i] != '=' && line[i] != ':') return std::string_view::npos;
  size_t start = i;
  while (start > 0 && is_word_char(line[start - 1])) --start;
  if (start == i || !ends_with_secret_name(line.substr(start, i - start)))
    return std::string_view::npos;
  size_t value_at = i + 1;
  if (line[i] == '=') return value_at;
  while (value_at < line.size() && line[value_at] == ' ') ++value_at;
  const size_t space = line.find(' ', value_at);
  if (space != std::string_view::npos && line.substr(value_at, space - value_at) == "Bearer") {
    value_at = space + 1;
  }
  return value_at;
}

}  // namespace

std::optional<float> lfe_db_of_index(uint8_t index) {
  static constexpr std::array<float, 4> kDb = {0.0F, -3.0F, -6.0F, -10.0F};
  if (index == 0 || index > kDb.size()) return std::nullopt;
  return kDb[index - 1];
}

std::string redact_secrets(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const size_t value_at = secret_value_at(line, i);
    if (value_at == std::string_view::npos) {
      out += line[i++];
      continue;
    }
    size_t end = value_at;
    while (end < line.size() && !ends_value(line[end])) ++end;
    out.append(line.substr(i, value_at - i));
    if (end > value_at) out += "[redacted]";
    i = end;
  }
  return out;
}

std::string render(const Report& report) {
  json doc;
  json app;
  app["version"] = report.version;
  app["bundle_id"] = report.bundle_id;
  doc["app"] = std::move(app);
  doc["generated_at"] = report.generated_at ? json(*report.generated_at) : json(nullptr);
  doc["playback_status"] = report.playback_status;
  json devices = json::parse(report.output_devices_json, nullptr, false);
  doc["output_devices"] = devices.is_discarded() ? json::array() : std::move(devices);
  json prefs;
  prefs["auto_sr"] = report.prefs.auto_sr;
  prefs["exclusive"] = report.prefs.exclusive;
  prefs["render_mode"] = report.prefs.render_mode;
  prefs["lfe_downmix_db"] =
      report.prefs.lfe_downmix_db ? json(*report.prefs.lfe_downmix_db) : json(nullptr);
  prefs["upload_pref"] = report.prefs.upload_pref;
  prefs["online_lookups"] = report.prefs.online_lookups;
  doc["prefs"] = std::move(prefs);
  json log = json::array();
  for (const auto& line : report.recent_log) log.push_back(redact_secrets(line));
  doc["recent_log"] = std::move(log);
  // Text the engine or a device gave us may not be UTF-8.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace kavro::app::diagnostics
