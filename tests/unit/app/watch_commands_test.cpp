// Watched folders end to end: the watch commands through the bridge, a real
// inotify watcher on temporary folders, and the library they keep in step:
// copies, renames, moves and deletions, the catch-up after a restart, a
// flood of files, and the texts for bad input.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/app/commands/commands.hpp"
#include "src/app/watch_reconcile.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/watch_manager.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using library::LibraryDb;
using testing::ShellHarness;
using watch::WatchManager;
using Strings = std::vector<std::string>;

// Each seed gives a file of its own size, so that files tell apart by size
// as real tracks do.
std::string tiny_wav(int seed, size_t frames = 0) {
  if (frames == 0) frames = static_cast<size_t>(seed) + 3;
  std::vector<int32_t> samples(2 * frames);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>(i * 7 + seed) % 500;
  return kavro::test::wav_pcm(44100, 2, 16, samples);
}

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  kavro::test::write_file(p, bytes);
}

std::string zero_sync(int albums, int tracks, int missing_total = 0) {
  return fmt::format(
      R"({{"imported":0,"updated":0,"relocated":0,"missing":0,"restored":0,"failed":0,)"
      R"("albums":{},"tracks":{},"missingTotal":{}}})",
      albums, tracks, missing_total);
}

// A notifier that refuses every folder.
class RefusingNotifier final : public fsevents::Notifier {
 public:
  Status watch(const std::string&, bool) override { return err("Permission denied"); }
  Status unwatch(const std::string&) override { return {}; }
};

class WatchedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "music").string();
    fs::create_directories(root_);
    db_ = library::testing::open_db(dir_.file("library.db"));
    shell_.app().state().manage(db_);
  }

  void TearDown() override {
    if (watcher_) {
      watcher_->raise_stop_flag();
      EXPECT_TRUE(watcher_->wait_stopped(10s));
    }
  }

  void start_watcher(watch::NotifierFactory notifier = fsevents::make_inotify_notifier) {
    const auto reconcile = [app = shell_.app(), db = db_](Strings paths) {
      run_watch_reconcile(app, db, std::move(paths));
    };
    auto w = WatchManager::new_with_remount(reconcile, reconcile, {50ms, 400ms}, notifier);
    ASSERT_TRUE(w.ok()) << w.error();
    watcher_ = *w;
    shell_.app().state().manage(watcher_);
  }

  // Reads the page's frames until the event `name` arrives; the events
  // before it are kept. A read that times out leaves the page unusable.
  std::optional<json> wait_event(testing::WsTestClient& page, const std::string& name,
                                 std::chrono::milliseconds bound = 20s) {
    // Events that came in while a reply was awaited come first.
    auto& early = page.events();
    while (!early.empty()) {
      json msg = early.front();
      early.erase(early.begin());
      seen_.push_back(msg["event"].get<std::string>());
      if (msg["event"] == name) return msg["payload"];
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      auto text = page.read_text(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!text) return std::nullopt;
      auto msg = json::parse(*text);
      seen_.push_back(msg["event"].get<std::string>());
      if (msg["event"] == name) return msg["payload"];
    }
    return std::nullopt;
  }

  std::string reply(testing::WsTestClient& page, const std::string& cmd, json args = json::object()) {
    auto r = page.call(++id_, cmd, args);
    if (!r) return "<no reply>";
    return (*r)["ok"] == true ? (*r)["value"].dump() : "error: " + (*r)["error"].get<std::string>();
  }

  Strings tracks() {
    Strings out;
    for (auto row : library::testing::column_texts(
             *db_, "SELECT id || ' ' || path || ' ' || missing || ' ' || rating || ' ' || "
                   "play_count FROM tracks ORDER BY id")) {
      if (const auto at = row.find(root_); at != std::string::npos) row.replace(at, root_.size(), "~");
      out.push_back(row);
    }
    return out;
  }

  kavro::test::TempDir dir_;
  std::string root_;
  std::shared_ptr<LibraryDb> db_;
  ShellHarness shell_{{commands::watch_commands()}};
  std::shared_ptr<WatchManager> watcher_;
  Strings seen_;
  int64_t id_ = 0;
};

TEST_F(WatchedFolders, CopiesRenamesMovesAndDeletionsReachTheLibrary) {
  start_watcher();
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  EXPECT_EQ(reply(page, "watch_folder_add", {{"path", root_}}), zero_sync(0, 0));
  EXPECT_EQ(reply(page, "watch_folder_list").find(R"([{"path":")" + root_ + R"(","addedAt":)"), 0u);

  // An album copied in.
  for (int i = 1; i <= 3; ++i) {
    put(fs::path(root_) / "Album" / fmt::format("{:02} t.wav", i), tiny_wav(i));
  }
  auto sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->dump(),
            R"({"imported":3,"updated":0,"relocated":0,"missing":0,"restored":0,"failed":0,)"
            R"("albums":1,"tracks":3,"missingTotal":0})");
  // Progress is paced: the first and the last report always come, one between
  // them only when time allows; then the sync.
  ASSERT_GE(seen_.size(), 3U);
  EXPECT_LE(seen_.size(), 4U);
  EXPECT_EQ(seen_.back(), "watch:sync");
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "scan:progress"),
            static_cast<std::ptrdiff_t>(seen_.size() - 1));
  ASSERT_TRUE(db_->set_rating(1, 5).ok());
  ASSERT_TRUE(db_->record_play(2).ok());

  // A file renamed and the folder moved, inside the root.
  fs::rename(fs::path(root_) / "Album" / "01 t.wav", fs::path(root_) / "Album" / "01 first.wav");
  fs::create_directories(fs::path(root_) / "Artist");
  fs::rename(fs::path(root_) / "Album", fs::path(root_) / "Artist" / "Album");
  sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["relocated"], 3);
  EXPECT_EQ((*sync)["imported"], 0);
  EXPECT_EQ(tracks(), (Strings{"1 ~/Artist/Album/01 first.wav 0 5 0",
                               "2 ~/Artist/Album/02 t.wav 0 0 1",
                               "3 ~/Artist/Album/03 t.wav 0 0 0"}));

  // A file deleted: its track is flagged, not dropped.
  fs::remove(fs::path(root_) / "Artist" / "Album" / "03 t.wav");
  sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["missing"], 1);
  EXPECT_EQ(tracks().back(), "3 ~/Artist/Album/03 t.wav 1 0 0");

  // Removing the folder keeps its tracks and stops the watching.
  EXPECT_EQ(reply(page, "watch_folder_remove", {{"path", root_}}), "null");
  EXPECT_EQ(reply(page, "watch_folder_list"), "[]");
  kavro::test::write_file(fs::path(root_) / "later.wav", tiny_wav(9));
  EXPECT_FALSE(wait_event(page, "watch:sync", 1500ms));
  EXPECT_EQ(tracks().size(), 3u);
}

TEST_F(WatchedFolders, CatchUpFindsWhatChangedWhileThePlayerWasOff) {
  kavro::test::write_file(fs::path(root_) / "a.wav", tiny_wav(1));
  kavro::test::write_file(fs::path(root_) / "b.wav", tiny_wav(2));
  start_watcher();
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  EXPECT_EQ(reply(page, "watch_folder_add", {{"path", root_}}).substr(0, 13), R"({"imported":2)");
  watcher_->raise_stop_flag();
  ASSERT_TRUE(watcher_->wait_stopped(2s));

  // While nothing watches: one file renamed, one deleted, one added.
  fs::rename(fs::path(root_) / "a.wav", fs::path(root_) / "a moved.wav");
  fs::remove(fs::path(root_) / "b.wav");
  kavro::test::write_file(fs::path(root_) / "c.wav", tiny_wav(3));

  EXPECT_EQ(reply(page, "watch_catchup"), "null");
  const auto sync = wait_event(page, "watch:sync", 5s);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->dump(),
            R"({"imported":1,"updated":0,"relocated":1,"missing":1,"restored":0,"failed":0,)"
            R"("albums":1,"tracks":3,"missingTotal":1})");
  EXPECT_EQ(tracks(), (Strings{"1 ~/a moved.wav 0 0 0", "2 ~/b.wav 1 0 0", "3 ~/c.wav 0 0 0"}));

  // Nothing changed since: a catch-up sends nothing.
  EXPECT_EQ(reply(page, "watch_catchup"), "null");
  EXPECT_FALSE(wait_event(page, "watch:sync", 500ms));
}

TEST_F(WatchedFolders, AFloodOfFilesEndsEqualToAFreshScan) {
  start_watcher();
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  ASSERT_EQ(reply(page, "watch_folder_add", {{"path", root_}}), zero_sync(0, 0));

  // Far more events than the kernel queues by default (16,384): the watcher
  // may lose some and must then look at the whole root again.
  const std::string wav = tiny_wav(1, 1);
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 200; ++f) {
      put(fs::path(root_) / fmt::format("d{:03}", d) / fmt::format("{}.wav", f), wav);
    }
  }
  // Batches follow each other until the library holds every file.
  const auto count = [&] {
    return library::testing::column_texts(*db_, "SELECT COUNT(*) FROM tracks").front();
  };
  while (count() != "20000") ASSERT_TRUE(wait_event(page, "watch:sync", 120s)) << count();
  EXPECT_FALSE(wait_event(page, "watch:sync", 3s));

  kavro::test::TempDir other;
  auto fresh = library::testing::open_db(other.file("fresh.db"));
  ASSERT_TRUE(fresh->scan_folder(root_, {}).ok());
  const auto rows = [](LibraryDb& db) {
    return library::testing::column_texts(
        db, "SELECT path || ' ' || mtime || ' ' || size || ' ' || missing FROM tracks ORDER BY path");
  };
  const auto watched = rows(*db_);
  EXPECT_EQ(watched.size(), 20000u);
  EXPECT_EQ(watched, rows(*fresh));
}

TEST_F(WatchedFolders, BadInputIsRefusedWithClearTextsAndChangesNothing) {
  start_watcher();
  const fs::path file = fs::path(root_) / "song.wav";
  kavro::test::write_file(file, tiny_wav(1));
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  ASSERT_EQ(reply(page, "watch_folder_add", {{"path", "  " + root_ + "/ "}}).substr(0, 13),
            R"({"imported":1)");
  // Again, differently spelt: the same folder, one watch, nothing new.
  EXPECT_EQ(reply(page, "watch_folder_add", {{"path", root_}}), zero_sync(1, 1));
  EXPECT_EQ(watcher_->watched_roots(), Strings{root_});

  fs::create_directories(fs::path(root_) / "inner");
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"path", file.string()}}, "error: not a folder: " + file.string()},
      {{{"path", root_ + "/absent"}}, "error: not a folder: " + root_ + "/absent"},
      {{{"path", "   "}}, "error: watch folder path is empty"},
      {{{"path", root_ + "/inner"}},
       "error: " + root_ + "/inner is already watched as part of " + root_},
      {{{"path", 7}},
       "error: invalid args `path` for command `watch_folder_add`: invalid type: integer `7`, "
       "expected a string"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(reply(page, "watch_folder_add", args), text);
  EXPECT_EQ(json::parse(reply(page, "watch_folder_list")).size(), 1u);
  EXPECT_EQ(watcher_->watched_roots(), Strings{root_});
  EXPECT_EQ(tracks(), (Strings{"1 ~/song.wav 0 0 0"}));
}

TEST_F(WatchedFolders, AFolderTheWatcherRefusesIsNotKept) {
  start_watcher([](fsevents::EventHandler) -> Result<std::unique_ptr<fsevents::Notifier>> {
    return std::unique_ptr<fsevents::Notifier>(std::make_unique<RefusingNotifier>());
  });
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  EXPECT_EQ(reply(page, "watch_folder_add", {{"path", root_}}),
            "error: cannot watch " + root_ + ": Permission denied");
  EXPECT_EQ(reply(page, "watch_folder_list"), "[]");
}

TEST_F(WatchedFolders, WithoutAWatcherOnlyListAndCatchUpWork) {
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  EXPECT_EQ(reply(page, "watch_folder_add", {{"path", root_}}),
            "error: state not managed for field `watcher` on command `watch_folder_add`. You must "
            "call `.manage()` before using this command");
  EXPECT_EQ(reply(page, "watch_folder_remove", {{"path", root_}}).substr(0, 42),
            "error: state not managed for field `watche");
  EXPECT_EQ(reply(page, "watch_folder_list"), "[]");
  EXPECT_EQ(reply(page, "watch_catchup"), "null");
  EXPECT_FALSE(wait_event(page, "watch:sync", 300ms));
}

TEST_F(WatchedFolders, ReconcileOutcomesBecomeTheRightEvents) {
  ASSERT_TRUE(db_->add_watch_folder(root_).ok());
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  // A file that cannot be read: failed = 1 and nothing else, so no event.
  // Run here rather than through "watch_catchup", whose reconcile goes on
  // in the background and could still be writing when the database is made
  // read-only below.
  kavro::test::write_file(fs::path(root_) / "broken.wav", "RIFF but not really");
  run_watch_reconcile(shell_.app(), db_, {root_});
  EXPECT_FALSE(wait_event(page, "watch:sync", 500ms));

  // A failing write: one log line and "watch:error" with the same text. (A
  // page whose read timed out is done with; a new one listens.)
  auto listener = shell_.page();
  ASSERT_TRUE(listener.open());
  // One answered call: the bridge counts the page among its listeners.
  EXPECT_NE(reply(listener, "watch_folder_list"), "");
  kavro::test::write_file(fs::path(root_) / "good.wav", tiny_wav(4));
  db_->with_conn([](library::sqlite::Connection& c) { (void)c.exec("PRAGMA query_only = 1"); });
  ::testing::internal::CaptureStderr();
  run_watch_reconcile(shell_.app(), db_, {root_});
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  const auto error = wait_event(listener, "watch:error", 5s);
  ASSERT_TRUE(error) << err_text;
  const std::string logged = "[watch] reconcile failed: " + error->get<std::string>() + "\n";
  EXPECT_NE(err_text.find(logged), std::string::npos) << err_text;
  EXPECT_NE(error->get<std::string>().find("readonly"), std::string::npos);
}

// A WAV file whose title tag is `title`; titles of one length give files
// of one size.
std::string titled_wav(int seed, const std::string& title) {
  return kavro::test::wav_with_id3(tiny_wav(seed, 2000),
                                   kavro::test::id3v23_tag({{"TIT2", title}}));
}

void age(const fs::path& p) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST_F(WatchedFolders, AFileRetaggedAndMovedWithinTheQuietPeriodIsReadAgain) {
  const fs::path a = fs::path(root_) / "A" / "x.wav";
  put(a, titled_wav(5, "Old1"));
  age(a);
  fs::create_directories(fs::path(root_) / "B");
  start_watcher();
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  ASSERT_EQ(reply(page, "watch_folder_add", {{"path", root_}}).substr(0, 13), R"({"imported":1)");
  ASSERT_TRUE(db_->set_rating(1, 4).ok());
  ASSERT_TRUE(db_->record_play(1).ok());

  // A title of the same length: the same size, a new time; then moved.
  kavro::test::write_file(a, titled_wav(5, "New2"));
  fs::rename(a, fs::path(root_) / "B" / "x.wav");
  const auto sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["relocated"], 1);
  EXPECT_EQ((*sync)["imported"], 0);
  EXPECT_EQ(tracks(), (Strings{"1 ~/B/x.wav 0 4 1"}));
  const fs::path moved = fs::path(root_) / "B" / "x.wav";
  EXPECT_EQ(library::testing::column_texts(*db_, "SELECT title || ' ' || size FROM tracks").front(),
            "New2 " + std::to_string(fs::file_size(moved)));
  // Caught up again: nothing left to re-read.
  EXPECT_EQ(reply(page, "watch_catchup"), "null");
  EXPECT_FALSE(wait_event(page, "watch:sync", 800ms));
}

TEST_F(WatchedFolders, FilesThatArriveByALinkAreSeen) {
  const fs::path album = fs::path(root_) / "Album";
  fs::create_directories(album);
  fs::create_directories(fs::path(root_) / "Many");
  const fs::path downloads = dir_.path() / "downloads";
  fs::create_directories(downloads);
  start_watcher();
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  ASSERT_EQ(reply(page, "watch_folder_add", {{"path", root_}}), zero_sync(0, 0));

  // A hard link from a folder that is not watched.
  kavro::test::write_file(downloads / "x.wav", tiny_wav(1));
  fs::create_hard_link(downloads / "x.wav", album / "x.wav");
  auto sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["imported"], 1);

  // An unnamed file written out and then linked in, as download managers do.
  const int fd = ::open(album.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string bytes = tiny_wav(2);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(
      ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (album / "y.wav").c_str(), AT_SYMLINK_FOLLOW), 0);
  ::close(fd);
  sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["imported"], 1);

  // Many links at once: every file arrives, and nothing more than they.
  const int many = 2000;
  for (int i = 0; i < many; ++i) {
    kavro::test::write_file(downloads / fmt::format("{}.wav", i), tiny_wav(10 + i % 50));
  }
  for (int i = 0; i < many; ++i) {
    fs::create_hard_link(downloads / fmt::format("{}.wav", i),
                         fs::path(root_) / "Many" / fmt::format("{}.wav", i));
  }
  const auto count = [&] {
    return library::testing::column_texts(*db_, "SELECT COUNT(*) FROM tracks").front();
  };
  while (count() != std::to_string(many + 2)) {
    ASSERT_TRUE(wait_event(page, "watch:sync", 60s)) << count();
  }
  EXPECT_EQ(
      library::testing::column_texts(*db_, "SELECT COUNT(*) FROM tracks WHERE missing = 1").front(),
      "0");
}

TEST_F(WatchedFolders, AFileStillBeingWrittenWaitsAndTakesNoVanishedTracksPlace) {
  const fs::path song = fs::path(root_) / "song.wav";
  const std::string whole = tiny_wav(3, 40000);
  kavro::test::write_file(song, whole);
  start_watcher();
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  ASSERT_EQ(reply(page, "watch_folder_add", {{"path", root_}}).substr(0, 13), R"({"imported":1)");
  ASSERT_TRUE(db_->set_rating(1, 3).ok());
  fs::remove(song);
  auto sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["missing"], 1);

  // The same name elsewhere, half written and still open: neither imported
  // nor given the vanished track's place, whatever looks at it meanwhile.
  const fs::path copy = fs::path(root_) / "Copy" / "song.wav";
  fs::create_directories(copy.parent_path());
  const int fd = ::open(copy.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const size_t half = whole.size() / 2;
  ASSERT_EQ(::write(fd, whole.data(), half), static_cast<ssize_t>(half));
  EXPECT_EQ(reply(page, "watch_catchup"), "null");
  EXPECT_FALSE(wait_event(page, "watch:sync", 2500ms));
  EXPECT_EQ(tracks(), (Strings{"1 ~/song.wav 1 3 0"}));
  // (A page whose read timed out is done with; a new one listens.)
  auto listener = shell_.page();
  ASSERT_TRUE(listener.open());
  EXPECT_NE(reply(listener, "watch_folder_list"), "");

  // Finished: the track moves there, with its rating.
  ASSERT_EQ(::write(fd, whole.data() + half, whole.size() - half),
            static_cast<ssize_t>(whole.size() - half));
  ::close(fd);
  sync = wait_event(listener, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["relocated"], 1);
  EXPECT_EQ((*sync)["imported"], 0);
  EXPECT_EQ(tracks(), (Strings{"1 ~/Copy/song.wav 0 3 0"}));
}

TEST_F(WatchedFolders, AnAlbumMovedOutAndBackUnderAnotherNameKeepsItsTracks) {
  for (int i = 1; i <= 3; ++i) {
    put(fs::path(root_) / "Album" / fmt::format("{:02}.wav", i), tiny_wav(i));
  }
  const fs::path away = dir_.path() / "away";
  fs::create_directories(away);
  start_watcher();
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  ASSERT_EQ(reply(page, "watch_folder_add", {{"path", root_}}).substr(0, 13), R"({"imported":3)");
  ASSERT_TRUE(db_->set_rating(1, 5).ok());
  ASSERT_TRUE(db_->record_play(2).ok());

  fs::rename(fs::path(root_) / "Album", away / "Album");
  auto sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["missing"], 3);

  // Back, in another batch, under another name.
  fs::rename(away / "Album", fs::path(root_) / "Album (2019)");
  sync = wait_event(page, "watch:sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->dump(),
            R"({"imported":0,"updated":0,"relocated":3,"missing":0,"restored":0,"failed":0,)"
            R"("albums":1,"tracks":3,"missingTotal":0})");
  EXPECT_EQ(tracks(), (Strings{"1 ~/Album (2019)/01.wav 0 5 0", "2 ~/Album (2019)/02.wav 0 0 1",
                               "3 ~/Album (2019)/03.wav 0 0 0"}));
}

TEST_F(WatchedFolders, OneFolderIsWatchedOnceHoweverItIsSpelt) {
  start_watcher();
  auto page = shell_.page();
  ASSERT_TRUE(page.open());
  const std::string link = (dir_.path() / "link").string();
  fs::create_directory_symlink(root_, link);
  ASSERT_EQ(reply(page, "watch_folder_add", {{"path", root_ + "/./"}}), zero_sync(0, 0));
  EXPECT_EQ(reply(page, "watch_folder_add", {{"path", link}}),
            "error: " + link + " is already watched as " + root_);
  EXPECT_EQ(reply(page, "watch_folder_add", {{"path", link + "/"}}),
            "error: " + link + " is already watched as " + root_);
  EXPECT_EQ(watcher_->watched_roots(), Strings{root_});
  EXPECT_EQ(json::parse(reply(page, "watch_folder_list")).size(), 1u);

  // Removed however it is spelt.
  EXPECT_EQ(reply(page, "watch_folder_remove", {{"path", root_ + "/"}}), "null");
  EXPECT_EQ(reply(page, "watch_folder_list"), "[]");
  EXPECT_TRUE(watcher_->watched_roots().empty());

  // The other way round: stored through the link, refused by its real path.
  ASSERT_EQ(reply(page, "watch_folder_add", {{"path", link}}), zero_sync(0, 0));
  EXPECT_EQ(reply(page, "watch_folder_add", {{"path", root_}}),
            "error: " + root_ + " is already watched as " + link);
  EXPECT_EQ(reply(page, "watch_folder_remove", {{"path", root_}}), "null");
  EXPECT_EQ(reply(page, "watch_folder_list"), "[]");
  EXPECT_TRUE(watcher_->watched_roots().empty());
  // A folder that is not watched: no error, nothing changes.
  EXPECT_EQ(reply(page, "watch_folder_remove", {{"path", root_ + "/absent"}}), "null");
}

}  // namespace
}  // namespace kavro::app
