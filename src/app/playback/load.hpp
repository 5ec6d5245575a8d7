// Loading a file for playback: the output device is made ready for it
// (exclusive access, the device rate for bit-perfect playback), the engine
// takes the file, and every stored playback setting is pushed into the new
// engine.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/app/playback/routing.hpp"
#include "src/app/preferences.hpp"
#include "src/app/ui_event_sink.hpp"
#include "src/common/result.hpp"

namespace kavro::engine {
class ZazevAdaduv;
}

namespace kavro::library {
class LibraryDb;
}

namespace kavro::app::playback {

// Everything a load pushes into the engine besides the file.
struct LoadSettings {
  PlaybackPrefs& prefs;
  EqPrefs& eq;
  MultichPrefs& multich;
  LfePrefs& lfe;
  CrossfeedPrefs& crossfeed;
  HeadTrackingPrefs& ht;
  library::LibraryDb& db;
};

// `file_sr` is the rate the page believes the file has. Holds the routing
// lock throughout.
Result<PositionPayload> load_for_playback(const std::string& path, std::optional<double> file_sr,
                                          const std::shared_ptr<engine::ZazevAdaduv>& player,
                                          const LoadSettings& settings);

}  // namespace kavro::app::playback
