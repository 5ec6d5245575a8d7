// The library's layout: the schema batch that creates what is missing, the
// add-column-if-absent migrations that bring an older file up to date, and
// the dry run that tells whether those migrations would change anything.
// There is no version number; every step tests for its column by name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/result.hpp"
#include "src/library/sqlite.hpp"

namespace kavro::library {

// The connection settings every library connection gets: read-write, create,
// URI names, no SQLite-side mutex (LibraryDb serialises all use), extended
// result codes, a 5000 ms busy timeout.
Result<sqlite::Connection> open_library_connection(const std::string& path);

// Journal mode, foreign keys and every table and index, all "IF NOT EXISTS".
extern const std::string_view kSchemaBatch;

// Names the schema batch creates, in creation order.
extern const std::vector<std::string_view> kSchemaTables;
extern const std::vector<std::string_view> kSchemaIndexes;

// (table, column) for every user table, tables by name, columns in declared order.
using ColumnSet = std::vector<std::pair<std::string, std::string>>;
Result<ColumnSet> schema_columns(sqlite::Connection& conn);

// Adds `column` to `tracks` with "ALTER TABLE tracks ADD COLUMN {} {}" when absent.
Status ensure_track_column(sqlite::Connection& conn, std::string_view column,
                           std::string_view declaration);
Status ensure_ext_tags_columns(sqlite::Connection& conn);
Status ensure_loudness_columns(sqlite::Connection& conn);
Status ensure_playlist_smart_rule_column(sqlite::Connection& conn);
Status ensure_cache_fingerprint_columns(sqlite::Connection& conn);
Status ensure_album_display_title_override_column(sqlite::Connection& conn);
Status ensure_play_history_listened_column(sqlite::Connection& conn);
// tracks.disc_no INTEGER (NULL: the file names no disc).
Status ensure_disc_number_column(sqlite::Connection& conn);

// All seventeen steps in order; each addition commits on its own and the list
// stops at the first error.
Status run_column_migrations(sqlite::Connection& conn);

// Replays the table definitions of `conn` into a throw-away in-memory
// database, migrates that, and reports whether the column set changed.
Result<bool> migrations_would_change(sqlite::Connection& conn);

}  // namespace kavro::library
