// The page's video element plays local movie files through the bridge:
//
//   GET|HEAD /asset/<absolute path, each segment percent-encoded>
//
// with the HttpOnly session cookie the page was given with its WebSocket, and
// with byte ranges (206 with Content-Range; 416 for a range past the end).
// Only movie files are served, by the exact extensions .mp4 .MP4 .m4v .M4V
// .mov .MOV (a mixed-case ".Mp4" is refused); the path the request names and
// the file it resolves to must both be in that scope, and the file must be a
// regular file. Nothing else on the disk is reachable this way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/result.hpp"

namespace kavro::shell {

inline constexpr std::string_view kAssetRoutePrefix = "/asset/";

// The file a request path (without its query) names: "/asset" followed by an
// absolute path, percent-decoded. None for a malformed escape, an encoded NUL,
// an empty, "." or ".." segment, or a path that does not start with the route.
std::optional<std::string> asset_path_from_target(std::string_view target_path);

// The extension rule of the route's scope, on the path's last segment.
bool in_asset_scope(std::string_view path);

// What a Range header asks of a file of `size` bytes. Only single byte
// ranges are honoured; any other form (several ranges, another unit, bad
// syntax) is ignored and the whole file is sent, as HTTP allows.
struct RangeAnswer {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  uint64_t first = 0;  // inclusive
  uint64_t last = 0;   // inclusive; meaningful for Part
};
RangeAnswer answer_range(std::optional<std::string_view> header, uint64_t size);

// An open file of the scope, ready to be sent.
struct AssetFile {
  std::shared_ptr<const int> fd;  // closed with its last holder
  uint64_t size = 0;
  std::string_view content_type;
};

// Resolves `path` (links followed), checks the scope on both names, and
// opens it without ever blocking on a FIFO or a device. Errors are for the
// log only; the page is told "not found".
Result<AssetFile> open_asset(const std::string& path);

}  // namespace kavro::shell
