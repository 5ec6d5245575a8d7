// Adding files by hand: importing one file and scanning a folder.
//
// Reading a file can take long (a large folder, a slow or network disk), and
// every other user of the library waits while the database lock is held. So
// files are never read under the lock: the scan decides under a short hold
// which files changed, extracts them with the lock free (several at a time),
// and then writes everything in one transaction, so that a scan is still
// all or nothing. Progress is reported with the lock free as well, since the
// listener may well ask the library something.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/path.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"
#include "src/common/text.hpp"
#include "src/library/library_db.hpp"
#include "src/library/tracks.hpp"
#include "src/scan/extract.hpp"
#include "src/scan/walk.hpp"

namespace kavro::library {
namespace {

using scan::ExtractedTrack;
using sqlite::Connection;

// Extraction is mostly parsing, so it scales with cores; more threads than
// this only add contention on the disk.
constexpr unsigned kMaxExtractThreads = 8;

bool importable(std::string_view path) {
  if (const auto ext = files::extension(path); ext && text::is_valid_utf8(*ext)) {
    const std::string lower = text::ascii_lower(*ext);
    if (lower == "m4v" || lower == "mov") return true;
  }
  return scan::is_audio_file(path);
}

void report_progress(const ProgressFn& progress, uint32_t processed, uint32_t total) {
  if (!progress) return;
  // Progress is a courtesy to the front end; a listener that fails must not
  // fail the scan.
  try {
    progress(processed, total);
  } catch (...) {
  }
}

uint32_t clamp_u32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

enum class Plan : uint8_t { Extract, Unchanged, BadName };

// Extracts the planned files on a few threads while the caller takes the
// results in list order. Only one picture per album is kept in memory: the
// write stores the first picture of a new album and ignores the others, so
// holding every file's picture until then would only cost memory.
class ExtractionPool {
 public:
  ExtractionPool(const std::vector<scan::ScannedFile>& files, const std::vector<Plan>& plan,
                 const ExtractFn& extract, std::set<AlbumKey> albums_with_art)
      : files_(files),
        extract_(extract),
        albums_with_art_(std::move(albums_with_art)),
        results_(files.size()) {
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan[i] == Plan::Extract) work_.push_back(i);
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min<size_t>({cores, kMaxExtractThreads, work_.size()});
    try {
      for (size_t t = 0; t < threads; ++t)
        threads_.emplace_back([this] {
          sys::name_this_thread("import-read");
          run();
        });
    } catch (const std::system_error&) {
      // Fewer threads only make the scan slower; with none at all, take()
      // reads each file itself.
    }
  }

  ~ExtractionPool() {
    {
      std::lock_guard lock(mutex_);
      next_ = work_.size();  // nothing new is started
    }
    for (auto& t : threads_) t.join();
  }

  ExtractionPool(const ExtractionPool&) = delete;
  ExtractionPool& operator=(const ExtractionPool&) = delete;

  // Waits for file `i` (one that was planned for extraction) and hands its
  // result over.
  Result<ExtractedTrack> take(size_t i) {
    if (threads_.empty()) {
      Result<ExtractedTrack> r = extract_safely(files_[i].path);
      std::lock_guard lock(mutex_);
      if (r) keep_first_picture(i, *r);
      return r;
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return results_[i].has_value(); });
    Result<ExtractedTrack> r = std::move(*results_[i]);
    results_[i].reset();
    return r;
  }

 private:
  void run() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mutex_);
        if (next_ >= work_.size()) return;
        i = work_[next_++];
      }
      Result<ExtractedTrack> r = extract_safely(files_[i].path);
      std::lock_guard lock(mutex_);
      if (r) keep_first_picture(i, *r);
      results_[i] = std::move(r);
      done_.notify_all();
    }
  }

  Result<ExtractedTrack> extract_safely(const std::string& path) {
    try {
      return extract_(path);
    } catch (const std::exception& e) {
      return err(e.what());
    } catch (...) {
      return err("extraction failed");
    }
  }

  // Called under the mutex when file `i` has been read.
  void keep_first_picture(size_t i, ExtractedTrack& track) {
    if (!track.artwork || track.artwork->empty()) return;
    auto key = album_key_for(track);
    if (!key || albums_with_art_.count(*key) > 0) {
      track.artwork.reset();
      return;
    }
    auto [it, inserted] = picture_holder_.try_emplace(std::move(*key), i);
    if (inserted) return;
    const size_t held = it->second;
    if (held < i) {
      track.artwork.reset();
      return;
    }
    // An earlier file of the album finished later, and its picture is the
    // one the write would store. The later file's result is still here:
    // results are taken in list order, and this earlier one was not ready.
    if (results_[held] && results_[held]->ok()) {
      (*results_[held])->artwork.reset();
    }
    it->second = i;
  }

  const std::vector<scan::ScannedFile>& files_;
  const ExtractFn& extract_;
  const std::set<AlbumKey> albums_with_art_;
  std::vector<size_t> work_;

  std::mutex mutex_;
  std::condition_variable done_;
  size_t next_ = 0;
  std::vector<std::optional<Result<ExtractedTrack>>> results_;
  std::map<AlbumKey, size_t> picture_holder_;
  std::vector<std::thread> threads_;
};

// Albums that already have a picture: no file of theirs needs to keep one.
Result<std::set<AlbumKey>> albums_with_artwork(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT a.title, a.artist FROM albums a WHERE EXISTS "
      "(SELECT 1 FROM artwork w WHERE w.album_id = a.id)");
  if (!stmt) return std::move(stmt).take_error();
  std::set<AlbumKey> keys;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return keys;
    auto title = stmt->column<std::string>(0);
    auto artist = stmt->column<std::optional<std::string>>(1);
    // A title that cannot be read cannot match a file's album either.
    if (title && artist) keys.insert(AlbumKey{std::move(*title), std::move(*artist)});
  }
}

}  // namespace

Result<std::optional<TrackRow>> LibraryDb::import_file(std::string_view path) {
  if (!importable(path)) return std::optional<TrackRow>{};

  const auto [mtime, size] = scan::file_meta(path);
  auto track = scan::extract(path);
  if (!track) return std::move(track).take_error();

  auto stored = with_conn([&](Connection& c) -> Status {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    if (auto s = TrackStore(c).store(*track, mtime, size); !s) return s;
    return tx->commit();
  });
  if (!stored) return std::move(stored).take_error();
  return track_by_path(path);
}

Result<ScanSummary> LibraryDb::scan_folder(std::string_view root, const ProgressFn& progress) {
  return scan_folder(root, progress, [](std::string_view path) { return scan::extract(path); });
}

Result<ScanSummary> LibraryDb::scan_folder(std::string_view root, const ProgressFn& progress,
                                           const ExtractFn& extract) {
  // A folder that cannot be walked is a failed import, not an empty one.
  if (auto s = scan::check_walk_root(root); !s) return std::move(s).take_error();
  // The walk is finished before anything else happens: files that appear
  // during the scan wait for the next one.
  std::vector<scan::ScannedFile> files;
  auto walk = scan::iter_audio_files(root);
  while (auto f = walk.next()) files.push_back(std::move(*f));

  ScanSummary summary;
  const auto finish = [&]() -> Result<ScanSummary> {
    auto totals = count_all();
    if (!totals) return std::move(totals).take_error();
    summary.albums = totals->albums;
    summary.tracks = totals->tracks;
    return summary;
  };
  if (files.empty()) return finish();

  // Which files need reading, decided in one short hold.
  std::vector<Plan> plan(files.size(), Plan::Extract);
  std::set<AlbumKey> art_keys;
  auto planned = with_conn([&](Connection& c) -> Status {
    auto unchanged = UnchangedCheck::prepare(c);
    if (!unchanged) return std::move(unchanged).take_error();
    for (size_t i = 0; i < files.size(); ++i) {
      // A name that is not UTF-8 has no text that names the file again.
      if (files[i].lossy_path) {
        plan[i] = Plan::BadName;
        continue;
      }
      auto same = (*unchanged)(files[i].path, files[i].mtime);
      if (!same) return std::move(same).take_error();
      if (*same) plan[i] = Plan::Unchanged;
    }
    auto keys = albums_with_artwork(c);
    if (!keys) return std::move(keys).take_error();
    art_keys = std::move(keys).value();
    return {};
  });
  if (!planned) return std::move(planned).take_error();

  // Read with the lock free; report each file in list order once it and
  // every file before it are settled.
  struct Ready {
    size_t index;
    ExtractedTrack track;
  };
  std::vector<Ready> ready;
  {
    ExtractionPool pool(files, plan, extract, std::move(art_keys));
    const uint32_t total = clamp_u32(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      switch (plan[i]) {
        case Plan::Unchanged:
          ++summary.skipped;
          break;
        case Plan::BadName:
          log("[scan] skipped {}: file name is not valid UTF-8", files[i].path);
          ++summary.skipped;
          break;
        case Plan::Extract: {
          auto track = pool.take(i);
          if (track) {
            ready.push_back({i, std::move(track).value()});
            ++summary.scanned;
          } else {
            log("[scan] extract failed {}: {}", files[i].path, track.error());
            ++summary.skipped;
          }
          break;
        }
      }
      report_progress(progress, clamp_u32(i + 1), total);
    }
  }

  if (!ready.empty()) {
    auto written = with_conn([&](Connection& c) -> Status {
      auto tx = sqlite::Transaction::begin(c);
      if (!tx) return std::move(tx).take_error();
      TrackStore store(c);
      for (const Ready& r : ready) {
        const scan::ScannedFile& f = files[r.index];
        if (auto s = store.store(r.track, f.mtime, f.size); !s) return s;
      }
      return tx->commit();
    });
    if (!written) return std::move(written).take_error();
  }
  return finish();
}

}  // namespace kavro::library
