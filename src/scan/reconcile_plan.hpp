// The decision step of a folder reconcile: given the files found on disk and
// the tracks stored under the same paths, what must change in the library.
//
// The heart of it is recognising moves. A track whose path vanished and a
// file that appeared where no track is are paired when they are plainly the
// same file (same size and modification time, or the same unique name), so
// that a renamed or moved file keeps its track: its id, rating, favourite,
// play count, playlist entries and history.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavro::watch {

// One audio file found on disk.
struct SeenFile {
  std::string path;   // invalid UTF-8 replaced
  int64_t mtime = 0;  // whole seconds; 0 when unreadable
  int64_t size = 0;   // bytes; 0 when unreadable
};

// One stored track under the paths being reconciled.
struct KnownTrack {
  std::string path;
  int64_t id = 0;
  int64_t mtime = 0;
  int64_t size = 0;
  bool missing = false;
};

struct WatchAction {
  enum class Kind : uint8_t { Import, Update, Relocate, MarkMissing, Restore };
  Kind kind = Kind::Import;
  std::string path;      // the track's path; for Relocate the old one
  std::string new_path;  // Relocate only
  int64_t id = 0;        // all but Import

  bool operator==(const WatchAction&) const = default;
};

// The actions that bring the tracks in step with the files: restores, then
// updates, then relocations (pairs by size and time, then pairs by name),
// then imports, then tracks to flag missing. Restores and updates follow
// the order of `known`; the other groups are in byte order of their paths. Callers pass seen files without repeated paths and tracks
// without repeated ids. Pure: it reads no file and no database.
//
// An empty file never takes over a vanished track: while a copy is under
// way its files are empty or short, and pairing one by name would hand a
// stranger the vanished track's history. It waits, as a new file, until it
// is written out; a later reconcile then pairs it.
std::vector<WatchAction> plan_reconcile(std::span<const SeenFile> seen,
                                        std::span<const KnownTrack> known);

}  // namespace kavro::watch
