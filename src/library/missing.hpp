// The missing-file check's records and its judgement of removable volumes.
//
// A disk that is unplugged must not make its music "missing": a track whose
// volume is not mounted is left alone. On Linux removable and network
// volumes are mounted below /media (/media/<name> or, by the desktop's
// automounter, /media/<user>/<name>), /run/media/<user>/<name> and
// /mnt/<name>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::library {

// The counts of one missing-file check.
struct MissingCheck {
  uint32_t checked = 0;             // files looked at to a conclusion
  uint32_t newly_missing = 0;       // flagged missing by this check
  uint32_t restored = 0;            // cleared by this check
  uint32_t missing_total = 0;       // flagged missing after the check
  uint32_t skipped_unmounted = 0;   // on a volume that is not mounted
  uint32_t skipped_unreadable = 0;  // neither readable nor certainly gone

  bool operator==(const MissingCheck&) const = default;
};

// How one requested path maps to a track.
struct PathMatch {
  enum class Kind : uint8_t { Exact, UniqueBasename, AmbiguousBasename, NotFound };
  Kind kind = Kind::NotFound;
  int64_t track_id = 0;  // for Exact and UniqueBasename

  bool operator==(const PathMatch&) const = default;
};

// A folder below which volumes are mounted: a volume's mount folder is the
// component at a depth from `min_depth` to `max_depth` below `root`
// (1: <root>/<name>; 2: <root>/<user>/<name>).
struct VolumeRoot {
  std::string root;  // absolute, no trailing "/"
  unsigned min_depth = 1;
  unsigned max_depth = 1;
};
using VolumeRoots = std::vector<VolumeRoot>;

// /media (depths 1 and 2), /run/media (depth 2) and /mnt (depth 1).
const VolumeRoots& default_volume_roots();

// The name of the volume `path` lies on when that volume is not mounted, or
// nothing. Runs of "/" count as one. The mount folders looked at are those
// with something below them in the path:
// - one of them is a mount point (another device than its parent folder):
//   mounted, nothing;
// - otherwise the shallowest that is absent or unreadable (or whose parent
//   is), or that is an empty folder (a mount point with nothing mounted),
//   gives its name;
// - otherwise (folders with files in them) they are ordinary folders:
//   nothing.
// Touches no database; two metadata reads per mount folder, and a listing
// only when no volume is mounted there.
std::optional<std::string> unmounted_volume(std::string_view path, const VolumeRoots& roots);
std::optional<std::string> unmounted_volume(std::string_view path);

// The text after the last "/" ("" when the path ends in "/").
std::string_view path_basename(std::string_view path);

}  // namespace kavro::library
