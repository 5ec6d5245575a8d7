// The watched folders: listing, adding and removing them, and catching up on
// what changed in them while the player was not running.
#include <fmt/format.h>

#include <exception>
#include <future>
#include <string>
#include <utility>

#include "src/app/commands/commands.hpp"
#include "src/app/watch_reconcile.hpp"
#include "src/common/log.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/watch_manager.hpp"

namespace kavro::app::commands {

namespace {

using library::LibraryDb;
using library::WatchFolderRow;
using library::WatchSync;
using watch::WatchManager;

Result<std::vector<WatchFolderRow>> watch_folder_list(std::shared_ptr<LibraryDb> db) {
  return db->watch_folders();
}

// Stores the folder, watches it (or takes the row back when it cannot be
// watched) and brings what it holds into the library; the reply carries
// the counts, so no "watch:sync" is sent.
Result<WatchSync> watch_folder_add(std::string path, AppHandle app, std::shared_ptr<LibraryDb> db,
                                   std::shared_ptr<WatchManager> watcher) {
  auto stored = db->add_watch_folder(path);
  if (!stored) return std::move(stored).take_error();
  const std::string folder = std::move(stored).value();
  if (auto s = watcher->watch(folder); !s) {
    (void)db->remove_watch_folder(folder);
    return std::move(s).take_error();
  }
  return on_blocking_pool(app, "watch folder scan failed: {}", [app, db, folder] {
    const std::string paths[] = {folder};
    return db->reconcile_watch_paths(paths, app.scan_progress());
  });
}

// The folder as stored is the one watched and forgotten, however the page
// spells it; a folder that is not stored is no error.
Status watch_folder_remove(std::string path, std::shared_ptr<LibraryDb> db,
                           std::shared_ptr<WatchManager> watcher) {
  auto stored = db->stored_watch_folder(path);
  if (!stored) return std::move(stored).take_error();
  const std::string folder = stored->value_or(path);
  if (auto s = watcher->unwatch(folder); !s) return s;
  return db->remove_watch_folder(folder);
}

// Each stored folder in turn; results reach the pages as events only.
Status watch_catchup(AppHandle app, std::shared_ptr<LibraryDb> db) {
  return on_blocking_pool(app, "watch catch-up failed: {}", [app, db]() -> Status {
    auto folders = db->watch_folders();
    if (!folders) {
      log("[watch] cannot read watch folders: {}", folders.error());
      return {};
    }
    for (const WatchFolderRow& f : *folders) run_watch_reconcile(app, db, {f.path});
    return {};
  });
}

}  // namespace

std::span<const CommandDef> watch_commands() {
  static const CommandDef table[] = {
      command<&watch_folder_list>("watch_folder_list", CommandMode::Sync, State<LibraryDb>{"db"}),
      command<&watch_folder_add>("watch_folder_add", CommandMode::Async, Arg<std::string>{"path"},
                                 kApp, State<LibraryDb>{"db"}, State<WatchManager>{"watcher"}),
      command<&watch_folder_remove>("watch_folder_remove", CommandMode::Sync,
                                    Arg<std::string>{"path"}, State<LibraryDb>{"db"},
                                    State<WatchManager>{"watcher"}),
      command<&watch_catchup>("watch_catchup", CommandMode::Async, kApp, State<LibraryDb>{"db"}),
  };
  return table;
}

}  // namespace kavro::app::commands
