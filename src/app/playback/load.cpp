/*
 * Takes a file from path to playback in a fixed order: refuse what cannot be decoded, plan,
 * prepare the device, load, then push the settings. The plan is made once, before the device or
 * the engine is changed, and the later steps read it. A failure while preparing or loading ends
 * the load, whereas a setting the engine refuses is only logged or recorded. The routing state
 * stays locked from the first step to the last.
 */
#include "src/app/playback/load.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavro-engine/src/player.hpp"
#include "kavro-engine/src/probe.hpp"
#include "platform/fs/path.hpp"
#include "src/app/diag.hpp"
#include "src/app/motion_bridge.hpp"
#include "src/app/playback/equaliser.hpp"
#include "src/app/playback/ogg_gate.hpp"
#include "src/app/playback/render_policy.hpp"
#include "src/app/wire/library_json.hpp"
#include "src/common/log.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app::playback {

namespace {

using engine::ZazevAdaduv;
using json = nlohmann::ordered_json;

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

bool is_dsf_path(std::string_view path) { return files::has_extension(path, "dsf"); }

// What the load decided about the device and learnt about the file before
// touching either.
struct LoadPlan {
  // Empty when the live list does not resolve. Exclusive access is compared and taken with this id
  // alone, never with the stored choice.
  std::optional<std::string> live_uid;
  // The live id or else the stored choice; used to read and set the device rate.
  std::optional<std::string> route;
  // True only if the caller gave a file rate, which is why prepare_device may read that rate
  // unchecked.
  bool switch_needed = false;
  bool dsf = false;
  bool ec3 = false;
  Result<engine::FileProbeInfo> probe;
};

Status refuse_unplayable_ogg(const std::string& path) {
  // Other file types pass without asking for the capability, so they do not trigger its probe.
  if (!is_ogg_extension(path)) return {};
  switch (ogg_capability()) {
    case OggCapability::Unsupported:
      return err("ogg:unsupported");
    case OggCapability::SamplesUnavailable:
      return err("ogg:samples-unavailable");
    case OggCapability::Supported:
      break;
  }
  return {};
}

bool device_rate_switch_needed(const std::optional<std::string>& route, double file_sr,
                               std::optional<double> last_sr) {
  const auto device_rate = engine::get_device_sample_rate(route);
  if (!finite_positive(file_sr)) return false;
  // Half a hertz absorbs rounding: 44100 against 48000 differs by 3900 and needs a switch, while
  // 44100 against 44100.2 does not.
  if (device_rate && finite_positive(*device_rate)) return std::abs(file_sr - *device_rate) > 0.5;
  // With no readable device rate, the last loaded file's rate stands in for it. If that is missing
  // too, a switch is assumed to be needed.
  return !last_sr || std::abs(file_sr - *last_sr) > 0.5;
}

LoadPlan plan_load(const RoutingState& routing, const PlaybackPrefs& prefs, const std::string& path,
                   std::optional<double> file_sr) {
  // Read here because load_engine clears it later.
  const std::optional<double> last_sr = prefs.last_sr();
  const bool auto_sr = prefs.auto_sr.load();

  // The device calls address the live route, or the stored choice when the
  // live list does not resolve.
  std::optional<std::string> live_uid;
  if (auto uid = resolve_route_uid_live(routing.selected_uid)) live_uid = *uid;
  std::optional<std::string> route = live_uid ? live_uid : routing.selected_uid;

  const bool switch_needed =
      auto_sr && file_sr && device_rate_switch_needed(route, *file_sr, last_sr);

  const bool dsf = is_dsf_path(path);
  auto probe = engine::probe_file_info(path);
  // Known only from the probe, so a failed probe leaves this false; DSF is told by the extension
  // instead.
  const bool ec3 = probe && probe->format_id == "ec-3";
  return LoadPlan{std::move(live_uid), std::move(route), switch_needed, dsf, ec3, std::move(probe)};
}

// Frees the device held for the previous file when the new one needs another
// device or rate, and sets the device to the file's rate.
Status prepare_device(RoutingState& routing, const LoadPlan& plan, std::optional<double> file_sr) {
  // Example: with A held, a live route to B releases A, and so does a rate switch on A itself. If
  // the live route is unknown and no switch is needed, the hold stays.
  if (routing.hog_uid &&
      ((plan.live_uid && *plan.live_uid != *routing.hog_uid) || plan.switch_needed)) {
    // Copied first because the release works on the routing state itself, and the message still
    // needs the name.
    const std::string held = *routing.hog_uid;
    if (!release_recorded_hog(routing)) {
      return err(
          fmt::format("could not release exclusive hold on the previous output device ({}); load "
                      "aborted — stop playback or turn off exclusive mode, then retry",
                      held));
    }
  }

  // DSF and E-AC-3 files leave the device rate alone, though a needed switch has already released
  // the hold above.
  if (plan.switch_needed && !plan.dsf && !plan.ec3) {
    auto set = engine::set_device_sample_rate(plan.route, *file_sr);
    if (set) {
      routing.sr_failure_reason.reset();
    } else {
      // A failed rate change does not stop the load; the reason is kept in the routing state.
      routing.sr_failure_reason = rate_failure_reason(set.error());
    }
  }
  return {};
}

Result<PositionPayload> load_engine(ZazevAdaduv& player, PlaybackPrefs& prefs,
                                    const RoutingState& routing, const std::string& path) {
  // Cleared before the attempt, so after a failed load the next plan does not compare with the
  // rate of an earlier file.
  prefs.set_last_sr(std::nullopt);

  auto loaded = player.load(path);
  if (!loaded) return std::move(loaded).take_error();
  const PositionPayload position{loaded->position, loaded->duration};

  (void)sync_output_limiter(player);

  if (routing.selected_uid) {
    // A refusal is returned as the load's error, and push_settings is then not run.
    if (auto set = player.set_output_device(*routing.selected_uid); !set)
      return std::move(set).take_error();
  }
  return position;
}

// The channel count comes from the file, or from the library when the probe
// cannot tell.
TrackChannels loaded_track_channels(const LoadPlan& plan, library::LibraryDb& db,
                                    const std::string& path) {
  TrackChannels channels;
  // A count of 0 is treated like a failed probe and sends the question to the library.
  if (plan.probe && plan.probe->channels != 0) {
    channels = {true, plan.probe->channels};
  } else if (auto row = db.track_by_path(path); !row) {
    log("[render-mode] library lookup for the loaded track's channel count failed: {}",
        row.error());
  } else if (*row && (*row)->channels > 0) {
    log("[render-mode] file probe failed to report a channel count; using the library DB's ch={}",
        (*row)->channels);
    channels = {true, (*row)->channels};
  }
  // Stays at its default when neither source gives a count, and the render policy then leaves the
  // mode alone.
  return channels;
}

void record_loaded_track(PlaybackPrefs& prefs, library::LibraryDb& db, const LoadPlan& plan,
                         const std::string& path, std::optional<double> file_sr) {
  std::optional<double> rate = file_sr;
  if (plan.probe && plan.probe->sample_rate && finite_positive(*plan.probe->sample_rate)) {
    // The probed rate wins over the caller's: if the page says 44100 and the probe 48000, 48000 is
    // recorded.
    rate = plan.probe->sample_rate;
  }
  prefs.set_last_sr(rate);

  prefs.set_track_channels(loaded_track_channels(plan, db, path));
  prefs.set_file_format_id(plan.probe ? std::optional<std::string>(plan.probe->format_id)
                                      : std::nullopt);
  // Stays null for a file that is not in the library or when the lookup fails.
  json loaded_row = nullptr;
  if (auto row = db.track_by_path(path); row && *row) loaded_row = **row;
  prefs.set_loaded(path, std::move(loaded_row));
}

void push_settings(ZazevAdaduv& player, RoutingState& routing, const LoadPlan& plan,
                   const LoadSettings& s, const std::string& path, std::optional<double> file_sr) {
  if (!apply_stored_to_engine(player, s.eq) && s.eq.armed()) {
    log("[eq] engine did not apply the stored AutoEq preset on this playback path (signal stays "
        "direct)");
  }

  // Must come before the render mode policy, which reads the channel count recorded here.
  record_loaded_track(s.prefs, s.db, plan, path, file_sr);

  const bool tracking = s.ht.enabled();
  if (auto set = player.set_spatial_head_tracking(tracking); !set) {
    diag::record_and_log(
        fmt::format("[head-tracking] engine did not take the head-tracking preference ({}); "
                    "spatial rendering stays at the "
                    "engine default: {}",
                    tracking ? "on" : "off", set.error()));
  }

  if (plan.dsf || plan.ec3) {
    // The policy is skipped for these files, so a notice about an earlier file's render mode has
    // to be cleared here.
    s.multich.set_notice(std::nullopt);
  } else {
    run_render_mode_policy(player, s.prefs, s.multich, routing.selected_uid);
  }

  apply_lfe_downmix_gain(player, s.lfe);
  apply_crossfeed_mode(player, s.crossfeed);

  // Taken last, after the rate and the output device are set, and only if no hold is already
  // recorded. A hold kept from the previous file is thus not requested again.
  if (s.prefs.exclusive.load() && plan.live_uid && !routing.hog_uid) {
    record_acquire_result(routing, *plan.live_uid, engine::set_hog_mode(*plan.live_uid, true));
  }
}

Result<PositionPayload> prepare_load_and_push(ZazevAdaduv& player, RoutingState& routing,
                                              const LoadPlan& plan, const LoadSettings& s,
                                              const std::string& path,
                                              std::optional<double> file_sr) {
  if (auto prepared = prepare_device(routing, plan, file_sr); !prepared)
    return std::move(prepared).take_error();
  auto position = load_engine(player, s.prefs, routing, path);
  if (!position) return position;
  push_settings(player, routing, plan, s, path, file_sr);
  return position;
}

}  // namespace

Result<PositionPayload> load_for_playback(const std::string& path, std::optional<double> file_sr,
                                          const std::shared_ptr<ZazevAdaduv>& player,
                                          const LoadSettings& settings) {
  RoutingGuard routing = lock_routing_or_recover(settings.prefs);
  // Comes before the motion bridge is stopped and the device is touched, so a refused file leaves
  // both as they were.
  if (auto refused = refuse_unplayable_ogg(path); !refused) return std::move(refused).take_error();

  motion_bridge_stop();
  const LoadPlan plan = plan_load(*routing, settings.prefs, path, file_sr);
  Result<PositionPayload> reply =
      prepare_load_and_push(*player, *routing, plan, settings, path, file_sr);

  // Runs after a failed load as well, since the bridge was stopped above and the engine's current
  // mode decides whether it starts again.
  head_tracking_follow_up(player, settings.ht);
  return reply;
}

}  // namespace kavro::app::playback
