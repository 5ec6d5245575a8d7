// The playback preference objects: each one value behind its own lock, read
// from the settings table at start-up and kept in memory from then on. The
// setter commands write the table first and only then change these.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::library {
class LibraryDb;
}

namespace kavro::engine {
class ZazevAdaduv;
}

namespace kavro::app {

// ---- multichannel output: 0 downmix, 1 binaural, 2 spatial ----
inline constexpr uint8_t kMultichDownmix = 0;
inline constexpr uint8_t kMultichBinaural = 1;
inline constexpr uint8_t kMultichSpatial = 2;

// "spatial" -> 2, "binaural" -> 1, anything else or nothing -> 0 (byte for byte).
uint8_t multich_mode_from_setting(const std::optional<std::string>& stored);

// The settings' and the commands' texts of each index.
inline constexpr std::array<std::string_view, 3> kMultichSettings = {"downmix", "binaural", "spatial"};
inline constexpr std::array<std::string_view, 4> kCrossfeedSettings = {"off", "mild", "medium", "strong"};

class MultichPrefs {
 public:
  // Never fails: a read error keeps the default (downmix) and is logged.
  static std::shared_ptr<MultichPrefs> from_db(library::LibraryDb& db);

  explicit MultichPrefs(uint8_t mode = kMultichDownmix) : mode_(mode) {}

  uint8_t mode() const;
  void set_mode(uint8_t mode);

  // The last render-mode notice shown to the user, or none; separately locked.
  std::optional<std::string> notice() const;
  void set_notice(std::optional<std::string> notice);

 private:
  mutable std::mutex mode_mutex_;
  uint8_t mode_;
  mutable std::mutex notice_mutex_;
  std::optional<std::string> notice_;
};

// ---- crossfeed: 0 off, 1 mild, 2 medium, 3 strong ----
uint8_t crossfeed_mode_from_setting(const std::optional<std::string>& stored);

class CrossfeedPrefs {
 public:
  static std::shared_ptr<CrossfeedPrefs> from_db(library::LibraryDb& db);

  explicit CrossfeedPrefs(uint8_t mode = 0) : mode_(mode) {}

  uint8_t mode() const;
  void set_mode(uint8_t mode);

 private:
  mutable std::mutex mutex_;
  uint8_t mode_;
};

// ---- LFE downmix gain, by index into kLfeGainSettings ----
inline constexpr std::array<std::string_view, 5> kLfeGainSettings = {"off", "0", "-3", "-6", "-10"};
inline constexpr uint8_t kLfeGainDefault = 3;  // "-6"

uint8_t lfe_gain_from_setting(const std::optional<std::string>& stored);

class LfePrefs {
 public:
  static std::shared_ptr<LfePrefs> from_db(library::LibraryDb& db);

  explicit LfePrefs(uint8_t index = kLfeGainDefault) : index_(index) {}

  uint8_t index() const;
  void set_index(uint8_t index);

 private:
  mutable std::mutex mutex_;
  uint8_t index_;
};

// ---- head tracking wanted: on unless the setting is exactly "off" ----
bool head_tracking_from_setting(const std::optional<std::string>& stored);

class HeadTrackingPrefs {
 public:
  static std::shared_ptr<HeadTrackingPrefs> from_db(library::LibraryDb& db);

  explicit HeadTrackingPrefs(bool enabled = true) : enabled_(enabled) {}

  bool enabled() const;
  void set_enabled(bool enabled);

 private:
  mutable std::mutex mutex_;
  bool enabled_;
};

// ---- equaliser ----
struct StoredProfile {
  std::string id;
  std::string params;  // the normal form of the equaliser parameters
};

class EqPrefs {
 public:
  // The stored profile (when both its id and parameters are stored) and the
  // stored on/off flag; a read error gives an empty, disabled object. Never
  // fails and logs nothing.
  static std::shared_ptr<EqPrefs> from_db(library::LibraryDb& db);

  EqPrefs() = default;
  EqPrefs(bool enabled, std::optional<StoredProfile> profile)
      : enabled_(enabled), profile_(std::move(profile)) {}

  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool on) { enabled_.store(on); }

  std::optional<StoredProfile> profile() const;
  std::optional<std::string> profile_id() const;
  void set_profile(std::optional<StoredProfile> profile);

  // On, with a profile to apply.
  bool armed() const;

  // Armed, and the engine reports its equaliser switched on.
  bool active(engine::ZazevAdaduv& player) const;

 private:
  std::atomic<bool> enabled_{false};
  mutable std::mutex mutex_;
  std::optional<StoredProfile> profile_;
};

}  // namespace kavro::app
