// Showing a file in the desktop's file manager, and file:// addresses for
// handing paths to other programs without their being read as options.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/common/result.hpp"

namespace kavro::shell {

// "file://" and the absolute `path` with every byte outside the unreserved
// set and "/" percent-encoded; none for a path that is not absolute or holds
// a NUL.
std::optional<std::string> file_uri(std::string_view path);

// The folder part of an absolute path ("/a/b/c" -> "/a/b", "/a" -> "/").
std::string parent_folder(std::string_view path);

// Asks the session's file manager (org.freedesktop.FileManager1, ShowItems)
// to show `path` selected in its folder, without waiting for it. Without such
// a service it opens the folder with the desktop's opener instead and returns
// that opener's process id, which the caller must reap (wait_for_opener).
// Fails only when neither could be started.
Result<std::optional<int>> reveal_in_file_manager(std::string_view path);

}  // namespace kavro::shell
