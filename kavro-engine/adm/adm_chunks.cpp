// The RIFF/RF64/BW64 chunk walk, fixed-width fields and the "chna" table.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "kavro-engine/adm/adm_model.hpp"
#include "src/common/text.hpp"

namespace kavro::engine::adm {

namespace {

constexpr std::string_view kShortFile = "unexpected end of file";

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Fills `out` from `offset`; the end of the file before that is an error.
// (The stream retries interrupted reads itself.)
Status read_exact(std::ifstream& in, uint64_t offset, std::span<uint8_t> out) {
  in.clear();
  errno = 0;
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (static_cast<size_t>(in.gcount()) == out.size()) return {};
  if (in.bad() && errno != 0) return err(std::strerror(errno));
  return err(std::string(kShortFile));
}

struct WalkState {
  uint64_t length;
  uint64_t ds64_data_size = 0;
};

// Reads the chunk header at `offset` and what the walk keeps of the chunk;
// the chunk's size as the walk steps over it.
Result<uint64_t> visit_chunk(std::ifstream& in, uint64_t offset, WalkState& walk,
                             AdmChunks& chunks) {
  uint8_t header[8];
  if (auto r = read_exact(in, offset, header); !r) return std::move(r).take_error();
  const uint32_t size32 = le32(header + 4);
  if (std::memcmp(header, "ds64", 4) == 0 && size32 >= 16 && offset + 24 <= walk.length) {
    uint8_t sizes[16];
    if (auto r = read_exact(in, offset + 8, sizes); !r) return std::move(r).take_error();
    walk.ds64_data_size = le64(sizes + 8);
    return uint64_t{size32};
  }
  if (std::memcmp(header, "data", 4) == 0 && size32 == 0xFFFFFFFFu) return walk.ds64_data_size;
  if (std::memcmp(header, "chna", 4) != 0 && std::memcmp(header, "axml", 4) != 0)
    return uint64_t{size32};
  // The size field is the file's word, not ours: a payload that runs past
  // the end is refused before a single byte of it is allocated.
  if (size32 > walk.length - offset - 8) return err(std::string(kShortFile));
  std::vector<uint8_t> payload(size32);
  if (auto r = read_exact(in, offset + 8, payload); !r) return std::move(r).take_error();
  (header[0] == 'c' ? chunks.chna : chunks.axml) = std::move(payload);
  return uint64_t{size32};
}

}  // namespace

Result<AdmChunks> read_adm_chunks_inner(std::string_view path) {
  errno = 0;
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return err(errno != 0 ? std::strerror(errno) : "cannot open file");
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return err(errno != 0 ? std::strerror(errno) : "cannot read file length");
  const auto length = static_cast<uint64_t>(end);

  uint8_t head[12];
  if (auto r = read_exact(in, 0, head); !r) return std::move(r).take_error();
  AdmChunks chunks;
  // BW64 is the broadcast form of RF64 (same ds64 sizes), the one large ADM
  // masters are written in.
  const bool riff_family = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 ||
                           std::memcmp(head, "BW64", 4) == 0;
  if (!riff_family || std::memcmp(head + 8, "WAVE", 4) != 0) {
    return chunks;
  }

  WalkState walk{length};
  for (uint64_t offset = 12;
       length >= 8 && offset <= length - 8 && !(chunks.chna && chunks.axml);) {
    auto size = visit_chunk(in, offset, walk, chunks);
    if (!size) return std::move(size).take_error();
    offset = saturating_add(saturating_add(offset, 8), saturating_add(*size, *size % 2));
  }
  return chunks;
}

std::string clean_fixed(std::span<const uint8_t> bytes) {
  size_t end = 0;
  while (end < bytes.size() && bytes[end] != 0) ++end;
  const std::string text =
      text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), end));
  return std::string(trim_space(text));
}

Result<std::vector<ChnaEntry>> decode_chna(std::span<const uint8_t> payload) {
  if (payload.size() <= 3) return err("chna chunk is too small");
  const uint32_t uids = static_cast<uint32_t>(payload[2]) | static_cast<uint32_t>(payload[3]) << 8;
  const size_t records = std::min<size_t>(uids, (payload.size() - 4) / 40);
  std::vector<ChnaEntry> entries;
  entries.reserve(records);
  for (size_t k = 0; k < records; ++k) {
    const uint8_t* r = payload.data() + 4 + 40 * k;
    ChnaEntry e;
    e.track_index = static_cast<uint32_t>(r[0]) | static_cast<uint32_t>(r[1]) << 8;
    e.uid = clean_fixed({r + 2, 12});
    e.track_format_id = clean_fixed({r + 14, 14});
    e.pack_format_id = clean_fixed({r + 28, 11});
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace kavro::engine::adm
