#include "platform/nowplaying/now_playing.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace kavro::nowplaying {

namespace {

// Made once and never destroyed: a media key handled on the bus thread while
// the process ends must not meet a destroyed bridge.
struct Bridge {
  std::atomic<RemoteCommandCallback> callback{nullptr};
  std::mutex mutex;
  std::unique_ptr<MprisService> service;
};

Bridge& bridge() {
  static Bridge* b = new Bridge;
  return *b;
}

void deliver(RemoteCommand command) {
  if (RemoteCommandCallback cb = bridge().callback.load()) cb(static_cast<uint32_t>(command));
}

}  // namespace

void kavro_np_update(const char* title, const char* artist, const char* album, double duration,
                     double elapsed, double rate) {
  NowPlayingInfo info;
  if (title != nullptr) info.title = title;
  if (artist != nullptr) info.artist = artist;
  if (album != nullptr) info.album = album;
  info.duration = duration;
  info.elapsed = elapsed;
  info.rate = rate;
  std::lock_guard lock(bridge().mutex);
  if (bridge().service) bridge().service->update(info);
}

void kavro_np_clear() {
  std::lock_guard lock(bridge().mutex);
  if (bridge().service) bridge().service->clear();
}

void kavro_np_register_commands(RemoteCommandCallback callback) {
  bridge().callback.store(callback);
}

Status kavro_np_connect(const std::string& address) {
  kavro_np_disconnect();
  auto service = MprisService::start(deliver, address);
  if (!service) return std::move(service).take_error();
  std::lock_guard lock(bridge().mutex);
  bridge().service = std::move(service).value();
  return {};
}

void kavro_np_disconnect() {
  std::unique_ptr<MprisService> old;
  {
    std::lock_guard lock(bridge().mutex);
    old = std::move(bridge().service);
  }
  // Stopped outside the lock: the bus thread may be inside a handler.
  if (old) old->stop();
}

}  // namespace kavro::nowplaying
