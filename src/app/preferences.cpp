/*
 * Turns the text stored for each playback preference into a small number or flag, and keeps the
 * result in an object that threads can share. Each from_db makes one database read: a failed read
 * yields an object with its constructor's defaults, a good one goes through the matching
 * *_from_setting function, which also settles unknown or missing text. EqPrefs differs in that it
 * joins an atomic switch with an optional profile and derives armed() and active() from the two.
 * Setters change memory only, and getters return copies taken under the lock.
 */
#include "src/app/preferences.hpp"

#include <fmt/format.h>

#include "kavro-engine/src/player.hpp"
#include "src/common/log.hpp"
#include "src/app/diag.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app {

// An empty optional equals no text, so a missing setting falls through to downmix without a test
// of its own. So does "Spatial", since case counts.
uint8_t multich_mode_from_setting(const std::optional<std::string>& stored) {
  if (stored == "spatial") return kMultichSpatial;
  if (stored == "binaural") return kMultichBinaural;
  return kMultichDownmix;
}

// The numbers are positions in kCrossfeedSettings and must stay in step with it: "medium" gives 2,
// and "off", unknown text or nothing gives 0.
uint8_t crossfeed_mode_from_setting(const std::optional<std::string>& stored) {
  if (stored == "mild") return 1;
  if (stored == "medium") return 2;
  if (stored == "strong") return 3;
  return 0;
}

// The result is a position in the table, not a gain: "-10" gives 4, while "-5" is not in the table
// and gives 3, the entry "-6".
uint8_t lfe_gain_from_setting(const std::optional<std::string>& stored) {
  if (!stored) return kLfeGainDefault;
  for (size_t i = 0; i < kLfeGainSettings.size(); ++i) {
    if (*stored == kLfeGainSettings[i]) return static_cast<uint8_t>(i);
  }
  return kLfeGainDefault;
}

bool head_tracking_from_setting(const std::optional<std::string>& stored) {
  // An empty optional differs from "off" too, so a setting that was never stored means on.
  return stored != "off";
}

// ---- MultichPrefs ----

std::shared_ptr<MultichPrefs> MultichPrefs::from_db(library::LibraryDb& db) {
  auto stored = db.get_multich_out();
  if (!stored) {
    log("[render-mode] cannot read the stored multichannel output preference, using the default: "
        "{}",
        stored.error());
    return std::make_shared<MultichPrefs>();
  }
  return std::make_shared<MultichPrefs>(multich_mode_from_setting(*stored));
}

uint8_t MultichPrefs::mode() const {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

void MultichPrefs::set_mode(uint8_t mode) {
  std::lock_guard lock(mode_mutex_);
  mode_ = mode;
}

// Mode and notice have a mutex each, so reading one never waits for the other, but the two reads
// together are no single snapshot.
std::optional<std::string> MultichPrefs::notice() const {
  std::lock_guard lock(notice_mutex_);
  return notice_;
}

void MultichPrefs::set_notice(std::optional<std::string> notice) {
  std::lock_guard lock(notice_mutex_);
  notice_ = std::move(notice);
}

// ---- CrossfeedPrefs ----

std::shared_ptr<CrossfeedPrefs> CrossfeedPrefs::from_db(library::LibraryDb& db) {
  auto stored = db.get_crossfeed_mode();
  if (!stored) {
    diag::record_and_log(
        fmt::format("[crossfeed] cannot read the stored crossfeed mode, using the default: {}",
                    stored.error()));
    return std::make_shared<CrossfeedPrefs>();
  }
  return std::make_shared<CrossfeedPrefs>(crossfeed_mode_from_setting(*stored));
}

uint8_t CrossfeedPrefs::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void CrossfeedPrefs::set_mode(uint8_t mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

// ---- LfePrefs ----

std::shared_ptr<LfePrefs> LfePrefs::from_db(library::LibraryDb& db) {
  auto stored = db.get_lfe_downmix_gain();
  if (!stored) {
    diag::record_and_log(fmt::format(
        "[lfe] cannot read the stored LFE downmix gain, using the default: {}", stored.error()));
    return std::make_shared<LfePrefs>();
  }
  return std::make_shared<LfePrefs>(lfe_gain_from_setting(*stored));
}

uint8_t LfePrefs::index() const {
  std::lock_guard lock(mutex_);
  return index_;
}

// Stored as given, without a range check: the index must already be 0 to 4 to name an entry of
// kLfeGainSettings.
void LfePrefs::set_index(uint8_t index) {
  std::lock_guard lock(mutex_);
  index_ = index;
}

// ---- HeadTrackingPrefs ----

std::shared_ptr<HeadTrackingPrefs> HeadTrackingPrefs::from_db(library::LibraryDb& db) {
  auto stored = db.get_spatial_head_tracking();
  if (!stored) {
    diag::record_and_log(
        fmt::format("[head-tracking] cannot read the stored preference, using the default (on): {}",
                    stored.error()));
    return std::make_shared<HeadTrackingPrefs>();
  }
  return std::make_shared<HeadTrackingPrefs>(head_tracking_from_setting(*stored));
}

bool HeadTrackingPrefs::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void HeadTrackingPrefs::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

// ---- EqPrefs ----

std::shared_ptr<EqPrefs> EqPrefs::from_db(library::LibraryDb& db) {
  auto stored = db.get_eq_prefs();
  if (!stored) return std::make_shared<EqPrefs>();
  std::optional<StoredProfile> profile;
  // An id without parameters, or the reverse, counts as no profile. The on/off flag is still kept,
  // so enabled() can be true while armed() is false.
  if (stored->profile_id && stored->profile_params) {
    profile = StoredProfile{*stored->profile_id, *stored->profile_params};
  }
  return std::make_shared<EqPrefs>(stored->enabled, std::move(profile));
}

std::optional<StoredProfile> EqPrefs::profile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

// Copies just the id, which spares callers a copy of the parameter text.
std::optional<std::string> EqPrefs::profile_id() const {
  std::lock_guard lock(mutex_);
  if (!profile_) return std::nullopt;
  return profile_->id;
}

// Passing nullopt clears the profile and leaves the on/off flag as it was.
void EqPrefs::set_profile(std::optional<StoredProfile> profile) {
  std::lock_guard lock(mutex_);
  profile_ = std::move(profile);
}

// The flag lies outside the mutex, so it and the profile are read at two successive moments.
// Testing it first skips the lock when the equaliser is off.
bool EqPrefs::armed() const {
  if (!enabled_.load()) return false;
  std::lock_guard lock(mutex_);
  return profile_.has_value();
}

bool EqPrefs::active(engine::ZazevAdaduv& player) const {
  if (!enabled_.load()) return false;
  {
    std::lock_guard lock(mutex_);
    if (!profile_) return false;
  }
  return player.eq_enabled();
}

}  // namespace kavro::app
