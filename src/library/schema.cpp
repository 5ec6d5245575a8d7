/*
 * Defines the library database: the batch that creates its tables, the settings of a connection,
 * and the steps that add columns an older file lacks. Creating a table only if it does not exist
 * leaves an old one as it is, so later columns go through a check of the table's present columns
 * followed by ALTER TABLE, which makes the steps repeatable. The batch has to run before them,
 * because they alter tables and do not create any. Whether they would change a file can be asked
 * beforehand; that replays them on an in-memory copy of its table definitions.
 */
#include "src/library/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "src/library/smart_counts.hpp"

namespace kavro::library {

using sqlite::Connection;

// A new library gets large pages: it keeps pictures of half a megabyte and
// more, and storing one in small pages costs a page write to the WAL, a read
// and a write at the checkpoint, and a system call each, for every 4 KB of
// it. An existing library keeps the page size it has (this only applies to
// a file that has no pages yet).
const std::string_view kSchemaBatch = R"sql(
PRAGMA page_size = 65536;
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS albums (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  artist TEXT,
  year INTEGER,
  display_title_override TEXT
);

CREATE TABLE IF NOT EXISTS tracks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT UNIQUE NOT NULL,
  mtime INTEGER NOT NULL,
  title TEXT,
  artist TEXT,
  album_id INTEGER,
  track_no INTEGER,
  duration REAL NOT NULL DEFAULT 0,
  sr INTEGER NOT NULL DEFAULT 0,
  bits INTEGER NOT NULL DEFAULT 0,
  ch INTEGER NOT NULL DEFAULT 0,
  rating INTEGER NOT NULL DEFAULT 0,
  favorite INTEGER NOT NULL DEFAULT 0,
  play_count INTEGER NOT NULL DEFAULT 0,
  last_played_at INTEGER,
  added_at INTEGER,
  genre TEXT,
  composer TEXT,
  rg_track_gain REAL,
  rg_track_peak REAL,
  rg_album_gain REAL,
  rg_album_peak REAL,
  ext_tags_v INTEGER NOT NULL DEFAULT 0,
  loudness_lufs REAL,
  loudness_tp REAL,
  loudness_v INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (album_id) REFERENCES albums(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS artwork (
  album_id INTEGER PRIMARY KEY,
  blob BLOB NOT NULL,
  FOREIGN KEY (album_id) REFERENCES albums(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_tracks_album ON tracks (album_id);
CREATE INDEX IF NOT EXISTS idx_tracks_path ON tracks (path);

CREATE TABLE IF NOT EXISTS playlist_folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS playlists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  cover BLOB,
  folder_id INTEGER,
  smart_rule TEXT
);

CREATE TABLE IF NOT EXISTS playlist_tracks (
  playlist_id INTEGER NOT NULL,
  track_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (playlist_id, track_id),
  UNIQUE (playlist_id, position),
  FOREIGN KEY (playlist_id) REFERENCES playlists(id) ON DELETE CASCADE,
  FOREIGN KEY (track_id) REFERENCES tracks(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_playlist_tracks_order ON playlist_tracks (playlist_id, position);
CREATE INDEX IF NOT EXISTS idx_playlist_tracks_track ON playlist_tracks (track_id);

CREATE TABLE IF NOT EXISTS metadata_cache (
  track_path TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  mbid TEXT,
  payload TEXT,
  fetched_at INTEGER NOT NULL,
  mtime INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS integrity_cache (
  track_path TEXT PRIMARY KEY,
  mtime INTEGER NOT NULL,
  size INTEGER NOT NULL,
  analyzed_at INTEGER NOT NULL,
  engine_version INTEGER NOT NULL,
  verdict TEXT NOT NULL,
  codes TEXT NOT NULL,
  report TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS app_blobs (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS lyrics_cache (
  track_path TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  synced TEXT,
  plain TEXT,
  source TEXT,
  fetched_at INTEGER NOT NULL,
  mtime INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS cover_cache (
  album_id INTEGER PRIMARY KEY,
  status TEXT NOT NULL,
  blob BLOB,
  source TEXT,
  fetched_at INTEGER NOT NULL,
  FOREIGN KEY (album_id) REFERENCES albums(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS play_history (
  track_id INTEGER NOT NULL,
  played_at INTEGER NOT NULL,
  listened_seconds REAL,
  FOREIGN KEY (track_id) REFERENCES tracks(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_play_history_track ON play_history (track_id);
CREATE INDEX IF NOT EXISTS idx_play_history_played_at ON play_history (played_at);

CREATE TABLE IF NOT EXISTS watch_folders (
  path TEXT PRIMARY KEY,
  added_at INTEGER NOT NULL
);
)sql";

// The tables kSchemaBatch creates, in the same order; a table added there has to be added here as
// well.
const std::vector<std::string_view> kSchemaTables = {
    "albums",          "tracks",         "artwork",         "playlist_folders", "playlists",
    "playlist_tracks", "metadata_cache", "integrity_cache", "app_settings",     "app_blobs",
    "lyrics_cache",    "cover_cache",    "play_history",    "watch_folders",
};

// The indexes kSchemaBatch creates by name. Those SQLite makes itself for UNIQUE and PRIMARY KEY
// are not listed, nor is idx_tracks_recent, which run_column_migrations creates.
const std::vector<std::string_view> kSchemaIndexes = {
    "idx_tracks_album",          "idx_tracks_path",        "idx_playlist_tracks_order",
    "idx_playlist_tracks_track", "idx_play_history_track", "idx_play_history_played_at",
};

// Opens and configures a connection but creates no tables and runs no migrations; that is left to
// the caller. The settings made here belong to the connection and are not stored in the file, so
// every new connection needs them again. The foreign_keys switch is also per connection, but it is
// set by kSchemaBatch.
Result<Connection> open_library_connection(const std::string& path) {
  // With the URI flag a path that starts with file: is parsed as a URI and may carry parameters.
  // NOMUTEX means SQLite does not serialize calls, so two threads must not use the connection at
  // the same time.
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto conn = Connection::open(path, kFlags);
  if (!conn) return conn;
  sqlite3_extended_result_codes(conn->handle(), 1);
  // A statement that meets another connection's lock retries for up to 5000 ms before it fails as
  // busy.
  if (const int rc = sqlite3_busy_timeout(conn->handle(), 5000); rc != SQLITE_OK) {
    return err(conn->error_message(rc));
  }
  if (auto s = register_smart_counts(*conn); !s) return std::move(s).take_error();
  // A larger page cache and in-memory temporaries keep the sorted whole-library
  // queries (100k rows) from spilling to temporary files; neither changes
  // what any statement returns.
  if (auto s = conn->exec("PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY;"); !s) {
    return std::move(s).take_error();
  }
  return conn;
}

namespace {

// Table names read back from sqlite_master come from the file, not from us;
// quoting keeps an odd name from breaking the statement.
std::string quote_identifier(std::string_view name) {
  // Doubles every quote inside the name and wraps the whole in quotes: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<bool> has_column(Connection& conn, std::string_view table_info_sql,
                        std::string_view column) {
  auto stmt = conn.prepare(table_info_sql);
  if (!stmt) return std::move(stmt).take_error();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return false;
    auto name = stmt->column<std::string>(1);
    if (!name) continue;  // a name we cannot read cannot be the one we want
    if (*name == column) return true;
  }
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate, hence the look first.
// alter_sql must add exactly the column named here, otherwise the check never turns true and the
// next run tries to add it again. The table name goes into the statement unquoted, so it has to be
// a plain identifier.
Status ensure_column(Connection& conn, std::string_view table, std::string_view column,
                     std::string_view alter_sql) {
  auto present = has_column(conn, fmt::format("PRAGMA table_info({})", table), column);
  if (!present) return std::move(present).take_error();
  if (*present) return {};
  return conn.exec(alter_sql);
}

}  // namespace

// Returns table and column pairs, tables sorted by name and columns in table order. The fixed
// order is what lets migrations_would_change compare two results directly.
Result<ColumnSet> schema_columns(Connection& conn) {
  std::vector<std::string> tables;
  {
    // The names are collected first and this statement is closed with its scope before the tables
    // are queried one by one. The filter drops SQLite's own tables, such as the sqlite_sequence
    // that AUTOINCREMENT brings.
    auto stmt = conn.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      // A name that cannot be read as text is left out and does not fail the whole listing.
      if (auto name = stmt->column<std::string>(0)) tables.push_back(std::move(name).value());
    }
  }
  ColumnSet out;
  for (const auto& table : tables) {
    auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(table)));
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      if (auto name = stmt->column<std::string>(1))
        out.emplace_back(table, std::move(name).value());
    }
  }
  return out;
}

// Column and declaration are pasted into the SQL as they stand, so they must be fixed texts.
// SQLite refuses to add a NOT NULL column without a default that is not NULL, which is why such
// declarations carry DEFAULT 0.
Status ensure_track_column(Connection& conn, std::string_view column,
                           std::string_view declaration) {
  return ensure_column(conn, "tracks", column,
                       fmt::format("ALTER TABLE tracks ADD COLUMN {} {}", column, declaration));
}

// Each column is checked by itself, so a run that stopped halfway is completed by the next. Rows
// that already exist read NULL in the new tag columns and 0 in ext_tags_v.
Status ensure_ext_tags_columns(Connection& conn) {
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"genre", "TEXT"},
      {"composer", "TEXT"},
      {"rg_track_gain", "REAL"},
      {"rg_track_peak", "REAL"},
      {"rg_album_gain", "REAL"},
      {"rg_album_peak", "REAL"},
      {"ext_tags_v", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& [name, decl] : kColumns) {
    if (auto s = ensure_track_column(conn, name, decl); !s) return s;
  }
  return {};
}

// The declarations match those in kSchemaBatch, so a track without measurements looks the same in
// an upgraded library as in a new one: NULL for both values and 0 for loudness_v.
Status ensure_loudness_columns(Connection& conn) {
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"loudness_lufs", "REAL"},
      {"loudness_tp", "REAL"},
      {"loudness_v", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& [name, decl] : kColumns) {
    if (auto s = ensure_track_column(conn, name, decl); !s) return s;
  }
  return {};
}

Status ensure_playlist_smart_rule_column(Connection& conn) {
  return ensure_column(conn, "playlists", "smart_rule",
                       "ALTER TABLE playlists ADD COLUMN smart_rule TEXT");
}

// Four checks, two columns in each of two tables. Entries cached before the columns existed read 0
// for both, the same default the batch declares.
Status ensure_cache_fingerprint_columns(Connection& conn) {
  for (std::string_view table : {"metadata_cache", "lyrics_cache"}) {
    for (std::string_view column : {"mtime", "size"}) {
      auto s = ensure_column(
          conn, table, column,
          fmt::format("ALTER TABLE {} ADD COLUMN {} INTEGER NOT NULL DEFAULT 0", table, column));
      if (!s) return s;
    }
  }
  return {};
}

// Existing albums read NULL, which means no override is set.
Status ensure_album_display_title_override_column(Connection& conn) {
  return ensure_column(conn, "albums", "display_title_override",
                       "ALTER TABLE albums ADD COLUMN display_title_override TEXT");
}

// Plays recorded before the column existed read NULL, which keeps an unknown listening time apart
// from one of 0 seconds.
Status ensure_play_history_listened_column(Connection& conn) {
  return ensure_column(conn, "play_history", "listened_seconds",
                       "ALTER TABLE play_history ADD COLUMN listened_seconds REAL");
}

// kSchemaBatch does not declare disc_no, so a new library gets the column here too.
Status ensure_disc_number_column(Connection& conn) {
  return ensure_track_column(conn, "disc_no", "INTEGER");
}

// Needed for new libraries as well as old ones: on tables fresh from kSchemaBatch most checks find
// their column, but missing, size, format_id and disc_no are added here. ALTER TABLE appends, so
// the order of the steps sets the column order. No transaction is opened here; unless the caller
// holds one, steps done before a failure stay, and the next run skips them.
Status run_column_migrations(Connection& conn) {
  struct Fixed {
    std::string_view table, column, sql;
  };
  static constexpr Fixed kFirstSix[] = {
      {"tracks", "rating", "ALTER TABLE tracks ADD COLUMN rating INTEGER NOT NULL DEFAULT 0"},
      {"tracks", "favorite", "ALTER TABLE tracks ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0"},
      {"playlists", "cover", "ALTER TABLE playlists ADD COLUMN cover BLOB"},
      {"playlists", "folder_id", "ALTER TABLE playlists ADD COLUMN folder_id INTEGER"},
      {"tracks", "play_count",
       "ALTER TABLE tracks ADD COLUMN play_count INTEGER NOT NULL DEFAULT 0"},
      {"tracks", "last_played_at", "ALTER TABLE tracks ADD COLUMN last_played_at INTEGER"},
  };
  for (const auto& step : kFirstSix) {
    if (auto s = ensure_column(conn, step.table, step.column, step.sql); !s) return s;
  }
  static constexpr std::pair<std::string_view, std::string_view> kTrackColumns[] = {
      {"missing", "INTEGER NOT NULL DEFAULT 0"},
      {"size", "INTEGER NOT NULL DEFAULT 0"},
      {"added_at", "INTEGER"},
      {"format_id", "TEXT"},
  };
  for (const auto& [name, decl] : kTrackColumns) {
    if (auto s = ensure_track_column(conn, name, decl); !s) return s;
  }
  // These share one signature and can be called in a loop. Each checks before it alters, so
  // running one again changes nothing.
  Status (*const kRest[])(Connection&) = {
      ensure_ext_tags_columns,
      ensure_loudness_columns,
      ensure_playlist_smart_rule_column,
      ensure_cache_fingerprint_columns,
      ensure_album_display_title_override_column,
      ensure_play_history_listened_column,
      ensure_disc_number_column,
  };
  for (auto step : kRest) {
    if (auto s = step(conn); !s) return s;
  }
  // Serves the newest-additions list's order, so that list reads its page of
  // rows instead of sorting the whole table; made once added_at exists.
  return conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_tracks_recent ON tracks (COALESCE(added_at, mtime))");
}

// Only reads from conn; the ALTER statements run on the copy. The answer covers columns alone, so
// a file that lacks nothing but idx_tracks_recent gives false.
Result<bool> migrations_would_change(Connection& conn) {
  std::vector<std::string> definitions;
  {
    // SQLite's own tables are left out because their names are reserved and a CREATE TABLE for one
    // would be refused. The copy gets its own sqlite_sequence when an AUTOINCREMENT table is
    // created.
    auto stmt = conn.prepare(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND sql IS NOT NULL "
        "AND name NOT LIKE 'sqlite_%'");
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      if (auto sql = stmt->column<std::string>(0)) definitions.push_back(std::move(sql).value());
    }
  }
  auto copy = open_library_connection(":memory:");
  if (!copy) return std::move(copy).take_error();
  // Only definitions are copied, no rows, so the cost does not grow with the number of tracks.
  // Their order does not matter, because SQLite accepts a foreign key to a table that does not
  // exist yet.
  for (const auto& sql : definitions) {
    if (auto s = copy->exec(sql); !s) return std::move(s).take_error();
  }
  auto before = schema_columns(*copy);
  if (!before) return std::move(before).take_error();
  // If the file lacks a table that a step alters, such as playlists, the step fails here and the
  // caller gets an error, not true.
  if (auto s = run_column_migrations(*copy); !s) return std::move(s).take_error();
  auto after = schema_columns(*copy);
  if (!after) return std::move(after).take_error();
  // A file that lacks only disc_no gains the pair tracks, disc_no in the second list, so the lists
  // differ and the answer is true. Once the column is there, both lists are equal and it is false.
  return *before != *after;
}

}  // namespace kavro::library
