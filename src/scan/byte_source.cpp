/*
 * Serves reads at a byte offset from a plain file, from a file with two windows kept in memory, or
 * from a view of bytes. Callers pass the offset each time, so reads may come in any order;
 * read_exact repeats whichever read_at the object has until its buffer is full. The cached source
 * changes its windows on a miss, so even reads on one object need a lock between threads.
 */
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
    // The buffer still has room here, so zero bytes means the data has ended; without this test
    // the loop would never finish.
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

Result<CachedFileSource> CachedFileSource::open(std::string_view path) {
  if (const auto nul = text::find_nul(path)) {
    return err("nul byte found in provided data at position: " + std::to_string(*nul));
  }
  files::UniqueFd fd = files::open_read_only(path);
  if (!fd) return err(files::errno_text(errno));
  const auto st = files::status(fd);
  if (!st) return err(files::errno_text(errno));
  // A size of zero or below is stored as length 0, so the cast cannot turn a negative one into a
  // huge length.
  return CachedFileSource(std::move(fd), st->size > 0 ? static_cast<uint64_t>(st->size) : 0);
}

Result<size_t> CachedFileSource::read_at(uint64_t offset, std::span<char> out) {
  if (out.empty()) return size_t{0};
  const auto copy_from = [&](const Window& w) -> std::optional<size_t> {
    if (w.bytes.empty() || offset < w.offset) return std::nullopt;
    const uint64_t end = w.offset + w.bytes.size();
    // A window that reaches the end of the file answers reads past it too.
    const bool to_end = end >= length_;
    // A window must hold the whole read unless it reaches the file's end, where a short answer is
    // right. With a window over 3616..20000 of a 20000-byte file, 128 bytes asked at 19990 give
    // 10.
    if (offset + out.size() > end && !(to_end && offset <= end)) return std::nullopt;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), end - offset));
    if (n > 0) std::memcpy(out.data(), w.bytes.data() + (offset - w.offset), n);
    return n;
  };
  for (const Window& w : windows_) {
    if (auto n = copy_from(w)) return *n;
  }
  if (out.size() >= kWindow) return files::read_at(fd_, offset, out);

  // Fill a window around the read; near the end it ends at the end, so the
  // tag footers that readers look for there come with one call.
  Window& w = windows_[next_];
  // Refills take turns, so a window at the head survives one miss at the end of the file.
  next_ = 1 - next_;
  uint64_t start = offset;
  // In a 20000-byte file a miss at 19000 starts the window at 20000 - 16384 = 3616. Files no
  // longer than a window are left out, as the subtraction would wrap.
  if (length_ > kWindow && start + kWindow > length_ && offset < length_) start = length_ - kWindow;
  w.bytes.resize(kWindow);
  auto n = files::read_at(fd_, start, std::span<char>(w.bytes.data(), w.bytes.size()));
  if (!n) {
    // The buffer was already resized under its old offset; emptied, it matches no later read.
    w.bytes.clear();
    return std::move(n).take_error();
  }
  w.offset = start;
  w.bytes.resize(*n);
  if (w.bytes.empty()) return size_t{0};
  if (auto got = copy_from(w)) return *got;
  // The file is shorter than it was: read what is there.
  return files::read_at(fd_, offset, out);
}

Result<size_t> MemorySource::read_at(uint64_t offset, std::span<char> out) {
  // Tested first so that the subtraction below cannot wrap.
  if (offset >= bytes_.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

}  // namespace kavro::scan
