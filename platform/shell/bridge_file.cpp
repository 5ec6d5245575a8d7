/*
 * Keeps the player's per-session files in an owner-only directory. runtime_dir makes or checks
 * that directory, whose path callers then pass to the writers; these share write_private_file,
 * which fills a temporary file and renames it. BridgeFile remembers the device and inode of what
 * it wrote, and that identity decides whether its removal may delete. read_bridge_file takes the
 * same JSON back, checking the type of each field before using it.
 */
#include "platform/shell/bridge_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavro::shell {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Makes `dir` (mode 0700) or accepts it when it already is a private
// directory of this user.
Status private_dir(const std::string& dir) {
  // Creating first and inspecting only on EEXIST leaves no gap between a check and the creation.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return err(fmt::format("cannot create {}: {}", dir, errno_text()));
  struct stat st {};
  // lstat does not follow links, so a symlink under this name fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0)
    return err(fmt::format("cannot inspect {}: {}", dir, errno_text()));
  // One group or other bit is enough to refuse: 0700 & 077 is 0, while 0750 & 077 is 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return err(fmt::format("refusing to use {}: not a private directory of this user", dir));
  }
  return {};
}

// Writes `text` to `dir`/`name` with mode 0600 through `name`.tmp.
Result<std::string> write_private_file(const std::string& dir, std::string_view name,
                                       std::string_view text) {
  const std::string path = fmt::format("{}/{}", dir, name);
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on a new file. The mode argument counts only on creation, so a leftover opened
  // here would keep its old permissions.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(fmt::format("cannot create {}: {}", tmp, errno_text()));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close and unlink, which may overwrite errno.
      const std::string why = errno_text();
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(fmt::format("cannot write {}: {}", tmp, why));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Within one directory the rename swaps the name in a single step. It also puts a new inode
  // under `path`, which BridgeFile::remove relies on.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(tmp.c_str());
    return err(fmt::format("cannot move {} into place: {}", path, why));
  }
  return path;
}

}  // namespace

Result<RuntimeDir> runtime_dir() {
  RuntimeDir out;
  std::string base;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    const std::string tmp_root = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    base = fmt::format("{}/kavro-runtime-{}", tmp_root, ::getuid());
    // The fallback's parent is checked as well as the player's own directory. With uid 1000 and no
    // TMPDIR the result is /tmp/kavro-runtime-1000/kavro-player.
    if (auto s = private_dir(base); !s) return std::move(s).take_error();
    out.fallback = true;
  }
  out.path = base + "/kavro-player";
  if (auto s = private_dir(out.path); !s) return std::move(s).take_error();
  return out;
}

Result<BridgeFile> BridgeFile::write(const std::string& dir, const BridgeFileInfo& info) {
  nlohmann::ordered_json j;
  j["url"] = info.url;
  j["port"] = info.port;
  j["token"] = info.token;
  j["pid"] = info.pid;
  auto path = write_private_file(dir, "bridge.json", j.dump(2) + "\n");
  if (!path) return std::move(path).take_error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return err(fmt::format("cannot inspect {}: {}", *path, errno_text()));
  }
  BridgeFile file;
  file.path_ = std::move(path).value();
  file.dev_ = st.st_dev;
  file.ino_ = st.st_ino;
  return file;
}

// The exchange leaves other.path_ empty, so the destructor of `other` deletes nothing; a plain
// string move promises no particular value.
BridgeFile::BridgeFile(BridgeFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), dev_(other.dev_), ino_(other.ino_) {}

BridgeFile& BridgeFile::operator=(BridgeFile&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first, since its path is about to be overwritten.
    remove();
    path_ = std::exchange(other.path_, {});
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

BridgeFile::~BridgeFile() { remove(); }

void BridgeFile::remove() {
  if (path_.empty()) return;
  struct stat st {};
  // A second player's rename puts another inode under this path, so the comparison fails and its
  // file stays.
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  // An empty path marks nothing held, so a second call or the destructor does nothing.
  path_.clear();
}

Result<BridgeFileInfo> read_bridge_file(const std::string& dir) {
  const std::string path = fmt::format("{}/bridge.json", dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("cannot open {}: {}", path, errno_text()));
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the append, so the text can pass 16384 bytes by one buffer at most, 17408 in
    // all. A read error ends the loop like the end of the file, and the checks below judge what
    // was read.
    if (n <= 0 || text.size() > 16 * 1024) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // With exceptions off, bad JSON gives a discarded value, which is no object and is refused
  // below.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string() || !j.contains("pid") ||
      !j["pid"].is_number_integer() || !j.contains("port") || !j["port"].is_number_unsigned() ||
      !j.contains("token") || !j["token"].is_string()) {
    return err(fmt::format("{} is not a bridge file", path));
  }
  BridgeFileInfo info;
  info.url = j["url"].get<std::string>();
  info.port = static_cast<uint16_t>(j["port"].get<uint64_t>());
  info.token = j["token"].get<std::string>();
  info.pid = j["pid"].get<int64_t>();
  return info;
}

Result<std::string> write_launch_page(const std::string& dir, const std::string& url) {
  // The address is ours (digits and hex), so it needs no escaping here.
  const std::string page = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url={}\">\n"
      "<title>KAVRO Player Tolvane</title>\n",
      url);
  return write_private_file(dir, "launch.html", page);
}

Result<std::string> write_private_page(const std::string& dir, std::string_view name,
                                       std::string_view html) {
  return write_private_file(dir, name, html);
}

void remove_file(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace kavro::shell
