/*
 * Gathers one picture of the signal path from the routing state, the engine and the preferences,
 * and writes it as JSON. take_playback_status copies the routing state under its lock and queries
 * the devices from that copy; its helpers then fill one PlaybackStatus in turn, later ones reading
 * fields set by earlier ones. Taking a snapshot also changes state: a lost hold is struck from the
 * routing record, and a changed device generation can lead to a new acquire. The caller must not
 * hold a routing guard, since the helpers lock the same mutex.
 */
#include "src/app/playback/status.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kavro-engine/src/player.hpp"
#include "platform/audio/hw.hpp"
#include "platform/system/system.hpp"
#include "src/app/diag.hpp"

namespace kavro::app::playback {

namespace {

using json = nlohmann::ordered_json;

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

template <class T>
json optional_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    return number_or_null(static_cast<double>(*v));
  } else {
    return json(*v);
  }
}

// Zero stands for an unknown rate: none, NaN, infinity, zero and negative values all end up there,
// and read_rates tests for more than 0.
double usable_rate(const std::optional<double>& hz) { return hz && std::isfinite(*hz) && *hz > 0 ? *hz : 0.0; }

std::optional<int32_t> owner_of(const std::string& uid) {
  // A failed query and a device without an owner both give none, so callers cannot tell them
  // apart.
  auto owner = engine::device_hog_owner_pid(uid);
  return owner ? *owner : std::nullopt;
}

// Forgets a hold another process has taken away, unless the lock is damaged.
void record_loss(PlaybackPrefs& prefs) {
  RoutingGuard routing = prefs.lock_routing();
  if (routing.damaged()) return;
  routing->hog_uid.reset();
  routing->hog_denied_reason = std::string(kDeniedLost);
}

}  // namespace

void to_json(json& j, const PlaybackStatus& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output. Empty optionals are written as null, not left out.
  j = json::object();
  j["deviceSr"] = number_or_null(s.device_sr);
  j["fileSr"] = number_or_null(s.file_sr);
  j["srKnown"] = s.sr_known;
  j["bitPerfect"] = s.bit_perfect;
  j["exclusive"] = s.exclusive;
  j["srMatched"] = s.sr_matched;
  j["hogAcquired"] = s.hog_acquired;
  j["selectedOutputUid"] = optional_json(s.selected_output_uid);
  j["hogDeniedReason"] = optional_json(s.hog_denied_reason);
  j["srMismatchReason"] = optional_json(s.sr_mismatch_reason);
  j["deviceVolume"] = optional_json(s.device_volume);
  j["deviceBitDepth"] = optional_json(s.device_bit_depth);
  j["underruns"] = s.underruns;
  j["deviceGeneration"] = s.device_generation;
  j["eqActive"] = s.eq_active;
  j["eqProfileName"] = optional_json(s.eq_profile_name);
  j["renderMode"] = s.render_mode;
  j["renderModeNotice"] = optional_json(s.render_mode_notice);
  j["fileFormatId"] = optional_json(s.file_format_id);
  j["headTracking"] = s.head_tracking;
  j["isDsd"] = s.is_dsd;
  j["dsdLabel"] = optional_json(s.dsd_label);
  j["dopCarrierHz"] = optional_json(s.dop_carrier_hz);
  j["renderPath"] = s.render_path;
  j["actualChannels"] = optional_json(s.actual_channels);
  j["crossfeedMode"] = s.crossfeed_mode;
  j["loadedPath"] = optional_json(s.loaded_path);
  j["loadedTrack"] = s.loaded_track;
  j["virtualFallback"] = s.virtual_fallback;
}

std::optional<std::string> eq_profile_name(const std::optional<std::string>& profile_id) {
  if (!profile_id) return std::nullopt;
  std::string_view rest = *profile_id;
  for (int cut = 0; cut < 2; ++cut) {
    const size_t slash = rest.find('/');
    // Fewer than two slashes cut less: "a/b/c/d" gives "c/d", "a/b" gives "b" and an id without a
    // slash stays whole, while "a/b/" leaves nothing.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

namespace {

// The routing state as it stands; a damaged lock reads as empty.
RoutingState routing_as_seen(PlaybackPrefs& prefs) {
  RoutingState seen;
  RoutingGuard routing = prefs.lock_routing();
  if (routing.damaged()) {
    // The copy stays empty, without even the chosen device, so this snapshot looks at the default
    // route; the stored choice itself is kept.
    routing->hog_uid.reset();
    routing->hog_denied_reason.reset();
    routing->sr_failure_reason.reset();
  } else {
    seen = *routing;
  }
  return seen;
}

// The device list no longer has the device (a list that cannot be read
// says nothing).
bool held_device_gone(const std::string& uid) {
  auto resolved = resolve_route_uid_live(uid);
  // Relies on the error text of resolve_route_uid_live; other failures, such as an unparsable
  // list, do not count as a loss.
  return !resolved && resolved.error().starts_with("output device not found");
}

// Who owns the live route, and whether our hold was taken away.
void check_exclusive_hold(PlaybackPrefs& prefs, const RoutingState& seen,
                          const std::optional<std::string>& live, int32_t self, PlaybackStatus& s) {
  std::optional<int32_t> owner;
  if (live) owner = owner_of(*live);
  s.hog_acquired = owner == self;
  // A loss here needs a recorded hold on this very route and a known foreign owner. With our pid
  // 100, a hold recorded on "A" and owner 200 on "A", the hold is lost; with no owner readable,
  // the next branch checks whether the held device is still listed.
  if (live && !s.hog_acquired && seen.hog_uid == live && owner) {
    diag::record(fmt::format("[hog] lost lock detected on route={} (recorded_owner={}, live_pid={})",
                             optional_text(live), optional_text(seen.hog_uid), optional_pid(owner)));
    record_loss(prefs);
    s.hog_denied_reason = std::string(kDeniedLost);
  } else if (!s.hog_acquired && seen.hog_uid && held_device_gone(*seen.hog_uid)) {
    // The held device went away (unplugged, its server gone): the hold is
    // lost as surely as when another program takes it.
    diag::record(fmt::format("[hog] lost lock detected on route={} (recorded_owner={}, live_pid={})",
                             optional_text(live), optional_text(seen.hog_uid), optional_pid(std::nullopt)));
    record_loss(prefs);
    s.hog_denied_reason = std::string(kDeniedLost);
  } else {
    s.hog_denied_reason = s.hog_acquired ? std::nullopt : seen.hog_denied_reason;
  }
}

void read_rates(const PlaybackPrefs& prefs, const RoutingState& seen,
                const std::optional<std::string>& live, std::optional<double> file_sr,
                PlaybackStatus& s) {
  std::optional<double> device_rate;
  if (auto hz = engine::get_device_sample_rate(live ? live : seen.selected_uid)) device_rate = *hz;
  const std::optional<double> last_sr = prefs.last_sr();
  // The stored rate wins over the page's whenever one is set, even an unusable one: a stored 0
  // makes the file rate unknown instead of falling back to file_sr.
  const std::optional<double> file_rate = last_sr ? last_sr : file_sr;
  s.file_sr = usable_rate(file_rate);
  s.device_sr = usable_rate(device_rate);
  s.sr_known = s.device_sr > 0 && s.file_sr > 0;
  // Half a hertz of slack absorbs fractional readings: 44100 against 44100.4 matches, against
  // 48000 does not.
  s.sr_matched = s.sr_known && std::abs(s.file_sr - s.device_sr) <= 0.5;
  s.bit_perfect = prefs.auto_sr.load();
  s.exclusive = prefs.exclusive.load();
  if (s.sr_known && !s.sr_matched) {
    // A recorded failure is shown only while bit-perfect playback is on; with it on and no failure
    // recorded, the cause is reported as unknown.
    if (!s.bit_perfect) {
      s.sr_mismatch_reason = "bitperfect-off";
    } else if (seen.sr_failure_reason) {
      s.sr_mismatch_reason = seen.sr_failure_reason;
    } else {
      s.sr_mismatch_reason = "external-reclock-unknown";
    }
  }
}

// The device's own readings, and the engine's count of its underruns and
// changes.
void read_device(engine::ZazevAdaduv& player, const std::optional<std::string>& live,
                 PlaybackStatus& s) {
  if (live) {
    if (auto v = engine::device_output_volume(*live); v && *v) s.device_volume = static_cast<double>(**v);
    if (auto b = engine::device_physical_bit_depth(*live); b && *b) s.device_bit_depth = **b;
  }
  s.underruns = player.underrun_count();
  s.device_generation = player.device_generation();
}

// A device change: take exclusive access again when it is wanted.
void follow_device_change(PlaybackPrefs& prefs, const RoutingState& seen,
                          const std::optional<std::string>& live, int32_t self, PlaybackStatus& s) {
  // Swapped before the checks below, so a change is used up even if exclusive access is off at the
  // time. The stored value starts at 0, so a first snapshot with generation 3 counts as a change.
  const uint64_t before = prefs.swap_device_generation(s.device_generation);
  if (before == s.device_generation) return;
  diag::record(
      fmt::format("[device] generation changed from {} to {}", before, s.device_generation));
  if (!live || !s.exclusive) return;
  {
    // This guard must be gone before record_loss below locks the same mutex. acquire_hog_for_route
    // does nothing while a hold is still recorded.
    RoutingGuard routing = lock_routing_or_recover(prefs);
    acquire_hog_for_route(*routing);
  }
  const std::optional<int32_t> owner_now = owner_of(*live);
  if (owner_now == self) {
    s.hog_acquired = true;
    s.hog_denied_reason.reset();
  } else if (seen.hog_uid == live && owner_now) {
    // Stores the lost reason over the one a refused attempt may just have left.
    record_loss(prefs);
    s.hog_acquired = false;
    s.hog_denied_reason = std::string(kDeniedLost);
  }
}

void read_rendering(const PlaybackPrefs& prefs, engine::ZazevAdaduv& player,
                    const MultichPrefs& multich, PlaybackStatus& s) {
  s.render_mode = player.render_mode();
  s.render_mode_notice = multich.notice();
  s.file_format_id = prefs.file_format_id();
  const std::optional<bool> tracking = player.head_tracking_engaged();
  s.head_tracking = tracking ? (*tracking ? 1 : 0) : -1;
  s.render_path = std::string(player.render_path());
  s.actual_channels = player.meter_channel_count();
  s.crossfeed_mode = player.crossfeed_mode();
  s.loaded_path = prefs.loaded_path();
  s.loaded_track = prefs.loaded_track();
  s.virtual_fallback = hw::audio_system_fell_back();
}

}  // namespace

PlaybackStatus take_playback_status(PlaybackPrefs& prefs, engine::ZazevAdaduv& player,
                                    const EqPrefs& eq, const MultichPrefs& multich,
                                    std::optional<double> file_sr) {
  PlaybackStatus s;
  const RoutingState seen = routing_as_seen(prefs);

  std::optional<std::string> live;
  // A route that cannot be resolved leaves live empty, and the snapshot goes on without owner,
  // volume and bit depth.
  if (auto uid = resolve_route_uid_live(seen.selected_uid)) live = *uid;
  const int32_t self = sys::process_id();
  check_exclusive_hold(prefs, seen, live, self, s);

  read_rates(prefs, seen, live, file_sr, s);
  s.selected_output_uid = seen.selected_uid;

  s.eq_active = eq.active(player);
  s.eq_profile_name = eq_profile_name(eq.profile_id());

  if (auto dop = player.dop_info()) {
    s.is_dsd = true;
    s.dsd_label = dop->first;
    s.dop_carrier_hz = dop->second;
  }

  // Comes before follow_device_change, which needs the generation read here, the exclusive flag
  // from read_rates and the hold fields from check_exclusive_hold, and may overwrite the latter.
  read_device(player, live, s);
  follow_device_change(prefs, seen, live, self, s);
  read_rendering(prefs, player, multich, s);
  return s;
}

}  // namespace kavro::app::playback
