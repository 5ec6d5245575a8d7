// The folder watcher: keeps the library in step with the folders the user
// asked to watch (the roots).
//
// File changes below the roots are gathered into one batch of distinct
// paths; once no change has come for the quiet period (1.5 s) the batch goes
// to the change callback as one list, so that copying an album of 5,000
// files is one reconcile, not 5,000. A drain thread looks every 250 ms for
// roots that came back (a volume mounted again, a folder made again), has
// them watched again and hands each to the remount callback, and retries
// roots whose watch failed once their folder exists.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fsevents/notifier.hpp"
#include "src/common/result.hpp"

namespace kavro::watch {

// Each takes the list (ownership passes) and runs on the drain thread with
// no lock of the watcher held.
using PathsCallback = std::function<void(std::vector<std::string> paths)>;

struct WatchTiming {
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds quiet{1500};
};

using NotifierFactory =
    std::function<Result<std::unique_ptr<fsevents::Notifier>>(fsevents::EventHandler)>;

// The changed paths of one batch, in byte order, and when the last came.
struct DebounceBatch {
  std::mutex mutex;
  bool dirty = false;
  uint64_t last_event_ms = 0;
  uint64_t quiet_ms = 1500;
  std::set<std::string> paths;
};

// Milliseconds since `start` on the monotonic clock.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The notifier's handler: drops errors, access events and names that begin
// with "." or are not UTF-8; adds the other paths to the batch. A rescan
// (events were lost) names roots, which are added whatever their names.
void handle_fs_event(DebounceBatch& batch, std::chrono::steady_clock::time_point start,
                     const Result<fsevents::Event>& event);

class WatchManager {
 public:
  // Errors: "failed to create folder watcher: {}", "failed to start watch
  // drain thread: {}". The last two arguments are for tests.
  static Result<std::shared_ptr<WatchManager>> new_with_remount(PathsCallback on_change,
                                                                PathsCallback on_remount);
  static Result<std::shared_ptr<WatchManager>> new_with_remount(PathsCallback on_change,
                                                                PathsCallback on_remount,
                                                                WatchTiming timing,
                                                                NotifierFactory make_notifier);

  // Stops the drain thread and waits for it.
  ~WatchManager();
  WatchManager(const WatchManager&) = delete;
  WatchManager& operator=(const WatchManager&) = delete;

  // "cannot watch {}: {}"; the root is then kept offline and watched as soon
  // as its folder exists. Watching a watched root does nothing.
  Status watch(const std::string& root);
  // "cannot stop watching {}: {}"; the root is forgotten either way.
  Status unwatch(const std::string& root);

  // The drain thread ends at once when idle, or after the callback it is in.
  void raise_stop_flag();
  // Waits up to `bound` for the drain thread to end; true when it has.
  bool wait_stopped(std::chrono::milliseconds bound);

  // For tests: the roots watched and offline now.
  std::vector<std::string> watched_roots();
  std::vector<std::string> offline_roots();

 private:
  struct Identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Shared {
    std::chrono::steady_clock::time_point start;
    WatchTiming timing;
    std::shared_ptr<DebounceBatch> batch;
    // Lock order: watched, offline, present; watched, offline, notifier.
    std::mutex watched_mutex;
    std::set<std::string> watched;
    std::mutex offline_mutex;
    std::set<std::string> offline;
    std::mutex present_mutex;
    std::map<std::string, Identity> present;
    std::mutex notifier_mutex;
    std::unique_ptr<fsevents::Notifier> notifier;
    // The stop flag, and what wakes the drain thread for it.
    std::atomic<bool> stop{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool ended = false;
  };

  explicit WatchManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static std::optional<Identity> identity_of(const std::string& path);
  static void drain_loop(std::shared_ptr<Shared> s, PathsCallback on_change,
                         PathsCallback on_remount);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace kavro::watch
