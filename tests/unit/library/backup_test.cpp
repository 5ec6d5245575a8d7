/*
 * Checks the copies made of a database file before a migration: how a time becomes a name stamp,
 * which file names count as such copies, and what the copy step leaves on disk. The first two are
 * tested as plain functions over tables of cases. The rest runs on a fixture with a real SQLite
 * database in a temporary directory, so names, permissions, contents and pruning are read back
 * from the file system. Times are passed in as seconds, which keeps the expected names fixed.
 */
#include "src/library/backup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using testing::backups_in;
using testing::column_texts;
using testing::dir_entries;
using testing::exec_or_fail;
using testing::raw_connection;
using Strings = std::vector<std::string>;

// 20150 days of 86400 seconds give 1740960000, and 14:05:09 UTC adds 50709.
constexpr int64_t k20250303_140509 = 1741010709;

TEST(LibraryDbBackup, StampIsTheUtcDateAndTime) {
  // Includes a leap day, a time past the signed 32-bit limit of 2147483647, and a negative time,
  // which is clamped to the epoch instead of giving a date in 1969.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "19700101-000000"},         {k20250303_140509, "20250303-140509"},
      {951782400, "20000229-000000"}, {4102444799, "20991231-235959"},
      {-5, "19700101-000000"},
  };
  for (const auto& [secs, stamp] : cases) EXPECT_EQ(backup_stamp(secs), stamp) << secs;
}

TEST(LibraryDbBackup, OnlyExactBackupNamesCount) {
  // After the exact database name and ".bak-" come eight digits, a dash and six digits, then at
  // most one more dash with a number. A near miss must be refused, since pruning must leave such
  // files alone.
  const std::pair<const char*, bool> cases[] = {
      {"lib.db.bak-20250303-140509", true},
      {"lib.db.bak-20250303-140509-1", true},
      {"lib.db.bak-20250303-140509-12", true},
      {"lib.db.bak-20250303-140509-", false},
      {"lib.db.bak-20250303-140509-1a", false},
      {"lib.db.bak-20250303-140509.tmp", false},
      {"lib.db.bak-20250303-14050", false},
      {"lib.db.bak-2025030x-140509", false},
      {"lib.db.bak-20250303_140509", false},
      {"lib.db.bak-notes.txt", false},
      {"lib.db.bak-", false},
      {"other.db.bak-20250303-140509", false},
      {"xlib.db.bak-20250303-140509", false},
      {"lib.db.bak-20250303-140509-1-2", false},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(is_backup_name(name, "lib.db"), expected) << name;
}

class LibraryDbBackupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.file("lib.db");
    conn_ = raw_connection(db_path_);
    exec_or_fail(conn_, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')");
  }
  Status backup_at(int64_t secs) { return backup_db_before_migration(conn_, db_path_, secs); }

  // Declared before the connection, so it is destroyed after it and the database is closed before
  // its directory goes.
  kavro::test::TempDir dir_;
  std::string db_path_;
  sqlite::Connection conn_;
};

TEST_F(LibraryDbBackupFiles, SameSecondBackupsGetCountingSuffixes) {
  // Three calls are as many as pruning keeps, so one more would start to remove files and change
  // the list below.
  ASSERT_TRUE(backup_at(k20250303_140509).ok());
  ASSERT_TRUE(backup_at(k20250303_140509).ok());
  ASSERT_TRUE(backup_at(k20250303_140509).ok());
  const Strings expected = {"lib.db.bak-20250303-140509", "lib.db.bak-20250303-140509-1",
                            "lib.db.bak-20250303-140509-2"};
  EXPECT_EQ(backups_in(dir_.path()), expected);
  for (const auto& name : expected) {
    EXPECT_EQ(kavro::test::mode_of(dir_.path() / name), 0600u) << name;
    // Opening the copy as a database of its own shows that it holds the rows and does not depend
    // on the source file.
    auto copy = raw_connection((dir_.path() / name).string());
    EXPECT_EQ(column_texts(copy, "SELECT v FROM t"), Strings{"kept"}) << name;
  }
}

TEST_F(LibraryDbBackupFiles, PruningKeepsTheNewestThreeOfThisDatabaseOnly) {
  // Four files belong to another database, one more than pruning keeps, so counting them by
  // mistake would delete one. The others resemble backups of lib.db but lack a valid stamp or have
  // extra text after it.
  const Strings foreign = {
      "other.db.bak-20200101-000000",
      "other.db.bak-20200102-000000",
      "other.db.bak-20200103-000000",
      "other.db.bak-20200104-000000",
      "lib.db.bak-notes.txt",
      "lib.db.bak-20200101-000000.old",
      "lib.db.bak-2020",
      "lib.db.backup",
  };
  for (const auto& name : foreign) kavro::test::write_file(dir_.path() / name, "mine");
  // With the new backup there are five candidates, so the copies of 1 and 2 January go and three
  // stay.
  for (const char* name : {"lib.db.bak-20240101-000000", "lib.db.bak-20240102-000000",
                           "lib.db.bak-20240103-000000", "lib.db.bak-20240103-000000-1"}) {
    kavro::test::write_file(dir_.path() / name, "old");
  }

  ASSERT_TRUE(backup_at(k20250303_140509).ok());

  Strings expected = foreign;
  expected.insert(expected.end(), {"lib.db", "lib.db.bak-20240103-000000",
                                   "lib.db.bak-20240103-000000-1", "lib.db.bak-20250303-140509"});
  // Vectors compare element by element, so the joined list has to be in name order.
  std::sort(expected.begin(), expected.end());
  Strings present = dir_entries(dir_.path());
  // SQLite may keep these side files next to an open database, depending on its journal mode, so
  // they are left out of the comparison.
  present.erase(std::remove_if(present.begin(), present.end(),
                               [](const std::string& n) {
                                 return n.ends_with("-wal") || n.ends_with("-shm") ||
                                        n.ends_with("-journal");
                               }),
                present.end());
  EXPECT_EQ(present, expected);
  for (const auto& name : foreign)
    EXPECT_EQ(kavro::test::read_file(dir_.path() / name), "mine") << name;
}

TEST_F(LibraryDbBackupFiles, FailedCopyIsReportedAsBackupFailure) {
  // The connection is usable and just the target directory is absent, so the failure comes from
  // writing the copy.
  auto s = backup_db_before_migration(conn_, dir_.file("no-such-dir/lib.db"), k20250303_140509);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("backup failed: ")) << s.error();
  EXPECT_EQ(backups_in(dir_.path()), Strings{});
}

}  // namespace
}  // namespace kavro::library
