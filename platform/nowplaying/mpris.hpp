// MPRIS 2 on the D-Bus session bus: what the desktop shows as "now playing"
// (the media applet, the lock screen) and where its media keys arrive.
//
// The service owns org.mpris.MediaPlayer2.kavro (or
// org.mpris.MediaPlayer2.kavro.instance<pid> while another player holds that
// name) and answers at /org/mpris/MediaPlayer2 on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/common/result.hpp"

namespace kavro::nowplaying {

// The media commands the front end understands, by their number.
enum class RemoteCommand : uint32_t {
  Play = 0,
  Pause = 1,
  TogglePlayPause = 2,
  NextTrack = 3,
  PreviousTrack = 4,
  // MPRIS Stop. The front end has no number for it and is given Pause; with
  // no page the player itself stops.
  Stop = 5,
};

// What the front end says is playing. Seconds; `rate` above 0 means playing.
struct NowPlayingInfo {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  double duration = 0.0;
  double elapsed = 0.0;
  double rate = 0.0;
};

class MprisService {
 public:
  // Runs on the service's bus thread, once per media-key press or remote call.
  using CommandHandler = std::function<void(RemoteCommand)>;

  // Connects to the bus at `address`, or to the user's session bus when it is
  // empty, takes the player's name and starts serving.
  static Result<std::unique_ptr<MprisService>> start(CommandHandler on_command,
                                                     const std::string& address = {});

  ~MprisService();
  MprisService(const MprisService&) = delete;
  MprisService& operator=(const MprisService&) = delete;

  const std::string& bus_name() const;

  // Replaces everything shown (a field left out disappears) and tells the
  // desktop. Status: Playing when rate > 0, else Paused. Any thread.
  void update(const NowPlayingInfo& info);
  // Shows nothing, status Stopped. Any thread.
  void clear();

  // Gives the name back and ends the bus thread. Later calls do nothing.
  void stop();

 private:
  struct Impl;
  explicit MprisService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::nowplaying
