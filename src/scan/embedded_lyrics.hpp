// The lyrics a file keeps in its own tag: ID3v2's unsynchronised lyrics
// frame, the Vorbis comment, MP4 atom or APE item the tag reader calls
// LYRICS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::scan {

struct EmbeddedLyrics {
  std::string text;  // trimmed of white space at both ends
  bool synced = false;
};

// None when the file cannot be read, has no tag or no lyrics item, or the
// item is blank. Opens the file read-only; only regular files are read.
std::optional<EmbeddedLyrics> read_embedded_lyrics(std::string_view path);

// True when a line, after its leading white space, starts with "[dd:dd"
// (ASCII digits): timed LRC text.
bool looks_synced(std::string_view text);

}  // namespace kavro::scan
