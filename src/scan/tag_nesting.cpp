#include "src/scan/tag_nesting.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavro::scan {

namespace {

// Boxes visited, or frames looked at, before a file counts as hostile: far
// beyond any real file, far below what could take long.
constexpr size_t kMaxVisits = size_t{1} << 20;
// Largest ID3v2 tag read into memory (the format's own limit is 256 MB).
constexpr uint64_t kMaxId3Bytes = uint64_t{64} << 20;

Error too_deep() { return err(std::string(kTagsNestedTooDeeply)); }

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }
uint32_t syncsafe(const unsigned char* p) {
  return (uint32_t{p[0] & 0x7Fu} << 21) | (uint32_t{p[1] & 0x7Fu} << 14) | (uint32_t{p[2] & 0x7Fu} << 7) |
         (p[3] & 0x7Fu);
}
const unsigned char* bytes(std::string_view s, size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// ---- MP4 ------------------------------------------------------------------

// The boxes whose payload the tag reader reads as more boxes.
bool is_container(std::string_view type) {
  static constexpr std::array<std::string_view, 11> kContainers = {
      "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd"};
  return std::find(kContainers.begin(), kContainers.end(), type) != kContainers.end();
}

// ---- ID3v2 ----------------------------------------------------------------

// Undoes the unsynchronisation scheme: every 0xFF 0x00 pair loses its 0x00.
std::string unsynchronised(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (static_cast<unsigned char>(in[i]) == 0xFF && i + 1 < in.size() && in[i + 1] == '\0') ++i;
  }
  return out;
}

bool is_frame_id(std::string_view s) {
  if (s.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Offset after the NUL that ends the text starting at `from`; `from` itself
// when there is none (the tag reader then reads on from there).
size_t after_text(std::string_view data, size_t from) {
  if (from >= data.size()) return from;
  const size_t nul = data.find('\0', from);
  return nul == std::string_view::npos ? from : nul + 1;
}

struct Region {
  std::string_view data;
  size_t pos = 0;
  int depth = 1;
};

// Walks the frames of a tag and of every chapter frame's embedded frames,
// with a stack of its own.
class Id3Walk {
 public:
  Id3Walk(int major, bool tag_unsynchronised) : major_(major), tag_unsync_(tag_unsynchronised) {}

  Status run(std::string_view frames) {
    std::vector<Region> stack{Region{frames, 0, 1}};
    while (!stack.empty()) {
      Region& r = stack.back();
      if (r.pos + 10 > r.data.size() || r.data[r.pos] == '\0' || !is_frame_id(r.data.substr(r.pos, 4))) {
        stack.pop_back();
        continue;
      }
      if (++visits_ > kMaxVisits) return too_deep();
      const unsigned char* h = bytes(r.data, r.pos);
      const size_t rest = r.data.size() - r.pos - 10;
      uint64_t size = major_ == 4 ? syncsafe(h + 4) : be32(h + 4);
      if (major_ == 4 && size > 127) {
        // Some writers put plain sizes into version 4 tags; the tag reader
        // takes the plain size when only it lands on a frame.
        const auto id_at = [&](uint64_t n) {
          return n <= rest && is_frame_id(r.data.substr(r.pos + 10 + n, 4));
        };
        if (!id_at(size) && id_at(be32(h + 4))) size = be32(h + 4);
      }
      if (size == 0 || size > rest) {
        stack.pop_back();
        continue;
      }
      const std::string_view id = r.data.substr(r.pos, 4);
      const uint16_t flags = static_cast<uint16_t>((h[8] << 8) | h[9]);
      const std::string_view body = r.data.substr(r.pos + 10, size);
      const int depth = r.depth;
      r.pos += 10 + size;  // `r` may move below
      if (id != "CHAP" && id != "CTOC") continue;

      const bool compressed = major_ == 4 ? (flags & 0x0008) != 0 : (flags & 0x0080) != 0;
      const bool encrypted = major_ == 4 ? (flags & 0x0004) != 0 : (flags & 0x0040) != 0;
      if (encrypted) continue;  // read as an opaque frame
      // A compressed chapter frame would have to be inflated to be followed;
      // no writer makes one, so it is not taken on trust.
      if (compressed) return too_deep();
      if (depth + 1 > kMaxTagNesting) return too_deep();

      std::string_view field = body;
      if (major_ == 4 && (tag_unsync_ || (flags & 0x0002) != 0)) {
        owned_.push_back(std::make_unique<std::string>(unsynchronised(field)));
        field = *owned_.back();
      }
      if (major_ == 4 && (flags & 0x0001) != 0) field = field.substr(std::min<size_t>(4, field.size()));

      size_t at = after_text(field, 0);
      if (id == "CHAP") {
        if (field.size() < 18) continue;
        at += 16;
      } else {
        if (at >= field.size()) continue;
        ++at;  // flags
        if (at >= field.size()) continue;
        const unsigned entries = static_cast<unsigned char>(field[at++]);
        for (unsigned i = 0; i < entries && at < field.size(); ++i) {
          const size_t next = after_text(field, at);
          if (next == at || next == at + 1) break;  // no text, or an empty one
          at = next;
        }
      }
      if (at >= field.size()) continue;
      stack.push_back(Region{field.substr(at), 0, depth + 1});
    }
    return {};
  }

 private:
  int major_;
  bool tag_unsync_;
  size_t visits_ = 0;
  std::vector<std::unique_ptr<std::string>> owned_;
};

// The ID3v2 tag at `offset` of `file`, when there is one.
Status check_id3v2_at(ByteSource& file, uint64_t offset, uint64_t limit) {
  char header[10];
  auto got = file.read_at(offset, header);
  if (!got || *got < sizeof header || std::string_view(header, 3) != "ID3") return {};
  const uint64_t size = 10 + uint64_t{syncsafe(reinterpret_cast<const unsigned char*>(header) + 6)};
  std::string tag(static_cast<size_t>(std::min({size, limit, kMaxId3Bytes})), '\0');
  got = file.read_at(offset, tag);
  if (!got) return {};
  tag.resize(*got);
  return check_id3v2_nesting(tag);
}

// The ID3 chunk of a RIFF (little-endian sizes) or AIFF (big-endian) file.
Status check_id3_chunk(ByteSource& file, bool big_endian) {
  auto length = file.length();
  if (!length) return {};
  uint64_t pos = 12;
  for (size_t n = 0; n < kMaxVisits && pos + 8 <= *length; ++n) {
    unsigned char h[8];
    auto got = file.read_at(pos, std::span<char>(reinterpret_cast<char*>(h), 8));
    if (!got || *got < 8) return {};
    const uint64_t size = big_endian ? be32(h + 4) : le32(h + 4);
    const std::string_view id(reinterpret_cast<const char*>(h), 4);
    if (id == "ID3 " || id == "id3 ") {
      if (auto s = check_id3v2_at(file, pos + 8, std::min(size, *length - pos - 8)); !s) return s;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

}  // namespace

Status check_mp4_nesting(ByteSource& file) {
  auto length = file.length();
  if (!length) return {};
  struct Level {
    uint64_t pos;
    uint64_t end;
    int depth;
  };
  std::vector<Level> stack{Level{0, *length, 0}};
  size_t visits = 0;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.end - level.pos < 8) {
      stack.pop_back();
      continue;
    }
    unsigned char h[16];
    auto got = file.read_at(level.pos, std::span<char>(reinterpret_cast<char*>(h), 16));
    if (!got || *got < 8) {
      stack.pop_back();
      continue;
    }
    if (++visits > kMaxVisits) return too_deep();
    uint64_t size = be32(h);
    uint64_t header = 8;
    if (size == 1) {
      if (*got < 16) {
        stack.pop_back();
        continue;
      }
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = level.end - level.pos;  // to the end
    }
    if (size < header) {
      stack.pop_back();
      continue;
    }
    const uint64_t start = level.pos;
    const uint64_t end = size > level.end - start ? level.end : start + size;
    const int depth = level.depth;
    level.pos = end;  // `level` may move below
    const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    if (!is_container(type)) continue;
    if (depth + 1 > kMaxTagNesting) return too_deep();
    const uint64_t children = start + header;
    if (type == "meta") {
      // With or without the version and flags of a full box: both readings
      // are followed, as either may be the one the tag reader takes.
      if (children + 4 < end) stack.push_back(Level{children + 4, end, depth + 1});
      stack.push_back(Level{std::min(children, end), end, depth + 1});
    } else if (type == "stsd") {
      stack.push_back(Level{std::min(children + 8, end), end, depth + 1});
    } else {
      stack.push_back(Level{std::min(children, end), end, depth + 1});
    }
  }
  return {};
}

Status check_id3v2_nesting(std::string_view tag) {
  if (tag.size() < 10 || tag.substr(0, 3) != "ID3") return {};
  const int major = static_cast<unsigned char>(tag[3]);
  // Version 2.2 has no chapter frames.
  if (major != 3 && major != 4) return {};
  const unsigned flags = static_cast<unsigned char>(tag[5]);
  const uint64_t size = syncsafe(bytes(tag, 6));
  std::string_view body = tag.substr(10, std::min<uint64_t>(size, tag.size() - 10));
  std::string decoded;
  if (major == 3 && (flags & 0x80) != 0) {
    decoded = unsynchronised(body);
    body = decoded;
  }
  if ((flags & 0x40) != 0 && body.size() >= 4) {
    // The extended header, skipped the way the tag reader skips it.
    body = body.substr(std::min<size_t>(syncsafe(bytes(body)), body.size()));
  }
  return Id3Walk(major, major == 4 && (flags & 0x80) != 0).run(body);
}

Status check_tag_nesting(ByteSource& file, std::string_view ext) {
  static constexpr std::array<std::string_view, 7> kMp4 = {"m4a", "m4b", "m4p", "m4r", "m4v", "mp4", "3g2"};
  static constexpr std::array<std::string_view, 5> kId3AtStart = {"mp3", "mp2", "aac", "flac", "tta"};
  if (std::find(kMp4.begin(), kMp4.end(), ext) != kMp4.end()) return check_mp4_nesting(file);
  if (std::find(kId3AtStart.begin(), kId3AtStart.end(), ext) != kId3AtStart.end()) {
    auto length = file.length();
    return length ? check_id3v2_at(file, 0, *length) : Status{};
  }
  if (ext == "wav" || ext == "wave") return check_id3_chunk(file, false);
  if (ext == "aif" || ext == "aiff" || ext == "aifc" || ext == "afc") return check_id3_chunk(file, true);
  return {};
}

}  // namespace kavro::scan
