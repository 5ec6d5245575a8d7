// Scanning a folder, importing one file, re-checking which tracks are missing
// and asking whether a movie file has a picture. Each command is asynchronous
// and hands its work to one task of the blocking pool, so that neither the
// main loop nor the task runtime ever waits on a disk or the database lock.
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "src/app/commands/commands.hpp"
#include "src/app/wire/command_json.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/ogg_capability.hpp"
#include "src/scan/video.hpp"

namespace kavro::app::commands {

namespace {

using library::LibraryDb;
using library::MissingCheck;
using library::ScanSummary;
using library::TrackRow;

// One folder scan at a time. A second one would walk and read the same
// files again and then wait for the first one's write; the user gets a
// notice instead.
std::atomic<bool> scan_running{false};

class ScanSlot {
 public:
  ScanSlot() : taken_(!scan_running.exchange(true)) {}
  ~ScanSlot() {
    if (taken_) scan_running.store(false);
  }
  ScanSlot(const ScanSlot&) = delete;
  ScanSlot& operator=(const ScanSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

Result<ScanSummary> library_scan(std::string folder, AppHandle app, std::shared_ptr<LibraryDb> db) {
  ScanSlot slot;
  if (!slot.taken()) return err(std::string(kScanAlreadyRunning));
  return on_blocking_pool(app, "scan task failed: {}", [folder = std::move(folder), db, app] {
    return db->scan_folder(folder, app.scan_progress());
  });
}

Result<std::optional<TrackRow>> library_import_file(std::string path, AppHandle app,
                                                    std::shared_ptr<LibraryDb> db) {
  return on_blocking_pool(app, "import task failed: {}",
                          [path = std::move(path), db]() -> Result<std::optional<TrackRow>> {
                            if (auto s = regular_file_only(path, "import"); !s) return std::move(s).take_error();
                            return db->import_file(path);
                          });
}

Result<MissingCheck> library_check_missing(AppHandle app, std::shared_ptr<LibraryDb> db) {
  return on_blocking_pool(app, "check missing task failed: {}", [db] {
    // The check always runs to its end: nothing raises this flag.
    const std::atomic<bool> cancel{false};
    return db->check_missing(cancel);
  });
}

Result<bool> probe_has_video_track(std::string path, AppHandle app) {
  return on_blocking_pool(app, "probe task panicked/cancelled: {}",
                          [path = std::move(path)] { return scan::video::has_video_track(path); });
}

// The once-set Ogg/Opus capability; a first reader probes the samples.
OggSupportReply ogg_support() {
  return {std::string(scan::ogg_capability::state_text(scan::ogg_capability::ogg_support()))};
}

bool ogg_capable() {
  return scan::ogg_capability::ogg_support() == scan::ogg_capability::OggSupport::Supported;
}

}  // namespace

std::span<const CommandDef> scan_commands() {
  static const CommandDef table[] = {
      command<&library_scan>("library_scan", CommandMode::Async, Arg<std::string>{"folder"}, kApp,
                             State<LibraryDb>{"db"}),
      command<&library_import_file>("library_import_file", CommandMode::Async,
                                    Arg<std::string>{"path"}, kApp, State<LibraryDb>{"db"}),
      command<&library_check_missing>("library_check_missing", CommandMode::Async, kApp,
                                      State<LibraryDb>{"db"}),
      command<&probe_has_video_track>("probe_has_video_track", CommandMode::Async,
                                      Arg<std::string>{"path"}, kApp),
      command<&ogg_support>("ogg_support", CommandMode::Sync),
      command<&ogg_capable>("ogg_capable", CommandMode::Sync),
  };
  return table;
}

}  // namespace kavro::app::commands
