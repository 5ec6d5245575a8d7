/*
 * Publishes the player on the D-Bus session bus and turns incoming method calls into RemoteCommand
 * values for the handler. MprisService::start() connects, registers both interfaces, takes a name
 * and hands the connection to one thread, which runs Impl::run() until it is stopped or the bus
 * fails. update() and clear() leave the connection alone: they change the shown state under the
 * mutex, set a flag and write to an eventfd. The bus thread then wakes and emits the change
 * signal, whose values the property getters read under the same mutex.
 */
#include "platform/nowplaying/mpris.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"
#include "src/common/text.hpp"

namespace kavro::nowplaying {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kBusName = "org.mpris.MediaPlayer2.kavro";
constexpr const char* kIdentity = "KAVRO Player Tolvane";
constexpr const char* kTrackPathPrefix = "/org/mpris/MediaPlayer2/kavro/track/";

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

// D-Bus strings must be UTF-8 without NUL; the front end's texts normally are.
std::string bus_text(const std::string& s) {
  std::string out = text::utf8_lossy(s);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

// NaN, infinities and anything not above zero become 0. The bound of 9.2e18, just under INT64_MAX,
// keeps the cast in range, since converting a larger double would be undefined. So 1.5 gives
// 1500000.
int64_t to_microseconds(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0) return 0;
  const double us = seconds * 1e6;
  if (us >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(us);
}

}  // namespace

// Its address goes to sd-bus as userdata and to the thread as a raw pointer, so it must stay in
// one place on the heap; moving the owning unique_ptr leaves it there.
struct MprisService::Impl {
  CommandHandler on_command;
  sd_bus* bus = nullptr;
  sd_bus_slot* root_slot = nullptr;
  sd_bus_slot* player_slot = nullptr;
  std::string bus_name;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stop_requested{false};
  // Set after the shown state is replaced and cleared by the bus thread before it emits, so
  // several updates may share one signal, while an update during the emit causes another.
  std::atomic<bool> changed{false};
  bool stopped = false;

  // What is shown; read by the property getters on the bus thread.
  std::mutex mutex;
  bool has_track = false;
  NowPlayingInfo info;
  std::chrono::steady_clock::time_point stamp;
  uint64_t track_serial = 0;

  // Also runs when start() gives up halfway, so each handle is tested first. The slots go before
  // the bus they belong to, and the flush lets queued messages still leave.
  ~Impl() {
    if (root_slot != nullptr) sd_bus_slot_unref(root_slot);
    if (player_slot != nullptr) sd_bus_slot_unref(player_slot);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Makes the eventfd readable, which ends the poll in run(). The count stays until it is read, so
  // a wake sent before the poll begins is not lost.
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  bool playing_locked() const { return has_track && info.rate > 0.0; }  // NaN is not > 0

  const char* status_locked() const {
    if (!has_track) return "Stopped";
    return playing_locked() ? "Playing" : "Paused";
  }

  // Elapsed time now: what the page last said, moved on by the time since
  // while playing, held to the duration when that is known.
  double position_locked() const {
    if (!has_track || !std::isfinite(info.elapsed)) return 0.0;
    double pos = info.elapsed;
    // An infinite rate counts as playing but leaves the position at elapsed. With elapsed 10, rate
    // 1 and 5 seconds gone the sum is 15, which a duration of 12 brings back to 12.
    if (playing_locked() && std::isfinite(info.rate)) {
      const double since =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - stamp).count();
      pos += since * info.rate;
    }
    if (std::isfinite(info.duration) && info.duration > 0.0) pos = std::min(pos, info.duration);
    return std::max(pos, 0.0);
  }

  void run() {
    for (;;) {
      // sd_bus_process returns 0 once no work is left. Messages may already sit in its own queue,
      // where poll cannot see them, so it has to be emptied before waiting.
      for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
          log("[nowplaying] the session bus connection failed: {}", errno_text(r));
          return;
        }
        if (r == 0) break;
      }
      if (stop_requested.load()) return;
      // The emit calls get_status and get_metadata on this thread to fill in the values. Both lock
      // the mutex, which is not recursive, so it must not be held here.
      if (changed.exchange(false)) {
        sd_bus_emit_properties_changed(bus, kObjectPath, kPlayerInterface, "PlaybackStatus",
                                       "Metadata", nullptr);
        continue;  // let sd_bus_process send it
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {wake_fd, POLLIN, 0}};
      int timeout_ms = -1;
      uint64_t until = 0;
      // The time is an absolute CLOCK_MONOTONIC value in microseconds. What remains is rounded up,
      // so that poll does not return just before it is due: 1500 microseconds give 2 ms. The cap
      // keeps the number within int; a longer wait goes round the loop again.
      if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                static_cast<uint64_t>(now.tv_nsec) / 1000u;
        timeout_ms =
            until <= now_us
                ? 0
                : static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, 60000));
      }
      const int r = ::poll(fds, 2, timeout_ms);
      if (r < 0 && errno != EINTR) {
        log("[nowplaying] waiting on the session bus failed: {}", std::strerror(errno));
        return;
      }
      // One read sets the count back to 0 however many wakes were written; left unread, it would
      // make every later poll return at once.
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
      }
    }
  }

  // ---- D-Bus handlers (bus thread) ----

  static Impl* self(void* userdata) { return static_cast<Impl*>(userdata); }

  // The vtable takes plain function pointers, so the command is a template argument and each one
  // gets its own function. The handler runs without the mutex and may call update(), but until it
  // returns this thread answers nothing else.
  template <RemoteCommand C>
  static int on_remote(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (self(userdata)->on_command) self(userdata)->on_command(C);
    return sd_bus_reply_method_return(m, "");
  }

  static int on_nothing(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  static int on_open_uri(sd_bus_message*, void*, sd_bus_error* error) {
    return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "this player opens no URIs");
  }

  static int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }

  static int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                       sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }

  static int get_one(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "d", 1.0);
  }

  static int get_identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", kIdentity);
  }

  static int get_empty_list(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                            void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  static int get_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*) {
    std::lock_guard lock(self(userdata)->mutex);
    return sd_bus_message_append(reply, "s", self(userdata)->status_locked());
  }

  static int get_position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void* userdata, sd_bus_error*) {
    std::lock_guard lock(self(userdata)->mutex);
    return sd_bus_message_append(reply, "x", to_microseconds(self(userdata)->position_locked()));
  }

  // Writes one key and variant pair into an open a{sv} array. The first failure skips the
  // remaining steps and is returned. The signature in contents must match what value appends, and
  // the two closes end first the variant, then the entry.
  static int append_entry(sd_bus_message* reply, const char* key, const char* contents,
                          const std::function<int()>& value) {
    int r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(reply, "s", key);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', contents);
    if (r >= 0) r = value();
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // Without a track the array is closed empty, which is still a valid reply. A missing text or
  // unusable duration leaves its entry out. The lock is held throughout, so all entries describe
  // the same update.
  static int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void* userdata, sd_bus_error*) {
    Impl* me = self(userdata);
    std::lock_guard lock(me->mutex);
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r < 0) return r;
    if (me->has_track) {
      const NowPlayingInfo& i = me->info;
      // The id must be a D-Bus object path, so it is built from a fixed prefix and a number, not
      // from the track's texts, whose characters a path may not allow.
      const std::string track = fmt::format("{}{}", kTrackPathPrefix, me->track_serial);
      r = append_entry(reply, "mpris:trackid", "o",
                       [&] { return sd_bus_message_append(reply, "o", track.c_str()); });
      if (r >= 0 && std::isfinite(i.duration) && i.duration >= 0.0) {
        r = append_entry(reply, "mpris:length", "x", [&] {
          return sd_bus_message_append(reply, "x", to_microseconds(i.duration));
        });
      }
      if (r >= 0 && i.title) {
        const std::string t = bus_text(*i.title);
        r = append_entry(reply, "xesam:title", "s",
                         [&] { return sd_bus_message_append(reply, "s", t.c_str()); });
      }
      if (r >= 0 && i.artist) {
        const std::string a = bus_text(*i.artist);
        r = append_entry(reply, "xesam:artist", "as",
                         [&] { return sd_bus_message_append(reply, "as", 1, a.c_str()); });
      }
      if (r >= 0 && i.album) {
        const std::string a = bus_text(*i.album);
        r = append_entry(reply, "xesam:album", "s",
                         [&] { return sd_bus_message_append(reply, "s", a.c_str()); });
      }
      if (r < 0) return r;
    }
    return sd_bus_message_close_container(reply);
  }

  static const sd_bus_vtable* root_vtable() {
    // sd-bus keeps a pointer to the table instead of a copy, hence the static storage.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Raise", "", "", on_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Quit", "", "", on_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("CanQuit", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("CanRaise", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("HasTrackList", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Identity", "s", get_identity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("SupportedUriSchemes", "as", get_empty_list, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("SupportedMimeTypes", "as", get_empty_list, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }

  // The queue lives in the page, so the desktop may always ask for the next or
  // previous track; seeking from outside is not offered.
  static const sd_bus_vtable* player_vtable() {
    // An offset of 0 hands each getter the Impl pointer itself as userdata. Each signature must
    // match what its getter appends. Position carries no change flag, so clients have to ask for
    // it.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Play", "", "", on_remote<RemoteCommand::Play>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Pause", "", "", on_remote<RemoteCommand::Pause>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("PlayPause", "", "", on_remote<RemoteCommand::TogglePlayPause>,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Next", "", "", on_remote<RemoteCommand::NextTrack>,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Previous", "", "", on_remote<RemoteCommand::PreviousTrack>,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Stop", "", "", on_remote<RemoteCommand::Stop>, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Seek", "x", "", on_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetPosition", "ox", "", on_nothing, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("OpenUri", "s", "", on_open_uri, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("Seeked", "x", 0),
        SD_BUS_PROPERTY("PlaybackStatus", "s", get_status, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("Rate", "d", get_one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("MinimumRate", "d", get_one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("MaximumRate", "d", get_one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("Volume", "d", get_one, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Position", "x", get_position, 0, 0),
        SD_BUS_PROPERTY("CanGoNext", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("CanGoPrevious", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("CanPlay", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("CanPause", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("CanSeek", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("CanControl", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }
};

MprisService::MprisService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MprisService::~MprisService() { stop(); }

Result<std::unique_ptr<MprisService>> MprisService::start(CommandHandler on_command,
                                                          const std::string& address) {
  auto impl = std::make_unique<Impl>();
  impl->on_command = std::move(on_command);
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&impl->bus);
  } else {
    // A connection to a given address must be marked as a bus client before it starts; otherwise
    // it would be a direct peer link, where names cannot be owned. sd_bus_open_user does this
    // itself.
    r = sd_bus_new(&impl->bus);
    if (r >= 0) r = sd_bus_set_address(impl->bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(impl->bus, 1);
    if (r >= 0) r = sd_bus_start(impl->bus);
  }
  if (r < 0) return err(fmt::format("cannot connect to the session bus: {}", errno_text(r)));

  // The object is published before the name is requested, so a client that sees the name appear
  // finds the interfaces in place.
  r = sd_bus_add_object_vtable(impl->bus, &impl->root_slot, kObjectPath, kRootInterface,
                               Impl::root_vtable(), impl.get());
  if (r >= 0) {
    r = sd_bus_add_object_vtable(impl->bus, &impl->player_slot, kObjectPath, kPlayerInterface,
                                 Impl::player_vtable(), impl.get());
  }
  if (r < 0) return err(fmt::format("cannot publish the MPRIS object: {}", errno_text(r)));

  impl->bus_name = kBusName;
  r = sd_bus_request_name(impl->bus, impl->bus_name.c_str(), 0);
  if (r == -EEXIST) {
    // Another player of ours is running: the desktop still lists both.
    impl->bus_name = fmt::format("{}.instance{}", kBusName, ::getpid());
    // Process id 4242 gives the ending instance4242; the word in front is needed because no part
    // of such a bus name may begin with a digit.
    r = sd_bus_request_name(impl->bus, impl->bus_name.c_str(), 0);
  }
  if (r < 0) return err(fmt::format("cannot own {}: {}", impl->bus_name, errno_text(r)));

  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0)
    return err(fmt::format("cannot create an eventfd: {}", std::strerror(errno)));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    sys::name_this_thread("mpris");
    raw->run();
  });
  return std::unique_ptr<MprisService>(new MprisService(std::move(impl)));
}

const std::string& MprisService::bus_name() const { return impl_->bus_name; }

void MprisService::update(const NowPlayingInfo& info) {
  {
    std::lock_guard lock(impl_->mutex);
    // Only the three texts decide whether it is the same track, so a pause or a new elapsed time
    // keeps the track id. After clear() has_track is false, and even the same texts get a new one.
    const bool same_track = impl_->has_track && impl_->info.title == info.title &&
                            impl_->info.artist == info.artist && impl_->info.album == info.album;
    if (!same_track) ++impl_->track_serial;
    impl_->has_track = true;
    impl_->info = info;
    impl_->stamp = std::chrono::steady_clock::now();
  }
  // The flag is set before the wake; the other way round the thread could wake, find nothing
  // changed and sleep again.
  impl_->changed.store(true);
  impl_->wake();
}

void MprisService::clear() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->has_track = false;
    impl_->info = NowPlayingInfo{};
  }
  impl_->changed.store(true);
  impl_->wake();
}

void MprisService::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->stop_requested.store(true);
  impl_->wake();
  // An sd-bus connection is not for use by two threads at once, so the name is given back only
  // after the bus thread has ended.
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->bus != nullptr) sd_bus_release_name(impl_->bus, impl_->bus_name.c_str());
}

}  // namespace kavro::nowplaying
