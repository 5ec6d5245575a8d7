// Reconciling changed paths with the library and telling the pages: what
// the folder watcher runs after a batch of changes or when a watched volume
// comes back, and what "watch_catchup" runs once per stored folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/app/app_handle.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app {

// Runs the reconcile on the calling thread. Sends "watch:sync" with the
// counts when something in the library changed; on failure writes
// "[watch] reconcile failed: {}" and sends "watch:error" with the text.
void run_watch_reconcile(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db,
                         std::vector<std::string> paths);

// Creates the folder watcher and watches every stored folder; registers it
// as the "watcher" state and fills WATCH_MANAGER. Without a watcher (it
// could not be created) the watch commands that need it are refused and
// catch-up still works.
void start_folder_watcher(const AppHandle& app, const std::shared_ptr<library::LibraryDb>& db);

}  // namespace kavro::app
