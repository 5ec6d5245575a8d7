#include "src/scan/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

int open_read_only(std::string_view path) {
  if (text::find_nul(path)) {
    errno = EINVAL;
    return -1;
  }
  const std::string p(path);
  int fd;
  do {
    // Non-blocking: a named pipe or a device with an audio name must fail
    // its read, not hold the thread until some writer appears.
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<FileSource> FileSource::open(std::string_view path) {
  if (const auto nul = text::find_nul(path)) {
    return err("nul byte found in provided data at position: " + std::to_string(*nul));
  }
  const int fd = open_read_only(path);
  if (fd < 0) return err(errno_text(errno));
  return FileSource(fd);
}

FileSource::FileSource(FileSource&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileSource::read_at(uint64_t offset, std::span<char> out) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return err(errno_text(errno));
  }
}

Result<uint64_t> FileSource::length() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return err(errno_text(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t> MemorySource::read_at(uint64_t offset, std::span<char> out) {
  if (offset >= bytes_.size()) return size_t{0};
  const size_t n = std::min<uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

}  // namespace kavro::scan
