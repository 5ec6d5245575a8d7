/*
 * Cuts a path's text at its last slash and last dot, returning views into the caller's characters,
 * which must outlive them.
 */
#include "platform/fs/path.hpp"

#include "src/common/text.hpp"

namespace kavro::files {

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> extension(std::string_view path) {
  const std::string_view name = file_name(path);
  if (name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // "a.tar.gz" has its last dot at 5 and gives "gz"; "a." gives an empty extension, not nullopt.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool has_extension(std::string_view path, std::string_view lower) {
  const auto ext = extension(path);
  return ext && text::ascii_iequals(*ext, lower);
}

}  // namespace kavro::files
