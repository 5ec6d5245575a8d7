#include "platform/spatial/hrtf.hpp"

#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace kavro::spatial {

namespace {

// The longest interaural delay any head produces is under 1 ms; delays the
// file states beyond this are not believed.
constexpr double kMaxDelaySeconds = 0.002;

std::mutex g_cache_lock;
std::map<std::pair<std::string, long>, std::weak_ptr<HrtfSet>> g_cache;
// Loading takes a good part of a second: the last set stays loaded for the
// next mixer (the next file, the next mode switch) even when none holds it.
std::shared_ptr<HrtfSet> g_last;

}  // namespace

HrtfSet::~HrtfSet() {
  if (easy_ != nullptr) mysofa_close(easy_);
}

Result<std::shared_ptr<HrtfSet>> HrtfSet::load(const std::string& path, double rate) {
  if (!(rate >= 8000 && rate <= 768000)) return err("HRTF sample rate out of range");
  const auto key = std::make_pair(path, std::lround(rate));
  std::lock_guard cache_lock(g_cache_lock);
  if (auto found = g_cache[key].lock()) return found;
  int length = 0;
  int code = 0;
  MYSOFA_EASY* easy = mysofa_open(path.c_str(), static_cast<float>(rate), &length, &code);
  if (easy == nullptr || code != MYSOFA_OK || length <= 0) {
    if (easy != nullptr) mysofa_close(easy);
    return err("cannot load the HRTF set " + path + " (libmysofa error " + std::to_string(code) +
               ")");
  }
  std::shared_ptr<HrtfSet> set(new HrtfSet());
  set->easy_ = easy;
  set->rate_ = rate;
  set->filter_length_ = static_cast<uint32_t>(length);
  set->max_delay_ = static_cast<uint32_t>(std::ceil(kMaxDelaySeconds * rate));
  set->taps_ = set->filter_length_ + set->max_delay_;
  set->scratch_left_.resize(set->filter_length_);
  set->scratch_right_.resize(set->filter_length_);
  g_cache[key] = set;
  g_last = set;
  return set;
}

void HrtfSet::responses(float x, float y, float z, std::vector<float>& left,
                        std::vector<float>& right) const {
  left.assign(taps_, 0.0f);
  right.assign(taps_, 0.0f);
  float delay_left = 0;
  float delay_right = 0;
  std::lock_guard lock(lock_);
  mysofa_getfilter_float(easy_, x, y, z, scratch_left_.data(), scratch_right_.data(), &delay_left,
                         &delay_right);
  auto place = [&](const std::vector<float>& ir, float delay_seconds, std::vector<float>& out) {
    const double d = std::isfinite(delay_seconds) ? std::max(0.0f, delay_seconds) * rate_ : 0.0;
    const auto shift = std::min<uint32_t>(static_cast<uint32_t>(std::lround(d)), max_delay_);
    std::copy(ir.begin(), ir.end(), out.begin() + shift);
  };
  place(scratch_left_, delay_left, left);
  place(scratch_right_, delay_right, right);
}

}  // namespace kavro::spatial
