// The online lookup caches: ageing of negative rows, rows that follow the
// identity of the file they were written for, and the artwork cache.
#include "src/library/lookup_cache.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "src/scan/walk.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"
#include "tests/unit/library/picture_test_util.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

using namespace testing;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(CacheStaleness, OnlyNegativeRowsAgeAndTheAgeNeverWraps) {
  struct Case {
    std::string_view status;
    int64_t fetched_at, now;
    bool stale;
  };
  const int64_t now = 2'000'000'000;
  // Fourteen days are 14 * 86400 = 1209600 seconds. A row of exactly that age is still fresh, and
  // one second more makes it stale.
  const Case cases[] = {
      {"error", now - 1'209'600, now, false},
      {"error", now - 1'209'601, now, true},
      {"notfound", now - 1'209'601, now, true},
      {"notfound-v2", now - 1'209'601, now, true},
      {"notfound-v2", now - 1'209'600, now, false},
      {"found", 0, now, false},
      {"Error", 0, now, false},  // byte-exact: another status never ages
      {"pending", 0, now, false},
      {"error", now + 1'000'000, now, false},  // written in the future
      // Extreme stored times: the age saturates instead of wrapping.
      {"error", kMin, now, true},
      {"error", kMin, kMax, true},
      {"error", kMax, kMin, false},
      {"error", kMax, 0, false},
      {"found", kMin, kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.status << " fetched " << c.fetched_at << " now " << c.now);
    EXPECT_EQ(is_cache_entry_stale(c.status, c.fetched_at, c.now), c.stale);
  }
}

// `dir` has to be declared before `db`: the database path is taken from it, and since members are
// destroyed in reverse order, the database is closed before its directory is removed.
struct CacheFixture : ::testing::Test {
  kavro::test::TempDir dir;
  std::shared_ptr<LibraryDb> db = open_db(dir.file("library.db"));

  // Runs `f(now)` until the clock does not tick while it runs, so that an age
  // computed from `now` is the age the operation saw.
  template <class F>
  void at_steady_second(F&& f) {
    // `f` may run up to 20 times, so it must set up its own state from scratch each time. The
    // ageing test below does this by emptying the three cache tables first.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int64_t before = unix_now_secs();
      f(before);
      if (unix_now_secs() == before) return;
    }
    FAIL() << "the clock ticked during every attempt";
  }
};

using CacheAgeing = CacheFixture;

TEST_F(CacheAgeing, EachCacheReadsNegativeRowsAsAbsentAfterFourteenDaysAndKeepsThem) {
  struct Case {
    std::string_view status;
    int64_t age;
    bool cover_hit, lyrics_hit, metadata_hit;
  };
  // The columns differ in one row, the fresh "notfound", which is a hit for covers and metadata
  // but not for lyrics. A negative age means a row written in the future, here by one day, and
  // counts as fresh.
  const Case cases[] = {
      {"error", 1'209'600, true, true, true},
      {"error", 1'209'601, false, false, false},
      {"notfound", 0, true, false, true},  // old lyrics "notfound" is never a hit
      {"notfound", 1'209'601, false, false, false},
      {"notfound-v2", 0, true, true, true},
      {"notfound-v2", 1'209'601, false, false, false},
      {"found", 100'000'000, true, true, true},
      {"unusual", 100'000'000, true, true, true},
      {"error", -86'400, true, true, true},
  };
  // The cover cache is keyed by album and the other two by path, so the test needs one of each.
  const int64_t album = add_album(*db, "A");
  const std::string path = dir.file("absent.flac");  // no file: identity not checked
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " age " << c.age);
    at_steady_second([&](int64_t now) {
      db->with_conn([&](sqlite::Connection& conn) {
        ASSERT_TRUE(conn.exec("DELETE FROM cover_cache; DELETE FROM lyrics_cache; "
                              "DELETE FROM metadata_cache")
                        .ok());
      });
      // For an age of 1209600 a single tick between this line and the reads would turn the
      // expected hit into a miss, which is why the block runs inside at_steady_second.
      const int64_t fetched = now - c.age;
      // The rows are written with plain SQL because the put calls have no parameter for the fetch
      // time.
      insert_row(*db,
                 "INSERT INTO cover_cache (album_id, status, source, fetched_at) "
                 "VALUES (?1, ?2, 'caa', ?3)",
                 album, c.status, fetched);
      insert_row(*db,
                 "INSERT INTO lyrics_cache (track_path, status, plain, fetched_at, mtime, size) "
                 "VALUES (?1, ?2, 'la', ?3, 5, 6)",
                 path, c.status, fetched);
      insert_row(*db,
                 "INSERT INTO metadata_cache (track_path, status, mbid, fetched_at, mtime, size) "
                 "VALUES (?1, ?2, 'm', ?3, 5, 6)",
                 path, c.status, fetched);
      auto cover = db->cover_cache_get(album);
      auto lyrics = db->lyrics_cache_get(path);
      auto meta = db->metadata_cache_get(path);
      ASSERT_TRUE(cover.ok() && lyrics.ok() && meta.ok());
      EXPECT_EQ(cover->has_value(), c.cover_hit);
      EXPECT_EQ(lyrics->has_value(), c.lyrics_hit);
      EXPECT_EQ(meta->has_value(), c.metadata_hit);
      if (c.cover_hit) {
        // The first `*` opens the Result and the second the optional inside it. A miss is a
        // successful result that holds no entry, not an error.
        EXPECT_EQ(**cover, (CoverCacheEntry{std::string(c.status), "caa"}));
      }
      if (c.lyrics_hit) {
        EXPECT_EQ(**lyrics,
                  (LyricsCacheEntry{std::string(c.status), std::nullopt, "la", std::nullopt}));
      }
      if (c.metadata_hit) {
        EXPECT_EQ(**meta, (MetadataCacheEntry{std::string(c.status), "m", std::nullopt}));
      }
    });
    // A read never deletes an aged or refused row; only a put replaces it.
    EXPECT_EQ(value_of(*db,
                       "SELECT (SELECT COUNT(*) FROM cover_cache) + "
                       "(SELECT COUNT(*) FROM lyrics_cache) + "
                       "(SELECT COUNT(*) FROM metadata_cache)"),
              "3");
  }
}

using CacheIdentity = CacheFixture;

TEST_F(CacheIdentity, ARowWrittenForAnotherFileIsDroppedByTheRead) {
  const std::string path = dir.file("song.flac");
  kavro::test::write_file(path, "0123456789");
  // The put calls are given no size or time; they look up the file's identity themselves, as the
  // stored size of 10 shows.
  ASSERT_TRUE(db->lyrics_cache_put(path, "found", "[00:01]la", "la", "lrclib").ok());
  ASSERT_TRUE(db->metadata_cache_put(path, "found", "mbid-1", "{}").ok());
  EXPECT_EQ(value_of(*db, "SELECT size FROM lyrics_cache"), "10");

  // Same file: both rows are hits.
  auto lyrics = db->lyrics_cache_get(path);
  ASSERT_TRUE(lyrics.ok());
  EXPECT_EQ(*lyrics, (LyricsCacheEntry{"found", "[00:01]la", "la", "lrclib"}));
  auto meta = db->metadata_cache_get(path);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(*meta, (MetadataCacheEntry{"found", "mbid-1", "{}"}));

  // Another file under the same name.
  kavro::test::write_file(path, "a longer replacement");
  // The first read meets the old rows and drops them; the second finds nothing there. Both must
  // report a plain miss.
  for (int read = 0; read < 2; ++read) {
    auto l = db->lyrics_cache_get(path);
    auto m = db->metadata_cache_get(path);
    ASSERT_TRUE(l.ok() && m.ok());
    EXPECT_FALSE(*l);
    EXPECT_FALSE(*m);
  }
  // A row for another file is really deleted, unlike an aged one, which stays in its table until
  // it is replaced.
  EXPECT_EQ(value_of(*db, "SELECT COUNT(*) FROM lyrics_cache"), "0");
  EXPECT_EQ(value_of(*db, "SELECT COUNT(*) FROM metadata_cache"), "0");
}

TEST_F(CacheIdentity, UnrecordedOrUnreadableIdentitiesAreAccepted) {
  const std::string path = dir.file("gone.flac");
  // Stored identity 0: the file is not even examined.
  insert_row(*db,
             "INSERT INTO lyrics_cache (track_path, status, plain, fetched_at, mtime, size) "
             "VALUES (?1, 'found', 'old', 1, 0, 0)",
             path);
  bool examined = false;
  // The callback takes the place of the file check. It would return an identity different from the
  // stored 0 and 0, so the row would be refused if the callback were consulted.
  auto old = db->lyrics_cache_get(path, [&](std::string_view) {
    examined = true;
    return std::pair<int64_t, int64_t>{1, 1};
  });
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(*old);
  EXPECT_FALSE(examined);

  // A recorded identity and a file that is not there: the row is kept.
  insert_row(*db,
             "INSERT INTO metadata_cache (track_path, status, mbid, fetched_at, mtime, size) "
             "VALUES (?1, 'found', 'x', 1, 123, 456)",
             path);
  auto kept = db->metadata_cache_get(path);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
  EXPECT_EQ(value_of(*db, "SELECT COUNT(*) FROM metadata_cache"), "1");

  // A put for a file that cannot be read records 0.
  ASSERT_TRUE(db->lyrics_cache_put(path, "error", std::nullopt, std::nullopt, std::nullopt).ok());
  // The put has replaced the row inserted at the start, as track_path is the primary key. With 0/0
  // stored, later reads accept the row without examining the file.
  EXPECT_EQ(value_of(*db, "SELECT mtime || '/' || size FROM lyrics_cache"), "0/0");
}

// The read examines the file without holding the lock. A fresh lookup that
// stores its result for the new file meanwhile must survive the read that
// found the old file's row.
TEST_F(CacheIdentity, APutThatLandsWhileTheFileIsExaminedIsKept) {
  const std::string path = dir.file("song.flac");
  kavro::test::write_file(path, "old file");
  ASSERT_TRUE(db->lyrics_cache_put(path, "found", std::nullopt, "old words", "lrclib").ok());
  ASSERT_TRUE(db->metadata_cache_put(path, "found", "old-mbid", std::nullopt).ok());
  kavro::test::write_file(path, "the new file, longer");

  // The callback runs between reading the row and judging it, so the put inside it lands at the
  // critical moment. The read then compares the old row, written for 8 bytes, with the new file of
  // 20 and calls it a miss. Its delete must spare the row that was stored meanwhile. If the read
  // still held the lock here, the nested put would abort the program, as the lock may not be taken
  // twice on one thread.
  auto lyrics = db->lyrics_cache_get(path, [&](std::string_view p) {
    EXPECT_TRUE(db->lyrics_cache_put(p, "found", std::nullopt, "new words", "lrclib").ok());
    return scan::file_meta(p);
  });
  ASSERT_TRUE(lyrics.ok()) << lyrics.error();
  EXPECT_FALSE(*lyrics);  // the row it read was the old file's
  auto meta = db->metadata_cache_get(path, [&](std::string_view p) {
    EXPECT_TRUE(db->metadata_cache_put(p, "found", "new-mbid", std::nullopt).ok());
    return scan::file_meta(p);
  });
  ASSERT_TRUE(meta.ok()) << meta.error();
  EXPECT_FALSE(*meta);

  // Reading again with the normal file check shows that the newer rows are still there and match
  // the file now on disk.
  auto now_lyrics = db->lyrics_cache_get(path);
  ASSERT_TRUE(now_lyrics.ok());
  ASSERT_TRUE(*now_lyrics);
  EXPECT_EQ((*now_lyrics)->plain, std::optional<std::string>("new words"));
  auto now_meta = db->metadata_cache_get(path);
  ASSERT_TRUE(now_meta.ok());
  ASSERT_TRUE(*now_meta);
  EXPECT_EQ((*now_meta)->mbid, std::optional<std::string>("new-mbid"));
}

TEST_F(CacheIdentity, DeleteCacheRowRemovesOnlyTheNamedTablesRow) {
  // Both tables get a row under the same path, so a delete that reached the wrong table would show
  // in the counts.
  insert_row(*db,
             "INSERT INTO lyrics_cache (track_path, status, fetched_at) VALUES ('/p', 'found', 1)");
  insert_row(
      *db, "INSERT INTO metadata_cache (track_path, status, fetched_at) VALUES ('/p', 'found', 1)");
  ASSERT_TRUE(db->delete_cache_row(CacheTable::Lyrics, "/p").ok());
  EXPECT_EQ(value_of(*db, "SELECT COUNT(*) FROM lyrics_cache"), "0");
  EXPECT_EQ(value_of(*db, "SELECT COUNT(*) FROM metadata_cache"), "1");
  ASSERT_TRUE(db->delete_cache_row(CacheTable::Metadata, "/p").ok());
  // Deleting a row that is already gone is a success, so callers needn't check for it first.
  ASSERT_TRUE(db->delete_cache_row(CacheTable::Metadata, "/p").ok());
  EXPECT_EQ(value_of(*db, "SELECT COUNT(*) FROM metadata_cache"), "0");
}

using ArtworkCache = CacheFixture;

TEST_F(ArtworkCache, APutReplacesTheWholeRowAndTheAlbumListFollowsIt) {
  const int64_t album = add_album(*db, "A");
  // The album needs a track to be listed at all; without one, `front()` below would be called on
  // an empty list.
  add_track(*db, "/m/a.flac", album);
  const auto image = jpeg_bytes("online");
  ASSERT_TRUE(db->cover_cache_put(album, "found", std::span<const uint8_t>(image), "caa").ok());
  EXPECT_EQ(value_of(*db, "SELECT length(blob) FROM cover_cache"), std::to_string(image.size()));
  auto listed = db->albums();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->front().has_artwork);

  // The replacement carries no image and no source, and both must become NULL instead of keeping
  // the values of the earlier "found" row.
  ASSERT_TRUE(db->cover_cache_put(album, "notfound", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(value_of(*db, "SELECT blob FROM cover_cache"), "NULL");
  EXPECT_EQ(value_of(*db, "SELECT source FROM cover_cache"), "NULL");
  auto entry = db->cover_cache_get(album);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(*entry, (CoverCacheEntry{"notfound", std::nullopt}));
  listed = db->albums();
  ASSERT_TRUE(listed.ok());
  EXPECT_FALSE(listed->front().has_artwork);
  // Embedded art is enough for has_artwork, even while the cover cache still says "notfound".
  set_embedded_art(*db, album, jpeg_bytes("embedded"));
  listed = db->albums();
  EXPECT_TRUE(listed->front().has_artwork);

  ASSERT_TRUE(db->cover_cache_delete(album).ok());
  ASSERT_TRUE(db->cover_cache_delete(album).ok());
  auto gone = db->cover_cache_get(album);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
}

TEST_F(ArtworkCache, TrackLyricsInfoUsesTheEffectiveArtistAndTheStoredAlbumTitle) {
  const int64_t album = add_album(*db, "Stored Album", "Album Artist");
  // The display title is set so that it differs from the stored one; the result must still carry
  // "Stored Album".
  ASSERT_TRUE(db->album_set_display_title(album, "Shown").ok());
  const int64_t spaces = add_track(*db, "/m/1.flac", album);
  // The artist consists of spaces alone, which counts as no artist, so the album's artist is
  // expected in its place.
  insert_row(*db, "UPDATE tracks SET artist = '   ', title = 'One', duration = 61.5 WHERE id = ?1",
             spaces);
  // Without an album there is no album title to report, and the track's own artist is used. Title
  // "T" and duration 2.5 are what add_track stored, as nothing here changes them.
  const int64_t own = add_track(*db, "/m/2.flac", std::nullopt);
  insert_row(*db, "UPDATE tracks SET artist = 'Solo' WHERE id = ?1", own);

  auto a = db->track_lyrics_info(spaces);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (TrackLyricsInfo{"/m/1.flac", "One", "Album Artist", "Stored Album", 61.5}));
  auto b = db->track_lyrics_info(own);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (TrackLyricsInfo{"/m/2.flac", "T", "Solo", std::nullopt, 2.5}));
  // No track has this id, and that gives a successful but empty result, not an error.
  auto none = db->track_lyrics_info(own + 5);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace kavro::library
