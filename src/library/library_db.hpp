// The library database handle: one SQLite connection behind one mutex,
// shared by every user of the library for the whole life of the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/result.hpp"
#include "src/library/analysis_passes.hpp"
#include "src/library/covers.hpp"
#include "src/library/format_id_backfill.hpp"
#include "src/library/history.hpp"
#include "src/library/lookup_cache.hpp"
#include "src/library/missing.hpp"
#include "src/library/playlists.hpp"
#include "src/library/rows.hpp"
#include "src/library/smart_rule.hpp"
#include "src/library/sqlite.hpp"
#include "src/library/support.hpp"
#include "src/library/watch_sync.hpp"
#include "src/scan/extracted_track.hpp"

namespace kavro::library {

// What the settings table holds for the equaliser. A profile counts only when
// both its id and its parameters are stored as non-empty text.
struct StoredEqPrefs {
  bool enabled = false;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_params;
};

// True for names that give a database without a file of that name: ":memory:",
// "file:" URIs naming ":memory:" or carrying mode=memory, and the empty name
// (SQLite's private temporary database, gone when the connection closes).
bool is_in_memory_db_path(std::string_view path);

// Told of a long job's progress: `processed` is the 1-based position in the
// job's list of the file just handled, `total` the length of that list. The
// library never lets a failing callback (one that throws) end its work.
using ProgressFn = std::function<void(uint32_t processed, uint32_t total)>;

// Reads one audio file's tags and stream facts: scan::extract, unless a
// caller (a test) puts another reader in its place. Called on several
// threads at once, and never while the database lock is held.
using ExtractFn = std::function<Result<scan::ExtractedTrack>(std::string_view path)>;

class LibraryDb {
 public:
  // Opens (creating it when absent) the database at `path` and brings it up
  // to the current layout. The second form takes the container probe that the
  // format-id backfill uses in place of the engine's.
  static Result<std::shared_ptr<LibraryDb>> open(const std::string& path);
  static Result<std::shared_ptr<LibraryDb>> open(const std::string& path, ProbeFn probe);

  LibraryDb(const LibraryDb&) = delete;
  LibraryDb& operator=(const LibraryDb&) = delete;

  // Runs `f(sqlite::Connection&)` holding the handle's lock and returns what
  // it returns. However `f` ends (a result, an error, an exception) the lock
  // is released and a transaction it left open is rolled back, so the next
  // holder finds the connection as it was. The lock is not re-entrant: `f`
  // must not call another locking operation of this handle.
  template <class F>
  decltype(auto) with_conn(F&& f) {
    Hold hold(*this);
    return std::invoke(std::forward<F>(f), conn_);
  }

  // ---- a damaged file ----
  // When an operation meets damage in the file (SQLite reports it
  // malformed), the handle stops writing to it for the rest of the run:
  // reads that still work go on, every write is refused. `notify` is told
  // after each operation that met damage anew, outside the lock; it must
  // not block.
  void on_damage(std::function<void()> notify);
  bool damaged() const { return damaged_.load(); }

  // ---- settings (app_settings) ----
  Result<StoredEqPrefs> get_eq_prefs();
  Status set_eq_enabled(bool enabled);
  Status set_eq_profile(std::string_view profile_id, std::string_view params_json);
  Result<std::optional<std::string>> get_multich_out();
  Status set_multich_out(std::string_view mode);
  Result<std::optional<std::string>> get_crossfeed_mode();
  Status set_crossfeed_mode(std::string_view mode);
  Result<std::optional<std::string>> get_lfe_downmix_gain();
  Status set_lfe_downmix_gain(std::string_view gain);
  Result<std::optional<std::string>> get_spatial_head_tracking();
  Status set_spatial_head_tracking(std::string_view value);
  Result<bool> get_upload_pref();
  Status set_upload_pref(bool on);
  Result<bool> get_online_lookups_pref();
  Status set_online_lookups_pref(bool on);
  Result<std::optional<std::string>> get_acoustid_key();
  Status set_acoustid_key(std::string_view key);

  // ---- import and folder scan ----
  // Stores one file and returns its row; none, untouched, for a name that is
  // neither audio nor a QuickTime movie. The file is read before the lock is
  // taken; an extraction error is returned as it is.
  Result<std::optional<TrackRow>> import_file(std::string_view path);
  // Stores every new or changed audio file under `root` in one transaction,
  // reporting progress once per file in walk order.
  // Unchanged files, unreadable ones and names that are not UTF-8 are
  // counted as skipped (the last two with a log line); a database error
  // undoes the whole scan.
  Result<ScanSummary> scan_folder(std::string_view root, const ProgressFn& progress);
  Result<ScanSummary> scan_folder(std::string_view root, const ProgressFn& progress,
                                  const ExtractFn& extract);

  // ---- missing files and path matching ----
  // Tracks flagged missing.
  Result<uint32_t> count_missing();
  // Looks at every track's file and sets or clears its missing flag; tracks
  // on a volume that is not mounted and files that cannot be looked at keep
  // their flag. `cancel`, read every 500 tracks, ends the look early; what
  // was found so far is still written. The second form takes the folders
  // volumes are mounted below in place of the system's.
  Result<MissingCheck> check_missing(const std::atomic<bool>& cancel);
  Result<MissingCheck> check_missing(const std::atomic<bool>& cancel, const VolumeRoots& roots);
  // For each path, in order: the track with exactly this path, else the one
  // track with the same file name.
  Result<std::vector<PathMatch>> track_ids_for_paths(std::span<const std::string> paths);

  // ---- watch folders and reconcile ----
  // Stored folders, oldest first (then by path).
  Result<std::vector<WatchFolderRow>> watch_folders();
  // Stores a folder to watch: trimmed, spelt one way (see
  // files::normal_path), and it must be an existing, readable folder that is
  // neither stored already under another name (a link to it), nor inside a
  // stored folder, nor holds one; folders are compared by their real paths.
  // A folder stored already keeps its first time added. Returns the path as
  // stored, the one to watch and reconcile.
  Result<std::string> add_watch_folder(std::string_view path);
  // The stored folder that `path` names, however it is spelt (a trailing
  // "/", "./", a link to it); none when no stored folder is that folder.
  Result<std::optional<std::string>> stored_watch_folder(std::string_view path);
  // Forgets the folder exactly as given; its tracks stay.
  Status remove_watch_folder(std::string_view path);
  // Brings the tracks under `paths` (files or folders) in step with the
  // disk in one transaction: new files imported, changed ones re-read, moved
  // ones relocated (keeping their id and history), vanished ones flagged
  // missing, returned ones restored. Nothing below a stored folder that
  // cannot be reached (or whose volume is not mounted) is looked at. The
  // lock is held only to read the stored tracks and to write. With `progress`,
  // reading the tags of new and changed files reports progress once per
  // file. The last form takes the tag reader and
  // the volume folders in place of the real ones.
  Result<WatchSync> reconcile_watch_paths(std::span<const std::string> paths);
  Result<WatchSync> reconcile_watch_paths(std::span<const std::string> paths,
                                          const ProgressFn& progress);
  Result<WatchSync> reconcile_watch_paths(std::span<const std::string> paths,
                                          const ProgressFn& progress, const ExtractFn& extract,
                                          const VolumeRoots& volumes);

  // ---- deletion and edits ----
  // Removes the tracks (their playlist entries and history go with them) and
  // albums left empty; returns the number of tracks removed.
  Result<uint64_t> delete_tracks(std::span<const int64_t> ids);
  // Writes the given fields as they are; an album title moves the track to
  // the album (title, artist) and drops the old album when it empties.
  // Returns the track's album id afterwards; "track not found" for an unknown id.
  Result<std::optional<int64_t>> apply_metadata(int64_t track_id,
                                                const std::optional<std::string>& title,
                                                const std::optional<std::string>& artist,
                                                const std::optional<std::string>& album_title);

  // ---- track, album and artist queries ----
  Result<std::vector<TrackRow>> all_tracks();
  // The rows of all_tracks without copying them: every track once, in table
  // order, handed to `visit` as a view that lasts for the call; then the
  // list's order as positions in the order visited. The first failure (of
  // a read, a row that does not convert, or `visit`) ends the pass.
  // `expect`, when given, is told the number of rows first, so that the
  // caller can make room for them once.
  Result<std::vector<uint32_t>> visit_all_tracks(
      const std::function<Status(const TrackView&)>& visit,
      const std::function<void(size_t rows)>& expect = {});
  // The same pass read in parts at once, each in table order on a thread of
  // its own (a large library in a file is read in two; a small or in-memory
  // one in one), for a caller that keeps the rows of each part apart.
  // `begin` is told the number of parts and of rows first; `visit(part,
  // row)` is never called for one part from two threads at once. The order
  // indexes the rows of all parts taken one part after the other.
  Result<std::vector<uint32_t>> visit_all_tracks_in_parts(
      const std::function<void(size_t parts, size_t rows)>& begin,
      const std::function<Status(size_t part, const TrackView&)>& visit);
  Result<std::vector<TrackRow>> tracks_for_album(int64_t album_id);
  // Newest additions first; `limit` is held to 1..100.
  Result<std::vector<TrackRow>> recent_tracks(uint32_t limit);
  // The row whose path equals `path` byte for byte.
  Result<std::optional<TrackRow>> track_by_path(std::string_view path);
  // Albums with at least one track, missing tracks included.
  Result<std::vector<AlbumRow>> albums();
  Result<std::vector<ArtistRow>> artists();
  Result<LibraryTotals> count_all();

  // ---- user edits and lookup inputs ----
  // A rating outside 0..5 is refused before the lock is taken. Returns the
  // value stored; "track not found" for an unknown id.
  Result<int64_t> set_rating(int64_t track_id, int64_t rating);
  Result<bool> set_favorite(int64_t track_id, bool favorite);
  // Trims the title (Unicode White_Space); none or blank clears the override.
  // Returns the album's row read again, also for an album without tracks.
  Result<AlbumRow> album_set_display_title(int64_t album_id,
                                           const std::optional<std::string>& title);
  Result<std::optional<std::string>> track_path(int64_t track_id);
  Result<std::optional<AlbumSearchInfo>> album_search_info(int64_t album_id);
  // A recording id found earlier for one of the album's tracks, from a
  // "found" identification whose file identity matches the track row's.
  Result<std::optional<std::string>> album_recording_mbid(int64_t album_id);

  // ---- online lookup caches ----
  Result<std::optional<CoverCacheEntry>> cover_cache_get(int64_t album_id);
  Status cover_cache_put(int64_t album_id, std::string_view status,
                         std::optional<std::span<const uint8_t>> image,
                         const std::optional<std::string>& source);
  Status cover_cache_delete(int64_t album_id);
  // A row written for another file under the same path (its stored time or
  // size differs from the file's) is deleted by the read and reads as none.
  // The file is examined outside the lock with `meta` (scan::file_meta by
  // default).
  Result<std::optional<LyricsCacheEntry>> lyrics_cache_get(std::string_view path);
  Result<std::optional<LyricsCacheEntry>> lyrics_cache_get(std::string_view path,
                                                           const FileMetaFn& meta);
  Status lyrics_cache_put(std::string_view path, std::string_view status,
                          const std::optional<std::string>& synced,
                          const std::optional<std::string>& plain,
                          const std::optional<std::string>& source);
  Result<std::optional<MetadataCacheEntry>> metadata_cache_get(std::string_view path);
  Result<std::optional<MetadataCacheEntry>> metadata_cache_get(std::string_view path,
                                                               const FileMetaFn& meta);
  Status metadata_cache_put(std::string_view path, std::string_view status,
                            const std::optional<std::string>& mbid,
                            const std::optional<std::string>& payload);
  Status delete_cache_row(CacheTable table, std::string_view path);
  Result<std::optional<TrackLyricsInfo>> track_lyrics_info(int64_t track_id);

  // ---- covers and artwork ----
  // The album's embedded picture, else its "found" online cover.
  Result<std::optional<std::string>> artwork_base64(int64_t album_id);
  // The artwork of the first four distinct albums with artwork, in playlist order.
  Result<std::vector<std::string>> playlist_collage_art(int64_t playlist_id);
  Result<std::optional<std::string>> playlist_cover(int64_t playlist_id);
  Status set_playlist_cover(int64_t playlist_id, std::span<const uint8_t> image);
  Status clear_playlist_cover(int64_t playlist_id);
  Result<std::optional<std::string>> user_cover(CoverEntity entity, int64_t id);
  Status set_user_cover(CoverEntity entity, int64_t id, std::span<const uint8_t> image);
  Status clear_user_cover(CoverEntity entity, int64_t id);
  // A variant outside 1..5 is refused before the lock is taken.
  Status set_builtin_cover(CoverEntity entity, int64_t id, uint8_t variant);
  Status clear_builtin_cover(CoverEntity entity, int64_t id);
  // One flag per id with an upload, a built-in choice or both, by id ascending.
  Result<std::vector<UserCoverFlag>> user_cover_flags(CoverEntity entity);

  // ---- play history and listening statistics ----
  // One transaction: adds 1 to the track's play count, stamps it and the new
  // history row with the current time. History ids are never handed out
  // twice, even after the newest plays were deleted. "track not found".
  Result<RecordPlayResult> record_play(int64_t track_id);
  // Finite and not negative ("listened seconds must be a finite,
  // non-negative number", checked before the lock); "play not found".
  Status set_play_listened(int64_t history_id, double seconds);
  // Plays at or before `now`, newest first, strictly after `cursor`;
  // `page_size` is held to 1..200.
  Result<PlayHistoryPage> play_history_page(int64_t now, const std::optional<HistoryCursor>& cursor,
                                            uint32_t page_size);
  // Each played track once, by its latest play, newest first; `limit` is
  // held to 1..100.
  Result<std::vector<TrackRow>> recently_played_tracks(uint32_t limit);
  // The dashboards, relative to `now` and `offset` (seconds added to UTC to
  // get local time).
  Result<StatsOverview> stats_overview(int64_t now, int64_t offset);
  Result<HomeStats> home_stats(int64_t now, int64_t offset);

  // ---- playlists and playlist folders ----
  // Oldest first (ties by id); a smart playlist counts what its rule matches
  // now, and one whose rule cannot be read or counted shows 0.
  Result<std::vector<PlaylistRow>> playlists();
  Result<PlaylistRow> create_playlist(std::string_view name);
  Result<PlaylistRow> rename_playlist(int64_t playlist_id, std::string_view name);
  Status delete_playlist(int64_t playlist_id);
  // In playlist order, or what a smart playlist's rule selects now.
  Result<std::vector<TrackRow>> playlist_tracks(int64_t playlist_id);
  Status add_playlist_track(int64_t playlist_id, int64_t track_id);
  Status remove_playlist_track(int64_t playlist_id, int64_t track_id);
  // Many at once, in one transaction; songs already in the playlist (adding)
  // or not in it (removing), and songs gone from the library, are passed
  // over. The number added or removed.
  Result<uint32_t> add_playlist_tracks(int64_t playlist_id, std::span<const int64_t> track_ids);
  Result<uint32_t> remove_playlist_tracks(int64_t playlist_id, std::span<const int64_t> track_ids);
  // Appends the songs in order, in one transaction, and tells for each
  // whether it was added: a song already in the playlist (also from earlier
  // in the same list) or gone from the library is not. "playlist not found";
  // a smart playlist is refused.
  Result<std::vector<bool>> append_playlist_tracks(int64_t playlist_id,
                                                   std::span<const int64_t> track_ids);
  // `ordered_track_ids` must hold every entry of the playlist exactly once.
  Status reorder_playlist_tracks(int64_t playlist_id, std::span<const int64_t> ordered_track_ids);
  // No folder: the top level.
  Status playlist_move_to_folder(int64_t playlist_id, std::optional<int64_t> folder_id);
  // By name without regard to ASCII case, then id.
  Result<std::vector<PlaylistFolderRow>> folder_list();
  Result<PlaylistFolderRow> folder_create(std::string_view name);
  Result<PlaylistFolderRow> folder_rename(int64_t folder_id, std::string_view name);
  // The folder's playlists move to the top level.
  Status folder_delete(int64_t folder_id);

  // ---- smart playlists ----
  // All or nothing: a rule that cannot be read, stored or counted leaves no row.
  Result<PlaylistRow> create_smart_playlist(std::string_view name, std::string_view rule_json);
  // Replaces the rule (also one that no longer reads) all or nothing.
  Result<PlaylistRow> set_smart_rule(int64_t playlist_id, std::string_view rule_json);
  // A new ordinary playlist holding the smart playlist's tracks in their
  // current order, in the same folder.
  Result<PlaylistRow> freeze_smart_playlist(int64_t playlist_id, std::string_view name);
  Result<uint32_t> smart_rule_preview_count(std::string_view rule_json);

  // The evaluation of rules, for use inside with_conn (they take no lock).
  // A missing playlist and an ordinary one both read as no rule.
  static Result<std::optional<std::string>> smart_rule_json(sqlite::Connection& conn,
                                                            int64_t playlist_id);
  static Result<uint32_t> smart_count(sqlite::Connection& conn, const SmartRule& rule, int64_t now);
  static Result<std::vector<TrackRow>> smart_tracks(sqlite::Connection& conn, const SmartRule& rule,
                                                    int64_t now);

  // The shared reader of statements that select kTrackColumns and take
  // exactly one parameter, ?1; for use inside with_conn.
  static Result<std::vector<TrackRow>> collect_tracks(sqlite::Statement& stmt, int64_t param);
  static Result<std::vector<TrackRow>> collect_tracks(sqlite::Statement& stmt,
                                                      const sqlite::Value& param);

  // ---- analysis: start-up backfills, loudness, integrity cache ----
  // Each pass handles at most `limit` files, reads its files without the
  // lock, looks at `cancel` before each file and returns how many rows it
  // changed. Rows whose file failed are remembered and come after every
  // other candidate in later runs, so they never hold up the rest.
  Result<uint32_t> backfill_missing_sample_rates(
      uint32_t limit, const std::atomic<bool>& cancel, const PassProgress& progress = {},
      const AnalysisReaders& readers = AnalysisReaders::system());
  // MP4-family files only.
  Result<uint32_t> backfill_missing_channels(
      uint32_t limit, const std::atomic<bool>& cancel, const PassProgress& progress = {},
      const AnalysisReaders& readers = AnalysisReaders::system());
  // Title, artist, album and track number of DSF files; a title or artist
  // the row has is kept when the file's tags lack it. Moves on through the
  // DSF tracks run by run and marks itself done at the end.
  Result<uint32_t> backfill_dsf_tags(uint32_t limit, const std::atomic<bool>& cancel,
                                     const PassProgress& progress = {},
                                     const AnalysisReaders& readers = AnalysisReaders::system());
  // Genre, composer and ReplayGain values; marks itself done at the end.
  Result<uint32_t> backfill_ext_tags(uint32_t limit, const std::atomic<bool>& cancel,
                                     const PassProgress& progress = {},
                                     const AnalysisReaders& readers = AnalysisReaders::system());
  // Disc numbers of tracks stored before the library kept them: every
  // present track without one is read once, `batch` files per transaction,
  // until all are done or `cancel` is raised; a run goes on where the last
  // one stopped and the pass marks itself done at the end. A file that
  // cannot be read, or that names no disc, keeps its empty disc number.
  Result<uint32_t> backfill_disc_numbers(
      uint32_t batch, const std::atomic<bool>& cancel, const PassProgress& progress = {},
      const AnalysisReaders& readers = AnalysisReaders::system());
  // Measures present tracks not measured yet (oldest first). A value is
  // stored only while the file is the one measured.
  Result<uint32_t> analyze_loudness(uint32_t limit, const std::atomic<bool>& cancel,
                                    const PassProgress& progress = {},
                                    const AnalysisReaders& readers = AnalysisReaders::system());
  Status write_loudness_row(int64_t track_id, std::optional<double> lufs,
                            std::optional<double> true_peak);
  // Stores the report with the file's current time and size.
  Status upsert_integrity(std::string_view path, const scan::integrity::IntegrityReport& report);
  // The same for a report of the file as it was at `measured` (time, size):
  // false, and nothing stored, when the file has changed since.
  Result<bool> upsert_integrity_if_unchanged(
      std::string_view path, const scan::integrity::IntegrityReport& report,
      std::pair<int64_t, int64_t> measured,
      const AnalysisReaders& readers = AnalysisReaders::system());
  // Current results of this engine version, by path. A row whose track the
  // library holds with the stored time and size counts as current without a
  // look at the file.
  Result<std::vector<IntegrityCacheRow>> integrity_all(
      const AnalysisReaders& readers = AnalysisReaders::system());
  // The stored report, none when absent or stale.
  Result<std::optional<scan::integrity::IntegrityReport>> integrity_detail(
      std::string_view path, const AnalysisReaders& readers = AnalysisReaders::system());
  // Analyses present tracks without a current result, newest first.
  Result<uint32_t> backfill_integrity(uint32_t limit, const std::atomic<bool>& cancel,
                                      const PassProgress& progress = {},
                                      const AnalysisReaders& readers = AnalysisReaders::system());

 private:
  LibraryDb(sqlite::Connection conn, std::string path)
      : conn_(std::move(conn)), path_(std::move(path)) {}

  // A second, read-only connection to the file for a pass read in parts,
  // opened when first wanted; null for an in-memory library or when it
  // cannot be opened. Used only under the lock.
  sqlite::Connection* reader();

  // One hold of the lock for the length of one operation.
  class Hold {
   public:
    explicit Hold(LibraryDb& db);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    LibraryDb& db_;
  };

  std::mutex mutex_;
  // The thread inside a hold, so that a nested hold fails loudly instead of
  // deadlocking in silence.
  std::atomic<std::thread::id> holder_{};
  sqlite::Connection conn_;
  const std::string path_;  // empty for an in-memory library
  std::optional<sqlite::Connection> reader_;
  bool reader_failed_ = false;
  // Under the lock: damage reports already seen.
  uint64_t damage_seen_ = 0;
  std::atomic<bool> damaged_{false};
  std::mutex notify_mutex_;
  std::function<void()> on_damage_;
};

}  // namespace kavro::library
