/*
 * Reads the fixed header at offset 0 for rate, channels and duration, then follows its pointer to
 * an ID3v2 tag. A header that fails parse_dsf_header fails the whole extraction, while
 * read_dsf_tags only ever adds to a track that is already complete. Header numbers are
 * little-endian, but the tag's size is big-endian with seven bits to a byte.
 */
#include "src/scan/dsf_reader.hpp"

#include <cstring>
#include <optional>

#include "src/common/text.hpp"
#include "src/scan/id3_frames.hpp"

namespace kavro::scan {
namespace {

uint32_t le32(const char* p) {
  uint32_t v = 0;
  // Goes from the highest byte down, so the host's byte order does not matter: 44 AC 00 00 gives
  // 44100. The cast keeps bytes from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint64_t le64(const char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// The tag at the metadata pointer, or nothing for any problem on the way.
std::optional<DsfTags> read_dsf_tags(ByteSource& source, uint64_t pointer) {
  if (pointer == 0) return std::nullopt;
  char head[10];
  if (!source.read_exact(pointer, head)) return std::nullopt;
  if (std::memcmp(head, "ID3", 3) != 0) return std::nullopt;
  uint32_t size = 0;
  // Each size byte carries seven bits, so 00 00 02 01 is 2 * 128 + 1 = 257; a set top bit makes
  // the size invalid.
  for (int i = 6; i < 10; ++i) {
    const auto b = static_cast<unsigned char>(head[i]);
    if (b & 0x80) return std::nullopt;
    size = (size << 7) | b;
  }
  if (size > kMaxId3Size) return std::nullopt;
  // A tag cut short by the end of the file is refused before its buffer is
  // allocated.
  const auto length = source.length();
  // The middle test must come before the subtraction, which would wrap if the file ended inside
  // the tag header.
  if (!length || *length < pointer + sizeof head || *length - (pointer + sizeof head) < size) return std::nullopt;
  // The size leaves out the ten header bytes, but the parser is given the tag with them, so they
  // are copied in front.
  std::string tag(10 + static_cast<size_t>(size), '\0');
  std::memcpy(tag.data(), head, sizeof head);
  if (!source.read_exact(pointer + sizeof head, std::span<char>(tag).subspan(sizeof head))) return std::nullopt;
  auto tags = id3_tags_from_bytes(tag);
  if (!tags) return std::nullopt;
  return std::move(*tags);
}

}  // namespace

std::optional<DsfHeader> parse_dsf_header(std::string_view bytes) {
  if (bytes.size() < kDsfHeaderSize) return std::nullopt;
  const char* p = bytes.data();
  if (std::memcmp(p, "DSD ", 4) != 0 || std::memcmp(p + 28, "fmt ", 4) != 0) return std::nullopt;
  DsfHeader h;
  h.metadata_pointer = le64(p + 20);
  h.channels = le32(p + 52);
  h.sample_rate = le32(p + 56);
  h.sample_count = le64(p + 64);
  if (h.channels < 1 || h.channels > 8) return std::nullopt;
  // The lower bound also keeps extract_dsf from dividing by zero.
  if (h.sample_rate < 1 || h.sample_rate > 30'000'000) return std::nullopt;
  if (h.sample_count == 0) return std::nullopt;
  return h;
}

Result<ExtractedTrack> extract_dsf(ByteSource& source, std::string_view path) {
  const std::string shown = text::utf8_lossy(path);
  char raw[kDsfHeaderSize];
  if (!source.read_exact(0, raw)) return err("dsf header parse failed: " + shown);
  const auto header = parse_dsf_header(std::string_view(raw, sizeof raw));
  if (!header) return err("dsf header parse failed: " + shown);

  ExtractedTrack t;
  t.path = shown;
  t.sample_rate = header->sample_rate;
  t.channels = header->channels;
  t.bit_depth = 0;
  // The count is per channel, so channels play no part: 5,644,800 samples at 2,822,400 Hz last 2
  // seconds.
  t.duration = static_cast<double>(header->sample_count) / static_cast<double>(header->sample_rate);

  if (auto tags = read_dsf_tags(source, header->metadata_pointer)) apply_id3_tags(t, std::move(*tags));
  return t;
}

Result<ExtractedTrack> extract_from_dsf_header(std::string_view path) {
  auto source = FileSource::open(path);
  // The system's reason is dropped; a file that cannot be opened gives the same text as a bad
  // header.
  if (!source) return err("dsf header parse failed: " + text::utf8_lossy(path));
  return extract_dsf(*source, path);
}

}  // namespace kavro::scan
