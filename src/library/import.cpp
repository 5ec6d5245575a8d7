// Adding files by hand: importing one file and scanning a folder.
//
// Reading a file can take long (a large folder, a slow or network disk), and
// every other user of the library waits while the database lock is held. So
// files are never read under the lock: the scan decides under short holds
// which files changed, extracts them with the lock free (several at a time),
// and then writes everything in one transaction, so that a scan is still
// all or nothing. What the walk found and what was read wait on disk in a
// ScanStage until that write, and only a small window of files is in flight
// at any time, so the memory a scan needs does not grow with the number of
// files. Progress is reported with the lock free as well, since the listener
// may well ask the library something.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/fs/path.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"
#include "src/common/text.hpp"
#include "src/library/library_db.hpp"
#include "src/library/scan_stage.hpp"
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

// One file of the walk on its way through the scan.
struct Item {
  int64_t seq = 0;
  scan::ScannedFile file;
  Plan plan = Plan::Extract;
  bool started = false;
  // The file's picture was left unread because an earlier file of its
  // album was reading one.
  bool picture_skipped = false;
  std::optional<Result<ExtractedTrack>> result;
  // The picture the reading thread put in the spool, if any; a failure to
  // keep it fails the scan.
  std::optional<PictureRef> picture;
  Status spooled;
};

// What reading one file gave.
struct Reading {
  Result<ExtractedTrack> track;
  bool picture_skipped = false;
  std::optional<PictureRef> picture;
  Status spooled;
};

// Extracts files on a few threads while the caller adds files at the back
// and takes them from the front, in walk order. At most `capacity` files
// are in flight, so what is held in memory (the pictures above all) does
// not depend on how many files the scan has.
class ExtractionWindow {
 public:
  // `custom` reads each file in place of scan::extract; with none, a picture
  // the scan will not store is not even read, and one it may store goes
  // straight from the reading thread into `spool`.
  ExtractionWindow(const ExtractFn* custom, const std::set<AlbumKey>& albums_with_art,
                   PictureSpool& spool)
      : custom_(custom), albums_with_art_(albums_with_art), spool_(spool) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::min(cores, kMaxExtractThreads);
    // Enough files ahead that no thread waits for the caller, few enough
    // that their pictures stay small.
    capacity_ = 4 * static_cast<size_t>(threads) + 4;
    wake_batch_ = std::max<size_t>(1, capacity_ / 4);
    thread_count_ = threads;
  }

  ~ExtractionWindow() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  ExtractionWindow(const ExtractionWindow&) = delete;
  ExtractionWindow& operator=(const ExtractionWindow&) = delete;

  bool full() const { return items_.size() >= capacity_; }
  bool empty() const { return items_.empty(); }

  void push(Item item) {
    const bool work = item.plan == Plan::Extract;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      if (work) {
        ++unstarted_;
        // Waking a thread costs more than reading a file's tags, so a
        // sleeping thread is woken for a few files at a time; a file
        // nobody took is read by the caller when it reaches it.
        wake = idle_ > 0 && unstarted_ >= wake_batch_;
      }
    }
    // Files that need no reading wake nobody, and a scan in which nothing
    // changed starts no thread.
    if (!work) return;
    if (!threads_started_) start_threads();
    if (wake) work_.notify_one();
  }

  // Waits until the first file is settled and hands it over.
  Item take() {
    std::unique_lock lock(mutex_);
    Item& front = items_.front();
    if (front.plan == Plan::Extract && !front.started) {
      // Nobody has started it: read it here rather than wait.
      front.started = true;
      --unstarted_;
      const std::string path = front.file.path;
      const int64_t seq = front.seq;
      lock.unlock();
      Reading r = read_file(path, seq, caller_scratch_);
      lock.lock();
      settle_item(items_.front(), std::move(r));
    } else if (front.plan == Plan::Extract && !front.result) {
      taker_waiting_ = true;
      done_.wait(lock, [&] { return items_.front().result.has_value(); });
      taker_waiting_ = false;
    }
    Item out = std::move(items_.front());
    items_.pop_front();
    if (next_ > 0) --next_;
    return out;
  }

 private:
  void start_threads() {
    threads_started_ = true;
    try {
      for (unsigned t = 0; t < thread_count_; ++t)
        threads_.emplace_back([this] {
          sys::name_this_thread("import-read");
          run();
        });
    } catch (const std::system_error&) {
      // Fewer threads only make the scan slower; with none at all, take()
      // reads each file itself.
    }
  }

  void run() {
    scan::PictureScratch scratch;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (next_ < items_.size() &&
             (items_[next_].plan != Plan::Extract || items_[next_].started)) {
        ++next_;
      }
      if (stopping_) return;
      if (next_ >= items_.size()) {
        ++idle_;
        work_.wait(lock);
        --idle_;
        continue;
      }
      Item& item = items_[next_];
      item.started = true;
      --unstarted_;
      const int64_t seq = item.seq;
      const std::string path = item.file.path;
      lock.unlock();
      Reading r = read_file(path, seq, scratch);
      lock.lock();
      // Unsettled files never leave the window, so this one is still there.
      settle_item(items_[static_cast<size_t>(seq - items_.front().seq)], std::move(r));
      // Only the caller waits, and only for the first file.
      if (taker_waiting_ && seq == items_.front().seq) done_.notify_one();
    }
  }

  static void settle_item(Item& item, Reading&& r) {
    item.result = std::move(r.track);
    item.picture_skipped = r.picture_skipped;
    item.picture = r.picture;
    item.spooled = std::move(r.spooled);
  }

  Reading read_file(const std::string& path, int64_t seq, scan::PictureScratch& scratch) {
    bool skipped = false;
    std::optional<PictureRef> picture;
    Status spooled;
    Result<ExtractedTrack> track = extract_safely(path, seq, scratch, skipped, picture, spooled);
    drop_known_picture(track);
    return Reading{std::move(track), skipped, picture, std::move(spooled)};
  }

  Result<ExtractedTrack> extract_safely(const std::string& path, int64_t seq,
                                        scan::PictureScratch& scratch, bool& skipped,
                                        std::optional<PictureRef>& picture, Status& spooled) {
    try {
      if (custom_ != nullptr) return (*custom_)(path);
      scan::PictureTaker taker;
      taker.wanted = [&](const ExtractedTrack& t) { return picture_wanted(t, seq, skipped); };
      taker.take = [&](const ExtractedTrack&, std::span<const uint8_t> bytes) {
        auto ref = spool_.add(bytes);
        if (ref) {
          picture = *ref;
        } else {
          spooled = std::move(ref).take_error();
        }
      };
      taker.scratch = &scratch;
      return scan::extract(path, taker);
    } catch (const std::exception& e) {
      return err(e.what());
    } catch (...) {
      return err("extraction failed");
    }
  }

  // Whether the picture of file `seq` might be stored: its album has none
  // in the library, and no earlier file of the album is reading one. The
  // first file to ask for an album reads its picture; so does an earlier
  // file that asks later (files finish out of order).
  bool picture_wanted(const ExtractedTrack& t, int64_t seq, bool& skipped) {
    auto key = album_key_for(t);
    if (!key || albums_with_art_.count(*key) > 0) return false;
    std::lock_guard lock(mutex_);
    auto [it, first] = readers_.try_emplace(std::move(*key), seq);
    if (!first && it->second < seq) {
      skipped = true;
      return false;
    }
    it->second = seq;
    return true;
  }

  // A picture for an album that has one already would never be stored.
  void drop_known_picture(Result<ExtractedTrack>& r) const {
    if (!r || !r->artwork || albums_with_art_.empty()) return;
    if (auto key = album_key_for(*r); key && albums_with_art_.count(*key) > 0) r->artwork.reset();
  }

  const ExtractFn* custom_;
  const std::set<AlbumKey>& albums_with_art_;
  PictureSpool& spool_;
  scan::PictureScratch caller_scratch_;  // for files the caller reads itself
  size_t capacity_ = 8;
  size_t wake_batch_ = 1;
  unsigned thread_count_ = 1;
  bool threads_started_ = false;

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Item> items_;
  std::map<AlbumKey, int64_t> readers_;  // album: the earliest file reading its picture
  size_t next_ = 0;                      // items before this one need no thread
  size_t unstarted_ = 0;                 // files to read that nobody has started
  unsigned idle_ = 0;                    // threads waiting for work
  bool taker_waiting_ = false;           // the caller waits for the first file
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Holds the library's page cache small for the scan's one long write, and
// gives it its old size back afterwards. What the scan writes is mostly
// pictures that nobody reads back soon; a cache that took them all would
// take fresh memory for each of their pages (the slowest part of storing
// them) and drop the pages that queries use. Past this size SQLite writes
// the oldest changed pages to the WAL early and reuses their memory.
class SmallCache {
 public:
  static Result<SmallCache> hold(Connection& c) {
    auto stmt = c.prepare("PRAGMA cache_size");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
    auto old = stmt->column<int64_t>(0);
    if (!old) return std::move(old).take_error();
    if (auto s = c.exec("PRAGMA cache_size = " + std::to_string(kCacheKiB)); !s) {
      return std::move(s).take_error();
    }
    return SmallCache(c, *old);
  }

  SmallCache(SmallCache&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), old_(other.old_) {}
  SmallCache& operator=(SmallCache&&) = delete;
  SmallCache(const SmallCache&) = delete;
  SmallCache& operator=(const SmallCache&) = delete;
  ~SmallCache() {
    if (conn_ != nullptr) (void)conn_->exec("PRAGMA cache_size = " + std::to_string(old_));
  }

 private:
  // Negative: KiB rather than pages, whatever the page size.
  static constexpr int64_t kCacheKiB = -4096;
  SmallCache(Connection& c, int64_t old) : conn_(&c), old_(old) {}
  Connection* conn_;
  int64_t old_;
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

// Keeps what was read from one file (or counts it as skipped, with a line
// saying why). Only the first picture of an album is ever stored.
Status settle(Item& item, ScanStage& stage, PictureSpool& spool, std::set<AlbumKey>& pictured,
              ScanSummary& summary) {
  if (!item.spooled) return std::move(item.spooled);
  if (item.plan == Plan::Unchanged) {
    ++summary.skipped;
    return {};
  }
  if (item.plan == Plan::BadName) {
    log("[scan] skipped {}: file name is not valid UTF-8", item.file.path);
    ++summary.skipped;
    return {};
  }
  Result<ExtractedTrack>& track = *item.result;
  if (!track) {
    log("[scan] extract failed {}: {}", item.file.path, track.error());
    ++summary.skipped;
    return {};
  }
  const auto key = album_key_for(*track);
  const bool first = key && pictured.count(*key) == 0;
  if (!item.picture && !track->artwork && item.picture_skipped && first) {
    // The earlier file that was to bring the album's picture had none
    // after all: read this one's.
    auto again = scan::extract(item.file.path);
    if (again) track->artwork = std::move(again->artwork);
  }
  std::optional<PictureRef> picture;
  if (first && (item.picture || track->artwork)) {
    if (item.picture) {
      picture = item.picture;
    } else {
      // Read by a custom reader or again above: kept here.
      auto ref = spool.add(*track->artwork);
      if (!ref) return std::move(ref).take_error();
      picture = *ref;
    }
    pictured.insert(*key);
  }
  track->artwork.reset();
  if (auto s = stage.add_track(item.seq, item.file.mtime, item.file.size, *track, picture); !s) {
    return s;
  }
  ++summary.scanned;
  return {};
}

// Reads the next batch of the walk from the stage and marks, in one short
// hold of the lock, each file the library already has unchanged (by a
// negative place in the walk).
Status plan_batch(LibraryDb& db, ScanStage& stage, int64_t& last_seq,
                  std::vector<StagedFile>& batch) {
  constexpr size_t kPlanBatch = 256;
  if (auto s = stage.files_after(last_seq, kPlanBatch, batch); !s) return s;
  if (batch.empty()) return {};
  last_seq = batch.back().seq;
  return db.with_conn([&](Connection& c) -> Status {
    // In a library without tracks (a first import) no file is unchanged.
    auto any = c.prepare("SELECT EXISTS (SELECT 1 FROM tracks)");
    if (!any) return std::move(any).take_error();
    if (auto s = any->step_row(); !s) return s;
    auto has_tracks = any->column<int64_t>(0);
    if (!has_tracks) return std::move(has_tracks).take_error();
    if (*has_tracks == 0) return {};
    auto unchanged = UnchangedCheck::prepare(c);
    if (!unchanged) return std::move(unchanged).take_error();
    for (StagedFile& f : batch) {
      if (f.file.lossy_path) continue;
      auto same = (*unchanged)(f.file.path, f.file.mtime);
      if (!same) return std::move(same).take_error();
      if (*same) f.seq = -f.seq;
    }
    return {};
  });
}

// The walk's files in order, each with what the scan is to do with it.
class PlannedFiles {
 public:
  PlannedFiles(LibraryDb& db, ScanStage& stage) : db_(db), stage_(stage) {}

  // The next file; none at the end of the walk.
  Result<std::optional<Item>> next() {
    if (next_ == batch_.size()) {
      if (auto s = plan_batch(db_, stage_, last_seq_, batch_); !s) return std::move(s).take_error();
      next_ = 0;
      if (batch_.empty()) return std::optional<Item>{};
    }
    StagedFile& f = batch_[next_++];
    Item item;
    item.plan = f.file.lossy_path ? Plan::BadName : f.seq < 0 ? Plan::Unchanged : Plan::Extract;
    item.seq = f.seq < 0 ? -f.seq : f.seq;
    item.file = std::move(f.file);
    return std::optional<Item>{std::move(item)};
  }

 private:
  LibraryDb& db_;
  ScanStage& stage_;
  std::vector<StagedFile> batch_;
  size_t next_ = 0;
  int64_t last_seq_ = 0;
};

// Reads the files that need it with the lock free, several at a time, and
// stages what was read; each file is reported in walk order once it and
// every file before it are settled.
Status read_files(LibraryDb& db, ScanStage& stage, PictureSpool& spool, const ExtractFn* custom,
                  const std::set<AlbumKey>& art_keys, const ProgressFn& progress,
                  ScanSummary& summary) {
  const uint32_t total = clamp_u32(static_cast<size_t>(stage.file_count()));
  ExtractionWindow window(custom, art_keys, spool);
  std::set<AlbumKey> pictured;  // albums whose picture is staged
  PlannedFiles files(db, stage);
  bool walked = false;
  for (;;) {
    while (!walked && !window.full()) {
      auto item = files.next();
      if (!item) return std::move(item).take_error();
      walked = !item->has_value();
      if (!walked) window.push(std::move(**item));
    }
    if (window.empty()) return {};
    Item item = window.take();
    if (auto s = settle(item, stage, spool, pictured, summary); !s) return s;
    report_progress(progress, clamp_u32(static_cast<size_t>(item.seq)), total);
  }
}

// Writes everything the scan staged into the library in one transaction,
// each album's picture read back from the spool into the same memory.
Status write_library(LibraryDb& db, ScanStage& stage, const PictureSpool& spool) {
  return db.with_conn([&](Connection& c) -> Status {
    auto cache = SmallCache::hold(c);
    if (!cache) return std::move(cache).take_error();
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    TrackStore store(c);
    if (auto s = store.remember_albums(); !s) return s;
    std::vector<uint8_t> bytes;
    auto stored = stage.for_each_track([&](const ExtractedTrack& track, int64_t mtime, int64_t size,
                                           std::optional<PictureRef> picture) {
      if (!picture) return store.store(track, mtime, size, {});
      if (auto s = spool.read(*picture, bytes); !s) return s;
      return store.store(track, mtime, size, bytes);
    });
    if (!stored) return stored;
    return tx->commit();
  });
}

Result<ScanSummary> run_scan(LibraryDb& db, std::string_view given, const ProgressFn& progress,
                             const ExtractFn* custom) {
  // One spelling per folder: "/m//", "/m/./" and "/m/x/.." must not store
  // the same files again under other paths.
  const std::string root = files::normal_path(given);
  // A folder that cannot be walked is a failed import, not an empty one.
  if (auto s = scan::check_walk_root(root); !s) return std::move(s).take_error();

  ScanSummary summary;
  const auto finish = [&]() -> Result<ScanSummary> {
    auto totals = db.count_all();
    if (!totals) return std::move(totals).take_error();
    summary.albums = totals->albums;
    summary.tracks = totals->tracks;
    return summary;
  };

  auto stage = ScanStage::open();
  if (!stage) return std::move(stage).take_error();
  auto spool = PictureSpool::open();
  if (!spool) return std::move(spool).take_error();
  // The walk is finished before anything else happens: files that appear
  // during the scan wait for the next one.
  for (auto walk = scan::iter_audio_files(root); auto f = walk.next();) {
    if (auto s = stage->add_file(*f); !s) return std::move(s).take_error();
  }
  if (stage->file_count() == 0) return finish();

  std::set<AlbumKey> art_keys;
  auto found = db.with_conn([&](Connection& c) -> Status {
    auto keys = albums_with_artwork(c);
    if (!keys) return std::move(keys).take_error();
    art_keys = std::move(keys).value();
    return {};
  });
  if (!found) return std::move(found).take_error();

  if (auto s = read_files(db, *stage, *spool, custom, art_keys, progress, summary); !s) {
    return std::move(s).take_error();
  }

  if (summary.scanned > 0) {
    if (auto s = write_library(db, *stage, *spool); !s) return std::move(s).take_error();
  }
  return finish();
}

}  // namespace

Result<std::optional<TrackRow>> LibraryDb::import_file(std::string_view given) {
  if (!importable(given)) return std::optional<TrackRow>{};
  const std::string path = files::normal_path(given);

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
  return run_scan(*this, root, progress, nullptr);
}

Result<ScanSummary> LibraryDb::scan_folder(std::string_view root, const ProgressFn& progress,
                                           const ExtractFn& extract) {
  return run_scan(*this, root, progress, &extract);
}

}  // namespace kavro::library
