#pragma once

#include <chrono>
#include <cstdint>

namespace kavro::hw {

// Host time of an I/O cycle. steady_clock is CLOCK_MONOTONIC on Linux; reading
// it neither locks nor allocates, so I/O threads may call it.
inline uint64_t monotonic_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace kavro::hw
