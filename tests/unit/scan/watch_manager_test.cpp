// The folder watcher on real inotify in temporary folders: which events
// count, that a burst becomes one batch, that a file is reported only once
// written, that new folders are watched, and that roots which come back are
// watched again and handed to the remount callback.
#include "src/scan/watch_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace kavro::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fsevents::Event;
using fsevents::EventKind;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

TEST(WatchEventFilter, KeepsOrdinaryPathsOnly) {
  struct Case {
    const char* what;
    Result<Event> event;
    Strings batch;
  };
  const std::vector<Case> cases = {
      {"ordinary file", Event{EventKind::Create, {"/m/a.flac"}}, {"/m/a.flac"}},
      {"ordinary folder", Event{EventKind::Remove, {"/m/Album"}}, {"/m/Album"}},
      {"dot file", Event{EventKind::Modify, {"/m/.a.flac.part"}}, {}},
      {"dot folder name", Event{EventKind::Create, {"/m/.Trash"}}, {}},
      {"access", Event{EventKind::Access, {"/m/a.flac"}}, {}},
      {"error", err("queue broken"), {}},
      {"no name", Event{EventKind::Other, {"/m/", "/m/..", "/"}}, {}},
      {"name not UTF-8", Event{EventKind::Create, {"/m/\xff.flac"}}, {}},
      {"folder not UTF-8 but name is", Event{EventKind::Create, {"/m\xff/a.flac"}},
       {"/m\xef\xbf\xbd/a.flac"}},
      {"some of several", Event{EventKind::Modify, {"/m/b", "/m/.x", "/m/a"}}, {"/m/a", "/m/b"}},
      {"rescan names roots, whatever they are called", Event{EventKind::Rescan, {"/home/u/.music"}},
       {"/home/u/.music"}},
  };
  for (const Case& c : cases) {
    DebounceBatch batch;
    handle_fs_event(batch, Clock::now(), c.event);
    EXPECT_EQ(Strings(batch.paths.begin(), batch.paths.end()), c.batch) << c.what;
    EXPECT_EQ(batch.dirty, !c.batch.empty()) << c.what;
  }
}

// Records the callbacks' lists and when they came.
class Calls {
 public:
  PathsCallback sink() {
    return [this](Strings paths) {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(paths), Clock::now()});
      cv_.notify_all();
    };
  }
  // Waits until `n` calls came (or `bound` passed) and returns all of them.
  std::vector<Strings> wait(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
    std::vector<Strings> out;
    for (const auto& c : calls_) out.push_back(c.paths);
    return out;
  }
  Clock::time_point time_of(size_t i) {
    std::lock_guard lock(mutex_);
    return calls_.at(i).at;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  struct Call {
    Strings paths;
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

void write(const fs::path& p, std::string_view bytes = "x") { kavro::test::write_file(p, bytes); }

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "root").string();
    fs::create_directories(root_);
    auto w = WatchManager::new_with_remount(changes_.sink(), remounts_.sink(), timing_,
                                            fsevents::make_inotify_notifier);
    ASSERT_TRUE(w.ok()) << w.error();
    watcher_ = *w;
  }

  kavro::test::TempDir dir_;
  std::string root_;
  WatchTiming timing_{std::chrono::milliseconds(50), std::chrono::milliseconds(600)};
  Calls changes_;
  Calls remounts_;
  std::shared_ptr<WatchManager> watcher_;
};

TEST_F(Watcher, ABurstOfFilesIsOneBatchAfterTheQuietPeriod) {
  ASSERT_TRUE(watcher_->watch(root_).ok());
  ASSERT_TRUE(watcher_->watch(root_).ok());  // twice: one watch
  EXPECT_EQ(watcher_->watched_roots(), Strings{root_});

  Strings expected;
  for (int i = 0; i < 2000; ++i) {
    const fs::path p = fs::path(root_) / fmt::format("t{:04}.flac", i);
    write(p);
    expected.push_back(p.string());
  }
  const auto last_write = Clock::now();
  write(fs::path(root_) / ".hidden.flac");
  const auto calls = changes_.wait(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], expected);
  EXPECT_GE(changes_.time_of(0) - last_write, timing_.quiet);
  // Nothing else follows.
  EXPECT_EQ(changes_.wait(2, 1500ms).size(), 1u);
  EXPECT_TRUE(remounts_.wait(1, 1ms).empty());
}

TEST_F(Watcher, AFileIsReportedOnceItIsWrittenOut) {
  ASSERT_TRUE(watcher_->watch(root_).ok());
  const std::string path = root_ + "/copying.flac";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "half", 4), 4);
  // Well past the quiet period, the half-written file is still not reported.
  EXPECT_TRUE(changes_.wait(1, timing_.quiet * 3).empty());
  ASSERT_EQ(::write(fd, " and the rest", 13), 13);
  ::close(fd);
  EXPECT_EQ(changes_.wait(1), (std::vector<Strings>{{path}}));
}

// A file that arrives whole, by a hard link or linked in from an unnamed
// temporary, is reported although no close after writing comes under its
// name; the linked-in one only once its writer has let go.
TEST_F(Watcher, FilesLinkedInAreReportedOnceNobodyWritesThem) {
  ASSERT_TRUE(watcher_->watch(root_).ok());
  const fs::path outside = dir_.path() / "downloads";
  fs::create_directories(outside);
  write(outside / "x.flac", "whole");
  const std::string linked = root_ + "/x.flac";
  fs::create_hard_link(outside / "x.flac", linked);
  EXPECT_EQ(changes_.wait(1), (std::vector<Strings>{{linked}}));
  changes_.clear();

  const int fd = ::open(root_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "whole", 5), 5);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const std::string tmp_linked = root_ + "/y.flac";
  ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp_linked.c_str(), AT_SYMLINK_FOLLOW), 0);
  // Still open for writing: held back well past the quiet period.
  EXPECT_TRUE(changes_.wait(1, timing_.quiet * 3).empty());
  ::close(fd);
  const auto calls = changes_.wait(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), tmp_linked), calls[0].end());
}

TEST_F(Watcher, FoldersThatAppearAreWatchedAndLookedInto) {
  ASSERT_TRUE(watcher_->watch(root_).ok());
  // A folder made in place, then filled.
  fs::create_directories(fs::path(root_) / "new" / "deeper");
  std::this_thread::sleep_for(200ms);  // the notifier has watched it by now
  write(fs::path(root_) / "new" / "deeper" / "a.flac");
  // A folder that arrives full, moved in from outside.
  const fs::path outside = dir_.path() / "prepared";
  fs::create_directories(outside / "cd1");
  write(outside / "cd1" / "b.flac");
  fs::rename(outside, fs::path(root_) / "arrived");
  auto calls = changes_.wait(1);
  ASSERT_EQ(calls.size(), 1u);
  // "new/deeper" is reported too when it was made after "new" was watched.
  std::erase(calls[0], root_ + "/new/deeper");
  EXPECT_EQ(calls[0], (Strings{root_ + "/arrived", root_ + "/new", root_ + "/new/deeper/a.flac"}));
  changes_.clear();

  // The moved-in folder's own folders are watched too, under their new path.
  write(fs::path(root_) / "arrived" / "cd1" / "c.flac");
  EXPECT_EQ(changes_.wait(1), (std::vector<Strings>{{root_ + "/arrived/cd1/c.flac"}}));
  changes_.clear();

  // A folder renamed inside the tree reports under its new name from then on.
  fs::rename(fs::path(root_) / "arrived", fs::path(root_) / "renamed");
  EXPECT_EQ(changes_.wait(1), (std::vector<Strings>{{root_ + "/arrived", root_ + "/renamed"}}));
  changes_.clear();
  write(fs::path(root_) / "renamed" / "cd1" / "d.flac");
  EXPECT_EQ(changes_.wait(1), (std::vector<Strings>{{root_ + "/renamed/cd1/d.flac"}}));
}

TEST_F(Watcher, LinksAreNotFollowedSoALoopCostsNothing) {
  fs::create_directories(fs::path(root_) / "a");
  fs::create_directory_symlink(root_, fs::path(root_) / "a" / "loop");
  fs::create_directory_symlink("/", fs::path(root_) / "everything");
  ASSERT_TRUE(watcher_->watch(root_).ok());
  write(fs::path(root_) / "a" / "x.flac");
  EXPECT_EQ(changes_.wait(1), (std::vector<Strings>{{root_ + "/a/x.flac"}}));
}

TEST_F(Watcher, ARootThatComesBackIsWatchedAgainAndReconciledOnce) {
  const std::string later = (dir_.path() / "later").string();
  auto refused = watcher_->watch(later);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot watch " + later + ": No such file or directory");
  EXPECT_EQ(watcher_->offline_roots(), Strings{later});

  fs::create_directories(later);
  EXPECT_EQ(remounts_.wait(1), (std::vector<Strings>{{later}}));
  EXPECT_EQ(watcher_->watched_roots(), Strings{later});
  EXPECT_TRUE(watcher_->offline_roots().empty());
  EXPECT_EQ(remounts_.wait(2, 300ms).size(), 1u);

  // Gone and made again (a volume unmounted and mounted): back once more,
  // and its new folder is the one watched.
  fs::remove_all(later);
  std::this_thread::sleep_for(300ms);
  fs::create_directories(later);
  EXPECT_EQ(remounts_.wait(2).size(), 2u);
  changes_.clear();
  write(fs::path(later) / "a.flac");
  // The batch may also hold the root itself, reported when it vanished.
  const auto calls = changes_.wait(1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().back(), later + "/a.flac");
}

TEST_F(Watcher, UnwatchForgetsRootsWhateverTheirState) {
  const std::string offline = (dir_.path() / "never").string();
  EXPECT_FALSE(watcher_->watch(offline).ok());
  EXPECT_TRUE(watcher_->unwatch(offline).ok());
  EXPECT_TRUE(watcher_->unwatch(dir_.path().string() + "/unknown").ok());
  ASSERT_TRUE(watcher_->watch(root_).ok());
  ASSERT_TRUE(watcher_->unwatch(root_).ok());
  EXPECT_TRUE(watcher_->watched_roots().empty());
  EXPECT_TRUE(watcher_->offline_roots().empty());
  write(fs::path(root_) / "a.flac");
  fs::create_directories(offline);
  EXPECT_TRUE(changes_.wait(1, 1500ms).empty());
  EXPECT_TRUE(remounts_.wait(1, 1ms).empty());
}

TEST_F(Watcher, StopsPromptlyWhenAskedAndNotBefore) {
  ASSERT_TRUE(watcher_->watch(root_).ok());
  watcher_->raise_stop_flag();
  EXPECT_TRUE(watcher_->wait_stopped(1s));
  write(fs::path(root_) / "late.flac");
  EXPECT_TRUE(changes_.wait(1, 1500ms).empty());
}

TEST(InotifyNotifier, AnOverflowedQueueAsksForARescanOfEveryRoot) {
  kavro::test::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  fs::create_directories(root);
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::vector<Event> rescans;
  auto notifier = fsevents::make_inotify_notifier([&](const Result<Event>& e) {
    std::unique_lock lock(mutex);
    // The first event holds the reader up, so the kernel's queue fills.
    cv.wait(lock, [&] { return release; });
    if (e.ok() && e->kind == EventKind::Rescan) rescans.push_back(*e);
    cv.notify_all();
  });
  ASSERT_TRUE(notifier.ok()) << notifier.error();
  ASSERT_TRUE((*notifier)->watch(root, true).ok());
  fs::create_directories(fs::path(root) / "sub");
  for (int i = 0; i < 20000; ++i) write(fs::path(root) / "sub" / fmt::format("{}.flac", i));
  {
    std::unique_lock lock(mutex);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !rescans.empty(); }));
  }
  ASSERT_FALSE(rescans.empty());
  EXPECT_EQ(rescans.front().paths, Strings{root});
}

}  // namespace
}  // namespace kavro::watch
