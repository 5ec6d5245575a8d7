// Marks along the way from launch to a painted window, for finding where the
// start-up time goes. With KAVRO_STARTUP_TRACE set (to anything but empty)
// each mark is one line on standard error,
//
//   [startup] 12345.6 what
//
// the time in milliseconds on the monotonic clock, the one a launching
// process reads its own spawn time on (web/bench/startup.mjs prints the
// marks relative to it). Without the variable nothing is written. Header
// only: the window's module, loaded on its own, marks too.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kavro {

inline bool startup_trace_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("KAVRO_STARTUP_TRACE");
    return v != nullptr && *v != '\0';
  }();
  return enabled;
}

inline void startup_mark(std::string_view what) {
  if (!startup_trace_enabled()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  char line[192];
  const int n = std::snprintf(line, sizeof line, "[startup] %.1f %.*s\n", ms,
                              static_cast<int>(std::min<size_t>(what.size(), 160)), what.data());
  if (n > 0) std::fwrite(line, 1, static_cast<size_t>(n), stderr);
}

}  // namespace kavro
