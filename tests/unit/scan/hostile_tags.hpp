// Files whose tag structures nest far deeper than any real file: enough
// levels to exhaust a thread's stack in a reader that follows them by
// recursion. Built level by level in linear time; a few hundred KB each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/unit/scan/byte_builders.hpp"

namespace kavro::scan::test {

// Depths beyond what a recursive reader survives on an 8 MB stack.
inline constexpr int kHostileBoxDepth = 60000;
inline constexpr int kHostileChapterDepth = 25000;

// An "ftyp" box and then `depth` boxes of `type`, each the only child of the
// one before.
inline std::string nested_mp4(int depth, std::string_view type = "moov") {
  std::string out;
  put_be(out, 16, 4);
  out += "ftypM4A ";
  put_be(out, 0, 4);
  for (int i = 0; i < depth; ++i) {
    put_be(out, 8 * static_cast<uint64_t>(depth - i), 4);
    out += type;
  }
  return out;
}

// An ID3v2.3 tag of `depth` chapter frames, each embedded in the one before.
inline std::string nested_chapters_id3(int depth) {
  // A chapter's fields: element id "a", start and end times and offsets.
  constexpr uint64_t kFields = 2 + 16;
  std::string frames;
  for (int i = 0; i < depth; ++i) {
    frames += "CHAP";
    put_be(frames, kFields + 28 * static_cast<uint64_t>(depth - 1 - i), 4);
    frames.append("\0\0a\0", 4);
    frames.append(16, '\0');
  }
  std::string tag = "ID3";
  tag.append("\x03\x00\x00", 3);
  put_synchsafe(tag, static_cast<uint32_t>(frames.size()));
  return tag + frames;
}

// An MPEG audio file: the tag and a few silent MPEG-1 layer III frames.
inline std::string mp3_with_tag(const std::string& tag) {
  std::string out = tag;
  for (int i = 0; i < 4; ++i) {
    out.append("\xFF\xFB\x90\x64", 4);
    out.append(413, '\0');
  }
  return out;
}

// A WAVE file of 8 kHz mono 16-bit silence with `tag` in an "id3 " chunk.
inline std::string wav_with_id3_chunk(const std::string& tag) {
  std::string body = "WAVE";
  body += "fmt ";
  put_le(body, 16, 4);
  put_le(body, 1, 2);
  put_le(body, 1, 2);
  put_le(body, 8000, 4);
  put_le(body, 16000, 4);
  put_le(body, 2, 2);
  put_le(body, 16, 2);
  body += "data";
  put_le(body, 1600, 4);
  body.append(1600, '\0');
  body += "id3 ";
  put_le(body, tag.size(), 4);
  body += tag;
  if (tag.size() % 2 != 0) body.push_back('\0');
  std::string out = "RIFF";
  put_le(out, body.size(), 4);
  return out + body;
}

}  // namespace kavro::scan::test
