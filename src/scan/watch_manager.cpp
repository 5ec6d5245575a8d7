/*
 * Collects file change events into a debounced batch and keeps a set of root folders watched
 * across unmounts and remounts. Notifier events go through handle_fs_event into the batch; the
 * drain thread wakes at every tick, compares the roots with what it saw last time, renews watches
 * and hands out the batch once it has been quiet long enough. The manager and the drain thread
 * each hold a share of Shared, so that state outlives whichever ends first. Roots move between the
 * watched and offline sets, and each mutex guards one piece of state, taken in the order noted in
 * the class.
 */
#include "src/scan/watch_manager.hpp"


#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/text.hpp"

namespace kavro::watch {
namespace {

// The last component of a path: none for a path ending in "/" or "..".
std::optional<std::string_view> last_component(std::string_view path) {
  // "/music/a.flac" gives "a.flac", and a path without a slash is returned whole. The result is
  // never an empty string.
  if (path.empty() || path.back() == '/') return std::nullopt;
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

}  // namespace

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  // A negative count would turn into a huge number in the unsigned cast.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void handle_fs_event(DebounceBatch& batch, std::chrono::steady_clock::time_point start,
                     const Result<fsevents::Event>& event) {
  if (!event.ok()) return;
  if (event->kind == fsevents::EventKind::Access) return;
  const bool rescan = event->kind == fsevents::EventKind::Rescan;
  const uint64_t now = elapsed_ms(start);
  std::lock_guard lock(batch.mutex);
  for (const std::string& path : event->paths) {
    if (!rescan) {
      const auto name = last_component(path);
      // front() needs a name that is not empty, which last_component guarantees.
      if (!name || !text::is_valid_utf8(*name) || name->front() == '.') continue;
    }
    // Only the last component was checked above; a parent folder's name may still hold bytes that
    // are not UTF-8.
    batch.paths.insert(text::utf8_lossy(path));
    batch.dirty = true;
    // A path already in the batch adds nothing to the set but still restarts the quiet period.
    batch.last_event_ms = now;
  }
}

Result<std::shared_ptr<WatchManager>> WatchManager::new_with_remount(PathsCallback on_change,
                                                                     PathsCallback on_remount) {
  return new_with_remount(std::move(on_change), std::move(on_remount), WatchTiming{},
                          fsevents::make_inotify_notifier);
}

Result<std::shared_ptr<WatchManager>> WatchManager::new_with_remount(
    PathsCallback on_change, PathsCallback on_remount, WatchTiming timing,
    NotifierFactory make_notifier) {
  auto s = std::make_shared<Shared>();
  s->batch = std::make_shared<DebounceBatch>();
  s->batch->quiet_ms = static_cast<uint64_t>(timing.quiet.count());
  s->timing = timing;
  s->start = std::chrono::steady_clock::now();

  // The handler holds the batch and the start time, not Shared: Shared owns the notifier, so a
  // stored handler that owned Shared would keep both alive for good.
  auto notifier = make_notifier(
      [batch = s->batch, start = s->start](const Result<fsevents::Event>& event) {
        handle_fs_event(*batch, start, event);
      });
  if (!notifier) return err(fmt::format("failed to create folder watcher: {}", notifier.error()));
  s->notifier = std::move(notifier).value();

  std::shared_ptr<WatchManager> manager(new WatchManager(s));
  try {
    // The thread gets Shared but not the manager; a share of the manager here would keep its
    // destructor, which stops the thread, from ever running.
    manager->thread_ = std::thread([s, on_change = std::move(on_change),
                                    on_remount = std::move(on_remount)]() mutable {
      sys::name_this_thread("watch-drain");
      drain_loop(std::move(s), std::move(on_change), std::move(on_remount));
    });
  } catch (const std::system_error& e) {
    return err(fmt::format("failed to start watch drain thread: {}", e.what()));
  }
  return manager;
}

WatchManager::~WatchManager() {
  raise_stop_flag();
  if (!thread_.joinable()) return;
  // The last share may go with what the drain thread's callbacks held, on
  // that thread itself, which is about to end.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. The loop has its own share of Shared and can finish without the
    // manager.
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::optional<WatchManager::Identity> WatchManager::identity_of(const std::string& path) {
  const auto st = files::status(path);
  if (!st) return std::nullopt;
  return Identity{st->device, st->inode};
}

Status WatchManager::watch(const std::string& root) {
  Shared& s = *shared_;
  std::lock_guard watched(s.watched_mutex);
  // Both set locks stay held through the notifier call, so the drain thread never sees the root
  // halfway between the sets.
  if (s.watched.count(root) != 0) return {};
  std::lock_guard offline(s.offline_mutex);
  Status st;
  {
    std::lock_guard notifier(s.notifier_mutex);
    st = s.notifier->watch(root, true);
  }
  if (!st) {
    // No identity is recorded for a failed root, so the first look that finds its folder also
    // reports it to the remount callback.
    s.offline.insert(root);
    return err(fmt::format("cannot watch {}: {}", root, st.error()));
  }
  s.watched.insert(root);
  s.offline.erase(root);
  // Without this entry the next look would find no earlier identity and take a freshly watched
  // root for one that came back.
  if (auto id = identity_of(root)) {
    std::lock_guard present(s.present_mutex);
    s.present[root] = *id;
  }
  return {};
}

Status WatchManager::unwatch(const std::string& root) {
  Shared& s = *shared_;
  std::lock_guard watched(s.watched_mutex);
  {
    std::lock_guard offline(s.offline_mutex);
    s.offline.erase(root);
  }
  {
    std::lock_guard present(s.present_mutex);
    s.present.erase(root);
  }
  // A root that was only offline has no watch to remove. The sets are cleared before the notifier
  // is asked, so a failure there still leaves the root forgotten.
  if (s.watched.erase(root) == 0) return {};
  std::lock_guard notifier(s.notifier_mutex);
  if (auto st = s.notifier->unwatch(root); !st) {
    return err(fmt::format("cannot stop watching {}: {}", root, st.error()));
  }
  return {};
}

void WatchManager::raise_stop_flag() {
  // The flag is set under the mutex so that it cannot slip in between the drain thread's test and
  // its sleep, where the wake-up would be lost until the next tick.
  std::lock_guard lock(shared_->wake_mutex);
  shared_->stop.store(true);
  shared_->wake.notify_all();
}

bool WatchManager::wait_stopped(std::chrono::milliseconds bound) {
  {
    std::unique_lock lock(shared_->wake_mutex);
    // std::thread has no join with a time limit, so `ended` is awaited first and the join after it
    // is short. Called from a callback this can only time out, because `ended` is set after the
    // callbacks are done.
    if (!shared_->wake.wait_for(lock, bound, [&] { return shared_->ended; })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

std::vector<std::string> WatchManager::watched_roots() {
  std::lock_guard lock(shared_->watched_mutex);
  return {shared_->watched.begin(), shared_->watched.end()};
}

std::vector<std::string> WatchManager::offline_roots() {
  std::lock_guard watched(shared_->watched_mutex);
  std::lock_guard lock(shared_->offline_mutex);
  return {shared_->offline.begin(), shared_->offline.end()};
}

void WatchManager::drain_loop(std::shared_ptr<Shared> sp, PathsCallback on_change,
                              PathsCallback on_remount) {
  Shared& s = *sp;
  for (;;) {
    {
      std::unique_lock lock(s.wake_mutex);
      s.wake.wait_for(lock, s.timing.tick, [&] { return s.stop.load(); });
    }
    // Stopping drops a batch that has not been handed out yet.
    if (s.stop.load()) break;

    std::set<std::string> roots;
    {
      std::lock_guard watched(s.watched_mutex);
      std::lock_guard offline(s.offline_mutex);
      roots = s.watched;
      roots.insert(s.offline.begin(), s.offline.end());
    }
    // The file system is asked with no lock held, working on a copy of the roots, so a slow volume
    // does not block watch() or unwatch().
    std::map<std::string, Identity> present_now;
    for (const std::string& r : roots) {
      if (auto id = identity_of(r)) present_now.emplace(r, *id);
    }
    // Back: a root that was not there at the last look, or whose folder is
    // another one now (a volume mounted over a folder that always exists).
    std::vector<std::string> came_back;
    {
      std::lock_guard present(s.present_mutex);
      for (const auto& [root, id] : present_now) {
        const auto it = s.present.find(root);
        // A root seen as device 1, inode 50 and now as device 2, inode 2 counts as back, although
        // its path never vanished.
        if (it == s.present.end() || !(it->second == id)) came_back.push_back(root);
      }
      // Replacing the whole map also drops roots that are missing now, which is what makes them
      // count as back when they reappear.
      s.present = present_now;
    }
    {
      std::lock_guard watched(s.watched_mutex);
      std::lock_guard offline(s.offline_mutex);
      // Collected first, because erasing from `offline` while iterating over it would invalidate
      // the iterator. Reading the set afresh also leaves out roots forgotten since the copy was
      // made.
      std::vector<std::string> returning;
      for (const std::string& r : s.offline) {
        if (present_now.count(r) != 0) returning.push_back(r);
      }
      std::lock_guard notifier(s.notifier_mutex);
      for (const std::string& r : returning) {
        // On failure the root stays offline and is tried again at the next tick that finds its
        // folder.
        if (s.notifier->watch(r, true)) {
          s.offline.erase(r);
          s.watched.insert(r);
        }
      }
      // The kernel's watches died with the folder they watched: a watched
      // root that came back is watched again.
      for (const std::string& r : came_back) {
        // Membership is tested again because unwatch() may have run since the roots were copied.
        if (s.watched.count(r) != 0) (void)s.notifier->watch(r, true);
      }
    }
    // No lock is held here, so a callback may call watch() or unwatch() itself.
    for (const std::string& r : came_back) {
      if (on_remount) on_remount({r});
    }

    std::vector<std::string> flushed;
    {
      DebounceBatch& b = *s.batch;
      std::lock_guard lock(b.mutex);
      if (b.dirty && !b.paths.empty()) {
        const uint64_t now = elapsed_ms(s.start);
        const uint64_t quiet_for = now >= b.last_event_ms ? now - b.last_event_ms : 0;
        // With a quiet period of 1500 ms and the last event at 4000, a look at 5250 finds 1250 and
        // waits, while one at 5500 finds 1500 and flushes. Changes that keep coming faster than
        // that keep the batch growing.
        if (quiet_for >= b.quiet_ms) {
          b.dirty = false;
          flushed.assign(std::make_move_iterator(b.paths.begin()),
                         std::make_move_iterator(b.paths.end()));
          b.paths.clear();
        }
      }
    }
    if (!flushed.empty() && on_change) on_change(std::move(flushed));
  }
  // The callbacks go with this thread; whatever they hold is released here.
  on_change = nullptr;
  on_remount = nullptr;
  std::lock_guard lock(s.wake_mutex);
  // Set after the callbacks are released, so once wait_stopped() returns true they no longer hold
  // anything.
  s.ended = true;
  s.wake.notify_all();
}

}  // namespace kavro::watch
