// The notifier over inotify: one watch per folder, kept in step with the
// tree as folders come, go and move.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/fsevents/notifier.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"

namespace kavro::fsevents {
namespace {

// No access, open or close-without-writing events: reading a file (our own
// tag reader included) must never look like a change. A file counts as
// changed once it is closed after writing.
constexpr uint32_t kFolderMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::string errno_text(int e) { return std::strerror(e); }

bool below_or_at(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                         path[top.size()] == '/');
}

std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int fd, int wake, EventHandler handler)
      : fd_(fd), wake_(wake), handler_(std::move(handler)) {}

  ~InotifyNotifier() override {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

  void start() {
    thread_ = std::thread([this] {
      sys::name_this_thread("inotify");
      run();
    });
  }

  Status watch(const std::string& root, bool recursive) override {
    std::lock_guard lock(mutex_);
    const auto id = identity_of(root);
    if (!id) {
      struct stat st {};
      if (::stat(root.c_str(), &st) != 0) return err(errno_text(errno));
      return err("not a folder");
    }
    if (const auto it = roots_.find(root); it != roots_.end()) {
      const auto dir = dirs_.find(it->second.wd);
      if (dir != dirs_.end() && it->second.id == *id) return {};
      // Not the folder we watch any more: watch the one there now.
      drop_root_watches(root);
      roots_.erase(it);
    }
    auto wd = add_tree(root, root, recursive, /*is_root=*/true);
    if (!wd) return std::move(wd).take_error();
    roots_[root] = Root{*id, recursive, *wd};
    return {};
  }

  Status unwatch(const std::string& root) override {
    std::lock_guard lock(mutex_);
    if (roots_.erase(root) == 0) return {};
    drop_root_watches(root);
    return {};
  }

 private:
  struct Folder {
    std::string path;
    std::string root;
  };
  struct Root {
    Identity id;
    bool recursive = true;
    int wd = -1;
  };

  // Watches `top` and, when recursive, every folder below it (links not
  // followed; a folder met twice, through a bind mount, is skipped). Returns
  // the watch of `top`. Under mutex_.
  Result<int> add_tree(const std::string& root, const std::string& top, bool recursive,
                       bool is_root) {
    std::vector<std::string> pending{top};
    std::set<std::pair<dev_t, ino_t>> visited;
    int top_wd = -1;
    bool first = true;
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      const uint32_t mask = kFolderMask | (first && is_root ? 0 : IN_DONT_FOLLOW);
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
      if (wd < 0) {
        const int e = errno;
        if (e == ENOSPC) report_watch_limit(dir);
        if (first)
          return err(e == ENOSPC ? "the system's limit on watched folders is reached"
                                 : errno_text(e));
        first = false;
        continue;
      }
      if (first) top_wd = wd;
      first = false;
      dirs_[wd] = Folder{dir, root};
      if (!recursive) break;
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (const dirent* ent = ::readdir(d)) {
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = join(dir, name);
        struct stat st {};
        if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) continue;
        if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
        pending.push_back(child);
      }
      ::closedir(d);
    }
    return top_wd;
  }

  // Under mutex_.
  void drop_where(auto&& pred) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (pred(it->second)) {
        ::inotify_rm_watch(fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void drop_root_watches(const std::string& root) {
    drop_where([&](const Folder& f) { return f.root == root; });
    for (auto it = writing_.begin(); it != writing_.end();) {
      it = below_or_at(it->first, root) ? writing_.erase(it) : std::next(it);
    }
  }

  // Once per notifier: the user can do something about it, but hearing it
  // for every folder helps nobody.
  void report_watch_limit(const std::string& dir) {
    if (limit_reported_.exchange(true)) return;
    std::string limit = "?";
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
    log("[watch] the system's limit on watched folders is reached "
        "(fs.inotify.max_user_watches = {}): changes in {} and in further folders are not "
        "seen until the limit is raised, for example with "
        "\"sudo sysctl fs.inotify.max_user_watches=1048576\"",
        limit, dir);
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // While files are held back, look at them again now and then: one
      // whose writer let go without a close after writing (a hard link, a
      // file linked in from an unnamed temporary) is finished all the same.
      const int timeout = writing_empty_.load() ? -1 : static_cast<int>(kRecheck.count());
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        handler_(err(fmt::format("cannot wait for file changes: {}", errno_text(errno))));
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if (ready == 0 || std::chrono::steady_clock::now() >= next_recheck_) recheck_writing();
      if ((fds[0].revents & POLLIN) != 0) drain(buf, sizeof buf);
    }
  }

  // Reads what the kernel has queued and tells the listener.
  void drain(char* buf, size_t size) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      handler_(err(fmt::format("cannot read file changes: {}", errno_text(errno))));
      return;
    }
    std::vector<Event> out;
    {
      std::lock_guard lock(mutex_);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        translate(*ev, out);
      }
    }
    for (const Event& e : out) handler_(e);
    // A close after writing may be the writer of a held-back file letting
    // go under another name (an unnamed temporary linked in): look now.
    if (!writing_empty_.load() && std::chrono::steady_clock::now() >= next_recheck_) {
      recheck_writing();
    }
  }

  // One kernel event into what the listener hears. Under mutex_.
  void translate(const inotify_event& ev, std::vector<Event>& out) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      // Lost events may include new folders: watch whatever is not watched
      // yet, then have every root looked at again.
      Event rescan{EventKind::Rescan, {}};
      for (const auto& [root, info] : roots_) {
        if (info.recursive) (void)add_tree(root, root, true, true);
        rescan.paths.push_back(root);
      }
      out.push_back(std::move(rescan));
      return;
    }
    const auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;
    if ((ev.mask & IN_IGNORED) != 0) {
      dirs_.erase(it);
      return;
    }
    const Folder folder = it->second;
    const std::string_view name(ev.len > 0 ? ev.name : "");
    const std::string_view trimmed = name.substr(0, name.find('\0'));
    if (trimmed.empty()) {
      // About the watched folder itself. Only the root matters here: other
      // folders are reported by their parent.
      if (folder.path == folder.root &&
          (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        if ((ev.mask & IN_MOVE_SELF) != 0) {
          // The watches would follow the folder to wherever it went.
          drop_where([&](const Folder& f) { return f.root == folder.root; });
        }
        out.push_back({EventKind::Remove, {folder.root}});
      }
      return;
    }
    std::string path = join(folder.path, trimmed);
    if ((ev.mask & IN_ISDIR) != 0) {
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        const auto root = roots_.find(folder.root);
        if (root != roots_.end() && root->second.recursive) {
          (void)add_tree(folder.root, path, true, false);
        }
        // Files may have arrived before the folder's watch did: the
        // listener looks at the whole folder.
        out.push_back({EventKind::Create, {std::move(path)}});
      } else if ((ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        if ((ev.mask & IN_MOVED_FROM) != 0) {
          // Its watches would report under the old path; a move within the
          // tree is watched again by its IN_MOVED_TO.
          drop_where([&](const Folder& f) { return below_or_at(f.path, path); });
        }
        out.push_back({EventKind::Remove, {std::move(path)}});
      }
      return;
    }
    if ((ev.mask & IN_CREATE) != 0) {
      // A file made by a link, or linked in whole from an unnamed temporary,
      // is complete as it appears; one still open for writing is reported
      // by its close after writing, or once its writer let go.
      if (files::open_for_writing(path) == false || writing_.size() >= kMaxWriting) {
        out.push_back({EventKind::Create, {std::move(path)}});
      } else {
        writing_.insert_or_assign(std::move(path), Held{});
        writing_empty_.store(false);
      }
    } else if ((ev.mask & IN_CLOSE_WRITE) != 0) {
      writing_.erase(path);
      // At most ten looks a second however many files are closed.
      next_recheck_ = std::min(next_recheck_, last_recheck_ + std::chrono::milliseconds(100));
      out.push_back({EventKind::Modify, {std::move(path)}});
    } else if ((ev.mask & IN_MOVED_TO) != 0) {
      out.push_back({EventKind::Create, {std::move(path)}});
    } else if ((ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      writing_.erase(path);
      out.push_back({EventKind::Remove, {std::move(path)}});
    } else if ((ev.mask & IN_ATTRIB) != 0 && writing_.count(path) == 0) {
      out.push_back({EventKind::Modify, {std::move(path)}});
    }
    writing_empty_.store(writing_.empty());
  }

  // The files held back while written: each one that nobody writes any
  // more is reported. Where the kernel cannot tell (not our file, a file
  // system without leases), a file whose size and time stood still since
  // the last look counts as finished.
  void recheck_writing() {
    std::vector<Event> out;
    {
      std::lock_guard lock(mutex_);
      for (auto it = writing_.begin(); it != writing_.end();) {
        struct stat st {};
        if (::lstat(it->first.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
          it = writing_.erase(it);  // gone or replaced: its own events tell
          continue;
        }
        const auto writing = files::open_for_writing(it->first);
        const std::pair<int64_t, int64_t> now{static_cast<int64_t>(st.st_size),
                                              static_cast<int64_t>(st.st_mtim.tv_sec)};
        const bool still = it->second.seen && it->second.last == now;
        it->second = Held{true, now};
        if (writing == false || (!writing.has_value() && still)) {
          out.push_back({EventKind::Create, {it->first}});
          it = writing_.erase(it);
        } else {
          ++it;
        }
      }
      writing_empty_.store(writing_.empty());
      last_recheck_ = std::chrono::steady_clock::now();
      next_recheck_ = last_recheck_ + kRecheck;
    }
    for (const Event& e : out) handler_(e);
  }

  // Files created and not yet closed; bounded so that a flood of files that
  // are never written cannot grow it without end (beyond it, a new file is
  // reported at once, and the reconcile leaves it alone while it is written).
  static constexpr size_t kMaxWriting = 100000;
  static constexpr std::chrono::milliseconds kRecheck{1000};
  struct Held {
    bool seen = false;                 // looked at by a recheck already
    std::pair<int64_t, int64_t> last;  // size and time at that look
  };

  const int fd_;
  const int wake_;
  const EventHandler handler_;
  std::mutex mutex_;
  std::unordered_map<int, Folder> dirs_;
  std::map<std::string, Root> roots_;
  std::map<std::string, Held> writing_;
  std::atomic<bool> writing_empty_{true};
  std::chrono::steady_clock::time_point next_recheck_{};
  std::chrono::steady_clock::time_point last_recheck_{};
  std::atomic<bool> limit_reported_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> make_inotify_notifier(EventHandler handler) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return err(errno_text(e));
  }
  auto notifier = std::make_unique<InotifyNotifier>(fd, wake, std::move(handler));
  try {
    notifier->start();
  } catch (const std::system_error& e) {
    return err(e.what());
  }
  return std::unique_ptr<Notifier>(std::move(notifier));
}

}  // namespace kavro::fsevents
