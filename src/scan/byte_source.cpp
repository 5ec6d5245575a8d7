#include "src/scan/byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "src/common/text.hpp"

namespace kavro::scan {

Status ByteSource::read_exact(uint64_t offset, std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = read_at(offset + done, out.subspan(done));
    if (!n) return std::move(n).take_error();
    if (*n == 0) return err("unexpected end of file");
    done += *n;
  }
  return {};
}

Result<FileSource> FileSource::open(std::string_view path) {
  if (const auto nul = text::find_nul(path)) {
    return err("nul byte found in provided data at position: " + std::to_string(*nul));
  }
  files::UniqueFd fd = files::open_read_only(path);
  if (!fd) return err(files::errno_text(errno));
  return FileSource(std::move(fd));
}

Result<size_t> FileSource::read_at(uint64_t offset, std::span<char> out) {
  return files::read_at(fd_, offset, out);
}

Result<uint64_t> FileSource::length() {
  const auto st = files::status(fd_);
  if (!st) return err(files::errno_text(errno));
  return static_cast<uint64_t>(st->size);
}

Result<size_t> MemorySource::read_at(uint64_t offset, std::span<char> out) {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

}  // namespace kavro::scan
