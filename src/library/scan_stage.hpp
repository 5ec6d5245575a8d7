// A folder scan's work in progress: the files the walk found and what was
// read from each, kept in a private temporary database file instead of in
// memory. A scan of half a million files then needs no more memory than a
// scan of a hundred, and the library itself is written only once everything
// has been read, in one transaction, so a scan stays all or nothing.
//
// The file is SQLite's own anonymous temporary database: nobody else can
// open it, and it is gone when the stage is closed or the process ends.
// Used by one thread at a time; holds no lock of the library.
//
// Pictures wait beside it in a PictureSpool: a plain unnamed file that the
// threads reading files write into as they go, each picture once, and that
// the library write reads each picture back from once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/fs/fs.hpp"
#include "src/common/result.hpp"
#include "src/library/sqlite.hpp"
#include "src/library/tracks.hpp"
#include "src/scan/extracted_track.hpp"
#include "src/scan/walk.hpp"

namespace kavro::library {

// A file of the walk and its place in it (1 for the first file).
struct StagedFile {
  int64_t seq = 0;
  scan::ScannedFile file;
};

// Where one picture lies in a PictureSpool.
struct PictureRef {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Pictures on their way to the library, in an unnamed temporary file in the
// folder SQLite keeps its own temporary files in. Nobody else can open it
// and it is gone when the spool is closed, whatever ends the process.
class PictureSpool {
 public:
  static Result<PictureSpool> open();

  PictureSpool(PictureSpool&& other) noexcept
      : fd_(std::move(other.fd_)), end_(other.end_.load()) {}
  PictureSpool& operator=(PictureSpool&&) = delete;
  PictureSpool(const PictureSpool&) = delete;
  PictureSpool& operator=(const PictureSpool&) = delete;
  ~PictureSpool() = default;

  // Keeps a copy of `picture`; any number of threads may add at once.
  Result<PictureRef> add(std::span<const uint8_t> picture);
  // The picture at `ref`, into `out` (whose memory is reused).
  Status read(const PictureRef& ref, std::vector<uint8_t>& out) const;

 private:
  explicit PictureSpool(files::UniqueFd fd) : fd_(std::move(fd)) {}
  files::UniqueFd fd_;
  std::atomic<uint64_t> end_{0};
};

class ScanStage {
 public:
  static Result<ScanStage> open();

  ScanStage(ScanStage&&) noexcept = default;
  ScanStage& operator=(ScanStage&&) = delete;
  ScanStage(const ScanStage&) = delete;
  ScanStage& operator=(const ScanStage&) = delete;
  ~ScanStage() = default;

  // Appends the next file of the walk.
  Status add_file(const scan::ScannedFile& file);
  // How many files were added.
  int64_t file_count() const { return files_; }
  // Up to `limit` files that follow `after_seq` in walk order; none at the end.
  Status files_after(int64_t after_seq, size_t limit, std::vector<StagedFile>& out);

  // What was read from the file with `seq`, with its picture in the spool
  // (the track's own artwork is not kept). The picture is kept only when it
  // is the first one staged for its album and is not empty; the rest of the
  // track is kept whole.
  Status add_track(int64_t seq, int64_t mtime, int64_t size, const scan::ExtractedTrack& track,
                   std::optional<PictureRef> picture);

  // Visits the staged tracks in walk order, each with its album's picture
  // when this track is the one that brought it.
  using TrackVisitor = std::function<Status(const scan::ExtractedTrack& track, int64_t mtime,
                                            int64_t size, std::optional<PictureRef> picture)>;
  Status for_each_track(const TrackVisitor& visit);

 private:
  explicit ScanStage(sqlite::Connection conn) : conn_(std::move(conn)) {}
  Result<sqlite::Statement*> statement(size_t slot);

  sqlite::Connection conn_;
  std::array<std::optional<sqlite::Statement>, 5> statements_;
  int64_t files_ = 0;
};

}  // namespace kavro::library
