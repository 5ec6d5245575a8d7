// A library file with damaged pages: the damage is noticed by the first
// operation that meets it, told once per such operation, and the file is
// never written again for the rest of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using testing::exec_or_fail;
using testing::open_db;
using testing::value_of;

TEST(DamagedLibrary, IsNoticedToldAndNeverWrittenAgain) {
  kavro::test::TempDir dir;
  const std::string path = dir.file("lib.db");
  int64_t albums_root = 0;
  int64_t page_size = 0;
  {
    auto db = open_db(path);
    ASSERT_TRUE(db);
    db->with_conn([](sqlite::Connection& c) {
      exec_or_fail(c,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                   "INSERT INTO albums(title, artist) SELECT printf('%0300d', i), 'a' FROM n");
      exec_or_fail(c, "INSERT INTO tracks(path, mtime, album_id) SELECT '/m/' || id, 1, id FROM albums");
    });
    ASSERT_TRUE(db->set_multich_out("binaural").ok());
    albums_root = std::stoll(value_of(*db, "SELECT rootpage FROM sqlite_master WHERE name = 'albums'"));
    page_size = std::stoll(value_of(*db, "PRAGMA page_size"));
  }
  // The albums table's root page is overwritten with junk.
  std::string bytes = kavro::test::read_file(path);
  const size_t at = static_cast<size_t>((albums_root - 1) * page_size);
  ASSERT_LE(at + static_cast<size_t>(page_size), bytes.size());
  for (size_t i = 0; i < static_cast<size_t>(page_size); ++i) bytes[at + i] = static_cast<char>(0xA5 ^ i);
  kavro::test::write_file(path, bytes);

  auto db = open_db(path);
  ASSERT_TRUE(db) << "the damage lies where opening does not look";
  std::atomic<int> told{0};
  db->on_damage([&] { told.fetch_add(1); });
  EXPECT_FALSE(db->damaged());
  // What does not meet the damage works as before.
  ASSERT_EQ(db->get_multich_out().value(), std::optional<std::string>("binaural"));
  EXPECT_EQ(told.load(), 0);

  auto albums = db->albums();
  ASSERT_FALSE(albums.ok());
  EXPECT_NE(albums.error().find("malformed"), std::string::npos) << albums.error();
  EXPECT_TRUE(db->damaged());
  EXPECT_EQ(told.load(), 1);
  (void)db->albums();
  EXPECT_EQ(told.load(), 2) << "every operation that meets the damage tells it";

  // Writes are refused from now on and the file stays as it was.
  const std::string before = kavro::test::read_file(path);
  EXPECT_FALSE(db->set_multich_out("spatial").ok());
  EXPECT_FALSE(db->set_rating(1, 5).ok());
  EXPECT_EQ(db->get_multich_out().value(), std::optional<std::string>("binaural"));
  db.reset();
  EXPECT_EQ(kavro::test::read_file(path), before);
  EXPECT_FALSE(fs::exists(path + "-wal") && fs::file_size(path + "-wal") > 0);
}

}  // namespace
}  // namespace kavro::library
