// Files only their owner may read: cache folders created 0700 from the start
// and files written through a temporary name and one rename, so a reader
// never sees half a file.
#pragma once

#include <string_view>

#include "platform/fs/fs.hpp"
#include "src/common/result.hpp"

namespace kavro::files {

// Creates `path` and its missing parents, each new folder 0700 (never wider,
// whatever the umask); an existing folder is set to 0700. The error is the
// system's text.
Status make_private_dirs(std::string_view path);

// Opens `path` for writing, created or truncated, 0600 (an existing file is
// set to 0600); a symbolic link is not followed. Invalid with errno set.
UniqueFd create_private_for_write(std::string_view path);

// Writes every byte, retrying short and interrupted writes.
Status write_all(const UniqueFd& fd, std::string_view bytes);

// Flushes data and metadata to storage; false with errno set.
bool sync_file(const UniqueFd& fd);

// Renames `from` onto `to`, replacing it. The error is the system's text.
Status rename_file(std::string_view from, std::string_view to);

}  // namespace kavro::files
