/*
 * Keeps the shared playback state behind its mutexes and turns a wanted output device into a live
 * one that can be held exclusively. Callers take a guard from lock_routing_or_recover and pass the
 * state it holds to the acquire and release functions, which take no lock themselves. An acquire
 * goes through resolve_route_uid_live, then the engine, then record_acquire_result, so hog_uid is
 * set only after the engine granted the hold.
 */
#include "src/app/playback/routing.hpp"

#include <exception>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavro-engine/src/player.hpp"
#include "src/app/diag.hpp"

namespace kavro::app::playback {

// ---- RoutingGuard ----

RoutingGuard::RoutingGuard(PlaybackPrefs& prefs, std::unique_lock<std::mutex> lock, RoutingState& state)
    : prefs_(&prefs), lock_(std::move(lock)), state_(&state), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The count of exceptions in flight is compared with the one at construction: a guard taken while
// an exception is already unwinding (1 then, 1 now) marks nothing, while a throw that leaves its
// own scope (0 then, 1 now) does. This body runs before lock_ is destroyed, so the flag is set
// before another thread gets in.
RoutingGuard::~RoutingGuard() {
  // A moved-from guard holds nothing.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) prefs_->damaged_.store(true);
}

bool RoutingGuard::damaged() const { return prefs_->damaged_.load(); }

// ---- PlaybackPrefs ----

RoutingGuard PlaybackPrefs::lock_routing() {
  // The mutex is not recursive: a thread that has a guard must let it go before asking for
  // another. The guard points into this object, which must outlive it.
  return RoutingGuard(*this, std::unique_lock(routing_mutex_), routing_);
}

std::optional<double> PlaybackPrefs::last_sr() const {
  std::lock_guard lock(last_sr_mutex_);
  return last_sr_;
}

void PlaybackPrefs::set_last_sr(std::optional<double> hz) {
  std::lock_guard lock(last_sr_mutex_);
  last_sr_ = hz;
}

TrackChannels PlaybackPrefs::track_channels() const {
  std::lock_guard lock(channels_mutex_);
  return track_channels_;
}

void PlaybackPrefs::set_track_channels(TrackChannels channels) {
  std::lock_guard lock(channels_mutex_);
  track_channels_ = channels;
}

void PlaybackPrefs::forget_track_channels() {
  std::lock_guard lock(channels_mutex_);
  track_channels_.known = false;
}

std::optional<std::string> PlaybackPrefs::loaded_path() const {
  std::lock_guard lock(format_mutex_);
  return loaded_path_;
}

nlohmann::ordered_json PlaybackPrefs::loaded_track() const {
  std::lock_guard lock(format_mutex_);
  return loaded_track_;
}

void PlaybackPrefs::set_loaded(std::optional<std::string> path, nlohmann::ordered_json track) {
  std::lock_guard lock(format_mutex_);
  loaded_path_ = std::move(path);
  loaded_track_ = std::move(track);
  // The new serial is what outdates the recorded play, even when the same file is loaded again: a
  // play kept under serial 3 no longer matches once this makes it 4.
  ++load_serial_;
}

Result<library::RecordPlayResult> PlaybackPrefs::record_loaded_play(
    int64_t track_id, const std::function<Result<library::RecordPlayResult>()>& record) {
  // Held while record runs, so a second page waits and then finds the first one's play. The
  // callback must not call record_loaded_play or note_listened, which take the same mutex.
  std::lock_guard turn(record_mutex_);
  uint64_t serial = 0;
  bool loaded = false;
  {
    std::lock_guard lock(format_mutex_);
    serial = load_serial_;
    const auto id = loaded_track_.is_object() ? loaded_track_.find("id") : loaded_track_.end();
    loaded = id != loaded_track_.end() && id->is_number_integer() && id->get<int64_t>() == track_id;
  }
  if (!loaded) return record();
  if (recorded_play_ && recorded_serial_ == serial) return *recorded_play_;
  auto reply = record();
  if (reply) {
    // Only a success is kept, so a failed recording is tried again on the next call. The serial is
    // the one read before recording, so a load that came in meanwhile leaves this play outdated at
    // once.
    recorded_serial_ = serial;
    recorded_play_ = *reply;
    recorded_play_->listened_seconds = 0.0;
  }
  return reply;
}

void PlaybackPrefs::note_listened(int64_t history_id, double seconds) {
  std::lock_guard turn(record_mutex_);
  if (recorded_play_ && recorded_play_->history_id == history_id) {
    recorded_play_->listened_seconds = seconds;
  }
}

std::optional<std::string> PlaybackPrefs::file_format_id() const {
  std::lock_guard lock(format_mutex_);
  return file_format_id_;
}

void PlaybackPrefs::set_file_format_id(std::optional<std::string> id) {
  std::lock_guard lock(format_mutex_);
  file_format_id_ = std::move(id);
}

uint64_t PlaybackPrefs::swap_device_generation(uint64_t generation) {
  std::lock_guard lock(generation_mutex_);
  // Read and write share one lock, so of two callers bringing the same new generation only one
  // sees the old value.
  const uint64_t old = last_device_generation_;
  last_device_generation_ = generation;
  return old;
}

// ---- routing operations ----

RoutingGuard lock_routing_or_recover(PlaybackPrefs& prefs) {
  RoutingGuard guard = prefs.lock_routing();
  if (guard.damaged()) {
    guard->hog_uid.reset();
    guard->hog_denied_reason.reset();
    guard->sr_failure_reason.reset();
  }
  return guard;
}

RoutingGuard lock_routing_for_exit(PlaybackPrefs& prefs) { return lock_routing_or_recover(prefs); }

Result<std::string> resolve_route_uid_live(const std::optional<std::string>& requested) {
  auto listed = engine::list_output_devices();
  if (!listed) return std::move(listed).take_error();

  struct Entry {
    std::string uid;
    bool is_default = false;
  };
  std::vector<Entry> entries;
  try {
    const auto list = nlohmann::json::parse(*listed);
    if (!list.is_array()) {
      return err(fmt::format("output device list unparsable: expected an array, found {}", list.type_name()));
    }
    for (const auto& e : list) {
      if (e.is_array() && e.size() == 2) {
        entries.push_back({e.at(0).get<std::string>(), e.at(1).get<bool>()});
      } else {
        // An array of another length also lands here, where at() with a key throws; one malformed
        // entry makes the whole list unparsable.
        entries.push_back({e.at("uid").get<std::string>(), e.at("isDefault").get<bool>()});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return err(fmt::format("output device list unparsable: {}", e.what()));
  }

  if (requested && !requested->empty()) {
    for (const auto& e : entries) {
      if (e.uid == *requested) return *requested;
    }
    // A missing requested device is an error, with no fallback to the default. held_device_gone in
    // status.cpp matches the start of this text, so the two must change together.
    return err(fmt::format("output device not found: {}", *requested));
  }
  for (const auto& e : entries) {
    if (e.is_default && !e.uid.empty()) return e.uid;
  }
  return err("no default output device");
}

void record_acquire_result(RoutingState& routing, const std::string& uid, const Result<bool>& result) {
  if (result && *result) {
    diag::record(fmt::format("[hog] acquired ownership on {}", uid));
    routing.hog_uid = uid;
    routing.hog_denied_reason.reset();
  } else if (result) {
    diag::record(fmt::format("[hog] acquire denied on {}: occupied", uid));
    routing.hog_denied_reason = std::string(kDeniedOccupied);
  } else {
    diag::record(fmt::format("[hog] acquire denied on {}: unsupported ({})", uid, result.error()));
    routing.hog_denied_reason = std::string(kDeniedUnsupported);
  }
}

void acquire_hog_for_route(RoutingState& routing) {
  if (routing.hog_uid) return;
  auto uid = resolve_route_uid_live(routing.selected_uid);
  if (!uid) return;
  record_acquire_result(routing, *uid, engine::set_hog_mode(*uid, true));
}

bool release_recorded_hog(RoutingState& routing) {
  routing.hog_denied_reason.reset();
  if (!routing.hog_uid) return true;
  auto released = engine::set_hog_mode(*routing.hog_uid, false);
  if (released && *released) {
    diag::record(fmt::format("[hog] released ownership on {}", *routing.hog_uid));
    routing.hog_uid.reset();
    return true;
  }
  // The hold stays recorded when the engine fails or declines, so a later call can try again.
  return false;
}

std::string optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

std::string optional_pid(const std::optional<int32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string rate_failure_reason(std::string_view error_text) {
  return std::string(error_text.starts_with("device does not support sample rate") ? kRateUnsupported
                                                                                   : kRateSetFailed);
}

}  // namespace kavro::app::playback
