// The spatial mixer's head tracking on Linux: poses from a desktop head
// tracker's UDP stream on a local port (kept in settings), bound only
// while tracking is on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavro::app {

// Where desktop head trackers send their UDP output by default.
inline constexpr uint16_t kDefaultHeadTrackerPort = 4242;

// The stored port; the default for none or anything but 1..65535.
uint16_t head_tracker_port_from_setting(const std::optional<std::string>& stored);

// Makes the tracker on `port` the mixer's head-tracking source.
void install_head_tracker(uint16_t port);

}  // namespace kavro::app
