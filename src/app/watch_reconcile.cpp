/*
 * Passes batches of changed paths to the library database and tells the pages the outcome. Startup
 * builds one callback around run_watch_reconcile, hands it to a new watcher, adds the stored
 * folders, then publishes the watcher to the application state and to WATCH_MANAGER. The callback
 * and the exit adapter share ownership of what they use, so neither depends on the caller's
 * references.
 */
#include "src/app/watch_reconcile.hpp"

#include <utility>

#include "src/app/process_cells.hpp"
#include "src/app/wire/library_json.hpp"
#include "src/common/log.hpp"
#include "src/scan/watch_manager.hpp"

namespace kavro::app {
namespace {

// What the exit path needs of the watcher.
class WatcherStop final : public WatcherControl {
 public:
  explicit WatcherStop(std::shared_ptr<watch::WatchManager> watcher) : watcher_(std::move(watcher)) {}
  void raise_stop_flag() override { watcher_->raise_stop_flag(); }
  bool wait_stopped(std::chrono::milliseconds bound) override {
    return watcher_->wait_stopped(bound);
  }

 private:
  std::shared_ptr<watch::WatchManager> watcher_;
};

}  // namespace

void run_watch_reconcile(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db,
                         std::vector<std::string> paths) {
  auto result = db->reconcile_watch_paths(paths, app.scan_progress());
  if (!result) {
    log("[watch] reconcile failed: {}", result.error());
    app.emit("watch:error", result.error());
    return;
  }
  if (result->changed()) app.emit("watch:sync", *result);
}

void start_folder_watcher(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db) {
  // Captures by value because the watcher keeps calling it after this function returns; one
  // callback serves both changes and remounts.
  const auto reconcile = [app, db](std::vector<std::string> paths) {
    run_watch_reconcile(app, db, std::move(paths));
  };
  auto created = watch::WatchManager::new_with_remount(reconcile, reconcile);
  if (!created) {
    log("[watch] disabled: {}", created.error());
    return;
  }
  std::shared_ptr<watch::WatchManager> watcher = std::move(created).value();
  auto folders = db->watch_folders();
  if (!folders) {
    log("[watch] cannot read watch folders: {}", folders.error());
  } else {
    for (const auto& folder : *folders) {
      // A folder that cannot be watched is logged and the loop goes on to the rest.
      if (auto s = watcher->watch(folder.path); !s) log("[watch] {}", s.error());
    }
  }
  app.state().manage(watcher);
  WATCH_MANAGER.set(std::make_shared<WatcherStop>(watcher));
}

}  // namespace kavro::app
