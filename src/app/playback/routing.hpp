// Output routing above the engine: which device playback goes to, whether the
// device's rate follows the file (bit-perfect playback) and whether this
// process holds the device exclusively. `PlaybackPrefs` is the shared playback
// state of the command layer; its routing lock is the outermost lock of every
// playback command and of the exit path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/common/result.hpp"
#include "src/library/history.hpp"

namespace kavro::app::playback {

inline constexpr std::string_view kDeniedOccupied = "occupied";
inline constexpr std::string_view kDeniedUnsupported = "unsupported";
inline constexpr std::string_view kDeniedLost = "lost";
inline constexpr std::string_view kRateSetFailed = "device-set-failed";
inline constexpr std::string_view kRateUnsupported = "device-unsupported-rate";

struct RoutingState {
  std::optional<std::string> selected_uid;       // none: the system's default output
  std::optional<std::string> hog_uid;            // the device held exclusively
  std::optional<std::string> hog_denied_reason;  // occupied, unsupported, lost
  std::optional<std::string> sr_failure_reason;  // device-set-failed, device-unsupported-rate
};

struct TrackChannels {
  bool known = false;
  uint32_t count = 0;
};

class PlaybackPrefs;

// The routing lock, held for the guard's life. An exception that leaves the
// scope while it is held marks the lock damaged for good.
class RoutingGuard {
 public:
  RoutingGuard(RoutingGuard&&) = default;
  RoutingGuard(const RoutingGuard&) = delete;
  RoutingGuard& operator=(const RoutingGuard&) = delete;
  ~RoutingGuard();

  RoutingState& state() { return *state_; }
  RoutingState* operator->() { return state_; }
  RoutingState& operator*() { return *state_; }
  bool damaged() const;

 private:
  friend class PlaybackPrefs;
  RoutingGuard(PlaybackPrefs& prefs, std::unique_lock<std::mutex> lock, RoutingState& state);

  PlaybackPrefs* prefs_;
  std::unique_lock<std::mutex> lock_;
  RoutingState* state_;
  int exceptions_at_entry_;
};

class PlaybackPrefs {
 public:
  PlaybackPrefs() = default;
  PlaybackPrefs(const PlaybackPrefs&) = delete;
  PlaybackPrefs& operator=(const PlaybackPrefs&) = delete;

  // The routing lock as it is, damage and all (the status snapshot's first
  // look). Everything else takes it through lock_routing_or_recover.
  RoutingGuard lock_routing();
  bool routing_damaged() const { return damaged_.load(); }

  std::optional<double> last_sr() const;
  void set_last_sr(std::optional<double> hz);

  TrackChannels track_channels() const;
  void set_track_channels(TrackChannels channels);
  // The known-flag goes; the count stays.
  void forget_track_channels();

  std::optional<std::string> file_format_id() const;
  void set_file_format_id(std::optional<std::string> id);

  // The file the engine holds and its library row (null when the library
  // has none), so that a page opened later can show what plays.
  std::optional<std::string> loaded_path() const;
  nlohmann::ordered_json loaded_track() const;
  // A load (or a stop, with no path) also forgets the play recorded for the
  // file held before.
  void set_loaded(std::optional<std::string> path, nlohmann::ordered_json track);

  // One start is one play, whichever page counts it: the first page to count
  // the loaded library track `track_id` records its play through `record`;
  // a later one for the same load (a reload, a second page, the native
  // window) gets that play back, with the listened seconds last sent for it,
  // and nothing is recorded again. A track that is not the loaded one is
  // recorded every time. Calls take turns.
  Result<library::RecordPlayResult> record_loaded_play(
      int64_t track_id, const std::function<Result<library::RecordPlayResult>()>& record);
  // The listened seconds sent for a play, kept when it is the loaded file's.
  void note_listened(int64_t history_id, double seconds);

  // Stores `generation` and returns the one stored before.
  uint64_t swap_device_generation(uint64_t generation);

  std::atomic<bool> auto_sr{true};
  std::atomic<bool> exclusive{false};

 private:
  friend class RoutingGuard;

  std::mutex routing_mutex_;
  RoutingState routing_;
  std::atomic<bool> damaged_{false};

  mutable std::mutex last_sr_mutex_;
  std::optional<double> last_sr_;
  mutable std::mutex channels_mutex_;
  TrackChannels track_channels_;
  mutable std::mutex format_mutex_;
  std::optional<std::string> file_format_id_;
  std::optional<std::string> loaded_path_;
  nlohmann::ordered_json loaded_track_;
  // The play recorded for the current load, under record_mutex_ (taken
  // before format_mutex_).
  std::mutex record_mutex_;
  uint64_t load_serial_ = 0;
  uint64_t recorded_serial_ = 0;
  std::optional<library::RecordPlayResult> recorded_play_;
  std::mutex generation_mutex_;
  uint64_t last_device_generation_ = 0;
};

// Takes the routing lock; on a damaged lock first resets everything but the
// chosen device. Never fails.
RoutingGuard lock_routing_or_recover(PlaybackPrefs& prefs);
// The same, for the exit path.
RoutingGuard lock_routing_for_exit(PlaybackPrefs& prefs);

// The uid to play to, checked against the engine's live device list: the
// requested one when the list has it, else (none or empty requested) the
// list's default entry.
Result<std::string> resolve_route_uid_live(const std::optional<std::string>& requested);

// Records what switching exclusive access on for `uid` gave.
void record_acquire_result(RoutingState& routing, const std::string& uid, const Result<bool>& result);
// Takes exclusive access of the chosen route unless something is held already.
void acquire_hog_for_route(RoutingState& routing);
// Gives back the recorded exclusive hold; true when none is recorded afterwards.
bool release_recorded_hog(RoutingState& routing);

// The diagnostics lines' rendering of optional values: Some("uid") with the
// text quoted and escaped as a string literal, Some(123), or None.
std::string optional_text(const std::optional<std::string>& value);
std::string optional_pid(const std::optional<int32_t>& value);

// "device-unsupported-rate" for the engine's "device does not support sample
// rate …" text, "device-set-failed" for any other failure.
std::string rate_failure_reason(std::string_view error_text);

}  // namespace kavro::app::playback
