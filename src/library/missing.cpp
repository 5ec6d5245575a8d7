// Bringing the tracks' missing flags in step with the disk, and mapping file
// paths to tracks.
//
// The check reads the rows in one short hold of the lock, looks at every file
// with the lock free (thousands of metadata reads on a slow disk must not hold
// up the rest of the application) and writes only the flags that changed, each
// on the condition that its row is still as it was read.
#include "src/library/missing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "platform/fs/directory.hpp"
#include "platform/fs/fs.hpp"
#include "src/common/log.hpp"
#include "src/common/text.hpp"
#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"

namespace kavro::library {
namespace {

using sqlite::Connection;

std::string collapse_slashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(ch);
  }
  return out;
}

// Splits `rest` at "/" into its non-empty components.
std::vector<std::string_view> components(std::string_view rest) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t slash = rest.find('/', start);
    const size_t stop = slash == std::string_view::npos ? rest.size() : slash;
    if (stop > start) out.push_back(rest.substr(start, stop - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// True when `dir` can be listed and holds nothing but "." and "..".
bool is_empty_dir(const std::string& dir) {
  auto d = files::DirectoryReader::open(dir);
  return d && !d->next();
}

// One mount folder of a path and what its metadata says.
struct MountFolder {
  std::string name;
  std::string path;
  bool readable = false;  // the folder and its parent
  bool mount_point = false;
  bool directory = false;
};

MountFolder look_at(std::string name, std::string path, const std::string& parent) {
  MountFolder m{std::move(name), std::move(path)};
  const auto f = files::status(m.path);
  const auto p = f ? files::status(parent) : std::nullopt;
  m.readable = f && p;
  m.mount_point = m.readable && f->device != p->device;
  m.directory = m.readable && f->kind == files::FileKind::Directory;
  return m;
}

// The track's file is not there: is it because some folder on its path is a
// link into a volume that is not mounted? The nearest ancestor whose own
// entry can be read decides.
std::optional<std::string> linked_unmounted_volume(const std::string& path,
                                                   const VolumeRoots& roots) {
  size_t cut = path.rfind('/');
  while (cut != std::string::npos && cut > 0) {
    const std::string dir = path.substr(0, cut);
    if (const auto st = files::link_status(dir)) {
      if (st->kind != files::FileKind::Link) return std::nullopt;
      auto link = files::read_link(dir);
      if (!link) return std::nullopt;
      std::string target = std::move(*link);
      if (target.empty() || target.front() != '/') {
        const size_t slash = dir.rfind('/');
        const std::string base =
            slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
        target = base + (base.back() == '/' ? "" : "/") + target;
      }
      // What lies below the link is where the file would be on the volume.
      return unmounted_volume(text::utf8_lossy(target) + path.substr(cut), roots);
    }
    cut = path.rfind('/', cut - 1);
  }
  return std::nullopt;
}

uint32_t clamp_u32(int64_t n) {
  return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, UINT32_MAX));
}

}  // namespace

const VolumeRoots& default_volume_roots() {
  static const VolumeRoots roots = {{"/media", 1, 2}, {"/run/media", 2, 2}, {"/mnt", 1, 1}};
  return roots;
}

std::optional<std::string> unmounted_volume(std::string_view path) {
  return unmounted_volume(path, default_volume_roots());
}

std::optional<std::string> unmounted_volume(std::string_view path, const VolumeRoots& roots) {
  const std::string p = collapse_slashes(path);
  for (const VolumeRoot& root : roots) {
    const std::string prefix = root.root + "/";
    if (p.compare(0, prefix.size(), prefix) != 0) continue;
    const auto parts = components(std::string_view(p).substr(prefix.size()));
    // Only a folder with something below it in the path is a mount folder
    // of this path; the last component is the file (or folder) itself.
    std::vector<MountFolder> folders;
    std::string folder = root.root;
    for (unsigned depth = 1; depth <= root.max_depth && depth < parts.size(); ++depth) {
      const std::string parent = folder.empty() ? "/" : folder;
      folder += "/";
      folder += parts[depth - 1];
      if (depth < root.min_depth) continue;
      folders.push_back(look_at(std::string(parts[depth - 1]), folder, parent));
      // A mounted volume is the common case: decided without listing a folder.
      if (folders.back().mount_point) return std::nullopt;
    }
    for (const MountFolder& m : folders) {
      if (!m.readable || (m.directory && is_empty_dir(m.path))) return m.name;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string_view path_basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<uint32_t> LibraryDb::count_missing() {
  return with_conn([](Connection& c) -> Result<uint32_t> {
    auto stmt = c.prepare("SELECT COUNT(*) FROM tracks WHERE missing = 1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
    auto n = stmt->column<int64_t>(0);
    if (!n) return std::move(n).take_error();
    return clamp_u32(*n);
  });
}

Result<MissingCheck> LibraryDb::check_missing(const std::atomic<bool>& cancel) {
  return check_missing(cancel, default_volume_roots());
}

namespace {

struct PresenceRow {
  int64_t id;
  std::string path;
  bool missing;
};

struct PresenceChange {
  const PresenceRow* row;
  bool now_missing;
};

// What looking at the files found: the counts, the tracks skipped per
// unmounted volume and the flags to change.
struct PresenceSweep {
  MissingCheck result;
  std::map<std::string, uint32_t> unmounted;  // by volume name, in byte order
  std::vector<PresenceChange> changes;
};

Result<std::vector<PresenceRow>> read_presence_rows(Connection& c) {
  auto stmt = c.prepare("SELECT id, path, missing FROM tracks");
  if (!stmt) return std::move(stmt).take_error();
  std::vector<PresenceRow> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) return out;
    auto id = stmt->column<int64_t>(0);
    if (!id) return std::move(id).take_error();
    auto path = stmt->column<std::string>(1);
    if (!path) return std::move(path).take_error();
    auto missing = stmt->column<int64_t>(2);
    if (!missing) return std::move(missing).take_error();
    out.push_back({*id, std::move(*path), *missing != 0});
  }
}

void look_at_files(const std::vector<PresenceRow>& rows, const VolumeRoots& roots,
                   const std::atomic<bool>& cancel, PresenceSweep& sweep) {
  MissingCheck& result = sweep.result;
  const auto skip_unmounted = [&](const std::string& volume) {
    ++sweep.unmounted[volume];
    ++result.skipped_unmounted;
  };

  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 500 == 0 && cancel.load()) break;
    const PresenceRow& row = rows[i];
    if (auto volume = unmounted_volume(row.path, roots)) {
      skip_unmounted(*volume);
      continue;
    }
    if (files::status(row.path)) {
      ++result.checked;
      if (row.missing) sweep.changes.push_back({&row, false});
      continue;
    }
    // A NUL in the stored text names no file the system can look at.
    if (text::find_nul(row.path) || errno != ENOENT) {
      ++result.skipped_unreadable;
      continue;
    }
    // The volume may have gone while the check ran, or the file may sit
    // behind a link into a volume that is not mounted.
    auto volume = unmounted_volume(row.path, roots);
    if (!volume) volume = linked_unmounted_volume(row.path, roots);
    if (volume) {
      skip_unmounted(*volume);
      continue;
    }
    ++result.checked;
    if (!row.missing) sweep.changes.push_back({&row, true});
  }
}

Status write_presence_changes(Connection& c, const std::vector<PresenceChange>& changes,
                              MissingCheck& result) {
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return std::move(tx).take_error();
  auto stmt =
      c.prepare("UPDATE tracks SET missing = ?2 WHERE id = ?1 AND path = ?3 AND missing = ?4");
  if (!stmt) return std::move(stmt).take_error();
  uint32_t newly_missing = 0;
  uint32_t restored = 0;
  for (const PresenceChange& ch : changes) {
    const int64_t now = ch.now_missing ? 1 : 0;
    const int64_t before = ch.row->missing ? 1 : 0;
    if (auto s = sqlite::bind_all(*stmt, ch.row->id, now, ch.row->path, before); !s) return s;
    auto changed = stmt->execute();
    if (!changed) return std::move(changed).take_error();
    // A row moved or flipped meanwhile is left as the other writer made it.
    if (*changed != 1) continue;
    ++(ch.now_missing ? newly_missing : restored);
  }
  if (auto s = tx->commit(); !s) return s;
  result.newly_missing = newly_missing;
  result.restored = restored;
  return {};
}

void log_unmounted_volumes(const std::map<std::string, uint32_t>& unmounted) {
  for (const auto& [volume, count] : unmounted) {
    log("[library] check-missing: volume \"{}\" not mounted, skipped {} track(s)", volume, count);
  }
}

}  // namespace

Result<MissingCheck> LibraryDb::check_missing(const std::atomic<bool>& cancel,
                                              const VolumeRoots& roots) {
  auto rows = with_conn([](Connection& c) { return read_presence_rows(c); });
  if (!rows) return std::move(rows).take_error();

  PresenceSweep sweep;
  look_at_files(*rows, roots, cancel, sweep);

  if (!sweep.changes.empty()) {
    auto applied = with_conn([&](Connection& c) -> Status {
      return write_presence_changes(c, sweep.changes, sweep.result);
    });
    if (!applied) return std::move(applied).take_error();
  }

  log_unmounted_volumes(sweep.unmounted);

  auto total = count_missing();
  if (!total) return std::move(total).take_error();
  sweep.result.missing_total = *total;
  return std::move(sweep.result);
}

Result<std::vector<PathMatch>> LibraryDb::track_ids_for_paths(std::span<const std::string> paths) {
  if (paths.empty()) return std::vector<PathMatch>{};
  std::unordered_map<std::string, int64_t> by_path;
  std::unordered_map<std::string, std::vector<int64_t>> by_basename;
  auto read = with_conn([&](Connection& c) -> Status {
    auto stmt = c.prepare("SELECT id, path FROM tracks");
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).take_error();
      if (!*more) return {};
      auto id = stmt->column<int64_t>(0);
      if (!id) return std::move(id).take_error();
      auto path = stmt->column<std::string>(1);
      if (!path) return std::move(path).take_error();
      by_basename[std::string(path_basename(*path))].push_back(*id);
      by_path.try_emplace(std::move(*path), *id);
    }
  });
  if (!read) return std::move(read).take_error();

  std::vector<PathMatch> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    if (auto it = by_path.find(p); it != by_path.end()) {
      out.push_back({PathMatch::Kind::Exact, it->second});
      continue;
    }
    const std::string_view base = path_basename(p);
    const auto it = base.empty() ? by_basename.end() : by_basename.find(std::string(base));
    if (it == by_basename.end()) {
      out.push_back({PathMatch::Kind::NotFound, 0});
    } else if (it->second.size() == 1) {
      out.push_back({PathMatch::Kind::UniqueBasename, it->second.front()});
    } else {
      out.push_back({PathMatch::Kind::AmbiguousBasename, 0});
    }
  }
  return out;
}

}  // namespace kavro::library
