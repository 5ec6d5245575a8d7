#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kavro::files {
namespace {

// The path as a C string, or nullopt (errno = EINVAL) when a NUL byte would
// make the system read a shorter path than the one given.
std::optional<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  return std::string(path);
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

FileStatus from_stat(const struct stat& st) {
  FileStatus s;
  s.kind = kind_of(st.st_mode);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.mode = static_cast<unsigned>(st.st_mode & 07777);
  return s;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    const int saved = errno;  // a failed call's reason outlives the cleanup
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

UniqueFd open_read_only(std::string_view path) {
  const auto p = c_path(path);
  if (!p) return UniqueFd();
  int fd;
  do {
    fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool create_private_file(std::string_view path) {
  const auto p = c_path(path);
  if (!p) return false;
  const UniqueFd fd(::open(p->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  return static_cast<bool>(fd);
}

Result<size_t> read_at(const UniqueFd& fd, uint64_t offset, std::span<char> out) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return err(errno_text(errno));
  }
}

Status write_at(const UniqueFd& fd, uint64_t offset, std::span<const char> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return err(errno_text(EFBIG));
    const ssize_t n =
        ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) return err(errno_text(EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

UniqueFd create_unnamed_file(std::string_view dir) {
  const auto d = c_path(dir);
  if (!d) return UniqueFd();
  int fd;
  do {
    fd = ::open(d->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(fd);
  // File systems without unnamed files: a fresh name, removed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR) return UniqueFd();
  std::string name = *d + "/.kavro-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return UniqueFd();
  if (::unlink(name.c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return UniqueFd();
  }
  return UniqueFd(fd);
}

std::optional<FileStatus> status(std::string_view path) {
  const auto p = c_path(path);
  struct stat st {};
  if (!p || ::stat(p->c_str(), &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileStatus> status_at(int dir_fd, std::string_view name) {
  const auto p = c_path(name);
  struct stat st {};
  if (!p || ::fstatat(dir_fd, p->c_str(), &st, 0) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileStatus> link_status(std::string_view path) {
  const auto p = c_path(path);
  struct stat st {};
  if (!p || ::lstat(p->c_str(), &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileStatus> status(const UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<bool> open_for_writing(std::string_view path) {
  const auto p = c_path(path);
  if (!p) return std::nullopt;
  // Non-blocking: a FIFO put in place of a file must not hang the caller.
  const UniqueFd fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Should a writer open the file in the instant the lease is held, the
  // kernel tells the holder with a signal: SIGURG, which is ignored unless
  // someone asks for it, never the default SIGIO, which would end the process.
  if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return std::nullopt;
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

std::optional<std::string> real_path(std::string_view path) {
  const auto p = c_path(path);
  if (!p) return std::nullopt;
  char* resolved = ::realpath(p->c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string normal_path(std::string_view path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  const auto join = [&](std::string out, auto from, auto to) {
    for (auto it = from; it != to; ++it) {
      if (!out.empty() && out.back() != '/') out += '/';
      out += *it;
    }
    return out;
  };
  const std::string lead = absolute ? "/" : "";
  const auto up = std::find(parts.rbegin(), parts.rend(), "..");
  if (up == parts.rend()) {
    std::string out = join(lead, parts.begin(), parts.end());
    return out.empty() ? "." : out;
  }
  const auto after = up.base();  // just past the last ".."
  if (auto real = real_path(join(lead, parts.begin(), after))) {
    return join(std::move(*real), after, parts.end());
  }
  std::vector<std::string_view> kept;
  for (const std::string_view part : parts) {
    const bool climbs = part == "..";
    if (climbs && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!climbs || !absolute) {
      kept.push_back(part);
    }
  }
  std::string out = join(lead, kept.begin(), kept.end());
  return out.empty() ? "." : out;
}

std::optional<std::string> read_link(std::string_view path) {
  const auto p = c_path(path);
  if (!p) return std::nullopt;
  struct stat st {};
  if (::lstat(p->c_str(), &st) != 0) return std::nullopt;
  // The link may change between the two calls: a text that fills the
  // buffer may have been cut, and counts as a failure.
  std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
  const ssize_t n = ::readlink(p->c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  if (static_cast<size_t>(n) >= target.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  target.resize(static_cast<size_t>(n));
  return target;
}

bool set_mode(std::string_view path, unsigned mode) {
  const auto p = c_path(path);
  return p && ::chmod(p->c_str(), static_cast<mode_t>(mode)) == 0;
}

bool can_enter(std::string_view path) {
  const auto p = c_path(path);
  return p && ::access(p->c_str(), X_OK) == 0;
}

Status write_whole_file(std::string_view path, std::string_view bytes) {
  const auto p = c_path(path);
  if (!p) return err(errno_text(errno));
  UniqueFd fd(::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) return err(errno_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems cannot sync (a pipe's EINVAL, a read-only mount's EROFS
  // after a successful write); the bytes were still handed over.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return err(errno_text(errno));
  return {};
}

namespace {

// The umask, read without changing it (umask() would, for every thread).
mode_t process_umask() {
  mode_t mask = 022;
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return mask;
  std::array<char, 4096> buf{};
  const ssize_t n = ::read(fd.get(), buf.data(), buf.size() - 1);
  if (n <= 0) return mask;
  const std::string_view text(buf.data(), static_cast<size_t>(n));
  const size_t at = text.find("Umask:");
  if (at == std::string_view::npos) return mask;
  unsigned value = 0;
  size_t i = at + 6;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i) {
    value = value * 8 + static_cast<unsigned>(text[i] - '0');
    any = true;
  }
  return any ? static_cast<mode_t>(value & 0777) : mask;
}

}  // namespace

namespace {

// As the system's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

// The folder of a path ("." when it names none) and the name in it.
std::pair<std::string, std::string> split_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string join_folder(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// The file a write through `path` changes: symbolic links in the last
// component are followed to the entry they name, which may not exist yet.
struct WriteTarget {
  std::string path;
  std::optional<struct stat> existing;
};

Result<WriteTarget> write_target(std::string path) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return WriteTarget{std::move(path), std::nullopt};
      return err(errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return WriteTarget{std::move(path), st};
    if (hops == kMaxLinkHops) return err(errno_text(ELOOP));
    auto text = read_link(path);
    if (!text) return err(errno_text(errno));
    if (text->empty()) return err(errno_text(ENOENT));
    path = text->front() == '/' ? std::move(*text) : join_folder(split_folder(path).first, *text);
  }
}

constexpr std::string_view kNotRegular = "not a regular file";

// Why an existing entry cannot be replaced by a file: renaming over a folder,
// a pipe, a device or a socket would put a file in its place.
std::optional<std::string> refusal(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
  return std::nullopt;
}

// Writes every byte and syncs; 0 or the errno of the failure.
int write_all_synced(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

}  // namespace

Status replace_file(std::string_view path, std::string_view bytes) {
  const auto p = c_path(path);
  if (!p || p->empty()) return err(errno_text(p ? ENOENT : errno));
  // Through a link to the file it names, so the link stays a link. A folder,
  // a pipe, a device or a socket in the way is refused before anything is
  // created: renaming over it would put a file in its place.
  auto target = write_target(*p);
  if (!target) return std::move(target).take_error();
  if (target->existing) {
    if (auto why = refusal(*target->existing)) return err(std::move(*why));
  }
  const auto [dir, name] = split_folder(target->path);
  // Cut so that a name near the system's limit still leaves room for the
  // temporary file's own.
  std::string temp = join_folder(dir, "." + name.substr(0, 200) + ".XXXXXX");
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return err(errno_text(errno));
  const auto fail = [&](int e) {
    ::unlink(temp.c_str());
    return err(errno_text(e));
  };
  mode_t mode = 0;
  if (const auto& old = target->existing) {
    mode = old->st_mode & 07777;
    // Only a privileged writer can give the file back to its owner; anyone
    // else makes it their own, as any editor that saves by renaming does.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      (void)::fchown(fd.get(), old->st_uid, old->st_gid);
    }
  } else {
    mode = 0644 & ~process_umask();
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (const int e = write_all_synced(fd.get(), bytes); e != 0) return fail(e);
  if (::close(fd.release()) != 0) return fail(errno);
  // Something other than a file may have taken the name while the bytes
  // were written.
  struct stat now {};
  if (::lstat(target->path.c_str(), &now) == 0) {
    if (auto why = refusal(now)) {
      ::unlink(temp.c_str());
      return err(std::move(*why));
    }
  }
  if (::rename(temp.c_str(), target->path.c_str()) != 0) return fail(errno);
  return {};
}

bool remove_file(std::string_view path) {
  const auto p = c_path(path);
  return p && ::unlink(p->c_str()) == 0;
}

FileBytes read_regular_file(std::string_view path, size_t max_bytes) {
  FileBytes out;
  const auto fail = [&out](ReadFailure why) -> FileBytes& {
    out.failure = why;
    if (why == ReadFailure::System) out.error = errno_text(errno);
    out.bytes.clear();
    return out;
  };
  const auto refused = [&](const FileStatus& st) -> std::optional<ReadFailure> {
    if (st.size > 0 && static_cast<uint64_t>(st.size) > max_bytes) return ReadFailure::TooLarge;
    // A FIFO would block the open until a writer came; a device may never end.
    if (st.kind != FileKind::Regular && st.kind != FileKind::Directory) {
      return ReadFailure::NotRegular;
    }
    return std::nullopt;
  };

  const auto before = status(path);
  if (!before) return fail(ReadFailure::System);
  if (const auto why = refused(*before)) return fail(*why);
  const UniqueFd fd = open_read_only(path);
  if (!fd) return fail(ReadFailure::System);
  // The name may have been pointed at something else since the first look.
  const auto opened = status(fd);
  if (!opened) return fail(ReadFailure::System);
  if (const auto why = refused(*opened); why == ReadFailure::NotRegular) return fail(*why);

  out.bytes.reserve(
      std::min<size_t>(static_cast<size_t>(std::max<int64_t>(opened->size, 0)), max_bytes));
  std::array<uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReadFailure::System);
    }
    if (n == 0) break;
    if (out.bytes.size() + static_cast<size_t>(n) > max_bytes) return fail(ReadFailure::TooLarge);
    out.bytes.insert(out.bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return out;
}

}  // namespace kavro::files
