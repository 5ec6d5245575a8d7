// Watch folders and the reconcile that keeps the tracks under them in step
// with the disk.
//
// The reconcile reads files only with the lock free: it walks and stats the
// paths, loads the tracks stored under them in one short hold, lets the
// planner decide, reads the tags of new and changed files, and then writes
// everything in one transaction, so that a batch is all or nothing.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/fs/directory.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/path.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"
#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"
#include "src/library/tracks.hpp"
#include "src/scan/extract.hpp"
#include "src/scan/reconcile_plan.hpp"
#include "src/scan/tag_values.hpp"
#include "src/scan/walk.hpp"

namespace kavro::library {
namespace {

using sqlite::bind_all;
using sqlite::Connection;
using watch::KnownTrack;
using watch::SeenFile;
using watch::WatchAction;
using Kind = watch::WatchAction::Kind;

constexpr unsigned kMaxExtractThreads = 8;
// Files read before their results are taken in order: bounds how many
// pictures are held at once in a large batch.
constexpr size_t kExtractChunk = 256;

// "/a/b/" and "/a/b" name one folder; "/" stays itself.
std::string without_trailing_slash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool at_or_below(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

void bump(uint32_t& n) {
  if (n != UINT32_MAX) ++n;
}

// The volume that holds what is below `root`: asked for a path inside the
// root, since the volume check looks only at folders that have something
// below them.
bool root_volume_unmounted(const std::string& root, const VolumeRoots& volumes) {
  return unmounted_volume(root + "/-", volumes).has_value();
}

std::optional<std::string> stat_error(const std::string& path) {
  if (files::status(path)) return std::nullopt;
  return files::errno_text(errno);
}

// Reads the files of `work` on a few threads; results come back in order.
std::vector<Result<scan::ExtractedTrack>> extract_all(const std::vector<std::string>& work,
                                                      const ExtractFn& extract) {
  std::vector<std::optional<Result<scan::ExtractedTrack>>> slots(work.size());
  std::atomic<size_t> next{0};
  const auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < work.size();) {
      try {
        slots[i] = extract(work[i]);
      } catch (const std::exception& e) {
        slots[i] = err(e.what());
      } catch (...) {
        slots[i] = err("extraction failed");
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t count = std::min<size_t>({cores, kMaxExtractThreads, work.size()});
  std::vector<std::thread> threads;
  try {
    for (size_t t = 1; t < count; ++t)
      threads.emplace_back([&run] {
        sys::name_this_thread("watch-read");
        run();
      });
  } catch (const std::system_error&) {
    // Fewer threads only make it slower.
  }
  run();
  for (auto& t : threads) t.join();
  std::vector<Result<scan::ExtractedTrack>> out;
  out.reserve(work.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

uint32_t clamp_u32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)); }

// Progress is a courtesy to the pages; a failing listener must not fail the
// reconcile.
void report_progress(const ProgressFn& progress, size_t processed, size_t total) {
  if (!progress) return;
  try {
    progress(clamp_u32(processed), clamp_u32(total));
  } catch (...) {
  }
}

struct Extracted {
  scan::ExtractedTrack track;
  int64_t mtime = 0;
  int64_t size = 0;
  bool is_new = false;
  // Set for the re-read of a moved track: stored once its row has moved.
  std::optional<int64_t> relocated_id;
};

// The path-keyed caches follow a moved track; a row already kept for the
// new path wins. One pair of fixed statements per table: no table name is
// ever taken from data.
constexpr std::string_view kCacheMoves[][2] = {
    {"DELETE FROM metadata_cache WHERE track_path = ?1 AND "
     "EXISTS (SELECT 1 FROM metadata_cache WHERE track_path = ?2)",
     "UPDATE metadata_cache SET track_path = ?2 WHERE track_path = ?1"},
    {"DELETE FROM lyrics_cache WHERE track_path = ?1 AND "
     "EXISTS (SELECT 1 FROM lyrics_cache WHERE track_path = ?2)",
     "UPDATE lyrics_cache SET track_path = ?2 WHERE track_path = ?1"},
};

using FileId = std::pair<int64_t, int64_t>;  // (mtime, size)

// A track flagged missing outside the paths being reconciled.
struct Vanished {
  int64_t id = 0;
  std::string path;
  FileId identity;
  double duration = 0;
  bool taken = false;
};

// Drops what concerns a file that some process still writes: its import,
// its re-read, and the move that would give it a vanished track's place
// (the track is flagged missing meanwhile, and paired once the file is
// complete).
void hold_back_files_being_written(std::vector<WatchAction>& plan,
                                   const std::unordered_map<int64_t, const KnownTrack*>& known) {
  std::vector<WatchAction> kept;
  kept.reserve(plan.size());
  for (WatchAction& a : plan) {
    const std::string& file = a.kind == Kind::Relocate ? a.new_path : a.path;
    const bool written =
        (a.kind == Kind::Import || a.kind == Kind::Update || a.kind == Kind::Relocate) &&
        files::open_for_writing(file) == true;
    if (!written) {
      kept.push_back(std::move(a));
      continue;
    }
    if (a.kind != Kind::Relocate) continue;
    const auto it = known.find(a.id);
    if (it != known.end() && !it->second->missing) {
      kept.push_back({Kind::MarkMissing, std::move(a.path), {}, a.id});
    }
  }
  plan = std::move(kept);
}

Result<std::vector<Vanished>> load_vanished(
    LibraryDb& db, const std::unordered_map<int64_t, const KnownTrack*>& known) {
  return db.with_conn([&](Connection& c) -> Result<std::vector<Vanished>> {
    auto stmt = c.prepare("SELECT id, path, mtime, size, duration FROM tracks WHERE missing = 1");
    if (!stmt) return std::move(stmt).take_error();
    std::vector<Vanished> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) return out;
      const int64_t id = stmt->int64_at(0);
      if (known.count(id) != 0) continue;  // the planner has had it already
      auto path = stmt->column<std::string>(1);
      if (!path) return std::move(path).take_error();
      auto duration = stmt->column<std::optional<double>>(4);
      if (!duration) return std::move(duration).take_error();
      out.push_back({id,
                     std::move(*path),
                     {stmt->int64_at(2), stmt->int64_at(3)},
                     duration->value_or(0.0),
                     false});
    }
  });
}

// Pairs new files with vanished tracks by size and modification time, when
// exactly one of each shares them.
void pair_by_identity(std::vector<WatchAction>& plan, std::vector<Vanished>& vanished,
                      const std::function<FileId(const std::string&)>& identity_of) {
  std::map<FileId, std::vector<Vanished*>> tracks;
  for (Vanished& v : vanished) {
    if (v.identity.first >= 1 && v.identity.second >= 1) tracks[v.identity].push_back(&v);
  }
  if (tracks.empty()) return;
  std::map<FileId, std::vector<WatchAction*>> files_by_id;
  for (WatchAction& a : plan) {
    if (a.kind != Kind::Import) continue;
    const FileId id = identity_of(a.path);
    if (id.first >= 1 && id.second >= 1) files_by_id[id].push_back(&a);
  }
  for (auto& [id, actions] : files_by_id) {
    const auto it = tracks.find(id);
    if (actions.size() != 1 || it == tracks.end() || it->second.size() != 1) continue;
    Vanished& v = *it->second.front();
    WatchAction& a = *actions.front();
    a = {Kind::Relocate, v.path, std::move(a.path), v.id};
    v.taken = true;
  }
}

double seconds_apart(double a, double b) { return a > b ? a - b : b - a; }

// Pairs the new files still left with vanished tracks by file name, unique
// on both sides, when the file is not empty and plays as long as the track
// did (within half a second): a retagged file that moved out and back.
// The file was read already; its reading becomes the track's re-read.
void pair_by_name(std::vector<WatchAction>& plan, std::vector<Vanished>& vanished,
                  std::vector<Extracted>& extracted) {
  constexpr double kSameLength = 0.5;
  std::map<std::string_view, std::vector<Vanished*>> tracks;
  for (Vanished& v : vanished) {
    if (!v.taken && v.duration > 0) tracks[files::file_name(v.path)].push_back(&v);
  }
  if (tracks.empty()) return;
  std::map<std::string_view, std::vector<Extracted*>> fresh;
  for (Extracted& e : extracted) {
    if (e.is_new && e.size > 0) fresh[files::file_name(e.track.path)].push_back(&e);
  }
  std::unordered_map<std::string_view, Vanished*> paired;  // new path -> track
  for (auto& [name, candidates] : fresh) {
    const auto it = tracks.find(name);
    if (name.empty() || candidates.size() != 1 || it == tracks.end() || it->second.size() != 1) {
      continue;
    }
    Extracted& e = *candidates.front();
    Vanished& v = *it->second.front();
    if (seconds_apart(e.track.duration, v.duration) > kSameLength) continue;
    v.taken = true;
    e.is_new = false;
    e.relocated_id = v.id;
    paired[e.track.path] = &v;
  }
  for (WatchAction& a : plan) {
    if (a.kind != Kind::Import) continue;
    const auto it = paired.find(a.path);
    if (it == paired.end()) continue;
    a = {Kind::Relocate, it->second->path, std::move(a.path), it->second->id};
  }
}

}  // namespace

Result<std::vector<WatchFolderRow>> LibraryDb::watch_folders() {
  return with_conn([](Connection& c) -> Result<std::vector<WatchFolderRow>> {
    auto stmt = c.prepare("SELECT path, added_at FROM watch_folders ORDER BY added_at, path");
    if (!stmt) return std::move(stmt).take_error();
    std::vector<WatchFolderRow> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) return rows;
      auto path = stmt->column<std::string>(0);
      if (!path) return std::move(path).take_error();
      auto added = stmt->column<int64_t>(1);
      if (!added) return std::move(added).take_error();
      rows.push_back({std::move(*path), *added});
    }
  });
}

Result<std::string> LibraryDb::add_watch_folder(std::string_view path) {
  const std::string_view trimmed = scan::trim_ws(path);
  if (trimmed.empty()) return err("watch folder path is empty");
  const auto st = files::status(trimmed);
  if (!st || st->kind != files::FileKind::Directory) {
    return err(fmt::format("not a folder: {}", trimmed));
  }
  // Stored and watched paths are compared as text: one spelling per folder.
  const std::string folder = files::normal_path(trimmed);
  if (folder.front() != '/') return err(fmt::format("not an absolute folder path: {}", folder));
  if (!files::DirectoryReader::open(folder) || !files::can_enter(folder)) {
    return err(fmt::format("cannot read folder {}: {}", folder, files::errno_text(errno)));
  }
  // Folders are told apart by what they are on disk: a folder reached
  // through a link is the folder itself.
  const std::string real = files::real_path(folder).value_or(folder);
  auto stored = watch_folders();
  if (!stored) return std::move(stored).take_error();
  for (const WatchFolderRow& row : *stored) {
    const std::string stored_text = without_trailing_slash(row.path);
    if (stored_text == folder) continue;
    const std::string stored_real = files::real_path(stored_text).value_or(stored_text);
    if (stored_real == real) {
      return err(fmt::format("{} is already watched as {}", folder, row.path));
    }
    // A folder inside another would be watched and reconciled twice, and
    // forgetting one would silence the other.
    if (at_or_below(real, stored_real)) {
      return err(fmt::format("{} is already watched as part of {}", folder, row.path));
    }
    if (at_or_below(stored_real, real)) {
      return err(
          fmt::format("{} holds the watched folder {}; remove that one first", folder, row.path));
    }
  }
  auto inserted = with_conn([&](Connection& c) -> Status {
    return run(c,
               "INSERT INTO watch_folders (path, added_at) VALUES (?1, ?2) "
               "ON CONFLICT(path) DO NOTHING",
               folder, unix_now_secs());
  });
  if (!inserted) return std::move(inserted).take_error();
  return folder;
}

Result<std::optional<std::string>> LibraryDb::stored_watch_folder(std::string_view path) {
  auto stored = watch_folders();
  if (!stored) return std::move(stored).take_error();
  const std::string_view trimmed = scan::trim_ws(path);
  if (trimmed.empty()) return std::optional<std::string>();
  for (const WatchFolderRow& row : *stored) {
    if (row.path == trimmed) return std::optional<std::string>(row.path);
  }
  const std::string folder = files::normal_path(trimmed);
  const auto real = files::real_path(folder);
  for (const WatchFolderRow& row : *stored) {
    const std::string stored_text = without_trailing_slash(row.path);
    if (stored_text == folder) return std::optional<std::string>(row.path);
    if (real && files::real_path(stored_text) == real) return std::optional<std::string>(row.path);
  }
  return std::optional<std::string>();
}

Status LibraryDb::remove_watch_folder(std::string_view path) {
  return with_conn([&](Connection& c) -> Status {
    return run(c, "DELETE FROM watch_folders WHERE path = ?1", path);
  });
}

Result<WatchSync> LibraryDb::reconcile_watch_paths(std::span<const std::string> paths) {
  return reconcile_watch_paths(paths, ProgressFn{});
}

Result<WatchSync> LibraryDb::reconcile_watch_paths(std::span<const std::string> paths,
                                                   const ProgressFn& progress) {
  return reconcile_watch_paths(
      paths, progress, [](std::string_view p) { return scan::extract(p); }, default_volume_roots());
}

Result<WatchSync> LibraryDb::reconcile_watch_paths(std::span<const std::string> paths,
                                                   const ProgressFn& progress,
                                                   const ExtractFn& extract,
                                                   const VolumeRoots& volumes) {
  std::vector<std::string> roots;
  if (auto stored = watch_folders()) {
    for (const auto& r : *stored) roots.push_back(without_trailing_slash(r.path));
  }

  // 1. What is on disk, with the lock free.
  std::vector<SeenFile> seen;
  std::unordered_set<std::string> seen_paths;
  std::vector<std::string> scopes;
  const auto add_seen = [&](std::string path, int64_t mtime, int64_t size) {
    if (seen_paths.insert(path).second) seen.push_back({std::move(path), mtime, size});
  };
  for (const std::string& given : paths) {
    const std::string path = without_trailing_slash(given);
    if (path.empty()) continue;
    bool reachable = true;
    for (const std::string& root : roots) {
      if (!at_or_below(path, root)) continue;
      // A folder that is there but is an empty mount point of a volume that
      // is not mounted is as unreachable as one that is gone: its tracks
      // are not missing, their disk is.
      if (stat_error(root) || root_volume_unmounted(root, volumes)) {
        if (path != root || !stat_error(root)) {
          log("[watch] root unreachable, skipping reconcile: {}", path);
          reachable = false;
          break;
        }
      }
    }
    if (!reachable) continue;
    const auto st = files::status(path);
    if (!st) {
      const int e = errno;
      if (std::find(roots.begin(), roots.end(), path) != roots.end()) {
        log("[watch] root unreachable, skipping reconcile: {}: {}", path, files::errno_text(e));
        continue;
      }
      scopes.push_back(path);  // whatever was stored there is gone
      continue;
    }
    scopes.push_back(path);
    if (st->kind == files::FileKind::Directory) {
      auto walk = scan::iter_audio_files(path);
      while (auto f = walk.next()) {
        if (f->lossy_path) {
          log("[watch] skipped {}: file name is not valid UTF-8", f->path);
          continue;
        }
        add_seen(std::move(f->path), f->mtime, f->size);
      }
    } else if (scan::is_audio_file(path)) {
      const auto [mtime, size] = scan::file_meta(path);
      add_seen(path, mtime, size);
    }
  }

  WatchSync sync;
  const auto finish = [&]() -> Result<WatchSync> {
    auto totals = count_all();
    if (!totals) return std::move(totals).take_error();
    auto missing = count_missing();
    if (!missing) return std::move(missing).take_error();
    sync.albums = totals->albums;
    sync.tracks = totals->tracks;
    sync.missing_total = *missing;
    return sync;
  };
  if (scopes.empty()) return finish();

  // 2. What the library holds under the same paths. A range on the path
  // index ("/a/b/" <= path < "/a/b0", '0' being the byte after '/') finds
  // everything below a folder without reading every track.
  std::vector<KnownTrack> known;
  auto loaded = with_conn([&](Connection& c) -> Status {
    auto stmt = c.prepare(
        "SELECT id, path, mtime, size, missing FROM tracks "
        "WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
    if (!stmt) return std::move(stmt).take_error();
    std::unordered_set<int64_t> ids;
    for (const std::string& scope : scopes) {
      const std::string below = scope == "/" ? scope : scope + "/";
      std::string after = below;
      after.back() = '0';
      if (auto s = stmt->reset(); !s) return s;
      if (auto s = bind_all(*stmt, scope, below, after); !s) return s;
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::move(row).take_error();
        if (!*row) break;
        auto id = stmt->column<int64_t>(0);
        if (!id) return std::move(id).take_error();
        auto path = stmt->column<std::string>(1);
        if (!path) return std::move(path).take_error();
        auto mtime = stmt->column<int64_t>(2);
        if (!mtime) return std::move(mtime).take_error();
        auto size = stmt->column<int64_t>(3);
        if (!size) return std::move(size).take_error();
        auto missing = stmt->column<int64_t>(4);
        if (!missing) return std::move(missing).take_error();
        if (ids.insert(*id).second) known.push_back({std::move(*path), *id, *mtime, *size, *missing != 0});
      }
    }
    return {};
  });
  if (!loaded) return std::move(loaded).take_error();

  // 3. The decision. A file that is still being written is neither read nor
  // given a vanished track's place: it comes back once its writer is done
  // (its close after writing starts another reconcile).
  std::vector<WatchAction> plan = watch::plan_reconcile(seen, known);
  std::unordered_map<int64_t, const KnownTrack*> known_by_id;
  for (const KnownTrack& t : known) known_by_id[t.id] = &t;
  hold_back_files_being_written(plan, known_by_id);
  if (plan.empty()) return finish();

  std::unordered_map<std::string_view, const SeenFile*> seen_by_path;
  for (const SeenFile& f : seen) seen_by_path[f.path] = &f;
  const auto seen_identity = [&](const std::string& path) -> FileId {
    if (const auto it = seen_by_path.find(path); it != seen_by_path.end()) {
      return {it->second->mtime, it->second->size};
    }
    return scan::file_meta(path);
  };

  // A new file may be a track flagged missing anywhere in the library: an
  // album moved out of the watched tree and, later, back under another
  // name. Those tracks are the pairing's second chance.
  std::vector<Vanished> vanished;
  if (std::any_of(plan.begin(), plan.end(), [](const auto& a) { return a.kind == Kind::Import; })) {
    auto loaded_vanished = load_vanished(*this, known_by_id);
    if (!loaded_vanished) return std::move(loaded_vanished).take_error();
    vanished = std::move(loaded_vanished).value();
    pair_by_identity(plan, vanished, seen_identity);
  }
  // The identity each relocated track had in the library.
  std::unordered_map<int64_t, FileId> stored_identity;
  for (const KnownTrack& t : known) stored_identity[t.id] = {t.mtime, t.size};
  for (const Vanished& v : vanished) stored_identity[v.id] = v.identity;

  // 4. Tags of new and changed files, with the lock free; a file that moved
  // and changed on the way (retagged, then moved within the quiet period)
  // is read too.
  std::vector<const WatchAction*> to_read;
  for (const WatchAction& a : plan) {
    if (a.kind == Kind::Import || a.kind == Kind::Update) to_read.push_back(&a);
    if (a.kind == Kind::Relocate && seen_identity(a.new_path) != stored_identity[a.id]) {
      to_read.push_back(&a);
    }
  }
  std::vector<Extracted> extracted;
  std::set<AlbumKey> albums_pictured;
  for (size_t from = 0; from < to_read.size(); from += kExtractChunk) {
    const size_t to = std::min(to_read.size(), from + kExtractChunk);
    std::vector<std::string> work;
    for (size_t i = from; i < to; ++i) {
      const WatchAction& a = *to_read[i];
      work.push_back(a.kind == Kind::Relocate ? a.new_path : a.path);
    }
    auto results = extract_all(work, extract);
    for (size_t i = from; i < to; ++i) {
      const WatchAction& a = *to_read[i];
      const std::string& path = work[i - from];
      auto& r = results[i - from];
      report_progress(progress, i + 1, to_read.size());
      if (!r) {
        log("[watch] extract failed {}: {}", path, r.error());
        bump(sync.failed);
        continue;
      }
      Extracted e{std::move(r).value(), 0, 0, a.kind == Kind::Import, std::nullopt};
      std::tie(e.mtime, e.size) = seen_identity(path);
      if (a.kind == Kind::Relocate) e.relocated_id = a.id;
      // Only the first picture of an album can be stored; holding the rest
      // of a large batch's pictures would only cost memory.
      if (e.track.artwork) {
        auto key = album_key_for(e.track);
        if (!key || !albums_pictured.insert(std::move(*key)).second) e.track.artwork.reset();
      }
      extracted.push_back(std::move(e));
    }
  }
  pair_by_name(plan, vanished, extracted);

  // The re-read of each relocated track, by its new path.
  std::unordered_map<std::string_view, const Extracted*> reread;
  for (const Extracted& e : extracted) {
    if (e.relocated_id) reread[e.track.path] = &e;
  }

  // 5. Everything in one transaction.
  WatchSync counts = sync;
  auto applied = with_conn([&](Connection& c) -> Status {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    TrackStore store(c);
    for (const Extracted& e : extracted) {
      if (e.relocated_id) continue;  // stored once the row has moved
      if (auto s = store.store(e.track, e.mtime, e.size); !s) return s;
      bump(e.is_new ? counts.imported : counts.updated);
    }
    for (const WatchAction& a : plan) {
      switch (a.kind) {
        case Kind::Import:
        case Kind::Update:
          break;
        case Kind::MarkMissing:
          if (auto s = run(c, "UPDATE tracks SET missing = 1 WHERE id = ?1", a.id); !s) return s;
          bump(counts.missing);
          break;
        case Kind::Restore:
          if (auto s = run(c, "UPDATE tracks SET missing = 0 WHERE id = ?1", a.id); !s) return s;
          bump(counts.restored);
          break;
        case Kind::Relocate: {
          // A file that changed on the way keeps the identity the row had
          // until its tags are stored (which then clears what belonged to
          // the old content, such as its loudness); one whose tags could not
          // be read keeps it too, so that the next reconcile reads it again.
          const FileId now = seen_identity(a.new_path);
          const FileId before = stored_identity[a.id];
          const FileId kept = now == before ? now : before;
          if (auto s = run(c,
                           "UPDATE tracks SET path = ?2, mtime = ?3, size = ?4, missing = 0 "
                           "WHERE id = ?1",
                           a.id, a.new_path, kept.first, kept.second);
              !s) {
            return s;
          }
          for (const auto& [drop, move] : kCacheMoves) {
            if (auto s = run(c, drop, a.path, a.new_path); !s) return s;
            if (auto s = run(c, move, a.path, a.new_path); !s) return s;
          }
          bump(counts.relocated);
          if (const auto it = reread.find(a.new_path); it != reread.end()) {
            const Extracted& e = *it->second;
            if (auto s = store.store(e.track, e.mtime, e.size); !s) return s;
            bump(counts.updated);
          }
          break;
        }
      }
    }
    return tx->commit();
  });
  if (!applied) return std::move(applied).take_error();
  sync = counts;
  return finish();
}

}  // namespace kavro::library
