/*
 * Opens library databases in temporary directories or in memory and checks what opening leaves
 * behind: the tables and settings, the file modes, the backup, and the error text when a file
 * can't be used. Most tests go through open_db and then look in from two sides. with_conn runs SQL
 * on the library's own connection, while raw_connection, directory listings and file modes show
 * the result from outside. Several checks depend on when connections close, so inner blocks end
 * one connection before the next step starts. The later tests cover the lock behind with_conn and
 * two small helpers, set_owner_only and unix_now_secs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "src/library/library_db.hpp"
#include "src/library/schema.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using testing::backups_in;
using testing::column_texts;
using testing::columns_of;
using testing::dir_entries;
using testing::exec_or_fail;
using testing::open_db;
using testing::raw_connection;
using Strings = std::vector<std::string>;

// Every column of every table a new database must have: name, declared type,
// NOT NULL, default and primary-key position, in declared order.
const std::map<std::string, std::string> kExpectedLayout = {
    {"albums",
     "id INTEGER pk1|title TEXT notnull|artist TEXT|year INTEGER|display_title_override TEXT"},
    {"tracks",
     "id INTEGER pk1|path TEXT notnull|mtime INTEGER notnull|title TEXT|artist TEXT|"
     "album_id INTEGER|track_no INTEGER|duration REAL notnull=0|sr INTEGER notnull=0|"
     "bits INTEGER notnull=0|ch INTEGER notnull=0|rating INTEGER notnull=0|"
     "favorite INTEGER notnull=0|play_count INTEGER notnull=0|last_played_at INTEGER|"
     "added_at INTEGER|genre TEXT|composer TEXT|rg_track_gain REAL|rg_track_peak REAL|"
     "rg_album_gain REAL|rg_album_peak REAL|ext_tags_v INTEGER notnull=0|loudness_lufs REAL|"
     "loudness_tp REAL|loudness_v INTEGER notnull=0|missing INTEGER notnull=0|"
     "size INTEGER notnull=0|format_id TEXT|disc_no INTEGER"},
    {"artwork", "album_id INTEGER pk1|blob BLOB notnull"},
    {"playlist_folders", "id INTEGER pk1|name TEXT notnull"},
    {"playlists",
     "id INTEGER pk1|name TEXT notnull|created_at INTEGER notnull|updated_at INTEGER notnull|"
     "cover BLOB|folder_id INTEGER|smart_rule TEXT"},
    {"playlist_tracks",
     "playlist_id INTEGER notnull pk1|track_id INTEGER notnull pk2|position INTEGER notnull|"
     "added_at INTEGER notnull"},
    {"metadata_cache",
     "track_path TEXT pk1|status TEXT notnull|mbid TEXT|payload TEXT|fetched_at INTEGER notnull|"
     "mtime INTEGER notnull=0|size INTEGER notnull=0"},
    {"integrity_cache",
     "track_path TEXT pk1|mtime INTEGER notnull|size INTEGER notnull|analyzed_at INTEGER notnull|"
     "engine_version INTEGER notnull|verdict TEXT notnull|codes TEXT notnull|report TEXT notnull"},
    {"app_settings", "key TEXT pk1|value TEXT notnull"},
    {"app_blobs", "key TEXT pk1|value BLOB notnull"},
    {"lyrics_cache",
     "track_path TEXT pk1|status TEXT notnull|synced TEXT|plain TEXT|source TEXT|"
     "fetched_at INTEGER notnull|mtime INTEGER notnull=0|size INTEGER notnull=0"},
    {"cover_cache",
     "album_id INTEGER pk1|status TEXT notnull|blob BLOB|source TEXT|fetched_at INTEGER notnull"},
    {"play_history", "track_id INTEGER notnull|played_at INTEGER notnull|listened_seconds REAL"},
    {"watch_folders", "path TEXT pk1|added_at INTEGER notnull"},
    {"format_id_backfill_tried",
     "track_id INTEGER pk1|path TEXT notnull|mtime INTEGER notnull|size INTEGER notnull"},
};

// Renders a table in the notation of kExpectedLayout, so that a mismatch prints as two readable
// strings. The `duration` column, for example, gives "duration REAL", then " notnull", then "=0"
// from its default. pk is the 1-based position in the primary key and 0 for other columns, which
// is how playlist_tracks gets pk1 and pk2. "notnull" is quoted because NOTNULL is also an SQLite
// operator. The table name is pasted into the SQL text, so pass plain names without quotes.
std::string layout_of(sqlite::Connection& conn, const std::string& table) {
  const auto rows =
      column_texts(conn,
                   "SELECT name || ' ' || type || iif(\"notnull\", ' notnull', '') || "
                   "iif(dflt_value IS NULL, '', '=' || dflt_value) || iif(pk > 0, ' pk' || pk, '') "
                   "FROM pragma_table_info('" +
                       table + "')");
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : "|") + r;
  return out;
}

TEST(LibraryDbOpen, NewDatabaseHasTheWholeLayoutInWalMode) {
  kavro::test::TempDir dir;
  auto db = open_db(dir.file("lib.db"));
  ASSERT_TRUE(db);
  db->with_conn([&](sqlite::Connection& c) {
    // Both lists are sorted by name, the map by its keys and the query by ORDER BY, so they can be
    // compared whole. An unexpected extra table fails the test just as a missing one does.
    Strings tables = column_texts(
        c,
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    Strings expected_tables;
    for (const auto& [name, layout] : kExpectedLayout) expected_tables.push_back(name);
    EXPECT_EQ(tables, expected_tables);
    for (const auto& [name, layout] : kExpectedLayout)
      EXPECT_EQ(layout_of(c, name), layout) << name;

    // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY constraints have names starting
    // with sqlite_autoindex_, and the name filter leaves them out.
    EXPECT_EQ(column_texts(c,
                           "SELECT name || ' ON ' || tbl_name FROM sqlite_master "
                           "WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (Strings{"idx_play_history_played_at ON play_history",
                       "idx_play_history_track ON play_history",
                       "idx_playlist_tracks_order ON playlist_tracks",
                       "idx_playlist_tracks_track ON playlist_tracks", "idx_tracks_album ON tracks",
                       "idx_tracks_format_id_pending ON tracks", "idx_tracks_path ON tracks",
                       "idx_tracks_recent ON tracks"}));
    // Column order matters in this index: with playlist_id first, the entries of one playlist lie
    // together, already sorted by position. The inner query sorts by seqno so that the names are
    // joined in key order.
    EXPECT_EQ(column_texts(c,
                           "SELECT group_concat(name, ',') FROM ("
                           "SELECT ii.name FROM pragma_index_info('idx_playlist_tracks_order') ii "
                           "ORDER BY ii.seqno)"),
              Strings{"playlist_id,position"});
    EXPECT_EQ(
        column_texts(c, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"),
        Strings{"0"});
    EXPECT_EQ(column_texts(c, "PRAGMA journal_mode"), Strings{"wal"});
    // foreign_keys is a setting of the connection, not of the file, so it has to be read on the
    // library's own connection. The journal mode above, once it is WAL, is stored in the file.
    EXPECT_EQ(column_texts(c, "PRAGMA foreign_keys"), Strings{"1"});
  });
}

// A new library has large pages for its pictures; an existing one keeps
// the page size it was made with. Either way the WAL is copied back once it
// holds about 4 MB, not after 1000 pages of whatever size.
TEST(LibraryDbOpen, PageSizeIsKeptAndTheCheckpointFollowsIt) {
  kavro::test::TempDir dir;
  const std::string old_path = dir.file("old.db");
  {
    auto c = raw_connection(old_path);
    exec_or_fail(c, "PRAGMA page_size = 4096; CREATE TABLE settings (k TEXT)");
  }
  struct Case {
    std::string path;
    const char* page_size;
    const char* checkpoint_pages;
  };
  // Both limits are 4 MB expressed in pages: 64 * 65536 and 1024 * 4096 are each 4194304 bytes.
  for (const Case& k : {Case{dir.file("new.db"), "65536", "64"}, Case{old_path, "4096", "1024"}}) {
    // On the second pass new.db is an existing file too and must keep its 65536-byte pages.
    // wal_autocheckpoint is not stored in the file, so the second open has to set it again.
    for (int open = 0; open < 2; ++open) {
      auto db = open_db(k.path);
      ASSERT_TRUE(db) << k.path;
      db->with_conn([&](sqlite::Connection& c) {
        EXPECT_EQ(column_texts(c, "PRAGMA page_size"), Strings{k.page_size}) << k.path;
        EXPECT_EQ(column_texts(c, "PRAGMA wal_autocheckpoint"), Strings{k.checkpoint_pages})
            << k.path;
      });
    }
  }
}

TEST(LibraryDbOpen, FirstOpenBacksUpOnceAndLaterOpensChangeNothing) {
  kavro::test::TempDir dir;
  const std::string path = dir.file("lib.db");
  ColumnSet after_first;
  {
    auto db = open_db(path);
    ASSERT_TRUE(db);
    // Keeps a copy of the column set after the first open; the later opens are compared with it
    // once this connection is closed.
    after_first = db->with_conn([](sqlite::Connection& c) { return *schema_columns(c); });
  }
  const Strings first_backups = backups_in(dir.path());
  ASSERT_EQ(first_backups.size(), 1u);
  // The backup holds the same data as the library, so it must be just as private as the database
  // file.
  EXPECT_EQ(kavro::test::mode_of(dir.path() / first_backups[0]), 0600u);

  // The backup is the database as the schema batch left it, before the
  // migrations added the three newest track columns.
  {
    auto backup = raw_connection((dir.path() / first_backups[0]).string());
    const Strings cols = columns_of(backup, "tracks");
    // Guards the `cols.end() - 3` below, which needs at least three columns.
    ASSERT_GE(cols.size(), 3u);
    // kExpectedLayout lists missing, size, format_id and disc_no after these three. A backup that
    // ends with loudness_v was therefore taken before those columns were added.
    EXPECT_EQ(Strings(cols.end() - 3, cols.end()),
              (Strings{"loudness_lufs", "loudness_tp", "loudness_v"}));
  }

  for (int i = 0; i < 2; ++i) {
    auto db = open_db(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->with_conn([](sqlite::Connection& c) { return *schema_columns(c); }), after_first);
  }
  // Comparing names, not just the count, also catches a backup that was replaced by a newer one.
  EXPECT_EQ(backups_in(dir.path()), first_backups);
}

TEST(LibraryDbOpen, ModesAreNarrowedToOwnerOnly) {
  struct Case {
    unsigned dir_mode, file_mode;
  };
  // The modes include the bits above the usual nine: 02775 has set-group-ID, 01777 the sticky bit
  // and 04600 set-user-ID. The last one matches 0600 in its lower nine bits, so a comparison of
  // those alone would leave it as it is. The final pair is already exact and must stay so.
  const Case cases[] = {{0755, 0644}, {02775, 0666}, {01777, 04600}, {0700, 0600}};
  for (const auto& c : cases) {
    kavro::test::TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    fs::create_directory(dir);
    const std::string path = (dir / "lib.db").string();
    // An empty file is a valid start for SQLite, which treats it as a new database. Creating it
    // here gives the library a file whose mode it did not choose itself.
    kavro::test::write_file(path, "");
    // chmod is not subject to the umask, so the starting modes are exactly those in the table on
    // every machine.
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);

    auto db = open_db(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(kavro::test::mode_of(dir), 0700u) << std::oct << c.dir_mode;
    EXPECT_EQ(kavro::test::mode_of(path), 0600u) << std::oct << c.file_mode;
    // The -wal and -shm files exist while a connection is using them, so `db` has to stay open
    // until these checks are done.
    EXPECT_EQ(kavro::test::mode_of(path + "-wal"), 0600u);
    EXPECT_EQ(kavro::test::mode_of(path + "-shm"), 0600u);
  }
}

TEST(LibraryDbOpen, WideWalCompanionsAreNarrowedAndAbsentOnesAreFine) {
  kavro::test::TempDir dir;
  const std::string path = dir.file("lib.db");
  { ASSERT_TRUE(open_db(path)); }
  // The last connection to close removes -wal and -shm.
  ASSERT_FALSE(fs::exists(path + "-wal"));
  { ASSERT_TRUE(open_db(path)); }

  // Another connection keeps them alive while their modes are widened.
  auto keeper = raw_connection(path);
  // SQLite opens the file lazily, so `keeper` doesn't touch the -shm file until its first
  // statement runs.
  exec_or_fail(keeper, "SELECT count(*) FROM tracks");
  ASSERT_TRUE(fs::exists(path + "-shm"));
  // A write is needed to get a frame into the -wal file. `keeper` stays open to the end of the
  // test, otherwise the companions could disappear before the library sees their widened modes.
  exec_or_fail(keeper, "INSERT INTO watch_folders VALUES ('/m', 1)");
  ASSERT_TRUE(fs::exists(path + "-wal"));
  ASSERT_EQ(::chmod((path + "-wal").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((path + "-shm").c_str(), 0666), 0);
  auto db = open_db(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(kavro::test::mode_of(path + "-wal"), 0600u);
  EXPECT_EQ(kavro::test::mode_of(path + "-shm"), 0600u);
}

TEST(LibraryDbOpen, CreatesMissingDirectories) {
  kavro::test::TempDir tmp;
  // Two levels are missing, so creating just the last directory would not be enough. The mode is
  // checked on `b`, the directory that holds the database.
  const fs::path dir = tmp.path() / "a" / "b";
  auto db = open_db((dir / "lib.db").string());
  ASSERT_TRUE(db);
  EXPECT_EQ(kavro::test::mode_of(dir), 0700u);
  EXPECT_EQ(kavro::test::mode_of(dir / "lib.db"), 0600u);
}

TEST(LibraryDbOpen, FileSystemFailuresNameTheStep) {
  kavro::test::TempDir tmp;
  kavro::test::write_file(tmp.path() / "plain-file", "x");
  fs::create_directory(tmp.path() / "a-directory");
  struct Case {
    std::string path;
    std::string expected;
  };
  // In the first case the directory to create, plain-file/sub, has a regular file as its parent,
  // so mkdir fails. In the second the directory exists but the database path itself is a
  // directory, so the failure comes one step later, when the file is created.
  const Case cases[] = {
      {tmp.file("plain-file") + "/sub/lib.db", "mkdir failed: Not a directory"},
      {tmp.file("a-directory"), "create " + tmp.file("a-directory") + " failed: Is a directory"},
  };
  for (const auto& c : cases) {
    // open_db would record a test failure for the expected error, so this calls LibraryDb::open
    // directly.
    auto db = LibraryDb::open(c.path, testing::failing_probe());
    ASSERT_FALSE(db.ok()) << c.path;
    EXPECT_EQ(db.error(), c.expected);
  }
}

// Switches the working directory for one scope. saved_ is initialised before the constructor body
// changes directory, so it holds the old one. The working directory belongs to the whole process,
// so no other thread may depend on relative paths meanwhile. Declare it after the TempDir it
// points into: it is then destroyed first, and the process has left the directory before that is
// removed.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~CurrentDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(LibraryDbOpen, InMemoryDatabasesTouchNoFiles) {
  // The two `file:` names with a query put mode=memory first in one and last in the other, so the
  // parameter must be recognised at either place.
  const char* names[] = {":memory:", "", "file::memory:", "file:kavro-mem?mode=memory&cache=shared",
                         "file:kavro-mem2?cache=private&mode=memory"};
  for (const char* name : names) {
    kavro::test::TempDir tmp;
    // The directory starts with a mode that an open on disk would narrow to 0700, so a database
    // wrongly taken for a file would show here.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    // A name mistaken for a relative path would create its file in this directory, where the
    // listing below finds it.
    CurrentDirectory here(tmp.path());
    {
      auto db = open_db(name);
      ASSERT_TRUE(db) << name;
      EXPECT_EQ(column_texts(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'tracks'"),
                Strings{"1"});
      // Opening is not the only step that could create a file, so a setting is written as well.
      EXPECT_TRUE(db->set_multich_out("spatial").ok());
    }
    EXPECT_EQ(dir_entries(tmp.path()), Strings{}) << name;
    EXPECT_EQ(kavro::test::mode_of(tmp.path()), 0755u) << name;
  }
  EXPECT_TRUE(is_in_memory_db_path("file::memory:?cache=shared"));
  // A `file:` prefix alone does not make a database in-memory, and neither does the word "memory"
  // in an ordinary file name.
  EXPECT_FALSE(is_in_memory_db_path("file:lib.db?mode=rwc"));
  EXPECT_FALSE(is_in_memory_db_path("memory.db"));
}

TEST(LibraryDbOpen, NonDatabaseFileIsRefusedAndLeftAlone) {
  // The cases are a file shorter than SQLite's 100-byte header, a longer one with no header, and
  // one whose first 16 bytes differ from the real "SQLite format 3" string in a single digit. The
  // explicit length 16 keeps the terminating NUL, which is part of that string.
  const std::string contents[] = {
      "hello",
      std::string(4096, 'k'),
      std::string("SQLite format 2\0", 16) + std::string(2000, '\x01'),
  };
  for (const auto& bytes : contents) {
    kavro::test::TempDir dir;
    const std::string path = dir.file("lib.db");
    kavro::test::write_file(path, bytes);
    auto db = LibraryDb::open(path, testing::failing_probe());
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "file is not a database");
    // EXPECT_TRUE on the comparison keeps a failure from printing the whole contents, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(kavro::test::read_file(path) == bytes) << "the file was written to";
    // With just lib.db left, the refused open has made no backup, journal or WAL file.
    EXPECT_EQ(dir_entries(dir.path()), Strings{"lib.db"});
  }
}

TEST(LibraryDbOpen, DamagedDatabaseIsRefusedBeforeAnythingIsWritten) {
  kavro::test::TempDir dir;
  const std::string path = dir.file("lib.db");
  {
    // An older file: rollback journal, only some tables, enough rows for
    // several pages.
    auto c = raw_connection(path);
    // The 1024-byte page size is what lets the code below aim its damage at particular pages by
    // byte offset.
    exec_or_fail(c,
                 "PRAGMA page_size = 1024; CREATE TABLE tracks (id INTEGER PRIMARY KEY, "
                 "path TEXT UNIQUE NOT NULL, mtime INTEGER NOT NULL)");
    // hex(zeroblob(20)) adds 40 characters, so the path of row 100 is 7 + 3 + 1 + 40 + 5 = 56
    // bytes long. Two hundred such rows, plus the index that UNIQUE needs, take the file past the
    // 8 KB required below.
    exec_or_fail(c,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                 "INSERT INTO tracks (path, mtime) SELECT '/music/' || i || '-' || "
                 "hex(zeroblob(20)) || '.flac', 1 FROM n");
  }
  std::string bytes = kavro::test::read_file(path);
  // The damaged range, bytes 2048 to 6143, must lie inside the file. With 1024-byte pages it
  // covers pages 3 to 6, so page 2 stays whole along with page 1.
  ASSERT_GT(bytes.size(), 8u * 1024);
  // Scribble over the table's pages, leaving the header and the schema page.
  for (size_t i = 2 * 1024; i < 6 * 1024; ++i) bytes[i] = static_cast<char>(0xA5);
  kavro::test::write_file(path, bytes);

  // The header is still valid, so unlike the files in the test before, this one looks like a
  // database until its inner pages are read.
  auto db = LibraryDb::open(path, testing::failing_probe());
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "database disk image is malformed");
  // Switching a file to WAL mode changes bytes in its header, so this comparison also proves that
  // the journal mode was left alone.
  EXPECT_TRUE(kavro::test::read_file(path) == bytes) << "the damaged file was written to";
  EXPECT_EQ(dir_entries(dir.path()), Strings{"lib.db"});
}

TEST(LibraryDbOpen, ForeignKeysCarryTheirDeleteActions) {
  kavro::test::TempDir dir;
  auto db = open_db(dir.file("lib.db"));
  ASSERT_TRUE(db);
  db->with_conn([](sqlite::Connection& c) {
    // Parents are inserted before their children because foreign keys are enforced. Album 1 owns
    // tracks 10 and 11, album 2 owns track 12, and track 10 is in both playlists and has two
    // plays.
    exec_or_fail(c, R"sql(
      INSERT INTO albums (id, title) VALUES (1, 'A'), (2, 'B');
      INSERT INTO tracks (id, path, mtime, album_id) VALUES
        (10, '/m/1', 0, 1), (11, '/m/2', 0, 1), (12, '/m/3', 0, 2);
      INSERT INTO artwork VALUES (1, x'01'), (2, x'02');
      INSERT INTO cover_cache (album_id, status, fetched_at) VALUES (1, 'found', 0), (2, 'found', 0);
      INSERT INTO playlists (id, name, created_at, updated_at) VALUES (5, 'P', 0, 0), (6, 'Q', 0, 0);
      INSERT INTO playlist_tracks VALUES (5, 10, 0, 0), (5, 12, 1, 0), (6, 10, 0, 0);
      INSERT INTO play_history (track_id, played_at) VALUES (10, 1), (10, 2), (12, 3);
    )sql");

    // Tracks outlive their album and just lose the reference, while the artwork and cover_cache
    // rows are removed with it.
    exec_or_fail(c, "DELETE FROM albums WHERE id = 1");
    EXPECT_EQ(
        column_texts(c, "SELECT id || ':' || ifnull(album_id, 'NULL') FROM tracks ORDER BY id"),
        (Strings{"10:NULL", "11:NULL", "12:2"}));
    EXPECT_EQ(column_texts(c, "SELECT album_id FROM artwork"), Strings{"2"});
    EXPECT_EQ(column_texts(c, "SELECT album_id FROM cover_cache"), Strings{"2"});

    // This takes the entries 5:10 and 6:10 and both plays of track 10 with it, leaving one
    // playlist entry and one play, both for track 12.
    exec_or_fail(c, "DELETE FROM tracks WHERE id = 10");
    EXPECT_EQ(column_texts(c, "SELECT playlist_id || ':' || track_id FROM playlist_tracks"),
              Strings{"5:12"});
    EXPECT_EQ(column_texts(c, "SELECT track_id FROM play_history"), Strings{"12"});

    exec_or_fail(c, "DELETE FROM playlists WHERE id = 5");
    EXPECT_EQ(column_texts(c, "SELECT count(*) FROM playlist_tracks"), Strings{"0"});

    // Path-keyed tables are tied to nothing.
    exec_or_fail(
        c, "INSERT INTO metadata_cache (track_path, status, fetched_at) VALUES ('/gone', 'x', 0)");
  });
}

// ---- the lock --------------------------------------------------------------

TEST(LibraryDbLock, AbnormalEndsReleaseTheLockAndRollBack) {
  auto db = open_db(":memory:");
  ASSERT_TRUE(db);

  EXPECT_THROW(db->with_conn([](sqlite::Connection& c) {
    // The exception leaves this scope with the transaction neither committed nor rolled back by
    // hand, so unwinding has to undo the insert and also free the lock.
    auto tx = sqlite::Transaction::begin(c);
    (void)c.exec("INSERT INTO watch_folders VALUES ('/a', 1)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  // An operation that returns an error with a transaction still open.
  Status s = db->with_conn([](sqlite::Connection& c) -> Status {
    // A bare BEGIN has no guard object to end it, so the rollback must come from with_conn. If
    // BEGIN itself failed, its own error would come back and the "gave up" check would catch that.
    if (auto b = c.exec("BEGIN DEFERRED"); !b) return b;
    (void)c.exec("INSERT INTO watch_folders VALUES ('/b', 1)");
    return err("gave up");
  });
  EXPECT_EQ(s.error(), "gave up");

  db->with_conn([](sqlite::Connection& c) {
    // An open transaction would still show its own rows to this connection, so the flag and the
    // count together prove that both inserts were undone.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(column_texts(c, "SELECT count(*) FROM watch_folders"), Strings{"0"});
  });
}

TEST(LibraryDbLock, OperationsFromManyThreadsAreSerialised) {
  auto db = open_db(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->set_multich_out("0").ok());
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads use `db` by reference, so they must be joined before it goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write what was read plus one: lost updates would show.
        db->with_conn([](sqlite::Connection& c) {
          // The read and the write share one with_conn call, and that is what makes the increment
          // atomic. In two calls another thread could get in between them and one of the
          // increments would be lost.
          const auto v =
              column_texts(c, "SELECT value FROM app_settings WHERE key = 'multich_out'");
          auto up = c.prepare("UPDATE app_settings SET value = ?1 WHERE key = 'multich_out'");
          (void)up->bind(1, std::to_string(std::stoi(v.at(0)) + 1));
          (void)up->execute();
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  // The value started at "0", so 4 threads of 200 rounds must leave exactly "800".
  EXPECT_EQ(*db->get_multich_out(), std::to_string(kThreads * kRounds));
}

TEST(LibraryDbLockDeathTest, TakingTheLockTwiceOnOneThreadFailsLoudly) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto db = open_db(":memory:");
  ASSERT_TRUE(db);
  // Without the check this would hang for ever on the non-re-entrant mutex.
  EXPECT_DEATH(db->with_conn([&](sqlite::Connection&) { (void)db->get_multich_out(); }),
               "lock was taken again");
}

// ---- support ---------------------------------------------------------------

TEST(LibraryDbSupport, SetOwnerOnlyComparesAllTwelveBitsAndSkipsExactModes) {
  kavro::test::TempDir dir;
  const std::string f = dir.file("f");
  kavro::test::write_file(f, "x");

  // 04600 differs from the wanted mode in the set-user-ID bit alone.
  ASSERT_EQ(::chmod(f.c_str(), 04600), 0);
  ASSERT_TRUE(set_owner_only(f, 0600).ok());
  EXPECT_EQ(kavro::test::mode_of(f), 0600u);

  // An exact mode is not set again: the inode's change time stays put.
  struct stat before {
  }, after{};
  // chmod updates the change time even when the mode stays the same, so an equal time before and
  // after shows that no chmod was made. The short sleep lets the file system's clock move on, so
  // that a needless chmod would be visible.
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  ::usleep(20000);
  ASSERT_TRUE(set_owner_only(f, 0600).ok());
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);

  // The error names the step that failed, here stat, because the current mode is read before
  // anything is changed.
  auto missing = set_owner_only(dir.file("nope"), 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "stat " + dir.file("nope") + " failed: No such file or directory");
}

TEST(LibraryDbSupport, UnixNowSecsIsWholeSecondsOfTheSystemClock) {
  // The value is bracketed by two readings instead of compared with one, because the second may
  // change between the calls.
  const int64_t before = ::time(nullptr);
  const int64_t now = unix_now_secs();
  const int64_t after = ::time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace kavro::library
