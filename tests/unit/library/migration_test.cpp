/*
 * Checks how opening a library file brings an older table layout up to date. The tests on disk
 * write a file through a raw connection, let that connection go, open the file through the library
 * code, then inspect both the result and the backup left in the same temporary directory. The
 * in-memory tests leave the open path out and call the dry run, the migrations and the column
 * listing directly on one connection. They share a single old layout, so its column counts are the
 * baseline for what the migrations add and what a backup must still hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "src/library/library_db.hpp"
#include "src/library/schema.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using testing::backups_in;
using testing::column_texts;
using testing::columns_of;
using testing::exec_or_fail;
using testing::open_db;
using testing::raw_connection;
using Strings = std::vector<std::string>;

// A library written before most columns existed, in rollback-journal mode
// and without the tables that came later.
constexpr std::string_view kOldLayout = R"sql(
  CREATE TABLE albums (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
                       artist TEXT, year INTEGER);
  CREATE TABLE tracks (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL,
                       mtime INTEGER NOT NULL, title TEXT, artist TEXT, album_id INTEGER,
                       track_no INTEGER, duration REAL NOT NULL DEFAULT 0,
                       sr INTEGER NOT NULL DEFAULT 0, bits INTEGER NOT NULL DEFAULT 0,
                       ch INTEGER NOT NULL DEFAULT 0,
                       FOREIGN KEY (album_id) REFERENCES albums(id) ON DELETE SET NULL);
  CREATE TABLE playlists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
                          created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
  CREATE TABLE metadata_cache (track_path TEXT PRIMARY KEY, status TEXT NOT NULL, mbid TEXT,
                               payload TEXT, fetched_at INTEGER NOT NULL);
  CREATE TABLE lyrics_cache (track_path TEXT PRIMARY KEY, status TEXT NOT NULL, synced TEXT,
                             plain TEXT, source TEXT, fetched_at INTEGER NOT NULL);
  CREATE TABLE play_history (track_id INTEGER NOT NULL, played_at INTEGER NOT NULL);

  INSERT INTO albums (id, title, artist, year) VALUES (1, 'Kind of Grey', 'Quartet', 1959);
  INSERT INTO tracks (id, path, mtime, title, album_id, track_no, duration, sr, bits, ch) VALUES
    (1, '/music/a.flac', 100, 'One', 1, 1, 61.5, 44100, 16, 2),
    (2, '/music/b.flac', 200, 'Two', 1, 2, 62.5, 96000, 24, 2);
  INSERT INTO playlists (id, name, created_at, updated_at) VALUES (1, 'Mix', 5, 6);
  INSERT INTO metadata_cache VALUES ('/music/a.flac', 'found', 'mbid-1', '{}', 7);
  INSERT INTO lyrics_cache VALUES ('/music/a.flac', 'found', NULL, 'la la', 'tag', 8);
  INSERT INTO play_history VALUES (2, 9);
)sql";

TEST(LibraryDbMigration, OlderLayoutIsBackedUpThenMigratedWithRowsIntact) {
  kavro::test::TempDir dir;
  const std::string path = dir.file("lib.db");
  {
    // The inner scope ends the raw connection before open_db touches the same path, so the open
    // finds the old layout at rest on disk with no second handle on it.
    auto c = raw_connection(path);
    exec_or_fail(c, kOldLayout);
  }
  auto db = open_db(path);
  ASSERT_TRUE(db);

  // SQLite appends a column added by ALTER TABLE at the end. The 11 tracks columns of the old
  // layout therefore stay in front and the 19 migrated ones follow, 30 in total. A new migration
  // step changes this list, and its name belongs at the position where the step runs.
  db->with_conn([](sqlite::Connection& c) {
    // Columns arrive in the order of the migration steps.
    EXPECT_EQ(columns_of(c, "tracks"), (Strings{"id",
                                                "path",
                                                "mtime",
                                                "title",
                                                "artist",
                                                "album_id",
                                                "track_no",
                                                "duration",
                                                "sr",
                                                "bits",
                                                "ch",
                                                "rating",
                                                "favorite",
                                                "play_count",
                                                "last_played_at",
                                                "missing",
                                                "size",
                                                "added_at",
                                                "format_id",
                                                "genre",
                                                "composer",
                                                "rg_track_gain",
                                                "rg_track_peak",
                                                "rg_album_gain",
                                                "rg_album_peak",
                                                "ext_tags_v",
                                                "loudness_lufs",
                                                "loudness_tp",
                                                "loudness_v",
                                                "disc_no"}));
    EXPECT_EQ(columns_of(c, "playlists"), (Strings{"id", "name", "created_at", "updated_at",
                                                   "cover", "folder_id", "smart_rule"}));
    EXPECT_EQ(columns_of(c, "metadata_cache"),
              (Strings{"track_path", "status", "mbid", "payload", "fetched_at", "mtime", "size"}));
    EXPECT_EQ(columns_of(c, "lyrics_cache"), (Strings{"track_path", "status", "synced", "plain",
                                                      "source", "fetched_at", "mtime", "size"}));
    EXPECT_EQ(columns_of(c, "albums"),
              (Strings{"id", "title", "artist", "year", "display_title_override"}));
    EXPECT_EQ(columns_of(c, "play_history"),
              (Strings{"track_id", "played_at", "listened_seconds"}));
    // Tables the old file never had now exist.
    EXPECT_EQ(column_texts(c,
                           "SELECT count(*) FROM sqlite_master WHERE name IN "
                           "('watch_folders', 'integrity_cache', 'app_settings', 'cover_cache')"),
              Strings{"4"});

    // Old values kept; NOT NULL columns read their default 0, the others NULL.
    EXPECT_EQ(column_texts(c,
                           "SELECT printf('%s|%s|%d|%s|%d|%d|%d|%d|%d|%d|%d|%s|%s|%s|%s|%s|%s', "
                           "path, title, sr, duration, rating, favorite, play_count, missing, "
                           "size, ext_tags_v, loudness_v, ifnull(last_played_at, 'NULL'), "
                           "ifnull(added_at, 'NULL'), ifnull(format_id, 'NULL'), "
                           "ifnull(genre, 'NULL'), ifnull(loudness_lufs, 'NULL'), "
                           "ifnull(disc_no, 'NULL')) "
                           "FROM tracks ORDER BY id"),
              (Strings{"/music/a.flac|One|44100|61.5|0|0|0|0|0|0|0|NULL|NULL|NULL|NULL|NULL|NULL",
                       "/music/b.flac|Two|96000|62.5|0|0|0|0|0|0|0|NULL|NULL|NULL|NULL|NULL|NULL"}));
    // Joining with || gives NULL as soon as one operand is NULL, which would hide the other values
    // in the row. Each nullable column is wrapped in ifnull so that it shows up as the word NULL
    // in its own slot.
    EXPECT_EQ(
        column_texts(c,
                     "SELECT name || '|' || ifnull(smart_rule, 'NULL') || '|' || "
                     "ifnull(cover, 'NULL') || '|' || ifnull(folder_id, 'NULL') FROM playlists"),
        Strings{"Mix|NULL|NULL|NULL"});
    // Here mtime and size are deliberately comparable without ifnull: the row existed before both
    // columns did, so it must read their default 0. A NULL in either would turn the whole joined
    // text into NULL and fail the match.
    EXPECT_EQ(column_texts(c, "SELECT mbid || '|' || mtime || '|' || size FROM metadata_cache"),
              Strings{"mbid-1|0|0"});
    EXPECT_EQ(column_texts(c, "SELECT plain || '|' || mtime || '|' || size FROM lyrics_cache"),
              Strings{"la la|0|0"});
    EXPECT_EQ(column_texts(
                  c, "SELECT title || '|' || ifnull(display_title_override, 'NULL') FROM albums"),
              Strings{"Kind of Grey|NULL"});
    // A play recorded before the column existed keeps NULL, which stays distinct from a play of
    // zero seconds.
    EXPECT_EQ(column_texts(c, "SELECT ifnull(listened_seconds, 'NULL') FROM play_history"),
              Strings{"NULL"});
    // The raw connection wrote this file in rollback-journal mode, so wal here shows that the open
    // switched an existing file and not just a new one.
    EXPECT_EQ(column_texts(c, "PRAGMA journal_mode"), Strings{"wal"});
  });

  // One backup, holding the file as it was found apart from the tables and
  // the journal mode the schema batch gives every file.
  const Strings backups = backups_in(dir.path());
  // Must stop the test on a mismatch, since the next line reads backups[0].
  ASSERT_EQ(backups.size(), 1u);
  auto backup = raw_connection((dir.path() / backups[0]).string());
  // 11 is the tracks column count in kOldLayout, against 30 after the migration, so the copy was
  // taken before any column was added. The playlists count below works the same way, 4 against 7.
  EXPECT_EQ(columns_of(backup, "tracks").size(), 11u);
  EXPECT_EQ(columns_of(backup, "playlists").size(), 4u);
  EXPECT_EQ(column_texts(backup, "SELECT title FROM tracks ORDER BY id"), (Strings{"One", "Two"}));
}

// Builds a current file for each case, drops one column to imitate a file from before that column,
// and reopens it. Every case gets its own directory, so neither the dropped column nor the backups
// carry over to the next.
TEST(LibraryDbMigration, EachMissingColumnIsAddedBackAfterABackup) {
  struct Case {
    const char* table;
    const char* column;
    const char* default_value;  // what the existing row reads in the re-added column
  };
  // The cases cover both kinds of column: nullable ones, where the old row reads NULL, and ones
  // with a default, where it reads 0. The query further down has no ifnull, so the text NULL is
  // what column_texts is expected to return for an SQL NULL.
  const Case cases[] = {
      {"playlists", "smart_rule", "NULL"},
      {"playlists", "folder_id", "NULL"},
      {"lyrics_cache", "size", "0"},
      {"metadata_cache", "mtime", "0"},
      {"albums", "display_title_override", "NULL"},
      {"play_history", "listened_seconds", "NULL"},
      {"tracks", "rating", "0"},
      {"tracks", "loudness_v", "0"},
      {"tracks", "disc_no", "NULL"},
  };
  for (const auto& c : cases) {
    kavro::test::TempDir dir;
    const std::string path = dir.file("lib.db");
    { ASSERT_TRUE(open_db(path)); }
    // Clears whatever the first open may have left, so that the count of 1 at the end of the loop
    // belongs to the second open alone.
    for (const auto& b : backups_in(dir.path())) std::filesystem::remove(dir.path() / b);
    {
      auto raw = raw_connection(path);
      // One row per table in the cases, so the re-added column has exactly one existing row to
      // read and the expected list has one entry. The album goes in before the track that refers
      // to it.
      exec_or_fail(raw, R"sql(
        INSERT INTO albums (id, title) VALUES (1, 'A');
        INSERT INTO tracks (id, path, mtime, album_id, format_id) VALUES (1, '/m/a.flac', 0, 1, 'flac');
        INSERT INTO playlists (name, created_at, updated_at) VALUES ('P', 0, 0);
        INSERT INTO metadata_cache (track_path, status, fetched_at) VALUES ('/m/a.flac', 'found', 0);
        INSERT INTO lyrics_cache (track_path, status, fetched_at) VALUES ('/m/a.flac', 'found', 0);
        INSERT INTO play_history (track_id, played_at) VALUES (1, 0);
      )sql");
      // SQLite refuses to drop a column that is a key, is unique or is used by an index, so a new
      // case has to name a column free of these. Identifiers cannot be bound as parameters, hence
      // the joined text.
      exec_or_fail(raw, std::string("ALTER TABLE ") + c.table + " DROP COLUMN " + c.column);
    }
    auto db = open_db(path);
    ASSERT_TRUE(db) << c.column;
    const Strings cols =
        db->with_conn([&](sqlite::Connection& conn) { return columns_of(conn, c.table); });
    // Only presence is checked, because a re-added column lands at the end of the table and not at
    // its former position.
    EXPECT_NE(std::find(cols.begin(), cols.end(), c.column), cols.end())
        << c.table << "." << c.column;
    EXPECT_EQ(column_texts(*db, std::string("SELECT ") + c.column + " FROM " + c.table),
              Strings{c.default_value})
        << c.column;
    EXPECT_EQ(backups_in(dir.path()).size(), 1u) << c.column;
  }
}

TEST(LibraryDbMigration, DryRunLeavesTheDatabaseAlone) {
  auto conn = raw_connection(":memory:");
  // Nothing runs the schema batch on this connection, so the dry run and the migrations work on
  // the six tables of kOldLayout alone.
  exec_or_fail(conn, kOldLayout);
  const auto before = schema_columns(conn);
  ASSERT_TRUE(before.ok());
  auto changed = migrations_would_change(conn);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_TRUE(*changed);
  // The dry run has just answered true, yet the column listing equals the one taken before it, so
  // no added column outlives the call.
  EXPECT_EQ(*schema_columns(conn), *before);

  // After a real run the same question must answer false: a second pass finds nothing left to add.
  ASSERT_TRUE(run_column_migrations(conn).ok());
  auto again = migrations_would_change(conn);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(LibraryDbMigration, SchemaColumnsListsTablesByNameAndColumnsInOrder) {
  auto conn = raw_connection(":memory:");
  // zeta is created before alpha, and both declare their columns in reverse alphabetical order, so
  // creation, declaration and sorted order all differ. AUTOINCREMENT makes SQLite create its
  // internal sqlite_sequence table, which the listing has to leave out.
  exec_or_fail(conn,
               "CREATE TABLE zeta (b, a); CREATE TABLE alpha (y, x); "
               "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT)");
  auto cols = schema_columns(conn);
  ASSERT_TRUE(cols.ok()) << cols.error();
  const ColumnSet expected = {
      {"alpha", "y"}, {"alpha", "x"}, {"t", "id"}, {"zeta", "b"}, {"zeta", "a"}};
  EXPECT_EQ(*cols, expected);  // sqlite_sequence is not a user table
}

TEST(LibraryDbMigration, AMigrationThatCannotRunFailsTheOpenBeforeAnyBackup) {
  kavro::test::TempDir dir;
  const std::string path = dir.file("lib.db");
  {
    // A view where a table is expected: the schema batch leaves the name
    // alone, and adding the playlist columns fails already in the dry run.
    auto c = raw_connection(path);
    exec_or_fail(c, "CREATE VIEW playlists AS SELECT 1 AS id");
  }
  // Calls LibraryDb::open directly, since the test needs the error text from the result.
  auto db = LibraryDb::open(path, testing::failing_probe());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "no such table: playlists");
  EXPECT_EQ(backups_in(dir.path()), Strings{});
  auto c = raw_connection(path);
  // A raw connection reads the file without starting another migration. The 26 columns, against 30
  // in a migrated file, show that the tables from the schema batch stay in the file even though
  // the open failed.
  EXPECT_EQ(columns_of(c, "tracks").size(), 26u);  // as the schema batch made it, unmigrated
}

}  // namespace
}  // namespace kavro::library
