/*
 * Creates owner-only folders and files through POSIX calls that share no state. The caller keeps
 * the order: folder, open, write, sync, then rename onto the final name. Failures return as error
 * text, or through errno where a descriptor or bool is returned.
 */
#include "platform/fs/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kavro::files {

namespace {

// A NUL would end the C string early, so the system would act on a shorter path.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Status make_private_dirs(std::string_view path) {
  if (path.empty() || has_nul(path)) return err(errno_text(EINVAL));
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Each prefix in turn; a prefix that exists is left as it is, except the
  // folder itself, which is narrowed to 0700.
  for (size_t pos = p.find('/', 1);; pos = p.find('/', pos + 1)) {
    // "/a/b" gives "/a", then "/a/b"; searching from index 1 skips the leading slash.
    const std::string part = pos == std::string::npos ? p : p.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0) {
      // Saved first, since stat may overwrite errno.
      const int e = errno;
      struct stat st {};
      if (e != EEXIST || ::stat(part.c_str(), &st) != 0) return err(errno_text(e));
      if (!S_ISDIR(st.st_mode)) return err(errno_text(ENOTDIR));
    }
    if (pos == std::string::npos) break;
  }
  (void)::chmod(p.c_str(), 0700);
  return {};
}

UniqueFd create_private_for_write(std::string_view path) {
  if (has_nul(path)) {
    errno = EINVAL;
    return UniqueFd();
  }
  const std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The mode given to open applies only to a file it creates.
  if (fd) (void)::fchmod(fd.get(), 0600);
  return fd;
}

Status write_all(const UniqueFd& fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    // After 4 of 10 bytes, the next write starts at offset 4 with 6 left.
    done += static_cast<size_t>(n);
  }
  return {};
}

bool sync_file(const UniqueFd& fd) { return ::fsync(fd.get()) == 0; }

Status rename_file(std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return err(errno_text(EINVAL));
  if (std::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return err(errno_text(errno));
  }
  return {};
}

}  // namespace kavro::files
