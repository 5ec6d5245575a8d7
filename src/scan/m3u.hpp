// M3U and M3U8 playlists: the reader that turns a list's text into entries
// and the writer that turns entries into text. Neither touches the file
// system: the caller reads and writes the files and resolves the paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::scan::m3u {

struct M3uEntry {
  std::string path;  // lexically normalised; absolute unless the base was empty or it has a drive letter
  std::optional<std::string> title;
  std::optional<int32_t> duration;  // seconds; -1 in a written file means none

  bool operator==(const M3uEntry&) const = default;
};

struct Parsed {
  std::vector<M3uEntry> entries;
  std::vector<std::string> unparseable;  // trimmed line texts, in file order
};

// Reads the list's text; relative paths are joined to `base` (the list's
// folder). Never fails: a line that yields no path is set aside.
Parsed parse(std::string_view text, std::string_view base);

// "#EXTM3U" and, per entry, an EXTINF line and the path line, each ending in
// LF. Control characters in the EXTINF text become spaces; a path holding
// one (a line break, say) is written as a percent-escaped "file://" URL,
// which the reader turns back into the same path.
std::string serialize(const std::vector<M3uEntry>& entries);

// The entry an exported track becomes: its title, else its file name; its
// duration rounded (halves away from zero) into the int32 range when finite
// and positive, else -1.
M3uEntry export_entry(std::string_view path, const std::optional<std::string>& title,
                      double duration);

// How an import reports a line the reader set aside.
std::string unparseable_report(std::string_view line);

// The text after the last "/" (the whole text when there is none).
std::string_view file_name(std::string_view path);

}  // namespace kavro::scan::m3u
