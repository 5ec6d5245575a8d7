/*
 * Fetches the lyrics from a file's tag through TagLib and judges whether they are timed. The text
 * is trimmed before looks_synced goes through it line by line, stopping at the first match.
 * Failures, thrown exceptions included, come back as an empty optional, just like a file without
 * lyrics.
 */
#include "src/scan/embedded_lyrics.hpp"

#include <fileref.h>
#include <tfile.h>
#include <tfilestream.h>
#include <tpropertymap.h>

#include "platform/fs/fs.hpp"
#include "src/scan/tag_values.hpp"

namespace kavro::scan {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool looks_synced(std::string_view text) {
  size_t start = 0;
  // With <=, empty text and text ending in a newline get one last pass over an empty line, which
  // matches nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const std::string_view t = trim_ws(line);
    line =
        t.empty() ? std::string_view() : line.substr(static_cast<size_t>(t.data() - line.data()));
    // The length is tested before any index. "[01:23.45]La" matches; "[ar:Name]" and "[1:23]" do
    // not.
    if (line.size() >= 6 && line[0] == '[' && is_digit(line[1]) && is_digit(line[2]) &&
        line[3] == ':' && is_digit(line[4]) && is_digit(line[5])) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::optional<EmbeddedLyrics> read_embedded_lyrics(std::string_view path) {
  const auto st = files::status(path);
  if (!st || st->kind != files::FileKind::Regular) return std::nullopt;
  try {
    const std::string p(path);
    TagLib::FileStream stream(p.c_str(), true);
    if (!stream.isOpen()) return std::nullopt;
    // The reference does not own the stream, which is declared first and so outlives it; false
    // skips the audio properties.
    TagLib::FileRef ref(&stream, false);
    if (ref.isNull() || ref.file() == nullptr) return std::nullopt;
    const TagLib::PropertyMap props = ref.file()->properties();
    const auto it = props.find("LYRICS");
    if (it == props.end() || it->second.isEmpty()) return std::nullopt;
    const std::string raw = it->second.front().to8Bit(true);
    const std::string_view trimmed = trim_ws(raw);
    if (trimmed.empty()) return std::nullopt;
    return EmbeddedLyrics{std::string(trimmed), looks_synced(trimmed)};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kavro::scan
