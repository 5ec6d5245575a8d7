// Process-wide cells that system callbacks and the exit path read: the
// application handle, the folder watcher's stop switch and the cancel flags of
// the start-up jobs. None of them is ever destroyed, so a thread still running
// while the process ends never finds one gone.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "src/app/app_handle.hpp"
#include "src/app/set_once.hpp"

namespace kavro::app {

// Filled by the setup hook; read by the media-key callback on the bus thread.
inline SetOnce<AppHandle>& APP_HANDLE = *new SetOnce<AppHandle>;

// What the exit path needs of the folder watcher: its stop flag, which its
// drain thread sees at once when idle or after the reconcile it is running,
// and a bounded wait for that thread, so that nothing it uses is torn down
// under it.
class WatcherControl {
 public:
  virtual ~WatcherControl() = default;
  virtual void raise_stop_flag() = 0;
  // True when the drain thread has ended within `bound`.
  virtual bool wait_stopped(std::chrono::milliseconds bound) = 0;
};

// A second share of the folder watcher, filled by the setup hook only when the
// watcher was created; read by the exit handler.
inline SetOnce<std::shared_ptr<WatcherControl>>& WATCH_MANAGER =
    *new SetOnce<std::shared_ptr<WatcherControl>>;

// One per pass of the start-up jobs: false at start, raised once by the exit
// handler, polled by the pass between files.
inline std::atomic<bool> SAMPLE_RATE_BACKFILL_CANCEL{false};
inline std::atomic<bool> CHANNELS_BACKFILL_CANCEL{false};
inline std::atomic<bool> DSF_TAGS_BACKFILL_CANCEL{false};
inline std::atomic<bool> EXT_TAGS_BACKFILL_CANCEL{false};
inline std::atomic<bool> INTEGRITY_BACKFILL_CANCEL{false};
inline std::atomic<bool> LOUDNESS_ANALYSIS_CANCEL{false};
inline std::atomic<bool> DISC_NUMBER_BACKFILL_CANCEL{false};

// Raises the seven flags, in the order sample rate, channels, DSF tags, extra
// tags, integrity, loudness, disc numbers.
inline void raise_cancel_flags() {
  SAMPLE_RATE_BACKFILL_CANCEL.store(true);
  CHANNELS_BACKFILL_CANCEL.store(true);
  DSF_TAGS_BACKFILL_CANCEL.store(true);
  EXT_TAGS_BACKFILL_CANCEL.store(true);
  INTEGRITY_BACKFILL_CANCEL.store(true);
  LOUDNESS_ANALYSIS_CANCEL.store(true);
  DISC_NUMBER_BACKFILL_CANCEL.store(true);
}

}  // namespace kavro::app
