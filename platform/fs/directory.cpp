/*
 * Walks one directory through a libc DIR stream and looks up entries relative to that same open
 * stream. open() hands the stream to a heap Handle that Closer ends, so moving a reader moves the
 * stream with it. next() advances the stream's position, while status_of() borrows only its
 * descriptor.
 */
#include "platform/fs/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kavro::files {

struct DirectoryReader::Handle {
  DIR* dir = nullptr;
};

void DirectoryReader::Closer::operator()(Handle* h) const {
  if (h == nullptr) return;
  if (h->dir != nullptr) ::closedir(h->dir);
  delete h;
}

std::optional<DirectoryReader> DirectoryReader::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  DIR* d = ::opendir(std::string(path).c_str());
  if (d == nullptr) return std::nullopt;
  return DirectoryReader(new Handle{d});
}

DirectoryReader::~DirectoryReader() = default;

std::optional<DirectoryEntry> DirectoryReader::next() {
  // A moved-from reader holds no handle and reads as an ended listing.
  if (!handle_) return std::nullopt;
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end;
    // clearing it first keeps the two apart.
    errno = 0;
    const dirent* e = ::readdir(handle_->dir);
    if (e == nullptr) return std::nullopt;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirectoryEntry entry{std::string(name), DirectoryEntry::Type::Unknown};
    switch (e->d_type) {
      case DT_REG:
        entry.type = DirectoryEntry::Type::Regular;
        break;
      case DT_DIR:
        entry.type = DirectoryEntry::Type::Directory;
        break;
      case DT_LNK:
        entry.type = DirectoryEntry::Type::Link;
        break;
      case DT_UNKNOWN:
        break;
      default:
        entry.type = DirectoryEntry::Type::Other;
        break;
    }
    return entry;
  }
}

std::optional<FileStatus> DirectoryReader::status_of(std::string_view name) const {
  if (!handle_ || name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  return status_at(::dirfd(handle_->dir), name);
}

}  // namespace kavro::files
