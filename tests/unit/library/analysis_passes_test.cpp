/*
 * Drives the library's background passes (sample rates, channels, DSF and extended tags, disc
 * numbers, loudness, integrity) against a database in a temporary directory. Tests fill the tracks
 * table through add_track, take an AnalysisReaders from readers(), and replace the one reader the
 * pass needs with a lambda that records paths and returns made-up results. They then check how
 * many files the pass counted, which paths it asked for and in what order, and what it left in the
 * tables. The map meta stands for the files on disk: changing it without changing the row, or the
 * other way round, is how a test makes a file and its record disagree. The lambdas capture locals
 * and the fixture by reference, so readers must not outlive the test that made them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library::testing {
namespace {

using scan::integrity::Finding;
using scan::integrity::IntegrityReport;
using scan::integrity::Verdict;

// The cancel flag for runs that are meant to finish. It is const, so no test can raise it and stop
// the passes of another.
const std::atomic<bool> kGoOn{false};

// gtest builds a new fixture for each test, so the database, the added_at counter and the
// pretended file times all start afresh.
class AnalysisPasses : public ::testing::Test {
 protected:
  void SetUp() override { db = open_db(dir.file("library.db")); }

  // Inserts one track and returns its row id. The time 100 and size 1000 equal what readers()
  // reports by default, so a new row agrees with its file. Both extra arguments must begin with a
  // comma and are pasted into the SQL as they stand, as is the path, so a quote in any of them has
  // to be escaped by the caller. As the fourth track, ", missing" with ", 1" ends the statement in
  // "added_at, missing) VALUES ('/m/gone.flac', 100, 1000, 4, 1)".
  int64_t add_track(const std::string& path, std::string_view extra_columns = "",
                    std::string_view extra_values = "") {
    return db->with_conn([&](sqlite::Connection& c) {
      const std::string sql = fmt::format(
          "INSERT INTO tracks (path, mtime, size, added_at{}) VALUES ('{}', 100, 1000, {}{})",
          extra_columns, path, next_added++, extra_values);
      // EXPECT and not ASSERT: the lambda returns a value, and gtest's ASSERT macros return
      // without one.
      EXPECT_TRUE(c.exec(sql).ok()) << sql;
      return c.last_insert_rowid();
    });
  }
  std::string value(std::string_view sql) { return value_of(*db, sql); }
  std::vector<std::string> values(std::string_view sql) { return column_texts(*db, sql); }

  // Readers that touch no file: every file reads as (100, 1000) unless the
  // test says otherwise, and counts its looks.
  AnalysisReaders readers() {
    AnalysisReaders r;
    // Gives the pair (mtime, size) for a path. Paths without an entry in meta fall back to
    // add_track's values, so a test only lists the files that differ. The lock also covers the
    // call counter, which keeps both right if a pass looks from another thread.
    r.file_meta = [this](std::string_view p) {
      std::lock_guard lock(meta_mutex);
      ++meta_calls;
      const auto it = meta.find(std::string(p));
      return it == meta.end() ? std::pair<int64_t, int64_t>{100, 1000} : it->second;
    };
    return r;
  }

  // Declared before db, so it is destroyed after it: the fixture lets go of the database before
  // the directory that holds it.
  kavro::test::TempDir dir;
  std::shared_ptr<LibraryDb> db;
  // Raised by each add_track, so a track added later counts as newer. The integrity tests depend
  // on this for their order.
  int64_t next_added = 1;
  std::mutex meta_mutex;
  // Path to (mtime, size), guarded by meta_mutex together with meta_calls. Tests take the lock to
  // change it, inside a reader as well.
  std::map<std::string, std::pair<int64_t, int64_t>> meta;
  int meta_calls = 0;
};

TEST_F(AnalysisPasses, SampleRatesAndChannels) {
  const int64_t a = add_track("/m/a.flac");
  add_track("/m/bad1.flac");
  add_track("/m/bad2.flac");
  const int64_t m = add_track("/m/gone.flac", ", missing", ", 1");
  add_track("/m/c.M4A");
  add_track("/m/d.mp3");
  auto r = readers();
  std::vector<std::string> probed;
  r.probe_sample_rate = [&](std::string_view p) -> std::optional<uint32_t> {
    probed.emplace_back(p);
    if (p.find("bad") != std::string_view::npos || p.find("gone") != std::string_view::npos)
      return std::nullopt;
    return 48000;
  };
  // A limit of 0 returns at once without probing a file.
  EXPECT_EQ(*db->backfill_missing_sample_rates(0, kGoOn, {}, r), 0U);
  EXPECT_TRUE(probed.empty());
  // Present files first, the missing one last.
  auto n = db->backfill_missing_sample_rates(4, kGoOn, {}, r);
  ASSERT_TRUE(n.ok()) << n.error();
  // Four files were probed but the two bad ones gave no rate, so only a.flac and c.M4A count.
  EXPECT_EQ(*n, 2U);
  EXPECT_EQ(probed,
            (std::vector<std::string>{"/m/a.flac", "/m/bad1.flac", "/m/bad2.flac", "/m/c.M4A"}));
  EXPECT_EQ(value(fmt::format("SELECT sr FROM tracks WHERE id = {}", a)), "48000");
  // Rows that failed come after the rest: a batch of two reaches the last
  // present file first.
  probed.clear();
  n = db->backfill_missing_sample_rates(2, kGoOn, {}, r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1U);
  // The missing file still comes before bad1 and bad2: they have already failed once, it has not
  // been tried yet. It fails now, so the count is 1 for two probes.
  EXPECT_EQ(probed, (std::vector<std::string>{"/m/d.mp3", "/m/gone.flac"}));
  EXPECT_EQ(value(fmt::format("SELECT sr FROM tracks WHERE id = {}", m)), "0");

  std::vector<std::string> channel_probes;
  r.probe_channels = [&](std::string_view p) -> std::optional<uint32_t> {
    channel_probes.emplace_back(p);
    return 6;
  };
  n = db->backfill_missing_channels(10, kGoOn, {}, r);
  ASSERT_TRUE(n.ok());
  // The limit of 10 would admit all six tracks, yet only the M4A file is probed, which also shows
  // that an upper-case extension is recognised.
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(channel_probes, std::vector<std::string>{"/m/c.M4A"});
}

TEST_F(AnalysisPasses, DsfTags) {
  auto r = readers();
  r.extract = [](std::string_view p) -> Result<scan::ExtractedTrack> {
    auto t = untagged(std::string(p));
    t.album = "New Album";
    t.track_no = 3;
    return t;
  };
  // No DSF tracks: done at once.
  auto n = db->backfill_dsf_tags(10, kGoOn, {}, r);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0U);
  // The done marker is written even when the run found nothing to read.
  EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'dsf_tag_backfill_v2'"), "done");
}

TEST_F(AnalysisPasses, DsfTagsMoveOnAndKeepTitles) {
  db->with_conn([](sqlite::Connection& c) {
    exec_or_fail(c, "INSERT INTO albums (id, title) VALUES (7, 'Old')");
  });
  // Starts with a title, an artist and an album of its own, to show which of them the file's tags
  // may replace. The upper-case extension must be picked up too.
  const int64_t a =
      add_track("/m/a.DSF", ", title, artist, album_id", ", 'Stem title', 'Someone', 7");
  const int64_t b = add_track("/m/b.dsf");
  const int64_t c = add_track("/m/c.dsf");
  auto r = readers();
  std::vector<std::string> read;
  r.extract = [&](std::string_view p) -> Result<scan::ExtractedTrack> {
    read.emplace_back(p);
    auto t = untagged(std::string(p));
    // Only the album and track number are set on top of the untagged result, so the stored title
    // and artist have to survive the update.
    t.album = "New Album";
    t.track_no = 3;
    return t;
  };
  // Two per run: the third track is reached by the next run, which then
  // marks the pass done.
  auto n = db->backfill_dsf_tags(2, kGoOn, {}, r);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2U);
  EXPECT_EQ(value(fmt::format(
                "SELECT title || '|' || artist || '|' || track_no FROM tracks WHERE id = {}", a)),
            "Stem title|Someone|3");
  EXPECT_EQ(
      value(fmt::format(
          "SELECT a.title FROM tracks t JOIN albums a ON a.id = t.album_id WHERE t.id = {}", b)),
      "New Album");
  // Track a was the only one on album 7. Once it moves to the new album, the emptied row must be
  // gone.
  EXPECT_EQ(value("SELECT COUNT(*) FROM albums WHERE id = 7"), "0");
  // Two of three files are handled, so the marker must not exist yet; a marker here would leave
  // c.dsf unread for good.
  EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'dsf_tag_backfill_v2'"), "<none>");
  n = db->backfill_dsf_tags(2, kGoOn, {}, r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(read, (std::vector<std::string>{"/m/a.DSF", "/m/b.dsf", "/m/c.dsf"}));
  EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'dsf_tag_backfill_v2'"), "done");
  EXPECT_EQ(value(fmt::format("SELECT track_no FROM tracks WHERE id = {}", c)), "3");
  // With the marker set the pass returns 0, and the unchanged length of read proves that no file
  // was opened again.
  EXPECT_EQ(*db->backfill_dsf_tags(2, kGoOn, {}, r), 0U);
  EXPECT_EQ(read.size(), 3U);
}

TEST_F(AnalysisPasses, DsfTagsCancelledAfterTheFirstFile) {
  add_track("/m/a.dsf");
  add_track("/m/b.dsf");
  // Not kGoOn, because the reader itself has to raise this one.
  std::atomic<bool> cancel{false};
  auto r = readers();
  r.extract = [&](std::string_view p) -> Result<scan::ExtractedTrack> {
    cancel = true;
    auto t = untagged(std::string(p));
    t.title = "T";
    return t;
  };
  auto n = db->backfill_dsf_tags(10, cancel, {}, r);
  ASSERT_TRUE(n.ok());
  // The flag goes up while the first file is being read. That file is still stored and counted,
  // the second is not started, and the marker stays away so that a later run can go on.
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'dsf_tag_backfill_v2'"), "<none>");
}

TEST_F(AnalysisPasses, ExtTags) {
  const int64_t a = add_track("/m/a.flac");
  // Already stamped with version 1, so the pass skips it and the count below is 1, not 2.
  add_track("/m/b.flac", ", ext_tags_v", ", 1");
  auto r = readers();
  r.extract = [](std::string_view p) -> Result<scan::ExtractedTrack> {
    auto t = untagged(std::string(p));
    // A genre of blanks only is stored as NULL, while the composer loses its outer spaces and
    // keeps "Bach".
    t.genre = "   ";
    t.composer = "  Bach ";
    t.rg_track_gain = -6.5;
    return t;
  };
  auto n = db->backfill_ext_tags(10, kGoOn, {}, r);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(value(fmt::format(
                "SELECT IFNULL(genre, 'NULL') || '|' || composer || '|' || rg_track_gain || '|' || "
                "ext_tags_v FROM tracks WHERE id = {}",
                a)),
            "NULL|Bach|-6.5|1");
  EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'ext_tags_backfill_v1'"), "done");
}

// Tracks stored before disc numbers were kept get theirs in one run, batch
// after batch: files that fail or name no disc are passed over, nothing
// else in the row changes, and a disc number stored meanwhile stays.
TEST_F(AnalysisPasses, DiscNumbersAreReadOnce) {
  db->with_conn([](sqlite::Connection& c) {
    exec_or_fail(c, "INSERT INTO albums (id, title) VALUES (7, 'Album')");
  });
  // The stored title differs from the "Tag title" the reader returns, so any overwriting of the
  // row would show.
  const int64_t two =
      add_track("/m/1-two.flac", ", title, album_id, track_no", ", 'User title', 7, 1");
  const int64_t none = add_track("/m/2-blank.flac");
  const int64_t bad = add_track("/m/3-bad.flac");
  const int64_t gone = add_track("/m/4-gone.flac", ", missing", ", 1");
  const int64_t known = add_track("/m/5-known.flac", ", disc_no", ", 1");
  const int64_t raced = add_track("/m/6-raced.flac");
  const int64_t one = add_track("/m/7-single.flac");
  auto r = readers();
  std::vector<std::string> read;
  r.extract = [&](std::string_view p) -> Result<scan::ExtractedTrack> {
    read.emplace_back(p);
    if (p.find("bad") != std::string_view::npos) return err("unreadable");
    auto t = untagged(std::string(p));
    t.title = "Tag title";
    if (p.find("two") != std::string_view::npos) t.disc_no = 2;
    if (p.find("single") != std::string_view::npos) t.disc_no = 1;
    if (p.find("raced") != std::string_view::npos) {
      // The file is re-read by a scan while the pass reads it.
      t.disc_no = 3;
      // Writes through the same LibraryDb from inside the reader, so the row gains disc 4 after
      // the pass chose it and before the pass stores its 3. The stored 4 must win.
      db->with_conn([&](sqlite::Connection& c) {
        exec_or_fail(c, fmt::format("UPDATE tracks SET disc_no = 4 WHERE id = {}", raced));
      });
    }
    return t;
  };
  std::vector<std::pair<uint64_t, uint64_t>> told;
  // Here 2 is the size of a batch and not a limit on the run: all five candidates are read in one
  // call. The missing file and the one with a known disc number are never opened.
  auto n = db->backfill_disc_numbers(
      2, kGoOn, [&](uint64_t done, uint64_t total) { told.emplace_back(done, total); }, r);
  ASSERT_TRUE(n.ok()) << n.error();
  // Only 1-two and 7-single had a number stored by the pass. The blank, unreadable and raced files
  // were read but do not count, although progress does include them and reaches 5 of 5.
  EXPECT_EQ(*n, 2U);
  EXPECT_EQ(read, (std::vector<std::string>{"/m/1-two.flac", "/m/2-blank.flac", "/m/3-bad.flac",
                                            "/m/6-raced.flac", "/m/7-single.flac"}));
  ASSERT_EQ(told.size(), 5U);
  EXPECT_EQ(told.back(), (std::pair<uint64_t, uint64_t>{5, 5}));
  for (const auto& [id, want] :
       std::vector<std::pair<int64_t, std::string>>{{two, "2|User title|7|1"},
                                                    {none, "NULL|NULL|NULL|NULL"},
                                                    {bad, "NULL|NULL|NULL|NULL"},
                                                    {gone, "NULL|NULL|NULL|NULL"},
                                                    {known, "1|NULL|NULL|NULL"},
                                                    {raced, "4|NULL|NULL|NULL"},
                                                    {one, "1|NULL|NULL|NULL"}}) {
    EXPECT_EQ(value(fmt::format("SELECT IFNULL(disc_no, 'NULL') || '|' || IFNULL(title, 'NULL') "
                                "|| '|' || IFNULL(album_id, 'NULL') || '|' || "
                                "IFNULL(track_no, 'NULL') FROM tracks WHERE id = {}",
                                id)),
              want)
        << id;
  }
  EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'disc_no_backfill_v1'"), "done");
  // Done for good: tracks without a disc number are not read again.
  EXPECT_EQ(*db->backfill_disc_numbers(2, kGoOn, {}, r), 0U);
  // The blank and bad tracks still have no disc number, so it is the marker and not the rows that
  // keeps them from being read again.
  EXPECT_EQ(read.size(), 5U);
}

TEST_F(AnalysisPasses, DiscNumbersGoOnWhereACancelledRunStopped) {
  add_track("/m/a.flac");
  add_track("/m/b.flac");
  add_track("/m/c.flac");
  std::atomic<bool> cancel{false};
  auto r = readers();
  std::vector<std::string> read;
  r.extract = [&](std::string_view p) -> Result<scan::ExtractedTrack> {
    read.emplace_back(p);
    // Only the very first read raises the flag. The list runs on across both passes, so it also
    // shows whether a file is read twice.
    if (read.size() == 1) cancel = true;
    auto t = untagged(std::string(p));
    t.disc_no = 1;
    return t;
  };
  EXPECT_EQ(*db->backfill_disc_numbers(0, kGoOn, {}, r), 0U);
  EXPECT_TRUE(read.empty());
  auto n = db->backfill_disc_numbers(10, cancel, {}, r);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'disc_no_backfill_v1'"), "<none>");
  n = db->backfill_disc_numbers(10, kGoOn, {}, r);
  ASSERT_TRUE(n.ok()) << n.error();
  // The first run stored a.flac, so two files are left. Only this run, which gets through them,
  // writes the marker.
  EXPECT_EQ(*n, 2U);
  EXPECT_EQ(read, (std::vector<std::string>{"/m/a.flac", "/m/b.flac", "/m/c.flac"}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM tracks WHERE disc_no = 1"), "3");
  EXPECT_EQ(value("SELECT value FROM app_settings WHERE key = 'disc_no_backfill_v1'"), "done");
}

TEST_F(AnalysisPasses, Loudness) {
  const int64_t measured = add_track("/m/a.flac");
  const int64_t none = add_track("/m/b.dsf");
  const int64_t vanished = add_track("/m/gone.flac");
  const int64_t rescanned = add_track("/m/rescanned.flac");
  const int64_t replaced = add_track("/m/replaced.flac");
  add_track("/m/missing.flac", ", missing", ", 1");
  auto r = readers();
  std::vector<std::string> order;
  // Each path stands for one outcome: an error, a measurement without a value, a row changed
  // meanwhile, a file changed meanwhile, and a plain success.
  r.measure_loudness =
      [&](std::string_view p,
          const std::atomic<bool>&) -> Result<std::optional<scan::loudness::Measurement>> {
    order.emplace_back(p);
    if (p == "/m/gone.flac") return err("file not found: /m/gone.flac");
    if (p == "/m/b.dsf") return std::optional<scan::loudness::Measurement>{};
    if (p == "/m/rescanned.flac") {
      // A rescan while the file is measured: new time, values cleared.
      db->with_conn([&](sqlite::Connection& c) {
        exec_or_fail(c, "UPDATE tracks SET mtime = 200 WHERE path = '/m/rescanned.flac'");
      });
    }
    if (p == "/m/replaced.flac") {
      std::lock_guard lock(meta_mutex);
      // Here the file changes and the row stays at (100, 1000), the reverse of the rescan case
      // above.
      meta["/m/replaced.flac"] = {300, 2000};
    }
    return std::optional<scan::loudness::Measurement>(scan::loudness::Measurement{-14.25, -0.5});
  };
  EXPECT_EQ(*db->analyze_loudness(0, kGoOn, {}, r), 0U);
  // With the flag already up, the pass must return before it measures anything.
  const std::atomic<bool> raised{true};
  EXPECT_EQ(*db->analyze_loudness(10, raised, {}, r), 0U);
  EXPECT_TRUE(order.empty());

  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto n = db->analyze_loudness(
      10, kGoOn, [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); }, r);
  ASSERT_TRUE(n.ok()) << n.error();
  // The plain success and the DSF file count. An empty measurement is a finished result: it is
  // stored as NULL values with loudness_v 1, so the file is not taken up again.
  EXPECT_EQ(*n, 2U);
  // Progress counts the files tried, so it reaches 5 although two were stored. The missing track
  // is not part of the total.
  EXPECT_EQ(progress.size(), 5U);
  EXPECT_EQ(progress.back(), (std::pair<uint64_t, uint64_t>{5, 5}));
  const auto row = [&](int64_t id) {
    return value(fmt::format(
        "SELECT IFNULL(loudness_lufs, 'NULL') || '|' || IFNULL(loudness_tp, 'NULL') || '|' || "
        "loudness_v FROM tracks WHERE id = {}",
        id));
  };
  EXPECT_EQ(row(measured), "-14.25|-0.5|1");
  EXPECT_EQ(row(none), "NULL|NULL|1");
  EXPECT_EQ(row(vanished), "NULL|NULL|0");
  // The measurement belongs to a state that no longer holds, so it is dropped and loudness_v stays
  // 0, which leaves the track open for the next run.
  EXPECT_EQ(row(rescanned), "NULL|NULL|0");
  EXPECT_EQ(row(replaced), "NULL|NULL|0");

  // The vanished file no longer heads the list: the others come first.
  order.clear();
  n = db->analyze_loudness(2, kGoOn, {}, r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"/m/rescanned.flac", "/m/replaced.flac"}));
  // Stored although the row now says 200 and the reader still says 100. The pass therefore does
  // not demand that row and file agree, only that neither changes while the file is measured.
  EXPECT_EQ(row(rescanned), "-14.25|-0.5|1");
}

TEST_F(AnalysisPasses, LoudnessCancelledInsideAFile) {
  add_track("/m/a.flac");
  add_track("/m/b.flac");
  auto r = readers();
  r.measure_loudness =
      [](std::string_view p,
         const std::atomic<bool>&) -> Result<std::optional<scan::loudness::Measurement>> {
    // The flag handed in is never raised here, so the error text is the only sign of the
    // cancellation. The pass still succeeds with the one file it finished, and b.flac stays
    // unmeasured.
    if (p == "/m/b.flac") return err("cancelled");
    return std::optional<scan::loudness::Measurement>(scan::loudness::Measurement{-20, -1});
  };
  auto n = db->analyze_loudness(10, kGoOn, {}, r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(value("SELECT loudness_v FROM tracks WHERE path = '/m/b.flac'"), "0");
}

// The code and the severity are what the tests vary; the other fields get fixed filler. The
// initialiser goes by position, so it depends on the order of the fields in Finding.
Finding finding(std::string code, std::string severity) {
  return Finding{std::move(code), std::move(severity), false, "h", "e"};
}

TEST_F(AnalysisPasses, IntegrityCache) {
  auto r = readers();
  IntegrityReport rep;
  // Code a appears twice and b is only info. The stored codes keep each code once and leave info
  // out, giving ["a","c"], and the single fail decides the verdict.
  rep.findings = {finding("a", "warn"), finding("b", "info"), finding("a", "fail"),
                  finding("c", "warn")};
  scan::integrity::apply_verdict(rep);
  add_track("/m/a.flac");
  ASSERT_TRUE(*db->upsert_integrity_if_unchanged("/m/a.flac", rep, {100, 1000}, r));
  IntegrityReport info;
  info.findings = {finding("b", "info")};
  scan::integrity::apply_verdict(info);
  // No track row exists for this path; the file's time and size alone decide whether a report is
  // stored.
  ASSERT_TRUE(*db->upsert_integrity_if_unchanged("/m/deleted.flac", info, {100, 1000}, r));
  EXPECT_EQ(values("SELECT codes FROM integrity_cache ORDER BY track_path"),
            (std::vector<std::string>{R"(["a","c"])", "[]"}));
  // A file that changed since it was read is not stored.
  {
    std::lock_guard lock(meta_mutex);
    meta["/m/changed.flac"] = {101, 1000};
  }
  // A time of 101 against the expected 100 is enough to refuse. The call itself succeeds and
  // returns false, hence the dereference.
  EXPECT_FALSE(*db->upsert_integrity_if_unchanged("/m/changed.flac", info, {100, 1000}, r));

  db->with_conn([](sqlite::Connection& c) {
    // Written directly, since the normal path would not produce such rows: a verdict in lower
    // case, codes that are not JSON, and a different engine version in the fifth column.
    exec_or_fail(
        c,
        "INSERT INTO integrity_cache VALUES ('/m/lower.flac', 1, 1, 5, 1, 'pass', '[]', '{}'),"
        "('/m/badcodes.flac', 1, 1, 5, 1, 'FAIL', 'nope', '{}'),"
        "('/m/old-engine.flac', 1, 1, 5, 2, 'PASS', '[]', '{}')");
  });
  {
    std::lock_guard lock(meta_mutex);
    // A reading of (0, 0) does not make the row stale: it was stored with (100, 1000) and is still
    // listed below.
    meta["/m/deleted.flac"] = {0, 0};
    meta["/m/lower.flac"] = {1, 1};
    meta["/m/badcodes.flac"] = {1, 1};
    meta_calls = 0;
  }
  auto all = db->integrity_all(r);
  ASSERT_TRUE(all.ok()) << all.error();
  std::vector<std::string> paths;
  for (const auto& row : *all) paths.push_back(row.path);
  // The lower-case verdict and the other engine version drop out. Unreadable codes do not cost a
  // row its place; they just come back empty.
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/a.flac", "/m/badcodes.flac", "/m/deleted.flac"}));
  EXPECT_EQ((*all)[0].verdict, Verdict::Fail);
  EXPECT_EQ((*all)[0].codes, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE((*all)[1].codes.empty());
  // Every row is held against its file as it is on disk.
  EXPECT_EQ(meta_calls, 4);

  // Re-encoded in place and rescanned: left out of the list and the detail.
  db->with_conn([](sqlite::Connection& c) {
    exec_or_fail(c, "UPDATE tracks SET mtime = 300, size = 5000 WHERE path = '/m/a.flac'");
  });
  {
    std::lock_guard lock(meta_mutex);
    meta["/m/a.flac"] = {300, 5000};
  }
  all = db->integrity_all(r);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2U);
  auto detail = db->integrity_detail("/m/a.flac", r);
  ASSERT_TRUE(detail.ok());
  EXPECT_FALSE(*detail);
  detail = db->integrity_detail("/m/deleted.flac", r);
  ASSERT_TRUE(detail.ok());
  ASSERT_TRUE(*detail);
  // The first star opens the Result, the second the optional. Comparing whole reports shows that a
  // report survives being stored and read back.
  EXPECT_EQ(**detail, info);
  detail = db->integrity_detail("/m/old-engine.flac", r);
  ASSERT_TRUE(detail.ok());
  EXPECT_FALSE(*detail);
}

TEST_F(AnalysisPasses, UpsertIntegrityStampsTheFileAsItIsNow) {
  const std::string file = dir.file("song.flac");
  kavro::test::write_file(file, std::string(1234, 'x'));
  IntegrityReport rep = IntegrityReport::unsupported("r");
  // Called without readers, so the time and size come from the real file: 1234 bytes, and a time
  // that can only be checked as positive.
  ASSERT_TRUE(db->upsert_integrity(file, rep).ok());
  EXPECT_EQ(value("SELECT size || '|' || (mtime > 0) || '|' || engine_version || '|' || verdict "
                  "FROM integrity_cache"),
            "1234|1|1|UNSUPPORTED");
  auto detail = db->integrity_detail(file);
  ASSERT_TRUE(detail.ok());
  ASSERT_TRUE(*detail);
  EXPECT_EQ(**detail, rep);
}

TEST_F(AnalysisPasses, IntegrityBackfill) {
  // The tracks get added_at 1 to 5, the missing one 6 and the DSF file 7. Newest first therefore
  // means z.dsf, then 4, 3, 2, 1, 0.
  for (int i = 0; i < 5; ++i) add_track(fmt::format("/m/{}.flac", i));
  add_track("/m/missing.flac", ", missing", ", 1");
  const int64_t dsf = add_track("/m/z.dsf");
  auto r = readers();
  std::vector<std::string> analysed;
  r.analyze_integrity = [&](std::string_view p) -> Result<IntegrityReport> {
    analysed.emplace_back(p);
    if (p == "/m/4.flac") return err("open failed: denied");
    IntegrityReport rep;
    scan::integrity::apply_verdict(rep);
    return rep;
  };
  const std::atomic<bool> raised{true};
  EXPECT_EQ(*db->backfill_integrity(3, raised, {}, r), 0U);
  auto n = db->backfill_integrity(3, kGoOn, {}, r);
  ASSERT_TRUE(n.ok()) << n.error();
  // Newest first; the DSF file is stored without being read.
  EXPECT_EQ(*n, 2U);
  EXPECT_EQ(analysed, (std::vector<std::string>{"/m/4.flac", "/m/3.flac"}));
  auto detail = db->integrity_detail("/m/z.dsf", r);
  ASSERT_TRUE(detail.ok());
  ASSERT_TRUE(*detail);
  EXPECT_EQ((*detail)->codec, "DSD");
  // Nothing was measured, so the peak holds the lowest finite double in place of a level.
  EXPECT_EQ((*detail)->peak_dbfs, std::numeric_limits<double>::lowest());
  EXPECT_EQ(
      value(fmt::format("SELECT verdict || codes FROM integrity_cache ic JOIN tracks t ON t.path = "
                        "ic.track_path WHERE t.id = {}",
                        dsf)),
      "UNSUPPORTED[]");
  // The file that failed comes after the others next time.
  analysed.clear();
  n = db->backfill_integrity(10, kGoOn, {}, r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3U);
  EXPECT_EQ(analysed,
            (std::vector<std::string>{"/m/2.flac", "/m/1.flac", "/m/0.flac", "/m/4.flac"}));
  analysed.clear();
  // Only the failing file is left. Each run tries it again, and it never adds to the count.
  EXPECT_EQ(*db->backfill_integrity(10, kGoOn, {}, r), 0U);
  EXPECT_EQ(analysed, std::vector<std::string>{"/m/4.flac"});
}

// A file replaced at its path while the player was off (no rescan since,
// so its track row still holds the old time and size): the verdict made for
// the old file is not current, in the list and at start-up.
TEST_F(AnalysisPasses, IntegrityVerdictsFollowTheFileOnDisk) {
  add_track("/m/a.flac");
  add_track("/m/b.flac");
  auto r = readers();
  std::vector<std::string> analysed;
  r.analyze_integrity = [&](std::string_view p) -> Result<IntegrityReport> {
    analysed.emplace_back(p);
    IntegrityReport rep;
    scan::integrity::apply_verdict(rep);
    return rep;
  };
  ASSERT_EQ(*db->backfill_integrity(10, kGoOn, {}, r), 2U);
  {
    std::lock_guard lock(meta_mutex);
    // Only the file changes; the track row keeps (100, 1000). A check against the row alone would
    // still call the old verdict current.
    meta["/m/a.flac"] = {300, 5000};
  }
  auto all = db->integrity_all(r);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ((*all)[0].path, "/m/b.flac");
  analysed.clear();
  EXPECT_EQ(*db->backfill_integrity(10, kGoOn, {}, r), 1U);
  EXPECT_EQ(analysed, std::vector<std::string>{"/m/a.flac"});
  // The second analysis stored a.flac with its new time and size, so both verdicts are current
  // again.
  EXPECT_EQ(db->integrity_all(r)->size(), 2U);
}

// Ogg Vorbis and Opus files were once stored as measured without a value
// and as unsupported; both passes take them up again, once.
TEST_F(AnalysisPasses, OggFilesLeftOutOnceAreTakenUpAgainOnce) {
  const std::string measured = ", loudness_v";
  const int64_t ogg = add_track("/m/a.ogg", measured, ", 1");
  const int64_t opus = add_track("/m/b.OPUS", measured, ", 1");
  const int64_t flac = add_track("/m/c.flac", measured, ", 1");
  // Time, size and engine version match the tracks, so these verdicts would pass as current. The
  // flac row is the control: it has the same values and must be left alone.
  db->with_conn([](sqlite::Connection& c) {
    exec_or_fail(c,
                 "INSERT INTO integrity_cache VALUES "
                 "('/m/a.ogg', 100, 1000, 5, 1, 'UNSUPPORTED', '[]', '{}'),"
                 "('/m/b.OPUS', 100, 1000, 5, 1, 'UNSUPPORTED', '[]', '{}'),"
                 "('/m/c.flac', 100, 1000, 5, 1, 'UNSUPPORTED', '[]', '{}')");
  });
  auto r = readers();
  std::vector<std::string> measured_paths, analysed;
  r.measure_loudness =
      [&](std::string_view p,
          const std::atomic<bool>&) -> Result<std::optional<scan::loudness::Measurement>> {
    measured_paths.emplace_back(p);
    if (p == "/m/b.OPUS") return std::optional<scan::loudness::Measurement>{};
    return std::optional<scan::loudness::Measurement>(scan::loudness::Measurement{-12, -1});
  };
  r.analyze_integrity = [&](std::string_view p) -> Result<IntegrityReport> {
    analysed.emplace_back(p);
    IntegrityReport rep;
    scan::integrity::apply_verdict(rep);
    return rep;
  };
  // The second round must find nothing to do, so each path may appear only once in the lists
  // below.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(db->analyze_loudness(10, kGoOn, {}, r).ok());
    ASSERT_TRUE(db->backfill_integrity(10, kGoOn, {}, r).ok());
  }
  EXPECT_EQ(measured_paths, (std::vector<std::string>{"/m/a.ogg", "/m/b.OPUS"}));
  // Reversed against the loudness list because integrity takes the newest track first.
  EXPECT_EQ(analysed, (std::vector<std::string>{"/m/b.OPUS", "/m/a.ogg"}));
  const auto row = [&](int64_t id) {
    return value(fmt::format(
        "SELECT IFNULL(loudness_lufs, 'NULL') || '|' || loudness_v FROM tracks WHERE id = {}", id));
  };
  // SQLite turns a REAL into text with a decimal point, so -12 reads as "-12.0".
  EXPECT_EQ(row(ogg), "-12.0|1");
  // Measured again without a value, so this row looks just as it did before. Even so, the second
  // round did not pick it up.
  EXPECT_EQ(row(opus), "NULL|1");
  EXPECT_EQ(row(flac), "NULL|1");
  EXPECT_EQ(values("SELECT verdict FROM integrity_cache ORDER BY track_path"),
            (std::vector<std::string>{"PASS", "PASS", "UNSUPPORTED"}));
}

}  // namespace
}  // namespace kavro::library::testing
