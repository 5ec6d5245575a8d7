// Importing one file and scanning a folder: what is stored, what is skipped
// and said so, what survives bad files and failures, and that the database
// lock is free while files are read and progress is reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/library/library_db.hpp"
#include "src/scan/extract.hpp"
#include "src/scan/walk.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/track_test_util.hpp"
#include "tests/unit/scan/hostile_tags.hpp"

namespace kavro::library {
namespace {

namespace fs = std::filesystem;
using testing::column_texts;
using testing::exec_or_fail;
using testing::lock_is_free;
using testing::open_db;
using testing::stderr_lines;
using testing::untagged;
using testing::value_of;
using Strings = std::vector<std::string>;

void set_mtime(const fs::path& p, int64_t secs) {
  const timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Every progress report a scan made, as "processed/total".
struct ProgressLog {
  std::mutex mutex;
  Strings events;

  ProgressFn sink() {
    return [this](uint32_t processed, uint32_t total) {
      std::lock_guard lock(mutex);
      events.push_back(fmt::format("{}/{}", processed, total));
    };
  }
};

Strings progress_events(size_t total) {
  Strings out;
  for (size_t i = 1; i <= total; ++i) out.push_back(fmt::format("{}/{}", i, total));
  return out;
}

class ScanAndImport : public ::testing::Test {
 protected:
  void SetUp() override {
    music_ = dir_.path() / "music";
    fs::create_directories(music_);
    db_ = open_db(dir_.file("lib.db"));
    ASSERT_TRUE(db_);
  }

  // A copy of a generated fixture under music/.
  fs::path add(const std::string& fixture_name, const std::string& as) {
    const fs::path p = music_ / as;
    fs::create_directories(p.parent_path());
    fs::copy_file(kavro::test::fixture(fixture_name), p, fs::copy_options::overwrite_existing);
    return p;
  }

  fs::path add_bytes(const std::string& as, std::string_view bytes) {
    const fs::path p = music_ / as;
    fs::create_directories(p.parent_path());
    kavro::test::write_file(p, bytes);
    return p;
  }

  Result<ScanSummary> scan(const ProgressFn& progress = {}) {
    return db_->scan_folder(music_.string(), progress);
  }

  Result<ScanSummary> scan_with(const ExtractFn& extract, const ProgressFn& progress = {}) {
    return db_->scan_folder(music_.string(), progress, extract);
  }

  std::string total_changes() { return value_of(*db_, "SELECT total_changes()"); }

  void exec(std::string_view sql) {
    db_->with_conn([&](sqlite::Connection& c) { exec_or_fail(c, sql); });
  }

  kavro::test::TempDir dir_;
  fs::path music_;
  std::shared_ptr<LibraryDb> db_;
};

TEST_F(ScanAndImport, RescanSkipsUnchangedFilesAndRereadsATouchedOne) {
  add("tagged.flac", "A/one.flac");
  add("tagged.mp3", "A/two.mp3");
  add("tagged.ogg", "B/three.ogg");
  add_bytes("A/notes.txt", "not audio");

  ProgressLog first;
  auto s = scan(first.sink());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (ScanSummary{3, 0, 1, 3}));  // the three fixtures share their album tags
  EXPECT_EQ(first.events, progress_events(3));
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM artwork"), "1");
  // The write ran with a small page cache; the library has its own back.
  EXPECT_EQ(value_of(*db_, "PRAGMA cache_size"), "-65536");

  exec(
      "UPDATE tracks SET loudness_lufs = -14, loudness_tp = -1, loudness_v = 1, rating = 5, "
      "favorite = 1, play_count = 3, last_played_at = 77");
  const std::string changes = total_changes();
  ProgressLog second;
  s = scan(second.sink());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (ScanSummary{0, 3, 1, 3}));
  EXPECT_EQ(second.events, progress_events(3));
  EXPECT_EQ(total_changes(), changes) << "a scan without changes writes nothing";

  const fs::path touched = music_ / "A/two.mp3";
  set_mtime(touched, 2000000000);
  s = scan();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (ScanSummary{1, 2, 1, 3}));
  const std::string where = " FROM tracks WHERE path = '" + touched.string() + "'";
  EXPECT_EQ(value_of(*db_, "SELECT IFNULL(loudness_lufs, 'NULL') || loudness_v" + where), "NULL0");
  EXPECT_EQ(value_of(*db_, "SELECT rating || favorite || play_count || last_played_at" + where),
            "51377");
}

TEST_F(ScanAndImport, NothingToScanReturnsTheTotalsAndSendsNoEvent) {
  exec(
      "INSERT INTO albums (title) VALUES ('x'); INSERT INTO tracks (path, mtime) VALUES ('/t', 0)");
  add_bytes("cover.jpg", "jpeg");
  ProgressLog log;
  auto s = db_->scan_folder(music_.string(), log.sink());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (ScanSummary{0, 0, 1, 1}));
  EXPECT_TRUE(log.events.empty());

  // A root that is not there is a failure, not an empty folder.
  auto absent = db_->scan_folder((dir_.path() / "absent").string(), log.sink());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "folder not found: " + (dir_.path() / "absent").string());
  EXPECT_TRUE(log.events.empty());
}

TEST_F(ScanAndImport, BadFilesAreSkippedWithOneLineEachAndTheLibraryKeepsWhatItHad) {
  // In the library before: a good file the user has rated, which is then
  // overwritten with junk, and one that will vanish before it is read.
  const fs::path damaged = add("tagged.flac", "Old/damaged.flac");
  const fs::path vanishing = add("tagged.flac", "Old/vanishing.flac");
  ASSERT_TRUE(scan().ok());
  exec("UPDATE tracks SET rating = 4, favorite = 1, play_count = 9, title = 'Kept'");
  const Strings before = column_texts(*db_, "SELECT path || title || rating || mtime FROM tracks");

  const std::string flac = kavro::test::read_file(kavro::test::fixture("tagged.flac"));
  const std::string m4a = kavro::test::read_file(kavro::test::fixture("tagged_aac.m4a"));
  std::string flipped = flac;
  for (size_t i = 4; i < 200 && i < flipped.size(); ++i) flipped[i] = '\xff';
  kavro::test::write_file(damaged, std::string(3000, 'j'));
  set_mtime(damaged, 1500000000);

  struct Bad {
    const char* what;
    std::string name;
    std::string bytes;
  };
  std::vector<Bad> bad = {
      {"cut inside its header", "New/short.flac", flac.substr(0, 3000)},
      {"corrupt metadata blocks", "New/corrupt.flac", flipped},
      {"zero bytes", "New/empty.flac", ""},
      {"MP3 under a FLAC name", "New/wrong.flac",
       kavro::test::read_file(kavro::test::fixture("tagged.mp3"))},
      {"cut inside its moov box", "New/short.m4a", m4a.substr(0, m4a.size() / 3)},
      {"random bytes", "New/noise.opus", std::string(5000, '\x5a')},
      // Deeper than a recursive tag reader's stack: refused, not followed.
      {"boxes nested without end", "New/deep.m4a",
       scan::test::nested_mp4(scan::test::kHostileBoxDepth)},
      {"chapters nested without end", "New/deep.mp3",
       scan::test::mp3_with_tag(scan::test::nested_chapters_id3(scan::test::kHostileChapterDepth))},
  };
  for (const Bad& b : bad) add_bytes(b.name, b.bytes);
  Strings bad_paths = {damaged.string(), vanishing.string()};
  for (const Bad& b : bad) bad_paths.push_back((music_ / b.name).string());
  if (::geteuid() != 0) {  // root reads every file whatever its mode
    const fs::path locked = add("tagged.flac", "New/locked.flac");
    ::chmod(locked.c_str(), 0);
    bad_paths.push_back(locked.string());
  }
  add("tagged.mp3", "New/fine.mp3");
  set_mtime(vanishing, 1500000000);

  // The vanishing file goes between the walk and its reading.
  const ExtractFn extract = [&](std::string_view path) {
    if (path == vanishing.string()) fs::remove(vanishing);
    return scan::extract(path);
  };
  Result<ScanSummary> s = err("not run");
  const Strings lines = stderr_lines("[scan]", [&] { s = scan_with(extract); });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->scanned, 1u);
  EXPECT_EQ(s->skipped, bad_paths.size());

  Strings logged;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with("[scan] extract failed ")) << line;
    const std::string rest = line.substr(std::string("[scan] extract failed ").size());
    logged.push_back(rest.substr(0, rest.find(": ")));
  }
  std::sort(logged.begin(), logged.end());
  std::sort(bad_paths.begin(), bad_paths.end());
  EXPECT_EQ(logged, bad_paths);

  // The rated rows are as they were, and nothing of the bad files came in.
  EXPECT_EQ(column_texts(*db_,
                         "SELECT path || title || rating || mtime FROM tracks "
                         "WHERE path LIKE '%/Old/%'"),
            before);
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM tracks WHERE path LIKE '%/New/%'"), "1");
}

TEST_F(ScanAndImport, NameThatIsNotUtf8IsSkippedWithOneLine) {
  add("tagged.flac", "ok.flac");
  const fs::path latin1 = music_ / "caf\xe9.flac";
  fs::copy_file(kavro::test::fixture("tagged.flac"), latin1);
  ProgressLog log;
  Result<ScanSummary> s = err("not run");
  const Strings lines = stderr_lines("[scan]", [&] { s = scan(log.sink()); });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (ScanSummary{1, 1, 1, 1}));
  EXPECT_EQ(log.events, progress_events(2));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[scan] skipped " + (music_ / "caf\xef\xbf\xbd.flac").string() +
                          ": file name is not valid UTF-8");
}

TEST_F(ScanAndImport, DatabaseLockIsFreeWhileFilesAreReadAndProgressIsSent) {
  for (int i = 0; i < 6; ++i) add_bytes(fmt::format("A/{}.flac", i), "x");
  std::atomic<int> read_under_lock{0}, reported_under_lock{0}, reads{0};
  const ExtractFn extract = [&](std::string_view path) -> Result<scan::ExtractedTrack> {
    ++reads;
    if (!lock_is_free(db_)) ++read_under_lock;
    return untagged(std::string(path));
  };
  int events = 0;
  const ProgressFn sink = [&](uint32_t, uint32_t) {
    ++events;
    if (!lock_is_free(db_)) {
      ++reported_under_lock;
      return;
    }
    // A listener may ask the library something on the scan's own thread.
    EXPECT_TRUE(db_->count_all().ok());
  };
  auto s = scan_with(extract, sink);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->scanned, 6u);
  EXPECT_EQ(reads.load(), 6);
  EXPECT_EQ(events, 6);
  EXPECT_EQ(read_under_lock.load(), 0);
  EXPECT_EQ(reported_under_lock.load(), 0);
}

TEST_F(ScanAndImport, ProgressAndTheAlbumsPictureFollowTheWalkOrderWhateverFinishesFirst) {
  for (int i = 0; i < 12; ++i) add_bytes(fmt::format("Album/{:02}.flac", i), "x");
  add_bytes("Pictured/p.flac", "x");
  // An album that already has a picture keeps it.
  exec(
      "INSERT INTO albums (id, title, artist) VALUES (50, 'Pictured', NULL);"
      "INSERT INTO artwork (album_id, blob) VALUES (50, x'aa')");
  Strings order;
  for (const auto& f : scan::iter_audio_files(music_.string())) order.push_back(f.path);
  ASSERT_EQ(order.size(), 13u);

  // Files early in the walk take longest, so they finish last.
  const ExtractFn extract = [&](std::string_view path) -> Result<scan::ExtractedTrack> {
    const auto pos =
        static_cast<size_t>(std::find(order.begin(), order.end(), path) - order.begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (order.size() - pos)));
    scan::ExtractedTrack t = untagged(std::string(path));
    t.artwork = std::vector<uint8_t>{static_cast<uint8_t>(pos + 1)};
    return t;
  };
  ProgressLog log;
  auto s = scan_with(extract, log.sink());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(log.events, progress_events(13));

  const auto first_of_album = std::find_if(order.begin(), order.end(), [](const std::string& p) {
    return p.find("/Album/") != std::string::npos;
  });
  const auto want = fmt::format("{:02X}", static_cast<int>(first_of_album - order.begin()) + 1);
  EXPECT_EQ(value_of(*db_,
                     "SELECT hex(w.blob) FROM artwork w JOIN albums a ON a.id = w.album_id "
                     "WHERE a.title = 'Album'"),
            want);
  EXPECT_EQ(value_of(*db_, "SELECT hex(blob) FROM artwork WHERE album_id = 50"), "AA");
}

// The album keeps the first picture in walk order that can be read, even
// when files are read out of order and an earlier file's picture turns out
// to be damaged; files of an album that has its picture need not read theirs.
TEST_F(ScanAndImport, AlbumKeepsTheFirstPictureThatCanBeRead) {
  const std::string good = kavro::test::read_file(kavro::test::fixture("tagged.flac"));
  // The same file with its picture block's media-type length made
  // impossible, so the picture cannot be parsed.
  std::string damaged = good;
  for (size_t pos = 4;;) {
    ASSERT_LT(pos + 4, damaged.size());
    const auto type = static_cast<uint8_t>(damaged[pos]) & 0x7f;
    const size_t size = (static_cast<uint8_t>(damaged[pos + 1]) << 16) |
                        (static_cast<uint8_t>(damaged[pos + 2]) << 8) |
                        static_cast<uint8_t>(damaged[pos + 3]);
    if (type == 6) {
      for (size_t i = 4; i < 8; ++i) damaged[pos + 4 + i] = '\xff';
      break;
    }
    pos += 4 + size;
  }
  Strings order;
  for (int round = 0; round < 2; ++round) {
    // Several runs: which file is read first varies.
    for (int i = 0; i < 12; ++i) {
      add_bytes(fmt::format("R{}/Album/{:02}.flac", round, i), i == 0 ? damaged : good);
    }
  }
  auto s = scan();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->scanned, 24u);
  // The fixtures share their album tags: one album, whose picture is the
  // intact one.
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM albums"), "1");
  const std::string cover = kavro::test::read_file(kavro::test::fixture("cover.png"));
  std::string cover_hex;
  for (const char ch : cover) cover_hex += fmt::format("{:02X}", static_cast<uint8_t>(ch));
  EXPECT_EQ(value_of(*db_, "SELECT hex(blob) FROM artwork"), cover_hex);
}

// A scan finds a file's album among those the library has, by exact title
// and artist (the first of two identical ones), and creates a new one once.
TEST_F(ScanAndImport, FilesJoinTheAlbumTheLibraryHasOrOneNewAlbum) {
  exec(
      "INSERT INTO albums (id, title, artist) VALUES (7, 'Fixture Album', 'Fixture Album Artist'),"
      "(8, 'fixture album', 'Fixture Album Artist'), (9, 'Fixture Album', 'Fixture Album Artist')");
  add("tagged.flac", "A/one.flac");
  add("tagged.flac", "A/two.flac");
  add("pcm24_96k.flac", "Untagged Folder/three.flac");
  add("pcm24_96k.flac", "Untagged Folder/four.flac");
  auto s = scan();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->scanned, 4u);
  EXPECT_EQ(column_texts(*db_, "SELECT album_id FROM tracks WHERE path LIKE '%/A/%'"),
            (Strings{"7", "7"}));
  EXPECT_EQ(column_texts(*db_,
                         "SELECT DISTINCT a.title FROM tracks t JOIN albums a "
                         "ON a.id = t.album_id WHERE t.path LIKE '%Untagged%'"),
            (Strings{"Untagged Folder"}));
  EXPECT_EQ(value_of(*db_, "SELECT COUNT(*) FROM albums"), "4");
}

TEST_F(ScanAndImport, DatabaseErrorUndoesTheWholeScan) {
  add_bytes("A/a.flac", "x");
  add_bytes("A/boom.flac", "x");
  add_bytes("B/c.flac", "x");
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON tracks WHEN NEW.path LIKE '%boom%' BEGIN "
      "SELECT RAISE(ABORT, 'boom refused'); END");
  const ExtractFn extract = [](std::string_view path) -> Result<scan::ExtractedTrack> {
    return untagged(std::string(path));
  };
  auto s = scan_with(extract);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "boom refused");
  EXPECT_EQ(*db_->count_all(), (LibraryTotals{0, 0}));
  EXPECT_FALSE(db_->with_conn([](sqlite::Connection& c) { return c.in_transaction(); }));
  EXPECT_EQ(value_of(*db_, "PRAGMA cache_size"), "-65536");
}

TEST_F(ScanAndImport, ListenerThatFailsDoesNotStopTheScan) {
  add("tagged.flac", "one.flac");
  add("tagged.flac", "two.flac");
  int calls = 0;
  auto s = scan([&](uint32_t, uint32_t) {
    ++calls;
    throw std::runtime_error("front end gone");
  });
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->scanned, 2u);
  EXPECT_EQ(calls, 2);
}

TEST_F(ScanAndImport, ImportTakesAudioAndMovieNamesInAnyCase) {
  const fs::path flac = add("tagged.flac", "Album/song.flac");
  auto row = db_->import_file(flac.string());
  ASSERT_TRUE(row.ok()) << row.error();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->path, flac.string());
  EXPECT_EQ((*row)->title, "Fixture Title");
  EXPECT_EQ((*row)->album_title, "Fixture Album");

  // Importing it again refreshes the same row.
  exec("UPDATE tracks SET title = 'Edited', rating = 3");
  auto again = db_->import_file(flac.string());
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->id, (*row)->id);
  EXPECT_EQ((*again)->title, "Fixture Title");
  EXPECT_EQ((*again)->rating, 3u);

  // Names that are neither audio nor movies are turned away untouched,
  // even when there is no such file.
  for (const std::string name : {"notes.txt", "absent.txt", "noext"}) {
    auto none = db_->import_file((music_ / name).string());
    ASSERT_TRUE(none.ok()) << name << ": " << none.error();
    EXPECT_FALSE(none->has_value()) << name;
  }
  // A movie name in capitals goes on to be read: a row or the reader's error.
  const fs::path movie = add("aac.m4a", "clip.MOV");
  auto read = db_->import_file(movie.string());
  EXPECT_TRUE(!read.ok() || read->has_value());

  // A file that cannot be read leaves the library as it was.
  const fs::path junk = add_bytes("junk.flac", "junk");
  auto failed = db_->import_file(junk.string());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "not a valid FLAC file");
  EXPECT_EQ(db_->count_all()->tracks, 1u + (read.ok() ? 1u : 0u));
}

}  // namespace
}  // namespace kavro::library
