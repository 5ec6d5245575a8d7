#include "src/library/format_id_backfill.hpp"

#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/fs/path.hpp"
#include "src/common/log.hpp"
#include "src/common/text.hpp"

namespace kavro::library {
namespace {

bool probed_extension(std::string_view ext) {
  const std::string lower = text::ascii_lower(ext);
  return lower == "mp4" || lower == "m4a" || lower == "m4v" || lower == "mov" || lower == "caf";
}

struct Pending {
  int64_t id = 0;
  std::string path;
  // The file identity of an earlier failed probe of this row, if any.
  std::optional<std::string> tried_path;
  int64_t tried_mtime = 0;
  int64_t tried_size = 0;
};

Result<std::vector<Pending>> pending_rows(sqlite::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT t.id, t.path, f.path, f.mtime, f.size FROM tracks t "
      "LEFT JOIN format_id_backfill_tried f ON f.track_id = t.id "
      "WHERE t.format_id IS NULL");
  if (!stmt) return std::move(stmt).take_error();
  std::vector<Pending> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    auto id = stmt->column<int64_t>(0);
    auto path = stmt->column<std::string>(1);
    if (!id || !path) continue;
    Pending p{*id, std::move(path).value(), std::nullopt, 0, 0};
    auto tried_path = stmt->column<std::optional<std::string>>(2);
    auto tried_mtime = stmt->column<std::optional<int64_t>>(3);
    auto tried_size = stmt->column<std::optional<int64_t>>(4);
    if (tried_path && tried_mtime && tried_size && *tried_path && *tried_mtime && *tried_size) {
      p.tried_path = **tried_path;
      p.tried_mtime = **tried_mtime;
      p.tried_size = **tried_size;
    }
    rows.push_back(std::move(p));
  }
  return rows;
}

Status remember_failed_probe(sqlite::Connection& conn, const Pending& row, int64_t mtime,
                             int64_t size) {
  auto stmt = conn.prepare(
      "INSERT INTO format_id_backfill_tried (track_id, path, mtime, size) VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(track_id) DO UPDATE SET path = excluded.path, mtime = excluded.mtime, "
      "size = excluded.size");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, row.id); !s) return s;
  if (auto s = stmt->bind(2, row.path); !s) return s;
  if (auto s = stmt->bind(3, mtime); !s) return s;
  if (auto s = stmt->bind(4, size); !s) return s;
  if (auto r = stmt->execute(); !r) return std::move(r).take_error();
  return {};
}

}  // namespace

Status backfill_track_format_ids(sqlite::Connection& conn, const ProbeFn& probe) {
  // A side table rather than a marker in tracks: a row that is still unknown
  // must keep format_id NULL for every other reader.
  auto made = conn.exec(
      "CREATE TABLE IF NOT EXISTS format_id_backfill_tried (\n"
      "  track_id INTEGER PRIMARY KEY,\n"
      "  path TEXT NOT NULL,\n"
      "  mtime INTEGER NOT NULL,\n"
      "  size INTEGER NOT NULL,\n"
      "  FOREIGN KEY (track_id) REFERENCES tracks(id) ON DELETE CASCADE\n"
      ")");
  if (!made) return made;
  // Holds only the rows still without a format id, so that the count below
  // reads a few index pages instead of every row of a large library. Made
  // here rather than with the schema: the column may only just have been
  // added by the migrations.
  if (auto s = conn.exec("CREATE INDEX IF NOT EXISTS idx_tracks_format_id_pending "
                         "ON tracks (id) WHERE format_id IS NULL");
      !s) {
    return s;
  }

  int64_t pending = 0;
  {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM tracks WHERE format_id IS NULL");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->step_row(); !s) return s;
    auto n = stmt->column<int64_t>(0);
    if (!n) return std::move(n).take_error();
    pending = *n;
  }
  if (pending == 0) return {};
  // Rows that got their format id some other way need no memory any more.
  if (auto s = conn.exec("DELETE FROM format_id_backfill_tried WHERE track_id NOT IN "
                         "(SELECT id FROM tracks WHERE format_id IS NULL)");
      !s) {
    return s;
  }

  auto rows = pending_rows(conn);
  if (!rows) return std::move(rows).take_error();

  int64_t written = 0;
  int64_t unresolved = 0;
  int64_t skipped = 0;
  for (const auto& row : *rows) {
    // The extension decides without touching the disk, so a library full of
    // formats the probe does not cover costs no file system calls at all.
    // Counting is the same as testing the file first: both outcomes skip.
    const auto ext = files::extension(row.path);
    if (!ext || !probed_extension(*ext)) {
      ++skipped;
      continue;
    }
    const auto st = files::status(row.path);
    if (!st) {
      ++skipped;
      continue;
    }
    const int64_t mtime = st->mtime;
    const int64_t size = st->size;
    if (row.tried_path && *row.tried_path == row.path && row.tried_mtime == mtime &&
        row.tried_size == size) {
      ++unresolved;  // same file as when the probe last failed
      continue;
    }
    auto info = probe(row.path);
    if (!info) {
      ++unresolved;
      if (auto s = remember_failed_probe(conn, row, mtime, size); !s) return s;
      continue;
    }
    auto stmt =
        conn.prepare("UPDATE tracks SET format_id = ?1 WHERE id = ?2 AND format_id IS NULL");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind(1, info->format_id); !s) return s;
    if (auto s = stmt->bind(2, row.id); !s) return s;
    auto changed = stmt->execute();
    if (!changed) return std::move(changed).take_error();
    if (*changed > 0) ++written;
    if (row.tried_path) {
      auto forget = conn.prepare("DELETE FROM format_id_backfill_tried WHERE track_id = ?1");
      if (!forget) return std::move(forget).take_error();
      if (auto s = forget->bind(1, row.id); !s) return s;
      if (auto r = forget->execute(); !r) return std::move(r).take_error();
    }
  }
  log("[tol-wall1b backfill] format_id: pending={} written={} unresolved={} "
      "skipped_missing_or_unknown_ext={}",
      pending, written, unresolved, skipped);
  return {};
}

}  // namespace kavro::library
