// The front end's handle on playback: transport and queries passed through to
// the player façade; the load, which prepares the output device for the file
// (exclusive access, the device rate for bit-perfect playback) and pushes
// every stored playback setting into the new engine; output routing; the DSP
// preferences; and the status snapshot. All synchronous.

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kavro-engine/src/player.hpp"
#include "platform/fs/fs.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/diag.hpp"
#include "src/app/head_tracker.hpp"
#include "src/app/motion_bridge.hpp"
#include "src/app/playback/equaliser.hpp"
#include "src/app/playback/load.hpp"
#include "src/app/playback/render_policy.hpp"
#include "src/app/playback/routing.hpp"
#include "src/app/playback/status.hpp"
#include "src/app/preferences.hpp"
#include "src/app/ui_event_sink.hpp"
#include "src/app/wire/command_json.hpp"
#include "src/common/log.hpp"
#include "src/library/head_tracker_setting.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app::commands {

namespace {

using engine::ZazevAdaduv;
using library::LibraryDb;
using playback::PlaybackPrefs;
using playback::RoutingGuard;

using PlayerP = std::shared_ptr<ZazevAdaduv>;
using PrefsP = std::shared_ptr<PlaybackPrefs>;

// Has to match the engine's error text exactly. player_set_output_device compares against it to
// tell a player without a file from a real failure, and a changed wording would make choosing a
// device before the first load fail.
constexpr std::string_view kNothingLoaded = "No audio file is loaded";

// The engine and the app each have a type of this name; this copies the engine's two numbers into
// the one that is sent to the page.
PositionPayload reply_position(const engine::PositionPayload& p) { return {p.position, p.duration}; }

// Guards sample rates before they are compared or set: NaN, infinities, zero and negative numbers
// are all refused.
bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// ---- pass-through commands ----

Status player_play(PlayerP player) { return player->play(); }
Status player_pause(PlayerP player) { return player->pause(); }
Status player_seek(double position, PlayerP player) { return player->seek(position); }

std::optional<PositionPayload> player_position(PlayerP player) {
  // An empty position means that no file is loaded. Other commands here use the same call as their
  // test for a loaded file.
  auto p = player->position();
  if (!p) return std::nullopt;
  return reply_position(*p);
}

bool player_is_playing(PlayerP player) { return player->is_playing(); }
Status player_set_volume(double volume, PlayerP player) { return player->set_volume(volume); }
std::optional<std::string> player_meter_json(PlayerP player) { return player->meter_json(); }
Result<std::string> player_list_output_devices() { return engine::list_output_devices(); }

// Null when the loaded file has no ADM object data (also for its count: no
// data is not the same as no objects).
std::optional<engine::adm::AdmVisualData> player_adm_visual(PlayerP player) {
  return player->adm_visual();
}

std::optional<uint64_t> player_adm_object_count(PlayerP player) {
  auto visual = player->adm_visual();
  if (!visual) return std::nullopt;
  // A file with object data but no objects gives 0, while one without such data has already
  // returned empty above.
  return visual->objects.size();
}

// ---- load and stop ----

Result<PositionPayload> player_load(std::string path, std::optional<double> file_sr, PlayerP player,
                                    PrefsP prefs, std::shared_ptr<EqPrefs> eq,
                                    std::shared_ptr<MultichPrefs> multich, std::shared_ptr<LfePrefs> lfe,
                                    std::shared_ptr<CrossfeedPrefs> crossfeed,
                                    std::shared_ptr<HeadTrackingPrefs> ht, std::shared_ptr<LibraryDb> db) {
  // Checked before any device or engine work, so a refused path leaves the current playback and
  // output as they are.
  if (auto s = regular_file_only(path, "play"); !s) return std::move(s).take_error();
  // The preferences are passed as a braced list and matched by position, so their order here has
  // to follow the receiving type. The shared pointers in the parameters keep the objects alive for
  // the whole call.
  return playback::load_for_playback(path, file_sr, player,
                                     {*prefs, *eq, *multich, *lfe, *crossfeed, *ht, *db});
}

// Gives the device back, forgets what belonged to the loaded file and then stops the engine. A
// failed release does not keep playback from stopping; the reply is a success either way.
Status player_stop(PlayerP player, PrefsP prefs) {
  {
    // The inner block limits the routing lock to the release. It is free again before the motion
    // bridge and the player are touched.
    RoutingGuard routing = playback::lock_routing_or_recover(*prefs);
    (void)playback::release_recorded_hog(*routing);
  }
  motion_bridge_stop();
  // The sample rate, channels, format id and loaded file are cleared together. A rate left behind
  // would still be applied by a later device switch in bit-perfect mode.
  prefs->set_last_sr(std::nullopt);
  prefs->forget_track_channels();
  prefs->set_file_format_id(std::nullopt);
  prefs->set_loaded(std::nullopt, nullptr);
  player->stop();
  return {};
}

// ---- output routing ----

Status player_set_output_device(std::optional<std::string> uid, PlayerP player, PrefsP prefs,
                                std::shared_ptr<MultichPrefs> multich, std::shared_ptr<EqPrefs> eq,
                                std::shared_ptr<HeadTrackingPrefs> ht) {
  // Held until the function returns, so that no other command changes the route or the exclusive
  // hold between the steps of the switch.
  RoutingGuard routing = playback::lock_routing_or_recover(*prefs);
  motion_bridge_stop();
  // An empty uid is treated like a missing one: both mean that no particular device was asked for.
  const std::optional<std::string> requested = uid && !uid->empty() ? uid : std::nullopt;

  // Filled by the lambda below. Its early returns leave only the lambda, so the head tracking
  // follow-up after it runs for a refused switch as well as for a completed one.
  Status reply;
  [&] {
    // Finds the concrete device behind the request, which is needed for the rate and the exclusive
    // hold even when no device was named. If none is found, nothing has been released or switched
    // yet.
    auto resolved = playback::resolve_route_uid_live(requested);
    if (!resolved) {
      reply = std::move(resolved).take_error();
      return;
    }
    // Noted before the switch starts. Exclusive access is taken on the new device only if the mode
    // is on and a file is loaded at this point.
    const bool exclusive_playback = prefs->exclusive.load() && player->position().has_value();

    // The old device has to be given back before the player moves. If that fails, the switch ends
    // here and the message names the device that is still held.
    if (!playback::release_recorded_hog(*routing)) {
      reply = err(fmt::format("could not release exclusive hold on the current output device ({}); output stays "
                              "on it — stop playback or turn off exclusive mode, then retry",
                              routing->hog_uid.value_or("")));
      return;
    }

    // DSD sent as DoP sets up its own device rate; this build plays none.
    std::optional<std::string> pending_reason;
    // The rate is set before the player moves to the device, and only in bit-perfect mode with a
    // known file rate. A failure does not stop the switch; its reason is kept and recorded once
    // the switch has gone through.
    if (const auto last_sr = prefs->last_sr(); prefs->auto_sr.load() && last_sr) {
      if (auto set = engine::set_device_sample_rate(*resolved, *last_sr); !set) {
        pending_reason = playback::rate_failure_reason(set.error());
      }
    }

    // The player gets the request and not the resolved uid, so a request for no particular device
    // stays one. Having no file loaded is accepted, which lets the user choose the output before
    // the first load.
    if (auto set = player->set_output_device(requested); !set && set.error() != kNothingLoaded) {
      reply = std::move(set).take_error();
      return;
    }

    diag::record(fmt::format("[route] switched route to {} (requested: {})", *resolved,
                             playback::optional_text(requested)));
    // Recorded only after the player has accepted the device, so a refused switch keeps the
    // earlier selection. The request is stored and not the resolved device, because later commands
    // resolve it again at the time they need it.
    routing->selected_uid = requested;

    // The release above must have left no hold on record before a new one is taken. The outcome is
    // recorded in the routing state, and a failure does not fail the command.
    if (!routing->hog_uid && exclusive_playback) {
      playback::record_acquire_result(*routing, *resolved, engine::set_hog_mode(*resolved, true));
    }
    // Written even when empty, so a switch without a rate problem clears the reason left by an
    // earlier one.
    routing->sr_failure_reason = pending_reason;
    // Runs after the player has moved, since the way of rendering is chosen for the newly
    // requested device.
    playback::run_render_mode_policy(*player, *prefs, *multich, requested);

    // A preset that was not applied is only logged, and only if the equaliser is armed; the switch
    // still counts as done.
    if (!playback::apply_stored_to_engine(*player, *eq) && eq->armed()) {
      log("[eq] engine did not apply the stored AutoEq preset on this device-switch path (signal stays direct)");
    }
  }();

  // The motion bridge was stopped at the start, so this has to run on every way out, including the
  // failed ones.
  playback::head_tracking_follow_up(player, *ht);
  return reply;
}

// The choice is stored in any case; the device rate is changed at once only if there is a file
// whose rate can be matched.
void player_set_bitperfect(bool enabled, PlayerP player, PrefsP prefs) {
  RoutingGuard routing = playback::lock_routing_or_recover(*prefs);
  prefs->auto_sr.store(enabled);
  const std::optional<double> last_sr = prefs->last_sr();
  // An earlier rate failure is dropped whichever way the setting is switched, so the status does
  // not go on showing it.
  routing->sr_failure_reason.reset();
  // Switching off ends here too, which leaves the device at its current rate.
  if (!enabled || !player->position() || !last_sr || !finite_positive(*last_sr)) return;
  auto uid = playback::resolve_route_uid_live(routing->selected_uid);
  if (!uid) return;
  const auto device_rate = engine::get_device_sample_rate(*uid);
  // The rate is set when the current one cannot be read, is not usable or is more than 0.5 Hz
  // away. 44100.2 against 44100 is left alone, which avoids a needless device change; 48000
  // against 44100 is corrected.
  if (!device_rate || !finite_positive(*device_rate) || std::abs(*device_rate - *last_sr) > 0.5) {
    (void)engine::set_device_sample_rate(*uid, *last_sr);
  }
}

void player_set_exclusive(bool enabled, PlayerP player, PrefsP prefs) {
  RoutingGuard routing = playback::lock_routing_or_recover(*prefs);
  // The exchange returns the old value, so only a real change acts. Sending the same value twice
  // neither releases nor acquires anything.
  const bool before = prefs->exclusive.exchange(enabled);
  if (before && !enabled) {
    (void)playback::release_recorded_hog(*routing);
  } else if (!before && enabled && player->position()) {
    // Without a loaded file only the preference is set, and the device stays shared for now.
    playback::acquire_hog_for_route(*routing);
  }
}

// ---- DSP preferences ----

template <size_t N>
std::optional<uint8_t> index_of(const std::array<std::string_view, N>& texts, std::string_view value) {
  // The position in the array is what the preferences keep in memory, so the text has to match an
  // entry exactly, upper and lower case included. The index is stored in 8 bits, which limits an
  // array to 256 entries.
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == value) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// The way back from a stored index to the page's text. An index beyond the array gives the first
// entry, so that entry serves as the fallback and the array must not be empty.
template <size_t N>
std::string text_of(const std::array<std::string_view, N>& texts, uint8_t index) {
  return std::string(index < N ? texts[index] : texts[0]);
}

Status player_set_multich_out(std::string mode, PlayerP player, PrefsP prefs,
                              std::shared_ptr<MultichPrefs> multich, std::shared_ptr<LibraryDb> db,
                              std::shared_ptr<HeadTrackingPrefs> ht) {
  // An unknown mode is refused before the database, the preferences or the motion bridge are
  // touched.
  const auto index = index_of(kMultichSettings, mode);
  if (!index) {
    return err(fmt::format(R"(unknown multichannel output mode: {} (expected "downmix", "binaural" or "spatial"))",
                           mode));
  }
  // The database comes first: if storing fails, the mode in memory and the engine keep their old
  // state and agree with what is stored.
  Status reply = db->set_multich_out(mode);
  if (reply) {
    multich->set_mode(*index);
    // The lock lasts only to the end of this block, which covers reading the selected device and
    // choosing the render mode for it. It is free again when the head tracking follow-up runs.
    RoutingGuard routing = playback::lock_routing_or_recover(*prefs);
    motion_bridge_stop();
    playback::run_render_mode_policy(*player, *prefs, *multich, routing->selected_uid);
  }
  // Runs after a failed store as well; the reply still carries the database's error.
  playback::head_tracking_follow_up(player, *ht);
  return reply;
}

std::string player_multich_out(std::shared_ptr<MultichPrefs> multich) {
  return text_of(kMultichSettings, multich->mode());
}

Status player_set_crossfeed_mode(std::string value, PlayerP player, std::shared_ptr<CrossfeedPrefs> crossfeed,
                                 std::shared_ptr<LibraryDb> db) {
  const auto index = index_of(kCrossfeedSettings, value);
  if (!index) {
    return err(fmt::format(R"(unknown crossfeed mode: {} (expected "off", "mild", "medium" or "strong"))", value));
  }
  // Stored before the value in memory changes, so a failed write leaves both the preference and
  // the sound as they were.
  if (auto stored = db->set_crossfeed_mode(value); !stored) return stored;
  crossfeed->set_mode(*index);
  // The engine is touched only when a file is loaded. Otherwise the value waits in the
  // preferences, which player_load receives.
  if (player->position()) playback::apply_crossfeed_mode(*player, *crossfeed);
  return {};
}

std::string player_crossfeed_mode(std::shared_ptr<CrossfeedPrefs> crossfeed) {
  return text_of(kCrossfeedSettings, crossfeed->mode());
}

Status player_set_lfe_downmix_gain(std::string value, PlayerP player, std::shared_ptr<LfePrefs> lfe,
                                   std::shared_ptr<LibraryDb> db) {
  // The values are compared as texts and not as numbers: "-3" is accepted, "-3.0" is not.
  const auto index = index_of(kLfeGainSettings, value);
  if (!index) {
    return err(fmt::format(R"(unknown LFE downmix gain: {} (expected "off", "0", "-3", "-6" or "-10"))", value));
  }
  // The same order as for the crossfeed: database, then memory, then the engine if a file is
  // loaded. The database gets the text and the preferences get the index.
  if (auto stored = db->set_lfe_downmix_gain(value); !stored) return stored;
  lfe->set_index(*index);
  if (player->position()) playback::apply_lfe_downmix_gain(*player, *lfe);
  return {};
}

std::string player_lfe_downmix_gain(std::shared_ptr<LfePrefs> lfe) { return text_of(kLfeGainSettings, lfe->index()); }

// The engine's refusal is a warning for the page, not a failure.
Result<std::optional<std::string>> player_set_spatial_head_tracking(bool enabled, PlayerP player,
                                                                    std::shared_ptr<HeadTrackingPrefs> ht,
                                                                    std::shared_ptr<LibraryDb> db) {
  // Only a failed write to the database ends the command with an error; nothing has changed in
  // memory or in the engine by then.
  if (auto stored = db->set_spatial_head_tracking(enabled ? "on" : "off"); !stored) {
    return std::move(stored).take_error();
  }
  ht->set_enabled(enabled);
  // Stopped for both values. When head tracking is switched on, the follow-up below takes over
  // from a stopped bridge.
  motion_bridge_stop();
  std::optional<std::string> warning;
  if (player->position()) {
    if (auto set = player->set_spatial_head_tracking(enabled); !set) warning = set.error();
  }
  // After switching off, the pose is set back to zero, so the sound does not stay turned to the
  // last head position.
  if (enabled) {
    playback::head_tracking_follow_up(player, *ht);
  } else {
    (void)player->set_head_pose(0, 0, 0);
  }
  // Empty when the engine accepted the change, and also when no file is loaded and it was not
  // asked. The setting itself is stored in either case.
  return warning;
}

bool player_spatial_head_tracking(std::shared_ptr<HeadTrackingPrefs> ht) { return ht->enabled(); }

// The desktop head tracker's UDP port, none for no tracker. Taken at once: a
// tracker that is listening moves to the new port, and with a file loaded
// head tracking starts again on it.
Status player_set_head_tracker_port(std::optional<int64_t> port, PlayerP player,
                                    std::shared_ptr<HeadTrackingPrefs> ht, std::shared_ptr<LibraryDb> db) {
  // The range is checked on the wide number, before it is narrowed to 16 bits. Without this, 70000
  // would wrap round to port 4464 and be taken as valid.
  if (port && (*port < 1 || *port > 65535)) {
    return err(fmt::format("head tracker port {} is not a UDP port (1 to 65535, or none for no tracker)", *port));
  }
  const std::optional<uint16_t> wanted =
      port ? std::optional<uint16_t>(static_cast<uint16_t>(*port)) : std::nullopt;
  // Kept so that the old port can be put back if the new one cannot be stored.
  const std::optional<uint16_t> before = head_tracker_port();
  // An unchanged port returns early, so the tracker is not restarted and the database is not
  // written.
  if (wanted == before) return {};
  // The new port is tried before it is stored, so a port that cannot be taken does not reach the
  // database. If storing fails, the earlier port is set again and the command replies the
  // database's error.
  if (auto set = set_head_tracker_port(wanted); !set) return set;
  if (auto stored = library::set_head_tracker_port(*db, wanted); !stored) {
    (void)set_head_tracker_port(before);
    return stored;
  }
  // The engine needs to follow only if a file is loaded and head tracking is on; otherwise the new
  // port is already in place for later.
  if (player->position() && ht->enabled()) {
    // Without a tracker the head is straight ahead again.
    if (!wanted) (void)player->set_head_pose(0, 0, 0);
    // Switches the engine's head tracking on for a port and off for none. A refusal is logged and
    // the command still succeeds, because the port itself has been taken and stored.
    if (auto set = player->set_spatial_head_tracking(wanted.has_value()); !set) {
      log("[ht] the engine's head tracking did not follow the new tracker port: {}", set.error());
    }
    playback::head_tracking_follow_up(player, *ht);
  }
  return {};
}

// Reports the port in use by the tracker and does not read the stored setting.
std::optional<int64_t> player_head_tracker_port() {
  const std::optional<uint16_t> port = head_tracker_port();
  return port ? std::optional<int64_t>(*port) : std::nullopt;
}

// ---- status ----

playback::PlaybackStatus player_playback_status(std::optional<double> file_sr, PrefsP prefs, PlayerP player,
                                                std::shared_ptr<EqPrefs> eq, std::shared_ptr<MultichPrefs> multich) {
  return playback::take_playback_status(*prefs, *player, *eq, *multich, file_sr);
}

}  // namespace

// Shared check for commands that open a file by its path; the action is a verb put into the
// message, as in "cannot play /music: not a regular file".
Status regular_file_only(const std::string& path, std::string_view action) {
  const auto st = files::status(path);
  // A path whose status cannot be read passes as well. A missing file is then reported by the code
  // that opens it, not as something that is not a regular file.
  if (!st || st->kind == files::FileKind::Regular) return {};
  return err(fmt::format("cannot {} {}: not a regular file", action, path));
}

std::span<const CommandDef> player_commands() {
  // The states are named once and reused by the entries below. Each entry has to list them in the
  // order of its function's parameters, and that order differs: the status command takes prefs
  // before player, the others player before prefs.
  static const State<ZazevAdaduv> player{"player"};
  static const State<PlaybackPrefs> prefs{"prefs"};
  static const State<EqPrefs> eq{"eq"};
  static const State<MultichPrefs> multich{"multich"};
  static const State<LfePrefs> lfe{"lfe"};
  static const State<CrossfeedPrefs> crossfeed{"crossfeed"};
  static const State<HeadTrackingPrefs> ht{"ht"};
  static const State<LibraryDb> db{"db"};
  constexpr auto S = CommandMode::Sync;
  static const CommandDef table[] = {
      command<&player_load>("player_load", S, Arg<std::string>{"path"}, Arg<std::optional<double>>{"fileSr"}, player,
                            prefs, eq, multich, lfe, crossfeed, ht, db),
      command<&player_play>("player_play", S, player),
      command<&player_pause>("player_pause", S, player),
      command<&player_stop>("player_stop", S, player, prefs),
      command<&player_seek>("player_seek", S, Arg<double>{"position"}, player),
      command<&player_position>("player_position", S, player),
      command<&player_is_playing>("player_is_playing", S, player),
      command<&player_set_volume>("player_set_volume", S, Arg<double>{"volume"}, player),
      command<&player_meter_json>("player_meter_json", S, player),
      command<&player_list_output_devices>("player_list_output_devices", S),
      command<&player_adm_visual>("player_adm_visual", S, player),
      command<&player_adm_object_count>("player_adm_object_count", S, player),
      command<&player_set_output_device>("player_set_output_device", S, Arg<std::optional<std::string>>{"uid"},
                                         player, prefs, multich, eq, ht),
      command<&player_set_bitperfect>("player_set_bitperfect", S, Arg<bool>{"enabled"}, player, prefs),
      command<&player_set_exclusive>("player_set_exclusive", S, Arg<bool>{"enabled"}, player, prefs),
      command<&player_set_multich_out>("player_set_multich_out", S, Arg<std::string>{"mode"}, player, prefs,
                                       multich, db, ht),
      command<&player_multich_out>("player_multich_out", S, multich),
      command<&player_set_crossfeed_mode>("player_set_crossfeed_mode", S, Arg<std::string>{"value"}, player,
                                          crossfeed, db),
      command<&player_crossfeed_mode>("player_crossfeed_mode", S, crossfeed),
      command<&player_set_lfe_downmix_gain>("player_set_lfe_downmix_gain", S, Arg<std::string>{"value"}, player,
                                            lfe, db),
      command<&player_lfe_downmix_gain>("player_lfe_downmix_gain", S, lfe),
      command<&player_set_spatial_head_tracking>("player_set_spatial_head_tracking", S, Arg<bool>{"enabled"},
                                                 player, ht, db),
      command<&player_spatial_head_tracking>("player_spatial_head_tracking", S, ht),
      command<&player_set_head_tracker_port>("player_set_head_tracker_port", S, Arg<std::optional<int64_t>>{"port"},
                                             player, ht, db),
      command<&player_head_tracker_port>("player_head_tracker_port", S),
      command<&player_playback_status>("player_playback_status", S, Arg<std::optional<double>>{"fileSr"}, prefs,
                                       player, eq, multich),
  };
  // The span refers to the static table, so it remains valid for as long as the program runs.
  return table;
}

}  // namespace kavro::app::commands
