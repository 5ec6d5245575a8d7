// The library's analysis passes: the start-up backfills, the loudness pass
// and the integrity cache. Every pass selects its work under the lock, reads
// files without it, and writes with the lock again, so commands and the
// other passes interleave between files.
#include "src/library/analysis_passes.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/log.hpp"
#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"
#include "src/library/support.hpp"
#include "src/library/tracks.hpp"
#include "src/scan/analysis/av_input.hpp"
#include "src/scan/analysis/integrity.hpp"
#include "src/scan/extract.hpp"
#include "src/scan/tag_values.hpp"
#include "src/scan/walk.hpp"

namespace kavro::library {

namespace {

using scan::integrity::IntegrityReport;
using sqlite::bind_all;
using sqlite::Connection;
using sqlite::run;
using sqlite::run_changed;
using FileId = std::pair<int64_t, int64_t>;

// Rows whose file could not be read by a pass. They are still tried, but
// after every other candidate, so a batch never fills with them for ever.
constexpr std::string_view kFailuresTable =
    "CREATE TABLE IF NOT EXISTS analysis_pass_failures (\n"
    "  pass TEXT NOT NULL,\n"
    "  track_id INTEGER NOT NULL,\n"
    "  PRIMARY KEY (pass, track_id)\n"
    ")";

// A repeated failure changes nothing, thanks to the primary key. The key includes the pass, so a
// file that one pass cannot read keeps its ordinary place in the others. The table has to exist by
// now; the selections that start a pass create it.
Status note_failed(Connection& c, std::string_view pass, int64_t id) {
  return run(c, "INSERT OR IGNORE INTO analysis_pass_failures (pass, track_id) VALUES (?1, ?2)",
             pass, id);
}

// Called after a success, so the track loses its place at the back of the queue. Deleting a note
// that was never made is no error.
Status clear_failed(Connection& c, std::string_view pass, int64_t id) {
  return run(c, "DELETE FROM analysis_pass_failures WHERE pass = ?1 AND track_id = ?2", pass, id);
}

// One track to work on. album_id is filled only by a selection with a third column, and stays none
// when the track has no album.
struct WorkRow {
  int64_t id = 0;
  std::string path;
  std::optional<int64_t> album_id;
};

// Runs a selection of (id, path[, album_id]) with `limit` as ?1 (and
// `after` as ?2 when given).
Result<std::vector<WorkRow>> select_work(Connection& c, std::string_view sql, uint32_t limit,
                                         std::optional<int64_t> after = std::nullopt) {
  // Comes before the prepare because several of the selections join this table and could not be
  // compiled without it.
  if (auto s = c.exec(kFailuresTable); !s) return std::move(s).take_error();
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, static_cast<int64_t>(limit)); !s) return std::move(s).take_error();
  // The SQL must use ?2 exactly when the caller passes `after`; the two are not checked against
  // each other here.
  if (after) {
    if (auto s = stmt->bind(2, *after); !s) return std::move(s).take_error();
  }
  // The rows are copied out in full, so the statement is finished before the caller gives up the
  // lock and starts on the files.
  std::vector<WorkRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    auto id = stmt->column<int64_t>(0);
    if (!id) return std::move(id).take_error();
    auto path = stmt->column<std::string>(1);
    if (!path) return std::move(path).take_error();
    WorkRow row{*id, std::move(path).value(), std::nullopt};
    if (stmt->column_count() > 2) {
      auto album = stmt->column<std::optional<int64_t>>(2);
      if (!album) return std::move(album).take_error();
      row.album_id = *album;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A missing row and a value other than "done" both mean that the pass still has work to do.
Result<bool> marker_done(Connection& c, std::string_view sql) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  auto more = stmt->step();
  if (!more) return std::move(more).take_error();
  if (!*more) return false;
  auto value = stmt->column<std::string>(0);
  if (!value) return std::move(value).take_error();
  return *value == "done";
}

// The callback may be empty; the passes call this without checking first.
void tell(const PassProgress& progress, uint64_t done, uint64_t total) {
  if (progress) progress(done, total);
}

// Tells the progress when a file's handling ends, whichever way it ends.
class TellAfter {
 public:
  // Holds references to the callback and the counter, so both must outlive it. It is not copyable,
  // since each copy would count the same file once more.
  TellAfter(const PassProgress& progress, uint64_t& handled, uint64_t total)
      : progress_(progress), handled_(handled), total_(total) {}
  // Counts before it tells, so the first file reports 1. Running in the destructor, it also covers
  // a `continue` in the middle of a loop body.
  ~TellAfter() { tell(progress_, ++handled_, total_); }
  TellAfter(const TellAfter&) = delete;
  TellAfter& operator=(const TellAfter&) = delete;

 private:
  const PassProgress& progress_;
  uint64_t& handled_;
  uint64_t total_;
};

// The identity rule: stale only when both pairs are known and differ.
bool stale(FileId stored, FileId current) {
  // A zero in either half means the identity is unknown, and unknown never makes a result stale.
  // Stored (100, 5000) against current (200, 5000) is stale; against (0, 0) it is not.
  if (stored.first == 0 || stored.second == 0) return false;
  if (current.first == 0 || current.second == 0) return false;
  return stored != current;
}

// Keeps each code once, in the order of its first finding, and leaves out findings of severity
// "info". A report with nothing but those gives an empty array.
std::string codes_json(const IntegrityReport& report) {
  std::vector<std::string> codes;
  for (const auto& f : report.findings) {
    if (f.severity == "info") continue;
    if (std::find(codes.begin(), codes.end(), f.code) == codes.end()) codes.push_back(f.code);
  }
  return nlohmann::json(codes).dump();
}

// All or nothing: text that does not parse, a value that is no array, or a single element that is
// no string gives an empty list rather than an error.
std::vector<std::string> read_codes(const std::string& text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& v : j) {
      if (!v.is_string()) return {};
      out.push_back(v.get<std::string>());
    }
    return out;
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Writes what a probe pass found, and which rows failed, in one transaction.
Result<uint32_t> write_probed(Connection& c, std::string_view pass, std::string_view update_sql,
                              const std::vector<std::pair<int64_t, uint32_t>>& kept,
                              const std::vector<int64_t>& failed) {
  // One transaction for the whole batch spares a commit for each row.
  if (auto s = c.exec("BEGIN DEFERRED"); !s) return std::move(s).take_error();
  uint32_t count = 0;
  for (const auto& [id, value] : kept) {
    auto stmt = c.prepare(update_sql);
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = bind_all(*stmt, id, value); !s) return std::move(s).take_error();
    auto changed = stmt->execute();
    if (!changed) return std::move(changed).take_error();
    // Adds the rows really changed. The update statements of the callers match only rows that
    // still lack the value, so a row filled in meanwhile adds 0, yet its failure note is cleared
    // below all the same.
    count += static_cast<uint32_t>(*changed);
    if (auto s = clear_failed(c, pass, id); !s) return std::move(s).take_error();
  }
  for (const int64_t id : failed) {
    if (auto s = note_failed(c, pass, id); !s) return std::move(s).take_error();
  }
  if (auto s = c.exec("COMMIT"); !s) return std::move(s).take_error();
  return count;
}

// One pass of the plain kind (sample rates, channels): select, probe each
// file, write what was found in one transaction.
template <class Probe>
Result<uint32_t> probe_pass(LibraryDb& db, std::string_view pass, std::string_view select_sql,
                            std::string_view update_sql, uint32_t limit,
                            const std::atomic<bool>& cancel, const PassProgress& progress,
                            const Probe& probe) {
  if (limit == 0) return 0U;
  // The selection takes the limit as ?1; the update takes the track id as ?1 and the probed value
  // as ?2. The lock is held for this call only, not while the files are probed.
  auto rows = db.with_conn([&](Connection& c) { return select_work(c, select_sql, limit); });
  if (!rows) return std::move(rows).take_error();
  std::vector<std::pair<int64_t, uint32_t>> kept;
  std::vector<int64_t> failed;
  uint64_t done = 0;
  for (const auto& row : *rows) {
    // Cancelling ends the probing but not the pass: what was found up to here is still written
    // below, and the files not reached are neither kept nor noted as failed.
    if (cancel.load()) break;
    if (const auto value = probe(row.path)) {
      kept.emplace_back(row.id, *value);
    } else {
      failed.push_back(row.id);
    }
    tell(progress, ++done, rows->size());
  }
  // Nothing was probed, so no transaction is opened for it.
  if (kept.empty() && failed.empty()) return 0U;
  return db.with_conn(
      [&](Connection& c) { return write_probed(c, pass, update_sql, kept, failed); });
}

// ---- the DSF tag pass ----

constexpr std::string_view kDsfMarkerQuery =
    "SELECT value FROM app_settings WHERE key = 'dsf_tag_backfill_v2'";
constexpr std::string_view kDsfMarkerDone =
    "INSERT INTO app_settings (key, value) VALUES ('dsf_tag_backfill_v2', 'done') "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// Walks by id above a stored cursor instead of looking at failure notes, so a file that cannot be
// read is passed once and not met again. Tracks marked missing are walked too.
constexpr std::string_view kDsfSelect =
    "SELECT id, path, album_id FROM tracks WHERE LOWER(path) LIKE '%.dsf' "
    "AND id > ?2 ORDER BY id LIMIT ?1";

// The id a cursor-driven pass stopped after, kept in the setting `key`; 0
// when none is stored or it cannot be read.
Result<int64_t> read_cursor(Connection& c, std::string_view key) {
  auto stmt = c.prepare("SELECT value FROM app_settings WHERE key = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, key); !s) return std::move(s).take_error();
  auto more = stmt->step();
  if (!more) return std::move(more).take_error();
  if (!*more) return int64_t{0};
  auto value = stmt->column<std::string>(0);
  if (!value) return std::move(value).take_error();
  // stoll throws on text that does not start with a number and on one out of range. Either way the
  // pass begins again from id 0, which costs time but loses no track.
  try {
    return static_cast<int64_t>(std::stoll(*value));
  } catch (const std::exception&) {
    return int64_t{0};
  }
}

// What one run read from the DSF files. Each kept entry points into the row vector given to
// walk_dsf, so that vector must stay alive and unchanged until write_dsf is through. last_walked
// is none when no file was reached.
struct DsfWalk {
  struct Kept {
    const WorkRow* row;
    scan::ExtractedTrack track;
  };
  std::vector<Kept> kept;
  std::optional<int64_t> last_walked;
  bool cancelled = false;
};

// Decides whether the tags are worth writing: title, artist, album or album artist must hold more
// than white space. A file with only a genre or a track number leaves its row as it was.
bool names_something(const scan::ExtractedTrack& t) {
  const auto present = [](const std::optional<std::string>& v) {
    return v && !scan::trim_ws(*v).empty();
  };
  return present(t.title) || present(t.artist) || present(t.album) || present(t.album_artist);
}

DsfWalk walk_dsf(const std::vector<WorkRow>& rows, const std::atomic<bool>& cancel,
                 const PassProgress& progress, const AnalysisReaders& readers) {
  DsfWalk walk;
  uint64_t handled = 0;
  for (const auto& row : rows) {
    // Asked before each file, so a file once begun is finished and counted.
    if (cancel.load()) {
      walk.cancelled = true;
      break;
    }
    // Set before the file is read, and whatever comes of it: a file that fails or names nothing is
    // behind the cursor as well, and cannot hold up the runs to come.
    walk.last_walked = row.id;
    auto track = readers.extract(row.path);
    tell(progress, ++handled, rows.size());
    if (track && names_something(*track)) walk.kept.push_back({&row, std::move(track).value()});
  }
  return walk;
}

// Deletes the albums among `ids` that no track refers to any more.
Status delete_emptied_albums(Connection& c, const std::vector<int64_t>& ids) {
  for (const int64_t album_id : ids) {
    auto stmt = c.prepare("SELECT COUNT(*) FROM tracks WHERE album_id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = bind_all(*stmt, album_id); !s) return s;
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    // Counted afresh in the database, because an album that one track left may still hold others.
    if (*more && stmt->int64_at(0) == 0) {
      if (auto s = run(c, "DELETE FROM albums WHERE id = ?1", album_id); !s) return s;
    }
  }
  return {};
}

// Writes one file's tags; true when the row changed. The album the row
// left is added to `emptied`.
Result<bool> write_dsf_row(Connection& c, const DsfWalk::Kept& k, std::vector<int64_t>& emptied) {
  // The album comes first, as the row stores its id. Unlike title and artist, the album and the
  // track number are overwritten by what the tags give, so a file without an album loses its link
  // to the old one.
  auto album = resolve_album(c, k.track);
  if (!album) return std::move(album).take_error();
  // A title or artist the row has stays when the tags lack one: it may be
  // the file name's stem or the user's own edit.
  auto changed = run_changed(c,
                             "UPDATE tracks SET title = COALESCE(?2, title), artist = COALESCE(?3, "
                             "artist), album_id = ?4, track_no = ?5 WHERE id = ?1",
                             k.row->id, k.track.title, k.track.artist, *album, k.track.track_no);
  // Passes on an error, or false when the track was deleted after the selection. In both cases no
  // artwork is stored and no album is put up for deletion.
  if (!changed || !*changed) return changed;
  if (auto s = maybe_store_artwork(c, *album, k.track.artwork); !s)
    return std::move(s).take_error();
  const auto old = k.row->album_id;
  // Only an album that was really left is listed, and only once. A track moving from album 7 to 9,
  // or from 7 to none, lists 7; one resolved to 7 again lists nothing.
  if (old && (!*album || **album != *old) &&
      std::find(emptied.begin(), emptied.end(), *old) == emptied.end()) {
    emptied.push_back(*old);
  }
  return true;
}

Result<uint32_t> write_dsf(Connection& c, const DsfWalk& walk) {
  // With nothing walked there is neither a tag nor a cursor to store. A walk that kept nothing
  // still goes on, to save its cursor.
  if (walk.kept.empty() && !walk.last_walked) return 0U;
  if (auto s = c.exec("BEGIN DEFERRED"); !s) return std::move(s).take_error();
  uint32_t count = 0;
  std::vector<int64_t> emptied;
  for (const auto& k : walk.kept) {
    auto changed = write_dsf_row(c, k, emptied);
    if (!changed) return std::move(changed).take_error();
    if (*changed) ++count;
  }
  // Waits until the whole batch has moved: if track 1 leaves album 7 and track 2 joins it, the
  // count is 1 and the album stays.
  if (auto s = delete_emptied_albums(c, emptied); !s) return std::move(s).take_error();
  // The cursor is committed together with the tags. Stored on its own beforehand, it could pass
  // over files whose tags were never written.
  if (walk.last_walked) {
    auto s = run(c,
                 "INSERT INTO app_settings (key, value) VALUES ('dsf_tag_backfill_v2_after', ?1) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 std::to_string(*walk.last_walked));
    if (!s) return std::move(s).take_error();
  }
  if (auto s = c.exec("COMMIT"); !s) return std::move(s).take_error();
  return count;
}

// ---- the extra-tag pass ----

constexpr std::string_view kExtMarkerQuery =
    "SELECT value FROM app_settings WHERE key = 'ext_tags_backfill_v1'";
constexpr std::string_view kExtMarkerDone =
    "INSERT INTO app_settings (key, value) VALUES ('ext_tags_backfill_v1', 'done') "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// The IS NOT NULL test sorts as 0 or 1, so tracks without a failure note come first. With tracks
// 3, 5 and 9 waiting and a note on 3, the order is 5, 9, 3.
constexpr std::string_view kExtSelect =
    "SELECT t.id, t.path FROM tracks t LEFT JOIN analysis_pass_failures f "
    "ON f.pass = 'ext_tags' AND f.track_id = t.id WHERE t.missing = 0 AND "
    "t.ext_tags_v < 1 ORDER BY f.track_id IS NOT NULL, t.id LIMIT ?1";

// What one run read for the extra tags. This pass has no cursor: files that fail are listed here
// and noted, so that they go to the back of the selection.
struct ExtWalk {
  std::vector<std::pair<int64_t, scan::ExtractedTrack>> kept;
  std::vector<int64_t> failed;
  bool cancelled = false;
};

ExtWalk walk_ext(const std::vector<WorkRow>& rows, const std::atomic<bool>& cancel,
                 const PassProgress& progress, const AnalysisReaders& readers) {
  ExtWalk walk;
  uint64_t handled = 0;
  for (const auto& row : rows) {
    if (cancel.load()) {
      walk.cancelled = true;
      break;
    }
    auto track = readers.extract(row.path);
    tell(progress, ++handled, rows.size());
    // Every file that can be read is kept, even one without any of these tags, because its row
    // must be marked as done to leave the selection.
    if (track) {
      walk.kept.emplace_back(row.id, std::move(track).value());
    } else {
      walk.failed.push_back(row.id);
    }
  }
  return walk;
}

// Trimmed of white space at both ends; none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto t = scan::trim_ws(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Replaces all six values with what the file holds, so a tag that is gone from the file becomes
// NULL in the row. Setting ext_tags_v to 1 takes the track off the work list. The bound values
// follow the numbering ?1 to ?8, apart from the version, which is written in the statement.
Result<int64_t> write_ext_row(Connection& c, int64_t id, const scan::ExtractedTrack& t) {
  auto stmt = c.prepare(
      "UPDATE tracks SET genre = ?2, composer = ?3, rg_track_gain = ?4, rg_track_peak = ?5, "
      "rg_album_gain = ?6, rg_album_peak = ?7, ext_tags_v = 1 WHERE id = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, id, trimmed(t.genre), trimmed(t.composer), t.rg_track_gain,
                        t.rg_track_peak, t.rg_album_gain, t.rg_album_peak);
      !s) {
    return std::move(s).take_error();
  }
  auto changed = stmt->execute();
  if (!changed) return changed;
  if (auto s = clear_failed(c, "ext_tags", id); !s) return std::move(s).take_error();
  return changed;
}

Result<uint32_t> write_ext(Connection& c, const ExtWalk& walk) {
  // A cancelled walk is written like a finished one; only a walk that reached no file is skipped.
  if (walk.kept.empty() && walk.failed.empty()) return 0U;
  if (auto s = c.exec("BEGIN DEFERRED"); !s) return std::move(s).take_error();
  uint32_t count = 0;
  for (const auto& [id, t] : walk.kept) {
    auto changed = write_ext_row(c, id, t);
    if (!changed) return std::move(changed).take_error();
    count += static_cast<uint32_t>(*changed);
  }
  for (const int64_t id : walk.failed) {
    if (auto s = note_failed(c, "ext_tags", id); !s) return std::move(s).take_error();
  }
  if (auto s = c.exec("COMMIT"); !s) return std::move(s).take_error();
  return count;
}

// ---- the disc-number pass ----

// Tracks stored before the library kept disc numbers all have none; the
// pass reads each present one once, in id order, remembering the last id
// it reached, so it neither reads a file twice nor stops at files that fail.
constexpr std::string_view kDiscMarkerQuery =
    "SELECT value FROM app_settings WHERE key = 'disc_no_backfill_v1'";
constexpr std::string_view kDiscMarkerDone =
    "INSERT INTO app_settings (key, value) VALUES ('disc_no_backfill_v1', 'done') "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kDiscCursorKey = "disc_no_backfill_v1_after";
// A file without a disc number leaves its row at NULL, so the row would be selected again and
// again. Only the condition on the id gets the pass beyond it.
constexpr std::string_view kDiscSelect =
    "SELECT id, path FROM tracks WHERE disc_no IS NULL AND missing = 0 AND id > ?2 "
    "ORDER BY id LIMIT ?1";

// `found` holds just the files that name a disc, while last_walked covers every file tried,
// including those that failed or had no number.
struct DiscWalk {
  std::vector<std::pair<int64_t, uint32_t>> found;
  std::optional<int64_t> last_walked;
  bool cancelled = false;
};

// The counter belongs to the caller and runs on from batch to batch, so the progress covers the
// whole pass and not one batch.
DiscWalk walk_discs(const std::vector<WorkRow>& rows, const std::atomic<bool>& cancel,
                    const PassProgress& progress, uint64_t& handled, uint64_t total,
                    const AnalysisReaders& readers) {
  DiscWalk walk;
  for (const auto& row : rows) {
    if (cancel.load()) {
      walk.cancelled = true;
      break;
    }
    walk.last_walked = row.id;
    auto track = readers.extract(row.path);
    // Tracks added during the pass can take it beyond the total counted at its start. The total
    // then grows along: file 101 of a counted 100 is told as 101 of 101.
    tell(progress, ++handled, std::max(total, handled));
    if (track && track->disc_no) walk.found.emplace_back(row.id, *track->disc_no);
  }
  return walk;
}

// Stores the disc numbers found and how far the pass got, in one
// transaction. A disc number stored meanwhile (the file was re-read) stays.
Result<uint32_t> write_discs(Connection& c, const DiscWalk& walk) {
  // No file was reached, so the stored cursor stays where it is.
  if (!walk.last_walked) return 0U;
  if (auto s = c.exec("BEGIN DEFERRED"); !s) return std::move(s).take_error();
  uint32_t count = 0;
  for (const auto& [id, disc] : walk.found) {
    auto changed =
        run_changed(c, "UPDATE tracks SET disc_no = ?2 WHERE id = ?1 AND disc_no IS NULL", id,
                    static_cast<int64_t>(disc));
    if (!changed) return std::move(changed).take_error();
    if (*changed) ++count;
  }
  // Stored even when no disc number was found, as the files were read all the same and should not
  // be read again.
  auto s = run(c,
               "INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               kDiscCursorKey, std::to_string(*walk.last_walked));
  if (!s) return std::move(s).take_error();
  if (auto done = c.exec("COMMIT"); !done) return std::move(done).take_error();
  return count;
}

// Counts only beyond the cursor, so a resumed pass reports the files still ahead of it.
Result<uint64_t> count_discs_to_read(Connection& c, int64_t after) {
  auto stmt =
      c.prepare("SELECT COUNT(*) FROM tracks WHERE disc_no IS NULL AND missing = 0 AND id > ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, after); !s) return std::move(s).take_error();
  auto more = stmt->step();
  if (!more) return std::move(more).take_error();
  return *more ? static_cast<uint64_t>(stmt->int64_at(0)) : 0U;
}

// ---- Ogg files left out once ----

// Ogg Vorbis and Opus files were once passed over by both passes (their
// decoders were not used): marked measured with no value, and stored as
// unsupported. Each pass takes them up again, once.
struct OggRequeue {
  // `marker` is the settings key that records the requeue as done; `requeue` is a complete
  // statement that takes no parameters.
  std::string_view marker;
  std::string_view requeue;
};
// Setting loudness_v back to 0 is enough for select_loudness to pick the track up again.
constexpr OggRequeue kOggLoudness{
    "ogg_loudness_requeue_v1",
    "UPDATE tracks SET loudness_v = 0 WHERE loudness_v = 1 AND loudness_lufs IS NULL "
    "AND (LOWER(path) LIKE '%.ogg' OR LOWER(path) LIKE '%.opus')"};
// With its cached row deleted, the file no longer counts as current, and backfill_integrity
// analyses it anew.
constexpr OggRequeue kOggIntegrity{
    "ogg_integrity_requeue_v1",
    "DELETE FROM integrity_cache WHERE verdict = 'UNSUPPORTED' "
    "AND (LOWER(track_path) LIKE '%.ogg' OR LOWER(track_path) LIKE '%.opus')"};

// The marker is what makes this happen once. write_measured also stores a measurement without a
// value as loudness_v 1 and a NULL loudness, which is just what the loudness requeue looks for, so
// without the marker such Ogg files would be measured in every run.
Status requeue_ogg_once(Connection& c, const OggRequeue& what) {
  auto stmt = c.prepare("SELECT value FROM app_settings WHERE key = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, what.marker); !s) return s;
  auto more = stmt->step();
  if (!more) return std::move(more).take_error();
  if (*more && stmt->text_at(0) == "done") return {};
  // The requeue and its marker are committed together, so the marker does not stand for a requeue
  // that was not made.
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return std::move(tx).take_error();
  if (auto s = c.exec(what.requeue); !s) return s;
  if (auto s = run(c,
                   "INSERT INTO app_settings (key, value) VALUES (?1, 'done') "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   what.marker);
      !s) {
    return s;
  }
  return tx->commit();
}

// ---- the loudness pass ----

struct LoudnessRow {
  // `stored` is the modification time and size from the track's row, not from the disk.
  // write_measured compares it with the row again before it stores a value.
  int64_t id;
  std::string path;
  FileId stored;
};

Result<std::vector<LoudnessRow>> select_loudness(Connection& c, uint32_t limit) {
  if (auto s = c.exec(kFailuresTable); !s) return std::move(s).take_error();
  // Files that failed before come last but stay on the list, since only loudness_v takes a track
  // off it.
  auto stmt = c.prepare(
      "SELECT t.id, t.path, t.mtime, t.size FROM tracks t LEFT JOIN analysis_pass_failures f "
      "ON f.pass = 'loudness' AND f.track_id = t.id WHERE t.missing = 0 AND t.loudness_v < 1 "
      "ORDER BY f.track_id IS NOT NULL, t.id LIMIT ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, static_cast<int64_t>(limit)); !s) return std::move(s).take_error();
  std::vector<LoudnessRow> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    auto path = stmt->column<std::string>(1);
    if (!path) return std::move(path).take_error();
    out.push_back(
        {stmt->int64_at(0), std::move(path).value(), {stmt->int64_at(2), stmt->int64_at(3)}});
  }
  return out;
}

// Only while the row still describes the file that was measured: a rescan
// in the meantime has put the row back on the work list.
Result<bool> write_measured(Connection& c, const LoudnessRow& row,
                            const std::optional<scan::loudness::Measurement>& m) {
  // A measurement that ran but gave no value is written as NULL, with loudness_v set to 1 all the
  // same. The track counts as measured and is not tried again.
  const auto lufs = m ? std::optional<double>(m->lufs) : std::nullopt;
  const auto tp = m ? std::optional<double>(m->dbtp) : std::nullopt;
  auto r = run_changed(c,
                       "UPDATE tracks SET loudness_lufs = ?2, loudness_tp = ?3, loudness_v = 1 "
                       "WHERE id = ?1 AND mtime = ?4 AND size = ?5",
                       row.id, lufs, tp, row.stored.first, row.stored.second);
  // False means that the row has a new time or size, or is gone. Its failure note is left alone
  // and loudness_v is not touched.
  if (!r || !*r) return r;
  if (auto s = clear_failed(c, "loudness", row.id); !s) return std::move(s).take_error();
  return true;
}

// ---- the integrity cache ----

struct Cached {
  std::string path;
  FileId stored;
  int64_t analyzed_at;
  std::string verdict;
  std::string codes;
};

// Only verdicts of the current engine version are read; rows of another version stay in the table
// but are not shown.
Result<std::vector<Cached>> select_cached(Connection& c) {
  auto stmt = c.prepare(
      "SELECT track_path, mtime, size, analyzed_at, verdict, codes FROM integrity_cache "
      "WHERE engine_version = ?1 ORDER BY track_path");
  if (!stmt) return std::move(stmt).take_error();
  auto s = bind_all(*stmt, static_cast<int64_t>(scan::integrity::kEngineVersion));
  if (!s) return std::move(s).take_error();
  std::vector<Cached> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    out.push_back({std::string(stmt->text_at(0)),
                   {stmt->int64_at(1), stmt->int64_at(2)},
                   stmt->int64_at(3),
                   std::string(stmt->text_at(4)),
                   std::string(stmt->text_at(5))});
  }
  return out;
}

// A present track with what the cache holds for its path. `engine` and `stored` mean something
// only when has_row is true, because the join gives NULLs for a track without a cached verdict.
struct Candidate {
  int64_t id;
  std::string path;
  bool has_row;
  int64_t engine;
  FileId stored;
};

// Takes no limit, because whether a verdict still holds depends on the file on disk, which the
// query cannot see. The caller checks the rows in order and stops when it has enough. Among tracks
// without a failure note, the newest additions come first.
Result<std::vector<Candidate>> select_candidates(Connection& c) {
  if (auto s = c.exec(kFailuresTable); !s) return std::move(s).take_error();
  auto stmt = c.prepare(
      "SELECT t.id, t.path, ic.mtime, ic.size, ic.engine_version "
      "FROM tracks t LEFT JOIN integrity_cache ic ON ic.track_path = t.path "
      "LEFT JOIN analysis_pass_failures f ON f.pass = 'integrity' AND f.track_id = t.id "
      "WHERE t.missing = 0 ORDER BY f.track_id IS NOT NULL, t.added_at DESC, t.id");
  if (!stmt) return std::move(stmt).take_error();
  std::vector<Candidate> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    // A row stored with a zero time or size is a row all the same.
    const bool has_row = stmt->column_type(2) != sqlite::ColumnType::Null &&
                         stmt->column_type(3) != sqlite::ColumnType::Null &&
                         stmt->column_type(4) != sqlite::ColumnType::Null;
    out.push_back({stmt->int64_at(0),
                   std::string(stmt->text_at(1)),
                   has_row,
                   stmt->int64_at(4),
                   {stmt->int64_at(2), stmt->int64_at(3)}});
  }
  return out;
}

bool is_current(const Candidate& cand, const AnalysisReaders& readers) {
  // Asked first because it needs no look at the disk. A verdict of another engine version counts
  // as out of date even if the file is the same.
  if (!cand.has_row || cand.engine != scan::integrity::kEngineVersion) return false;
  // Checked against the file on disk, not the track's row: a file replaced
  // while the player was off has not been re-read yet, and its row still
  // holds the identity the stored verdict was made for.
  return !stale(cand.stored, readers.file_meta(cand.path));
}

// Analyses one file (DSD files get their fixed report) and stores the
// result while the file is unchanged; true when a report was stored.
bool analyse_and_store(LibraryDb& db, const Candidate& cand, const AnalysisReaders& readers) {
  const std::string& path = cand.path;
  // Read before the analysis starts, and handed on to be compared with a second reading
  // afterwards. Read any later, it would miss a change made while the analysis ran.
  const FileId before = readers.file_meta(path);
  const bool dsd = scan::analysis::is_dsd_extension(scan::analysis::lower_extension(path));
  // DSD files are told by their extension and are not opened for analysis, so they cannot fail at
  // this step.
  auto report =
      dsd ? Result<IntegrityReport>(dsd_integrity_report()) : readers.analyze_integrity(path);
  // The failure is noted so that the file goes behind the others next time. Should the note itself
  // fail, that is ignored: the file merely keeps its ordinary place.
  if (!report) {
    log("[library] integrity analysis failed for {}: {}", path, report.error());
    (void)db.with_conn([&](Connection& c) { return note_failed(c, "integrity", cand.id); });
    return false;
  }
  auto stored = db.upsert_integrity_if_unchanged(path, *report, before, readers);
  if (!stored) {
    log("[library] integrity upsert failed for {}: {}", path, stored.error());
    return false;
  }
  // No failure is noted here. The file could be read, and it is analysed again in a later run at
  // its usual place.
  if (!*stored) {
    log("[library] integrity analysis failed for {}: the file changed while it was analysed", path);
    return false;
  }
  (void)db.with_conn([&](Connection& c) { return clear_failed(c, "integrity", cand.id); });
  return true;
}

}  // namespace

// Connects the passes to the real file functions. Since a pass reads files through this object, a
// caller can hand it other functions in their place.
AnalysisReaders AnalysisReaders::system() {
  AnalysisReaders r;
  r.probe_sample_rate = [](std::string_view p) { return scan::probe_sample_rate(p); };
  r.probe_channels = [](std::string_view p) { return scan::probe_channels(p); };
  r.extract = [](std::string_view p) { return scan::extract(p); };
  // The only reader that is given the cancel flag, so a measurement can stop inside a file where
  // the others are cancelled between files.
  r.measure_loudness = [](std::string_view p, const std::atomic<bool>& cancel) {
    return scan::loudness::measure_file(p, cancel);
  };
  r.analyze_integrity = [](std::string_view p) { return scan::integrity::analyze_file(p); };
  r.file_meta = [](std::string_view p) { return scan::file_meta(p); };
  return r;
}

IntegrityReport dsd_integrity_report() {
  IntegrityReport r = IntegrityReport::unsupported("DSD (1-bit) streams are not PCM-analysable.");
  r.codec = "DSD";
  // Minus infinity has no form in JSON, which matters once a report is stored as text;
  // integrity_detail replaces a null peak when it reads one back.
  r.peak_dbfs = -std::numeric_limits<double>::infinity();
  return r;
}

// ---- start-up backfills ----

Result<uint32_t> LibraryDb::backfill_missing_sample_rates(uint32_t limit,
                                                          const std::atomic<bool>& cancel,
                                                          const PassProgress& progress,
                                                          const AnalysisReaders& readers) {
  // Missing files and files that failed before come after the rest.
  return probe_pass(*this, "sample_rate",
                    "SELECT t.id, t.path FROM tracks t LEFT JOIN analysis_pass_failures f "
                    "ON f.pass = 'sample_rate' AND f.track_id = t.id WHERE t.sr = 0 "
                    "ORDER BY f.track_id IS NOT NULL, t.missing, t.id LIMIT ?1",
                    "UPDATE tracks SET sr = ?2 WHERE id = ?1 AND sr = 0", limit, cancel, progress,
                    readers.probe_sample_rate);
}

// Runs probe_pass over four file extensions only, and treats a channel count of 0 like none at
// all. Unlike the sample rate pass, it leaves missing files out instead of putting them last.
Result<uint32_t> LibraryDb::backfill_missing_channels(uint32_t limit,
                                                      const std::atomic<bool>& cancel,
                                                      const PassProgress& progress,
                                                      const AnalysisReaders& readers) {
  return probe_pass(
      *this, "channels",
      "SELECT t.id, t.path FROM tracks t LEFT JOIN analysis_pass_failures f "
      "ON f.pass = 'channels' AND f.track_id = t.id "
      "WHERE t.missing = 0 AND (t.ch = 0 OR t.ch IS NULL) AND (t.path LIKE '%.mp4' OR "
      "t.path LIKE '%.m4a' OR t.path LIKE '%.m4v' OR t.path LIKE '%.mov') "
      "ORDER BY f.track_id IS NOT NULL, t.id LIMIT ?1",
      "UPDATE tracks SET ch = ?2 WHERE id = ?1 AND (ch = 0 OR ch IS NULL)", limit, cancel, progress,
      readers.probe_channels);
}

// Handles at most `limit` tracks in a call and goes on from the stored cursor in the next, until
// the marker says that the end was reached. The lock is taken for each database step and is free
// while walk_dsf reads the files.
Result<uint32_t> LibraryDb::backfill_dsf_tags(uint32_t limit, const std::atomic<bool>& cancel,
                                              const PassProgress& progress,
                                              const AnalysisReaders& readers) {
  if (limit == 0) return 0U;
  auto done = with_conn([](Connection& c) { return marker_done(c, kDsfMarkerQuery); });
  if (!done) return std::move(done).take_error();
  if (*done) return 0U;
  // Where the last run stopped: each run goes on from there, so the pass
  // ends however many DSF tracks there are.
  auto after = with_conn([](Connection& c) { return read_cursor(c, "dsf_tag_backfill_v2_after"); });
  if (!after) return std::move(after).take_error();
  auto rows = with_conn([&](Connection& c) { return select_work(c, kDsfSelect, limit, *after); });
  if (!rows) return std::move(rows).take_error();
  const DsfWalk walk = walk_dsf(*rows, cancel, progress, readers);
  // Written for a cancelled walk too, so the next run starts after the last file that was read.
  auto written = with_conn([&](Connection& c) { return write_dsf(c, walk); });
  if (!written) return std::move(written).take_error();
  // Fewer rows than the limit means that the list has ended. With 120 tracks and a limit of 50 the
  // runs take 50, 50 and 20, and the third sets the marker; with 100, the third finds none and
  // sets it. A cancelled walk left rows unread, so it must not.
  if (rows->size() < limit && !walk.cancelled) {
    if (auto s = with_conn([](Connection& c) { return c.exec(kDsfMarkerDone); }); !s) {
      return std::move(s).take_error();
    }
  }
  return *written;
}

// Follows the same steps as the DSF pass but without a cursor: each run selects anew the tracks
// whose extra tags have not been read.
Result<uint32_t> LibraryDb::backfill_ext_tags(uint32_t limit, const std::atomic<bool>& cancel,
                                              const PassProgress& progress,
                                              const AnalysisReaders& readers) {
  if (limit == 0) return 0U;
  auto done = with_conn([](Connection& c) { return marker_done(c, kExtMarkerQuery); });
  if (!done) return std::move(done).take_error();
  if (*done) return 0U;
  auto rows = with_conn([&](Connection& c) { return select_work(c, kExtSelect, limit); });
  if (!rows) return std::move(rows).take_error();
  const ExtWalk walk = walk_ext(*rows, cancel, progress, readers);
  auto written = with_conn([&](Connection& c) { return write_ext(c, walk); });
  if (!written) return std::move(written).take_error();
  // A short selection held every track still waiting, earlier failures included. If 20 are left
  // under a limit of 50 and 3 of them fail, 17 are written and the pass is marked done; those 3
  // are not tried by it again.
  if (rows->size() < limit && !walk.cancelled) {
    if (auto s = with_conn([](Connection& c) { return c.exec(kExtMarkerDone); }); !s) {
      return std::move(s).take_error();
    }
  }
  return *written;
}

// Goes through the whole library in one call, batch by batch, where the DSF and extra-tag passes
// stop after one selection. Each batch is written before the next is selected, so an interruption
// costs one batch at most.
Result<uint32_t> LibraryDb::backfill_disc_numbers(uint32_t batch, const std::atomic<bool>& cancel,
                                                  const PassProgress& progress,
                                                  const AnalysisReaders& readers) {
  if (batch == 0) return 0U;
  auto done = with_conn([](Connection& c) { return marker_done(c, kDiscMarkerQuery); });
  if (!done) return std::move(done).take_error();
  if (*done) return 0U;
  auto after = with_conn([](Connection& c) { return read_cursor(c, kDiscCursorKey); });
  if (!after) return std::move(after).take_error();
  // Counted once, before the first batch. walk_discs raises the figure if more tracks turn up than
  // were counted.
  auto total = with_conn([&](Connection& c) { return count_discs_to_read(c, *after); });
  if (!total) return std::move(total).take_error();
  uint32_t count = 0;
  uint64_t handled = 0;
  for (int64_t cursor = *after;;) {
    auto rows =
        with_conn([&](Connection& c) { return select_work(c, kDiscSelect, batch, cursor); });
    if (!rows) return std::move(rows).take_error();
    const DiscWalk walk = walk_discs(*rows, cancel, progress, handled, *total, readers);
    auto written = with_conn([&](Connection& c) { return write_discs(c, walk); });
    if (!written) return std::move(written).take_error();
    count += *written;
    // Leaves without setting the marker. write_discs has already stored the cursor, and the next
    // call resumes there.
    if (walk.cancelled) return count;
    if (rows->size() < batch) break;
    // last_walked is set here: the batch was full, `batch` is not 0 and the walk was not
    // cancelled, so at least one file was reached.
    cursor = *walk.last_walked;
  }
  if (auto s = with_conn([](Connection& c) { return c.exec(kDiscMarkerDone); }); !s) {
    return std::move(s).take_error();
  }
  return count;
}

// ---- loudness ----

Status LibraryDb::write_loudness_row(int64_t track_id, std::optional<double> lufs,
                                     std::optional<double> true_peak) {
  // Writes whatever the row's time and size are, unlike write_measured. Passing no values marks
  // the track as measured without a result.
  return with_conn([&](Connection& c) {
    return run(
        c, "UPDATE tracks SET loudness_lufs = ?2, loudness_tp = ?3, loudness_v = 1 WHERE id = ?1",
        track_id, lufs, true_peak);
  });
}

Result<uint32_t> LibraryDb::analyze_loudness(uint32_t limit, const std::atomic<bool>& cancel,
                                             const PassProgress& progress,
                                             const AnalysisReaders& readers) {
  if (limit == 0) return 0U;
  // Done before the selection, so the Ogg tracks put back on the list can be picked in this same
  // run.
  auto requeued = with_conn([](Connection& c) { return requeue_ogg_once(c, kOggLoudness); });
  if (!requeued) return std::move(requeued).take_error();
  auto rows = with_conn([&](Connection& c) { return select_loudness(c, limit); });
  if (!rows) return std::move(rows).take_error();
  uint32_t count = 0;
  uint64_t handled = 0;
  for (const auto& row : *rows) {
    if (cancel.load()) break;
    // Taken from the disk for comparison after the measurement. It guards against a change of the
    // file, while the check in write_measured guards against a change of the row.
    const FileId before = readers.file_meta(row.path);
    auto measured = readers.measure_loudness(row.path, cancel);
    // A cancelled measurement says nothing about the file, so it is neither noted as a failure nor
    // counted as handled.
    if (!measured && measured.error() == "cancelled") break;
    // Stands after the cancel check on purpose: from here on the file counts as handled, whether
    // it failed, changed or was stored.
    const TellAfter told(progress, handled, rows->size());
    // A failing file is noted and the pass goes on; only a database error ends it early.
    if (!measured) {
      log("[library] loudness measurement failed for {}: {}", row.path, measured.error());
      auto s = with_conn([&](Connection& c) { return note_failed(c, "loudness", row.id); });
      if (!s) return std::move(s).take_error();
      continue;
    }
    // A file replaced while it was measured gives no value: the next run
    // measures what is there then.
    if (readers.file_meta(row.path) != before) {
      log("[library] loudness measurement failed for {}: the file changed while it was measured",
          row.path);
      continue;
    }
    // Each result is written by itself, so cancelling later loses none of the files already
    // measured.
    auto changed = with_conn([&](Connection& c) { return write_measured(c, row, *measured); });
    if (!changed) return std::move(changed).take_error();
    if (*changed) ++count;
  }
  return count;
}

// ---- integrity cache ----

Status LibraryDb::upsert_integrity(std::string_view path, const IntegrityReport& report) {
  // Stores the file's identity as it is at this moment, without comparing it to the one the report
  // was made from. The caller has to know that the report belongs to the file as it stands.
  const FileId meta = scan::file_meta(path);
  const std::string codes = codes_json(report);
  const std::string text = scan::integrity::to_json_text(report);
  const int64_t now = unix_now_secs();
  return with_conn([&](Connection& c) {
    return run(
        c,
        "INSERT INTO integrity_cache (track_path, mtime, size, analyzed_at, engine_version, "
        "verdict, "
        "codes, report) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(track_path) DO UPDATE "
        "SET mtime = excluded.mtime, size = excluded.size, analyzed_at = excluded.analyzed_at, "
        "engine_version = excluded.engine_version, verdict = excluded.verdict, codes = "
        "excluded.codes, report = excluded.report",
        path, meta.first, meta.second, now, static_cast<int64_t>(report.engine_version),
        scan::integrity::verdict_name(report.verdict), codes, text);
  });
}

Result<bool> LibraryDb::upsert_integrity_if_unchanged(std::string_view path,
                                                      const IntegrityReport& report,
                                                      FileId measured,
                                                      const AnalysisReaders& readers) {
  // The report describes the file as it was at `measured`. If the file differs now, nothing is
  // written and an earlier cached row stays as it was.
  if (readers.file_meta(path) != measured) return false;
  const std::string codes = codes_json(report);
  const std::string text = scan::integrity::to_json_text(report);
  const int64_t now = unix_now_secs();
  auto s = with_conn([&](Connection& c) {
    return run(
        c,
        "INSERT INTO integrity_cache (track_path, mtime, size, analyzed_at, engine_version, "
        "verdict, "
        "codes, report) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(track_path) DO UPDATE "
        "SET mtime = excluded.mtime, size = excluded.size, analyzed_at = excluded.analyzed_at, "
        "engine_version = excluded.engine_version, verdict = excluded.verdict, codes = "
        "excluded.codes, report = excluded.report",
        path, measured.first, measured.second, now, static_cast<int64_t>(report.engine_version),
        scan::integrity::verdict_name(report.verdict), codes, text);
  });
  if (!s) return std::move(s).take_error();
  return true;
}

// The rows are copied under the lock, and the files are looked at after it is released. A row
// whose file has changed is left out of the answer but not deleted; a later analysis overwrites
// it.
Result<std::vector<IntegrityCacheRow>> LibraryDb::integrity_all(const AnalysisReaders& readers) {
  auto rows = with_conn(select_cached);
  if (!rows) return std::move(rows).take_error();
  std::vector<IntegrityCacheRow> out;
  for (auto& row : *rows) {
    if (stale(row.stored, readers.file_meta(row.path))) continue;
    const auto verdict = scan::integrity::verdict_from_name(row.verdict);
    // A verdict name that is not known is skipped, so one odd row does not make the whole list
    // fail.
    if (!verdict) continue;
    out.push_back({std::move(row.path), *verdict, read_codes(row.codes), row.analyzed_at});
  }
  return out;
}

// Gives none when there is no row of the current engine version, when the file has changed, or
// when the stored text cannot be read. An error comes only from the database.
Result<std::optional<IntegrityReport>> LibraryDb::integrity_detail(std::string_view path,
                                                                   const AnalysisReaders& readers) {
  struct Stored {
    FileId stored;
    std::string report;
  };
  auto row = with_conn([&](Connection& c) -> Result<std::optional<Stored>> {
    auto stmt = c.prepare(
        "SELECT mtime, size, report FROM integrity_cache WHERE track_path = ?1 AND engine_version "
        "= ?2");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = bind_all(*stmt, path, static_cast<int64_t>(scan::integrity::kEngineVersion)); !s) {
      return std::move(s).take_error();
    }
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) return std::optional<Stored>();
    auto report = stmt->column<std::string>(2);
    if (!report) return std::move(report).take_error();
    return std::optional<Stored>(
        Stored{{stmt->int64_at(0), stmt->int64_at(1)}, std::move(report).value()});
  });
  if (!row) return std::move(row).take_error();
  const std::optional<IntegrityReport> none;
  if (!*row) return none;
  if (stale((*row)->stored, readers.file_meta(path))) return none;
  const std::string& text = (*row)->report;
  // The ordinary case. Only text that this refuses goes through the repair below.
  if (auto report = scan::integrity::from_json_text(text))
    return std::optional<IntegrityReport>(*report);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    log("[library] integrity report for {} is unreadable: {}", path, e.what());
    return none;
  }
  if (value.is_object()) {
    for (const char* key : {"cutoffHz", "wallDepthDb", "wallSlopeDbPerKhz", "upperSilenceFrac",
                            "midSilenceFrac", "peakDbfs"}) {
      // The null becomes the lowest finite double, so that the second reading finds a number in
      // its place. Fields that are absent are not added.
      if (auto it = value.find(key); it != value.end() && it->is_null())
        *it = std::numeric_limits<double>::lowest();
    }
  }
  auto report = scan::integrity::from_json_value(value);
  if (!report) {
    log("[library] integrity report for {} is unreadable: {}", path, report.error());
    return none;
  }
  return std::optional<IntegrityReport>(*report);
}

// Checks the candidates in their order, keeps the first `limit` whose verdict is lacking or out of
// date, and analyses those. Cancelling takes effect between files.
Result<uint32_t> LibraryDb::backfill_integrity(uint32_t limit, const std::atomic<bool>& cancel,
                                               const PassProgress& progress,
                                               const AnalysisReaders& readers) {
  if (limit == 0 || cancel.load()) return 0U;
  auto requeued = with_conn([](Connection& c) { return requeue_ogg_once(c, kOggIntegrity); });
  if (!requeued) return std::move(requeued).take_error();
  auto rows = with_conn(select_candidates);
  if (!rows) return std::move(rows).take_error();
  // Points into `rows`, which therefore must not change until the last file is done.
  std::vector<const Candidate*> picked;
  for (const auto& cand : *rows) {
    if (picked.size() >= limit) break;
    // This may look at the file on disk, so the loop stops as soon as enough are found. With a
    // limit of 5 and 2 current tracks in front, 7 are checked.
    if (!is_current(cand, readers)) picked.push_back(&cand);
  }
  uint32_t count = 0;
  uint64_t handled = 0;
  for (const Candidate* cand : picked) {
    if (cancel.load()) break;
    const TellAfter told(progress, handled, picked.size());
    // Counts stored reports only. A failure is logged by the callee and does not end the pass.
    if (analyse_and_store(*this, *cand, readers)) ++count;
  }
  return count;
}

}  // namespace kavro::library
