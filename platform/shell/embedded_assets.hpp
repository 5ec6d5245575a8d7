// The front end's files, compiled into the executable (see
// cmake/KavroWebAssetsConfig.cmake): the built front end, or the stand-in page
// under fallback/ until there is one.
#pragma once

#include <span>
#include <string_view>

namespace kavro::shell {

struct EmbeddedAsset {
  std::string_view path;     // from the root, with a leading "/": "/index.html"
  std::string_view content;  // the file's bytes
};

// Every embedded file, ordered by path.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace kavro::shell
