// File-change notification for folder trees: the operating system tells us
// which paths changed below the folders we watch.
//
// Linux's inotify watches one folder at a time, so a tree is watched folder
// by folder: folders that appear later get their own watch as they appear,
// and a folder that appears with files already in it is reported itself, so
// that whoever listens looks inside. A file being written is reported once,
// when it is closed after writing or, when its writer lets go without that
// (a file linked in), once nobody holds it open for writing; a file that
// arrives complete, by a hard link or a move, is reported as it arrives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::fsevents {

enum class EventKind {
  Access,
  Create,
  Modify,
  Remove,
  Other,
  Any,
  // Events were lost (the kernel's queue overflowed): the paths are the
  // watched roots, and everything below them must be looked at again.
  Rescan,
};

// One change. Paths are the bytes the file system gave, joined below the
// root as the caller spelled it; they need not be UTF-8.
struct Event {
  EventKind kind = EventKind::Other;
  std::vector<std::string> paths;
};

// Called on the notifier's own thread, once per event, with an event or an
// error text. It must be quick: the kernel queues events meanwhile.
using EventHandler = std::function<void(const Result<Event>&)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Starts watching `root` (a folder, symbolic link followed) and, when
  // `recursive`, every folder below it; links below it are not followed, so
  // a link loop costs nothing. Watching a root again re-arms it when its
  // folder is no longer the one watched (a volume mounted over it, a folder
  // made again) and otherwise does nothing.
  virtual Status watch(const std::string& root, bool recursive) = 0;
  // Stops watching `root`; a root not watched is not an error.
  virtual Status unwatch(const std::string& root) = 0;
};

// The inotify notifier with a reading thread of its own, which ends when the
// notifier is destroyed.
Result<std::unique_ptr<Notifier>> make_inotify_notifier(EventHandler handler);

}  // namespace kavro::fsevents
