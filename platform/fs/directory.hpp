// Listing a directory one entry at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/fs.hpp"

namespace kavro::files {

struct DirectoryEntry {
  enum class Type { Unknown, Regular, Directory, Link, Other };
  std::string name;
  // What the directory listing says without a further look at the entry;
  // Unknown on file systems that do not say.
  Type type = Type::Unknown;
};

// The entries of one directory in the order the file system lists them,
// "." and ".." left out. Closed with the object.
class DirectoryReader {
 public:
  // Nullopt with errno set when the directory cannot be opened.
  static std::optional<DirectoryReader> open(std::string_view path);

  DirectoryReader(DirectoryReader&&) noexcept = default;
  DirectoryReader& operator=(DirectoryReader&&) noexcept = default;
  ~DirectoryReader();

  // The next entry; nullopt at the end, or on a read error that ends the
  // listing.
  std::optional<DirectoryEntry> next();

  // What the entry `name` of this directory is, following links, looked up
  // from the open directory rather than by a whole path; nullopt with errno
  // set.
  std::optional<FileStatus> status_of(std::string_view name) const;

 private:
  struct Handle;
  struct Closer {
    void operator()(Handle* h) const;
  };
  explicit DirectoryReader(Handle* h) : handle_(h) {}
  std::unique_ptr<Handle, Closer> handle_;
};

}  // namespace kavro::files
