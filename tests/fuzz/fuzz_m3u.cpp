// Feeds arbitrary bytes to the M3U reader as a list's text (decoded as the
// import decodes it). Every entry must be a non-empty normalised path, and
// what the writer makes of the entries must read back as the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/text.hpp"
#include "src/scan/m3u.hpp"
#include "src/scan/tag_values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace m3u = kavro::scan::m3u;
  const std::string text =
      kavro::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const m3u::Parsed parsed = m3u::parse(text, "/base/dir");
  for (const auto& e : parsed.entries) {
    if (e.path.empty() || e.path.find("//") != std::string::npos ||
        e.path.find("/./") != std::string::npos || e.path.find("/../") != std::string::npos) {
      __builtin_trap();
    }
  }
  // A path with a line break (a decoded "%0A") or with white space at an end
  // (a decoded "%20" before a final "/") cannot survive a line-based format
  // that escapes nothing and trims its lines.
  for (const auto& e : parsed.entries) {
    if (e.path.find_first_of("\r\n") != std::string::npos) return 0;
    if (kavro::scan::trim_ws(e.path) != e.path) return 0;
    // A drive-letter path whose ".." climbed past its drive is relative now.
    const bool drive = e.path.size() >= 2 && e.path[1] == ':' &&
                       ((e.path[0] >= 'a' && e.path[0] <= 'z') || (e.path[0] >= 'A' && e.path[0] <= 'Z'));
    if (!e.path.starts_with('/') && !drive) return 0;
  }
  const m3u::Parsed again = m3u::parse(m3u::serialize(parsed.entries), "/elsewhere");
  if (again.entries.size() != parsed.entries.size()) __builtin_trap();
  for (size_t i = 0; i < again.entries.size(); ++i) {
    if (again.entries[i].path != parsed.entries[i].path) __builtin_trap();
  }
  return 0;
}
