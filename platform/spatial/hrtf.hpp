// Measured head-related impulse responses, loaded with libmysofa from a SOFA
// file and resampled to the rate they are used at. Immutable once loaded and
// shared by every mixer at that rate.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/common/result.hpp"

struct MYSOFA_EASY;

namespace kavro::spatial {

// The HRTF set that Debian's libmysofa package installs.
inline constexpr const char* kDefaultSofaPath = "/usr/share/libmysofa/default.sofa";

class HrtfSet {
 public:
  ~HrtfSet();
  HrtfSet(const HrtfSet&) = delete;
  HrtfSet& operator=(const HrtfSet&) = delete;

  // The set at `path` for `rate`; loaded once per (path, rate) while any
  // user holds it.
  static Result<std::shared_ptr<HrtfSet>> load(const std::string& path, double rate);

  double rate() const { return rate_; }
  // Taps of every response, the interaural delay included.
  uint32_t taps() const { return taps_; }

  // The responses of both ears to a source in direction (x, y, z) of the
  // listener's frame (x front, y left, z up; any length), the measured
  // delays applied. `left` and `right` get taps() samples each. Safe from
  // any thread except the real-time one (it takes a lock).
  void responses(float x, float y, float z, std::vector<float>& left,
                 std::vector<float>& right) const;

 private:
  HrtfSet() = default;

  MYSOFA_EASY* easy_ = nullptr;
  double rate_ = 0;
  uint32_t filter_length_ = 0;
  uint32_t taps_ = 0;
  uint32_t max_delay_ = 0;
  mutable std::mutex lock_;  // the lookup uses scratch memory inside easy_
  mutable std::vector<float> scratch_left_, scratch_right_;
};

}  // namespace kavro::spatial
