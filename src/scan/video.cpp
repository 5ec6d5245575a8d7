/*
 * Looks for a video track by hopping from box header to box header; apart from the handler type,
 * box contents are skipped by seeking. has_video_track opens the file, takes its size as the outer
 * bound and starts walk_boxes, which calls itself for container boxes and stops at the first
 * "vide" handler or error. The stream position is shared by all nesting levels, so each level
 * seeks to the end of a box before it reads the next one.
 */
#include "src/scan/video.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/fs/fs.hpp"
#include "src/common/text.hpp"

namespace kavro::scan::video {
namespace {

constexpr size_t kReadBuffer = 8192;
constexpr unsigned kMaxDepth = 9;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// End of file is tested first because a short read there need not set errno.
std::string io_error(std::FILE* f) {
  if (f != nullptr && std::feof(f)) return "failed to fill whole buffer";
  return std::strerror(errno);
}

// Reads exactly `n` bytes, or says why not.
Result<bool> read_exact(std::FILE* f, unsigned char* out, size_t n) {
  if (std::fread(out, 1, n, f) == n) return true;
  return err(io_error(f));
}

// Reads big-endian, first byte most significant: 00 00 01 00 gives 256.
uint64_t be(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

bool is_container(std::string_view type) {
  return type == "moov" || type == "trak" || type == "mdia";
}

}  // namespace

Result<bool> walk_boxes(std::FILE* f, uint64_t end, unsigned depth) {
  // Bounds the recursion. The caller takes this false as "nothing found" and seeks past the box.
  if (depth >= kMaxDepth) return false;
  for (;;) {
    errno = 0;
    const off_t pos = ::ftello(f);
    if (pos < 0) return err(fmt::format("tell failed: {}", std::strerror(errno)));
    const auto start = static_cast<uint64_t>(pos);
    // The first test keeps the unsigned subtraction from wrapping. Fewer than 8 bytes left over
    // end the level without an error.
    if (start >= end || end - start < 8) return false;

    unsigned char header[8];
    if (auto r = read_exact(f, header, sizeof header); !r) {
      return err(fmt::format("box header read failed: {}", r.error()));
    }
    uint64_t size = be(header, 4);
    const std::string_view raw_type(reinterpret_cast<const char*>(header + 4), 4);
    const std::string type = text::utf8_lossy(raw_type);
    uint64_t header_len = 8;
    // Size 1 announces a 64-bit size after the type, which makes the header 16 bytes; size 0 means
    // the box fills the rest of its parent.
    if (size == 1) {
      unsigned char large[8];
      if (auto r = read_exact(f, large, sizeof large); !r) {
        return err(fmt::format("largesize read failed: {}", r.error()));
      }
      size = be(large, 8);
      header_len = 16;
    } else if (size == 0) {
      size = end - start;
    }
    // A size below the header length, such as 4, would put the next seek at or before bytes
    // already read, and the loop might never advance.
    if (size < header_len) {
      return err(fmt::format("malformed box '{}': size {} < header {}", type, size, header_len));
    }
    // Must come before the addition: a wrapped box_end would be small and pass the bounds check.
    if (size > std::numeric_limits<uint64_t>::max() - start) {
      return err(fmt::format("malformed box '{}': box size overflow", type));
    }
    const uint64_t box_end = start + size;
    if (box_end > end) {
      return err(fmt::format("malformed box '{}': extends past parent/file bounds", type));
    }

    if (is_container(raw_type)) {
      auto found = walk_boxes(f, box_end, depth + 1);
      // Only a plain false goes on, to the seek below and the next sibling.
      if (!found || *found) return found;
    } else if (raw_type == "hdlr" && box_end - (start + header_len) >= 12) {
      // Version, flags and the pre-defined field come first.
      if (std::fseek(f, 8, SEEK_CUR) != 0) {
        return err(fmt::format("seek failed: {}", std::strerror(errno)));
      }
      unsigned char handler[4];
      if (auto r = read_exact(f, handler, sizeof handler); !r) {
        return err(fmt::format("hdlr handler_type read failed: {}", r.error()));
      }
      if (std::memcmp(handler, "vide", 4) == 0) return true;
    }

    // The range check comes first so that the cast cannot change the value. It sets no errno,
    // hence the EINVAL fallback.
    if (box_end > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::fseeko(f, static_cast<off_t>(box_end), SEEK_SET) != 0) {
      return err(fmt::format("seek failed: {}", std::strerror(errno != 0 ? errno : EINVAL)));
    }
  }
}

Result<bool> has_video_track(std::string_view path) {
  if (text::find_nul(path)) return err("open failed: file name contains an interior nul byte");
  // Opened non-blocking: a FIFO would otherwise hold the opening thread
  // until a writer came; on a regular file that changes nothing.
  files::UniqueFd fd = files::open_read_only(path);
  if (!fd) return err(fmt::format("open failed: {}", std::strerror(errno)));
  const auto st = files::status(fd);
  if (!st) return err(fmt::format("stat failed: {}", std::strerror(errno)));
  // fdopen takes the descriptor over only when it succeeds, so `fd` stays the owner until the
  // stream exists; giving it up earlier would leak it on failure, and keeping it afterwards would
  // close it twice.
  std::unique_ptr<std::FILE, FileCloser> f(::fdopen(fd.get(), "rb"));
  if (!f) return err(fmt::format("open failed: {}", std::strerror(errno)));
  (void)fd.release();  // the stream closes it now
  if (std::setvbuf(f.get(), nullptr, _IOFBF, kReadBuffer) != 0) {
    return err(fmt::format("open failed: {}", std::strerror(errno)));
  }
  return walk_boxes(f.get(), static_cast<uint64_t>(std::max<int64_t>(st->size, 0)), 0);
}

}  // namespace kavro::scan::video
