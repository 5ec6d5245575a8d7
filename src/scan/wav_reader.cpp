/*
 * Walks the chunks of a RIFF/WAVE source and builds a track from them. The walk only notes what it
 * passes: the parsed format, the size of the samples and the place of the tag. Afterwards the
 * format decides between error and success, the sample size becomes a duration, and the tag is
 * read last. A tag that fails to read costs only the tags, while a missing or inconsistent format
 * fails the call.
 */
#include "src/scan/wav_reader.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/common/text.hpp"

namespace kavro::scan {
namespace {

uint16_t le16(const char* p) {
  // The casts stop bytes from 0x80 up being sign-extended where char is signed: 44 AC gives
  // 0xAC44, 44100.
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

uint32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

struct WavFormat {
  bool valid = false;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
};

WavFormat parse_fmt(std::string_view body) {
  WavFormat f;
  if (body.size() < 16) return f;
  const char* p = body.data();
  f.channels = le16(p + 2);
  f.sample_rate = le32(p + 4);
  f.byte_rate = le32(p + 8);
  f.block_align = le16(p + 12);
  f.bits_per_sample = le16(p + 14);
  const uint32_t ch = f.channels, bits = f.bits_per_sample;
  // The derived fields must agree with the basic ones: 44100 Hz, 2 channels and 16 bits need a
  // block of 4 and 176400 bytes per second. The limits also keep the product within 32 bits, at
  // most 3072000 * 64 * 8 = 1572864000.
  f.valid = ch >= 1 && ch <= 64 && f.sample_rate >= 1 && f.sample_rate <= 3'072'000 && bits >= 1 && bits <= 64 &&
            f.block_align == (ch * bits) / 8 && f.byte_rate == f.sample_rate * ch * (bits / 8);
  return f;
}

// Reads up to out.size() bytes, short only at the end of the data.
Result<size_t> read_some(ByteSource& src, uint64_t offset, std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = src.read_at(offset + done, out.subspan(done));
    if (!n) return std::move(n).take_error();
    // A source may return fewer bytes than asked for, so only a read of 0 counts as the end.
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

struct ChunkWalk {
  std::optional<WavFormat> fmt;  // the last "fmt " chunk read
  std::optional<uint64_t> data_size;
  std::optional<std::pair<uint64_t, uint32_t>> id3;  // payload offset and size
};

}  // namespace

Result<WavTags> read_wav_id3v2(ByteSource& file, uint64_t offset, uint32_t size) {
  if (size > kMaxWavId3Size) return err("id3 chunk too large");
  // The RIFF sizes may promise more than the file holds; a short chunk is
  // refused before its buffer is allocated.
  auto length = file.length();
  if (!length) return std::move(length).take_error();
  // Subtracting after offset is known to lie within the file avoids the wrap that offset + size
  // could have.
  if (*length < offset || *length - offset < size) return err("unexpected end of file");
  std::string buf(size, '\0');
  if (auto st = file.read_exact(offset, buf); !st) return std::move(st).take_error();
  return id3_tags_from_bytes(buf);
}

Result<ExtractedTrack> extract_wav_chunks(ByteSource& source, std::string_view path) {
  const std::string shown = text::utf8_lossy(path);
  char riff[12];
  if (auto st = source.read_exact(0, riff); !st) return err("wav fallback: short RIFF header: " + st.error());
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return err("wav fallback: not a RIFF/WAVE container: " + shown);
  }
  const uint64_t riff_size = le32(riff + 4);
  if (riff_size < 12) return err("wav fallback: no parseable fmt chunk: " + shown);

  ChunkWalk walk;
  uint64_t pos = 12;
  for (;;) {
    char head[8];
    auto got = read_some(source, pos, head);
    if (!got) return err("wav fallback: chunk walk failed: " + got.error());
    if (*got < sizeof head) break;
    const std::string_view id(head, 4);
    const uint32_t size = le32(head + 4);

    // A writer that streamed the file could not go back to patch the size:
    // the samples run to the end of the file, whatever the RIFF size says.
    if (id == "data" && size == kWavStreamedDataSize) {
      if (auto len = source.length(); len) walk.data_size = *len > pos + 8 ? *len - (pos + 8) : 0;
      break;
    }

    const uint64_t end = pos + 8 + size;
    // The RIFF size leaves out the first 8 bytes of the file, so the container ends at riff_size +
    // 8.
    if (end > riff_size + 8) break;
    if (id == "fmt ") {
      if (size <= kMaxWavFmtSize) {
        std::string body(size, '\0');
        if (source.read_exact(pos + 8, body)) walk.fmt = parse_fmt(body);
      }
    } else if (id == "data") {
      walk.data_size = size;
    } else if (id == "id3 ") {
      if (size <= kMaxWavId3Size) walk.id3 = std::make_pair(pos + 8, size);
    }
    // Chunks are padded to an even length: 5 bytes at pos 12 end at 25, and the next chunk starts
    // at 26. The walk goes on only if another 8-byte header fits in the container.
    const uint64_t next = end + (size & 1u);
    if (next > riff_size) break;
    pos = next;
  }

  if (!walk.fmt || !walk.fmt->valid) return err("wav fallback: no parseable fmt chunk: " + shown);

  ExtractedTrack t;
  t.path = shown;
  t.sample_rate = walk.fmt->sample_rate;
  t.bit_depth = walk.fmt->bits_per_sample;
  t.channels = walk.fmt->channels;
  // A valid format of under 8 bits has a byte rate of 0, because bits / 8 rounds down; the
  // duration then keeps its default.
  if (walk.data_size && walk.fmt->byte_rate != 0) {
    t.duration = static_cast<double>(*walk.data_size) / static_cast<double>(walk.fmt->byte_rate);
  }
  if (walk.id3) {
    if (auto tags = read_wav_id3v2(source, walk.id3->first, walk.id3->second)) apply_id3_tags(t, std::move(*tags));
  }
  return t;
}

Result<ExtractedTrack> extract_wav_chunks(std::string_view path) {
  auto source = FileSource::open(path);
  if (!source) return err("wav fallback: open failed: " + source.error());
  return extract_wav_chunks(*source, path);
}

}  // namespace kavro::scan
