// Head tracking on Linux: poses from a desktop head tracker's UDP stream on
// a local port (kept in settings; none: no tracker). One socket serves both
// users of the poses, the spatial mixer's own head tracking and the motion
// bridge (which turns the sound field in the spatial and binaural modes);
// it is bound only while one of them listens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/motion/head_motion_source.hpp"
#include "src/common/result.hpp"

namespace kavro::app {

// The stored port: none when never set, empty or anything but 1..65535.
std::optional<uint16_t> head_tracker_port_from_setting(const std::optional<std::string>& stored);

// The tracker's port from now on (none: no tracker). A tracker that is
// listening moves to the new port at once. An error text naming the port
// when it cannot be bound; the previous port then stays.
Status set_head_tracker_port(std::optional<uint16_t> port);
std::optional<uint16_t> head_tracker_port();
// The port is bound and poses are being received.
bool head_tracker_listening();

// Makes the tracker the spatial mixer's head-tracking source (at start-up).
void install_head_tracker(std::optional<uint16_t> port);

// The motion bridge's source: the tracker's poses as head attitudes;
// available while a port is set.
std::unique_ptr<motion::HeadMotionSource> make_tracker_motion_source();

// A tracker's pose (degrees; yaw positive when the head turns to the right,
// pitch when it tilts up, roll when it leans to the right) as an attitude in
// the motion source's frame (x right, y front, z up; yaw counter-clockwise
// seen from above).
motion::Attitude attitude_from_tracker(double yaw, double pitch, double roll);

}  // namespace kavro::app
