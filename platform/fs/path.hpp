// What a path's text says, without touching the disk.
#pragma once

#include <optional>
#include <string_view>

namespace kavro::files {

// The file name: what follows the last slash (empty when the path ends in
// one, since it then names a directory).
std::string_view file_name(std::string_view path);

// The file name's extension: what follows its last dot, as written. A name
// without a dot has none, and so has one whose only dot leads it (a hidden
// file such as ".dsf"); "." and ".." have none.
std::optional<std::string_view> extension(std::string_view path);

// True when the extension, ASCII letters compared without case, is `lower`
// (given in lower case, without the dot).
bool has_extension(std::string_view path, std::string_view lower);

}  // namespace kavro::files
