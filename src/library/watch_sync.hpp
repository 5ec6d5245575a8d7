// The records of folder watching: a stored watch folder and the counts of
// one reconcile.
#pragma once

#include <cstdint>
#include <string>

namespace kavro::library {

struct WatchFolderRow {
  std::string path;
  int64_t added_at = 0;  // seconds since the Unix epoch

  bool operator==(const WatchFolderRow&) const = default;
};

struct WatchSync {
  uint32_t imported = 0;   // files added as new tracks
  uint32_t updated = 0;    // tracks re-read because their file changed
  uint32_t relocated = 0;  // tracks moved to a new path
  uint32_t missing = 0;    // tracks flagged missing
  uint32_t restored = 0;   // missing tracks flagged present again
  uint32_t failed = 0;     // files whose tags could not be read
  uint32_t albums = 0;     // library totals after the reconcile
  uint32_t tracks = 0;
  uint32_t missing_total = 0;

  // Something in the library changed (failures and totals do not count).
  bool changed() const {
    return imported != 0 || updated != 0 || relocated != 0 || missing != 0 || restored != 0;
  }
  bool operator==(const WatchSync&) const = default;
};

}  // namespace kavro::library
