/*
 * Puts one loaded file at a time behind a common set of controls, whichever of three players
 * renders it. load ends the previous playback, picks the player from the file suffix, the probed
 * format and the preferred kind, stores it in handle_ and only then starts an observer thread that
 * samples it and reports to the event sink. The control methods take handle_lock_ and branch on
 * what handle_ holds; those that need the native engine go through native_engine, which refuses
 * the other paths. The free functions at the end query or change output devices without touching
 * handle_, turning native return codes into values, empty optionals or error texts.
 */
#include "kavro-engine/src/player.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "kavro-engine/dop/dop_device.hpp"
#include "kavro-engine/native/device_access.hpp"
#include "kavro-engine/native/engine2.hpp"
#include "kavro-engine/native/json_text.hpp"
#include "kavro-engine/native/output_devices.hpp"
#include "kavro-engine/src/eq_params.hpp"
#include "kavro-engine/system/system_player.hpp"
#include "kavro-engine/src/probe.hpp"
#include "platform/audio/hw.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"
#include "src/common/text.hpp"

namespace kavro::engine {

namespace {

constexpr std::string_view kNothingLoaded = "No audio file is loaded";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

// The text for a string handed to the C interface that would be cut short.
std::optional<Error> nul_error(std::string_view s) {
  // A C string ends at its first zero byte, so "a\0b" would reach the native side as "a", naming
  // something else. The position reported is that of the first one, here 1.
  const size_t at = s.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return err("nul byte found in provided data at position: " + std::to_string(at));
}

// A device uid for the C interface: null for none or empty.
struct CUid {
  std::string text;
  bool present = false;
  // Worked out on each call, not stored, because moving a short std::string changes the address of
  // its characters. The pointer is good only while this CUid lives and is unchanged.
  const char* get() const { return present ? text.c_str() : nullptr; }
};

// No uid and an empty uid are both a success whose get() is null; only an embedded zero byte is an
// error.
Result<CUid> c_uid(std::optional<std::string_view> uid) {
  if (!uid || uid->empty()) return CUid{};
  if (auto e = nul_error(*uid)) return *e;
  return CUid{std::string(*uid), true};
}

// With no precision given, to_chars writes the fewest digits that read back as the same double,
// and the fixed format keeps exponents out: 44100.0 becomes "44100" and 44100.5 becomes "44100.5".
std::string shortest_decimal(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Copies a native text, replacing invalid UTF-8, and releases it.
std::optional<std::string> take_native_text(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string s(text);
  // Ownership of the text passes to this function, so the caller must not use the pointer
  // afterwards. The copy above has to be made before this release.
  free_audio_devices_json(text);
  // Invalid sequences become U+FFFD one byte at a time.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For the
    // bytes C3 28 the length is 2, but 28 is no continuation byte, so C3 alone is replaced and the
    // loop resumes at 28, which is kept as "(".
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len != 0 && i + len <= s.size();
    // The length test above has already shown that i + k stays inside the string; valid also stops
    // the loop at the first byte that does not fit.
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The façade's text for a failed DoP play or device switch.
std::string dop_failure(std::string_view what, const DopPlayerError& e) {
  // An unsupported device gets its own wording with a fixed code in it, plus the device and the
  // carrier rate that was refused; other failures carry only the player's text.
  if (e.unsupported_device) {
    return fmt::format("DoP {} failed (DSD_DEVICE_UNSUPPORTED): device {} cannot DoP at {} Hz: {}", what,
                       quoted_text(*e.unsupported_device), e.carrier_rate_hz, e.text);
  }
  return fmt::format("DoP {} failed: {}", what, e.text);
}

// The DoP path's meter text, in the native paths' format, from the tap's
// samples since the previous reading.
std::string dop_meter_json(DopPlayer& dop) {
  const auto channels = dop.meter_channel_count();
  if (!channels) return R"({"available":false,"channels":[]})";
  // Taking the samples uses them up, so two callers reading the meter share them out between them.
  // With no samples the channels are still listed, at zero level.
  const auto samples = dop.take_meter_samples();
  static constexpr const char* kLabels[] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};
  std::string out = fmt::format(R"({{"available":true,"mode":"{}","sequence":{},"channels":[)",
                                *channels > 2 ? "multichannel" : "stereo", dop.meter_sequence());
  for (uint32_t c = 0; c < *channels; ++c) {
    double peak = 0;
    double squares = 0;
    size_t n = 0;
    if (samples && c < samples->size()) {
      for (float v : (*samples)[c]) {
        // A non-finite sample counts as silence, so that it cannot spoil the sum, but it still
        // counts in n. For the samples 0.5 and -0.5 the squares add up to 0.5, and over two
        // samples that gives an rms of 0.5 and a peak of 0.5.
        const double x = std::isfinite(v) ? static_cast<double>(v) : 0.0;
        peak = std::max(peak, std::fabs(x));
        squares += x * x;
      }
      n = (*samples)[c].size();
    }
    const double rms = n > 0 ? std::sqrt(squares / static_cast<double>(n)) : 0.0;
    // Channels past the twelve labels are shown as "?". Both levels are capped at 1.0, though the
    // samples themselves may go above it.
    out += fmt::format(R"({}{{"label":"{}","rms":{:.5f},"peak":{:.5f}}})", c == 0 ? "" : ",", c < 12 ? kLabels[c] : "?",
                       std::min(rms, 1.0), std::min(peak, 1.0));
  }
  return out + "]}";
}

// Before PCM goes to a device, a stream left in a non-mixable format (a DoP
// playback that ended abnormally) is turned back into one the mixer takes.
void heal_before_pcm(const std::optional<std::string_view>& uid) {
  // An empty uid is treated like none here, as c_uid does, so both lead to the default device.
  const bool named = uid && !uid->empty();
  const std::string shown = quoted_text(named ? *uid : std::string_view("<default>"));
  Result<bool> healed = false;
  if (!named) {
    healed = ensure_mixable_physical_format_default();
  } else if (auto dev = resolve_uid(*uid); !dev.ok()) {
    healed = err(dev.error.text());
  } else if (*dev.value == hw::kNoObject) {
    healed = err(fmt::format("DoP: no output device with uid {}", quoted_text(*uid)));
  } else {
    healed = ensure_mixable_on_device(*dev.value);
  }
  // This tests whether the attempt worked, while *healed below tells whether a format was in fact
  // changed. A failure is only logged, because the caller goes on to the device switch, which
  // reports its own errors.
  if (!healed) {
    log("[engine] physical-format heal failed on {}: {} (continuing)", shown, healed.error());
  } else if (*healed) {
    log("[engine] healed non-mixable physical format on {} before PCM routing", shown);
  }
}

}  // namespace

std::string_view render_path_name(std::optional<EngineKind> kind) {
  if (!kind) return "none";
  switch (*kind) {
    case EngineKind::System: return "system";
    case EngineKind::Engine: return "engine";
    case EngineKind::Dop: return "dop";
  }
  return "none";
}

EngineKind choose_render_path(std::string_view path, std::string_view format_id, EngineKind preferred) {
  // The length test must come first: for a path shorter than four characters size() - 4 wraps
  // round and substr throws. The suffix outranks both the format id and the preference, so "A.DSF"
  // goes to Dop whatever else is passed.
  if (path.size() >= 4 && equals_ignoring_ascii_case(path.substr(path.size() - 4), ".dsf")) return EngineKind::Dop;
  if (equals_ignoring_ascii_case(format_id, "ec-3")) return EngineKind::System;
  return preferred;
}

// The same number means different things for different calls: -8 is a failed mode switch for
// SetRenderMode but a device that would not open for SetOutputDevice. A new call therefore needs
// its own case. An empty result means success; except for SetEqParams, positive codes count as
// failures.
std::optional<std::string> native_error_text(NativeCall call, int32_t code) {
  if (code == 0) return std::nullopt;
  const std::string n = std::to_string(code);
  switch (call) {
    case NativeCall::SetRenderMode:
      switch (code) {
        case -8: return "Output device re-init failed during mode switch; previous mode restored";
        case -7: return "Spatial mixer initialisation failed";
        case -6: return "Head tracking unavailable on current output device";
        default: return "zezuz2_set_render_mode failed: " + n;
      }
    case NativeCall::SetSpatialHeadTracking:
      switch (code) {
        case -7: return "Spatial mixer initialisation failed";
        case -6: return "Head tracking unavailable on current output device";
        default: return "zezuz2_set_spatial_head_tracking failed: " + n;
      }
    case NativeCall::SetHeadPose:
      switch (code) {
        case -2: return "No spatial mixer is running (head pose applies to Spatial/Binaural)";
        case -3: return "Head pose rejected by the spatial mixer (yaw)";
        case -4: return "Head pose rejected by the spatial mixer (pitch)";
        case -5: return "Head pose rejected by the spatial mixer (roll)";
        default: return "zezuz2_set_head_pose failed: " + n;
      }
    case NativeCall::SetEqParams:
      if (code > 0) return std::nullopt;  // the number of filters installed
      if (code == -2) return "Engine rejected the EQ preset payload";
      return "zezuz2_eq_set_params failed: " + n;
    case NativeCall::SetOutputDevice:
      switch (code) {
        case -1: return "No output device answers to this uid";
        case -8: return "Output device could not be opened; playback stays on the previous device";
        default: return "zezuz2_set_output_device failed: " + n;
      }
  }
  return "native call failed: " + n;
}

ZazevAdaduv::ZazevAdaduv(std::chrono::milliseconds observer_period) : observer_period_(observer_period) {}

// The observer thread uses this object, so it has to be joined before the members go away;
// destroying a std::thread that is still joinable would also end the program.
ZazevAdaduv::~ZazevAdaduv() { stop(); }

// load takes its own reference to the sink, so a sink set here while a file is playing is used
// from the next load on; the running observer keeps the one it started with.
void ZazevAdaduv::init(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sink_lock_);
  sink_ = std::move(sink);
}

// Playback ends before the preference changes, and nothing is reloaded: the new kind takes effect
// at the next load, where the suffix or the format id can still overrule it.
void ZazevAdaduv::set_engine(EngineKind kind) {
  stop();
  std::lock_guard lock(preferred_lock_);
  preferred_ = kind;
}

Result<PositionPayload> ZazevAdaduv::load(std::string_view path) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(sink_lock_);
    sink = sink_;
  }
  // Checked before stop, so a load without a sink leaves the current playback alone. The failures
  // further down come after stop and leave nothing loaded.
  if (!sink) return err("No app handle");
  stop();

  EngineKind preferred;
  {
    std::lock_guard lock(preferred_lock_);
    preferred = preferred_;
  }
  // The DSF rule needs no probe; a probe failure only means "no format id".
  std::string format_id;
  uint32_t channels = 0;
  if (choose_render_path(path, "", preferred) != EngineKind::Dop) {
    if (auto probe = probe_file_info(path)) {
      format_id = probe->format_id;
      channels = probe->channels;
    }
  }
  const EngineKind kind = choose_render_path(path, format_id, preferred);
  const bool dsf = path.size() >= 4 && equals_ignoring_ascii_case(path.substr(path.size() - 4), ".dsf");
  if (kind == EngineKind::Dop) {
    // set_engine can make Dop the preferred kind, so a file without the suffix can arrive here
    // too; it is refused before the DoP loader sees it.
    if (!dsf) return err("DoP (DSD-over-PCM) backend could not load this .dsf file");
    auto dop = DopPlayer::load(path);
    if (!dop) return err("DoP load failed: " + dop.error());
    {
      // The handle must be in place before the observer starts, since an observer that finds
      // handle_ empty ends its thread at once. The scope closes before position(), which takes the
      // same lock.
      std::lock_guard lock(handle_lock_);
      handle_ = Handle{EngineKind::Dop, nullptr, nullptr, std::move(*dop)};
    }
    start_observer(std::move(sink));
    if (auto pos = position()) return *pos;
    return err("Player loaded without a readable position");
  }
  // The native players take a C string, so a path with a zero byte inside would open a different,
  // shorter name. The copy below supplies the terminator that a string_view does not promise.
  if (auto e = nul_error(path)) return *e;
  const std::string c_path(path);
  Handle created{kind, nullptr, nullptr, nullptr};
  if (kind == EngineKind::System) {
    created.system = atmos_create(c_path.c_str());
    if (created.system == nullptr) return err("AVFoundation could not create a player for this file");
  } else {
    created.engine = zezuz2_create(c_path.c_str());
    if (created.engine == nullptr) return err("Engine v2 could not create a player for this file");
    // Done while created is still local: no control method or observer can reach this engine until
    // the handle is stored below.
    install_adm_plan(path, channels, kind, created.engine);
  }
  {
    std::lock_guard lock(handle_lock_);
    handle_ = std::move(created);
  }
  start_observer(std::move(sink));

  if (auto pos = position()) return *pos;
  return err("Player loaded without a readable position");
}

void ZazevAdaduv::stop() {
  // Must run before handle_lock_ is taken: the observer needs that lock to read a sample, so
  // joining it while holding the lock could wait forever. This join is also why a sink callback
  // must not call stop or load, as the thread would be waiting for itself.
  end_observer();
  std::lock_guard lock(handle_lock_);
  if (handle_) {
    // Dropping a DoP player gives its device back as it was found.
    if (handle_->engine != nullptr) zezuz2_destroy(handle_->engine);
    if (handle_->system != nullptr) atmos_destroy(handle_->system);
    handle_.reset();
  }
  // Reached even when nothing was loaded, so device listeners do not outlast a stop.
  engine_device_listeners_remove();
}

// The previous observer must have been ended first, because assigning to a std::thread that is
// still joinable terminates the program; load sees to that by calling stop. The thread holds its
// own references to control and sink, so neither depends on the façade's copies.
void ZazevAdaduv::start_observer(std::shared_ptr<EventSink> sink) {
  auto control = std::make_shared<ObserverControl>();
  try {
    observer_thread_ = std::thread([this, control, sink = std::move(sink)] { observe(control, sink); });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  observer_control_ = std::move(control);
}

// A second call does nothing, since observer_control_ is reset at the end. The join also waits for
// a sink callback that is under way, so none arrives after this returns.
void ZazevAdaduv::end_observer() {
  if (!observer_control_) return;
  {
    // The flag is changed under the lock that the observer waits with. Otherwise the change and
    // its notification could fall between the observer's check and its sleep, and the stop would
    // take a whole period to be noticed.
    std::lock_guard lock(observer_control_->lock);
    observer_control_->run = false;
  }
  observer_control_->wake.notify_all();
  if (observer_thread_.joinable()) observer_thread_.join();
  observer_control_.reset();
}

void ZazevAdaduv::observe(std::shared_ptr<ObserverControl> control, std::shared_ptr<EventSink> sink) {
  sys::name_this_thread("engine-observe");
  // Lives as long as the thread, so each load starts with no memory of the file before it.
  ObserverState state;
  for (;;) {
    {
      std::lock_guard lock(control->lock);
      if (!control->run) return;
    }
    ObserverSample sample;
    // Holds handle_lock_ only for the reading. The sink is called further down with no lock held,
    // so a callback can ask the façade for its state. A false result means the handle is gone and
    // the thread should end.
    auto read_sample = [&] {
      std::lock_guard lock(handle_lock_);
      if (!handle_) return false;
      sample = sample_locked();
      return true;
    };
    if (!read_sample()) return;
    // Inside the end window the file still has up to a tenth of a second to
    // play, and "ended" is what makes the next file load: wait those samples
    // out (briefly, and never past a stop) so that the end is not cut off.
    if (sample.playing && !sample.end_of_stream && sample.duration > 0) {
      const double left = sample.duration - sample.position;
      if (left > 0 && left <= kEndedWindowSeconds) {
        // With a duration of 200.0 and a position of 199.94, left is 0.06 and the wait ends after
        // at most about 0.11 seconds. The extra 0.05 gives the position time to reach the end; as
        // left is at most 0.1, the wait is never meant to exceed 0.15.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(left + 0.05));
        while (std::chrono::steady_clock::now() < until) {
          {
            std::unique_lock lock(control->lock);
            // Sleeps two milliseconds between readings, yet wakes at once on a stop, in which case
            // the thread returns without reporting the last sample.
            if (control->wake.wait_for(lock, std::chrono::milliseconds(2), [&] { return !control->run; })) {
              return;
            }
          }
          if (!read_sample()) return;
          // sample is refreshed on each pass, so the cycle below judges the latest reading and not
          // the one that began the wait. A pause during the wait ends it early.
          if (!sample.playing || sample.end_of_stream || sample.position >= sample.duration) break;
        }
      }
    }
    state.cycle(sample, *sink);
    std::unique_lock lock(control->lock);
    // Waiting on the condition instead of sleeping lets end_observer cut the period short; the
    // check at the head of the loop then ends the thread.
    control->wake.wait_for(lock, observer_period_, [&] { return !control->run; });
  }
}

// The caller must hold handle_lock_ and have checked that handle_ is not empty. All fields come
// from the same player under one lock, and the player's address is passed on only so that
// ObserverState can tell one from another.
ObserverSample ZazevAdaduv::sample_locked() {
  ObserverSample sample;
  if (handle_->dop) {
    const DopPlayer& d = *handle_->dop;
    sample.position = d.position();
    sample.duration = d.duration();
    sample.playing = d.is_playing();
    // The DoP path derives this from its own position and duration, where the other two ask the
    // native player.
    sample.end_of_stream = sample.position >= sample.duration;
    sample.engine = &d;
    return sample;
  }
  if (AtmosPlayer* a = handle_->system) {
    sample.position = atmos_get_position(a);
    sample.duration = atmos_get_duration(a);
    sample.playing = atmos_is_playing(a);
    sample.end_of_stream = atmos_end_of_stream(a);
    sample.engine = a;
    return sample;
  }
  Engine2Player* e = handle_->engine;
  sample.position = zezuz2_position(e);
  sample.duration = zezuz2_duration(e);
  sample.playing = zezuz2_is_playing(e) != 0;
  sample.end_of_stream = zezuz2_end_of_stream(e) != 0;
  sample.engine = e;
  return sample;
}

// To be called with handle_lock_ held, and the pointer used only while it stays held, since stop
// destroys the engine under that lock. other_path_text is the error for a loaded file that another
// player renders.
Result<Engine2Player*> ZazevAdaduv::native_engine(std::string_view other_path_text) {
  if (!handle_) return err(std::string(kNothingLoaded));
  if (handle_->kind != EngineKind::Engine) return err(std::string(other_path_text));
  return handle_->engine;
}

Status ZazevAdaduv::play() {
  std::lock_guard lock(handle_lock_);
  if (!handle_) return err(std::string(kNothingLoaded));
  if (handle_->dop) {
    if (auto e = handle_->dop->play()) return err(dop_failure("play", *e));
    return {};
  }
  // A device another program holds is said at once, on every path:
  // otherwise the user only meets silence and a player that never starts.
  const auto busy = [](int32_t owner) {
    // The process id is added only when it is positive: 412 gives " (pid 412)", and any other
    // answer leaves the sentence without one.
    const std::string who = owner > 0 ? " (pid " + std::to_string(owner) + ")" : std::string();
    return err("Output device is in exclusive use by another program" + who +
               "; playback cannot start until it lets the device go");
  };
  if (handle_->system) {
    const int32_t r = atmos_play(handle_->system);
    if (r == kAtmosDeviceBusy) return busy(atmos_output_device_hog_owner(handle_->system));
    if (r != 0) return err("Output device could not be started; playback cannot start");
    return {};
  }
  const int32_t r = zezuz2_play(handle_->engine);
  if (r == kZezuz2DeviceBusy) return busy(zezuz2_output_device_hog_owner(handle_->engine));
  if (r != kZezuz2Ok) return err("Output device could not be started; playback cannot start");
  return {};
}

// Fails only when nothing is loaded; what the players do with the call is not reported back.
Status ZazevAdaduv::pause() {
  std::lock_guard lock(handle_lock_);
  if (!handle_) return err(std::string(kNothingLoaded));
  if (handle_->dop) {
    handle_->dop->pause();
    return {};
  }
  if (handle_->system) {
    atmos_pause(handle_->system);
    return {};
  }
  zezuz2_pause(handle_->engine);
  return {};
}

Status ZazevAdaduv::seek(double seconds) {
  // Negative, NaN and infinite targets all mean the start of the file, so infinity does not seek
  // to the end. A finite target beyond the duration is passed on unchanged.
  const double target = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
  std::lock_guard lock(handle_lock_);
  if (!handle_) return err(std::string(kNothingLoaded));
  if (handle_->dop) {
    handle_->dop->seek(target);
    return {};
  }
  if (handle_->system) {
    atmos_seek(handle_->system, target);
    return {};
  }
  zezuz2_seek(handle_->engine, target);
  return {};
}

// Both numbers are read under one lock, so they belong to the same file. Empty means that nothing
// is loaded.
std::optional<PositionPayload> ZazevAdaduv::position() {
  std::lock_guard lock(handle_lock_);
  if (!handle_) return std::nullopt;
  if (handle_->dop) return PositionPayload{handle_->dop->position(), handle_->dop->duration()};
  if (handle_->system) return PositionPayload{atmos_get_position(handle_->system), atmos_get_duration(handle_->system)};
  return PositionPayload{zezuz2_position(handle_->engine), zezuz2_duration(handle_->engine)};
}

bool ZazevAdaduv::is_playing() {
  std::lock_guard lock(handle_lock_);
  if (!handle_) return false;
  if (handle_->dop) return handle_->dop->is_playing();
  if (handle_->system) return atmos_is_playing(handle_->system);
  return zezuz2_is_playing(handle_->engine) != 0;
}

// The view points to a string literal, so it stays valid after the lock is released and the handle
// is gone.
std::string_view ZazevAdaduv::render_path() {
  std::lock_guard lock(handle_lock_);
  return render_path_name(handle_ ? std::optional(handle_->kind) : std::nullopt);
}

Status ZazevAdaduv::set_volume(double percent) {
  // Percent maps linearly to gain and is held to 0 through 1: 50 gives 0.5 and 150 gives 1.0.
  const float gain = static_cast<float>(std::clamp(percent / 100.0, 0.0, 1.0));
  std::lock_guard lock(handle_lock_);
  if (!handle_) return err(std::string(kNothingLoaded));
  if (handle_->dop) return {};  // DoP words are never scaled
  if (handle_->system) {
    atmos_set_volume(handle_->system, std::isnan(gain) ? 0.0f : gain);
    return {};
  }
  // NaN survives the clamp; the engine reads it as full volume, which is
  // what a broken slider value should not do, so it is silence instead.
  zezuz2_set_volume(handle_->engine, std::isnan(gain) ? 0.0f : gain);
  return {};
}

Status ZazevAdaduv::set_output_limiter(bool on) {
  std::lock_guard lock(handle_lock_);
  if (!handle_) return err(std::string(kNothingLoaded));
  // The other two paths accept the setting and ignore it, unlike the engine-only controls below,
  // which answer with an error there.
  if (handle_->dop || handle_->system) return {};
  zezuz2_set_output_limiter(handle_->engine, on ? 1 : 0);
  return {};
}

uint64_t ZazevAdaduv::underrun_count() {
  std::lock_guard lock(handle_lock_);
  if (!handle_) return 0;
  if (handle_->dop) return handle_->dop->underruns();
  // No count is read on this path, so 0 here does not show that there were no underruns.
  if (handle_->system) return 0;
  return zezuz2_get_underrun_count(handle_->engine);
}

Status ZazevAdaduv::set_render_mode(uint32_t mode) {
  std::lock_guard lock(handle_lock_);
  auto e = native_engine("Render mode requires Engine v2");
  if (!e) return std::move(e).take_error();
  // A mode too large for int32_t goes down as -1 instead of wrapping to some other negative
  // number: 0x80000000 becomes -1, not the lowest int32_t.
  const int32_t mode_arg = mode > 0x7fffffffu ? -1 : static_cast<int32_t>(mode);
  if (auto text = native_error_text(NativeCall::SetRenderMode, zezuz2_set_render_mode(*e, mode_arg))) {
    return err(*text);
  }
  return {};
}

Status ZazevAdaduv::set_spatial_head_tracking(bool on) {
  std::lock_guard lock(handle_lock_);
  auto e = native_engine("Head tracking control requires Engine v2");
  if (!e) return std::move(e).take_error();
  if (auto text = native_error_text(NativeCall::SetSpatialHeadTracking, zezuz2_set_spatial_head_tracking(*e, on))) {
    return err(*text);
  }
  return {};
}

Status ZazevAdaduv::set_head_pose(float yaw, float pitch, float roll) {
  std::lock_guard lock(handle_lock_);
  auto e = native_engine("Head pose control requires Engine v2");
  if (!e) return std::move(e).take_error();
  if (auto text = native_error_text(NativeCall::SetHeadPose, zezuz2_set_head_pose(*e, yaw, pitch, roll))) {
    return err(*text);
  }
  return {};
}

Result<std::pair<size_t, size_t>> ZazevAdaduv::set_eq_params(std::string_view json) {
  // Parsing happens before the lock is taken, so bad JSON is reported even with nothing loaded and
  // does not hold up other callers. The engine is handed the text written back from the parsed
  // parameters, not the caller's own.
  auto parsed = EqParams::from_json(json);
  if (!parsed) return std::move(parsed).take_error();
  const std::string normal = parsed->params.to_json();
  std::lock_guard lock(handle_lock_);
  auto e = native_engine("Parametric EQ requires Engine v2");
  if (!e) return std::move(e).take_error();
  const int32_t r = zezuz2_eq_set_params(*e, normal.c_str());
  // Dereferencing is sound because native_error_text gives a text for every negative SetEqParams
  // code. From here on r is the number of filters installed, so with 12 requested and 10 installed
  // the result is {12, 10}.
  if (r < 0) return err(*native_error_text(NativeCall::SetEqParams, r));
  return std::pair<size_t, size_t>{parsed->requested, static_cast<size_t>(r)};
}

Status ZazevAdaduv::set_eq_enabled(bool on) {
  std::lock_guard lock(handle_lock_);
  auto e = native_engine("Parametric EQ requires Engine v2");
  if (!e) return std::move(e).take_error();
  zezuz2_eq_set_enabled(*e, on ? 1 : 0);
  return {};
}

Status ZazevAdaduv::set_crossfeed_mode(uint32_t mode) {
  // The range is checked before the handle, so a bad mode is named as such even when no file is
  // loaded.
  if (mode > 3) return err("Crossfeed mode must be 0 (off) through 3 (strong)");
  std::lock_guard lock(handle_lock_);
  auto e = native_engine("Crossfeed requires Engine v2");
  if (!e) return std::move(e).take_error();
  atmos_crossfeed_set_mode(*e, static_cast<int32_t>(mode));
  return {};
}

Status ZazevAdaduv::set_lfe_downmix_gain(std::optional<float> db) {
  // Infinity has to be refused here, because the clamp below would quietly turn it into 12 dB.
  if (db && !std::isfinite(*db)) return err("LFE downmix gain must be a finite dB value");
  // Decibels become an amplitude factor: 0 dB gives 1.0, -6 dB about 0.501 and the upper limit of
  // 12 dB about 3.98. No value gives exactly 0, which differs from the lower limit of -60 dB,
  // still 0.001.
  const float gain = db ? static_cast<float>(std::pow(10.0, std::clamp(static_cast<double>(*db), -60.0, 12.0) / 20.0))
                        : 0.0f;
  std::lock_guard lock(handle_lock_);
  auto e = native_engine("LFE downmix gain requires Engine v2");
  if (!e) return std::move(e).take_error();
  zezuz2_set_lfe_downmix_gain(*e, gain);
  return {};
}

uint32_t ZazevAdaduv::render_mode() {
  std::lock_guard lock(handle_lock_);
  if (!handle_ || handle_->kind != EngineKind::Engine) return 0;
  // A negative answer from the native call is reported as 0, the same value as when no native
  // engine is loaded; the cast alone would make it a huge number.
  return static_cast<uint32_t>(std::max(0, zezuz2_get_render_mode(handle_->engine)));
}

bool ZazevAdaduv::eq_enabled() {
  std::lock_guard lock(handle_lock_);
  return handle_ && handle_->kind == EngineKind::Engine && zezuz2_eq_get_enabled(handle_->engine) != 0;
}

uint32_t ZazevAdaduv::crossfeed_mode() {
  std::lock_guard lock(handle_lock_);
  if (!handle_ || handle_->kind != EngineKind::Engine) return 0;
  return static_cast<uint32_t>(std::max(0, atmos_crossfeed_get_mode(handle_->engine)));
}

std::optional<bool> ZazevAdaduv::head_tracking_engaged() {
  std::lock_guard lock(handle_lock_);
  if (!handle_ || handle_->kind != EngineKind::Engine) return std::nullopt;
  // Only 1 and 0 are taken as answers; any other code gives an empty result, as does a file on
  // another path.
  const int32_t r = zezuz2_get_head_tracking_engaged(handle_->engine);
  if (r == 1) return true;
  if (r == 0) return false;
  return std::nullopt;
}

std::optional<bool> ZazevAdaduv::render_matrix_engaged() {
  std::lock_guard lock(handle_lock_);
  if (!handle_ || handle_->kind != EngineKind::Engine) return std::nullopt;
  const int32_t r = zezuz2_get_render_matrix_engaged(handle_->engine);
  if (r < 0) return std::nullopt;
  // Every non-negative code other than 1 reads as false.
  return r == 1;
}

std::optional<std::pair<std::string, uint32_t>> ZazevAdaduv::dop_info() {
  std::lock_guard lock(handle_lock_);
  if (!handle_ || !handle_->dop) return std::nullopt;
  return std::pair<std::string, uint32_t>{std::string(dsd_label(handle_->dop->dsd_rate_hz())),
                                          handle_->dop->carrier_rate_hz()};
}

std::optional<std::string> ZazevAdaduv::meter_json() {
  std::lock_guard lock(handle_lock_);
  if (!handle_) return std::nullopt;
  if (handle_->dop) return dop_meter_json(*handle_->dop);
  if (handle_->system) return take_native_text(atmos_get_meter_json(handle_->system));
  return take_native_text(zezuz2_get_meter_json(handle_->engine));
}

std::optional<uint32_t> ZazevAdaduv::meter_channel_count() {
  {
    std::lock_guard lock(handle_lock_);
    // Asked of the DoP player directly, because going through meter_json would use up samples
    // meant for the next meter reading. The scope ends before meter_json, which takes the lock
    // itself.
    if (handle_ && handle_->dop) return handle_->dop->meter_channel_count();
  }
  const auto text = meter_json();
  if (!text) return std::nullopt;
  // With exceptions switched off, text that does not parse comes back as a discarded value, tested
  // on the next line. The checks that follow give a count only if the meter says it is available
  // and lists at least one channel.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto available = j.find("available");
  const auto channels = j.find("channels");
  if (available == j.end() || !available->is_boolean() || !available->get<bool>()) return std::nullopt;
  if (channels == j.end() || !channels->is_array() || channels->empty()) return std::nullopt;
  return static_cast<uint32_t>(channels->size());
}

Status ZazevAdaduv::set_output_device(std::optional<std::string_view> uid) {
  // A uid that cannot be passed on means the default device, as no uid does.
  {
    std::lock_guard lock(handle_lock_);
    const bool dop = handle_ && handle_->dop;
    // Skipped while DoP plays, since its stream is meant to be in such a format and must not be
    // changed under it. With nothing loaded the device is still healed before the call fails
    // below.
    if (!dop) heal_before_pcm(uid);
  }
  auto c = c_uid(uid);
  const CUid target = c ? std::move(*c) : CUid{};
  std::lock_guard lock(handle_lock_);
  if (!handle_) return err(std::string(kNothingLoaded));
  if (handle_->dop) {
    // No device named: the DoP path stays where it is.
    if (!target.present) return {};
    if (auto e = handle_->dop->set_output_device(target.text)) return err(dop_failure("set_output_device", *e));
    // On all three paths the listeners move only after the switch has worked, so after a failure
    // they are left as they were.
    engine_device_listeners_install(target.get());
    return {};
  }
  if (handle_->system) {
    // A device change that fails is said, not left to silence.
    if (auto text = native_error_text(NativeCall::SetOutputDevice, atmos_set_output_device(handle_->system, target.get()))) {
      return err(*text);
    }
    engine_device_listeners_install(target.get());
    return {};
  }
  if (auto text = native_error_text(NativeCall::SetOutputDevice, zezuz2_set_output_device(handle_->engine, target.get()))) {
    return err(*text);
  }
  engine_device_listeners_install(target.get());
  return {};
}

uint64_t ZazevAdaduv::device_generation() { return engine_device_generation(); }

Result<std::optional<int32_t>> ZazevAdaduv::device_hog_owner_pid(std::optional<std::string_view> uid) {
  // The engine:: prefix is needed: inside the class the plain name finds this member first, and it
  // would call itself. The two methods below do the same.
  return engine::device_hog_owner_pid(uid);
}

Result<std::optional<float>> ZazevAdaduv::device_output_volume(std::optional<std::string_view> uid) {
  return engine::device_output_volume(uid);
}

Result<std::optional<uint32_t>> ZazevAdaduv::device_physical_bit_depth(std::optional<std::string_view> uid) {
  return engine::device_physical_bit_depth(uid);
}

Result<std::string> list_output_devices() {
  std::vector<char> buffer(8192, '\0');
  if (atmos_list_output_devices(buffer.data(), buffer.size()) < 0) return err("atmos_list_output_devices failed");
  // The text is copied into a native string so that take_native_text can clean its UTF-8 and
  // release it like any other; the local buffer must not be handed to it directly.
  auto text = take_native_text(json_text_copy(buffer.data(), std::string_view(buffer.data()).size()));
  if (!text) return err("atmos_list_output_devices failed");
  return *text;
}

Result<double> get_device_sample_rate(std::optional<std::string_view> uid) {
  auto c = c_uid(uid);
  if (!c) return std::move(c).take_error();
  const double hz = engine_get_device_sample_rate(c->get());
  // Written as a negated comparison so that NaN fails as well as zero and negative rates.
  if (!(hz > 0)) return err("engine_get_device_sample_rate failed");
  return hz;
}

Status set_device_sample_rate(std::optional<std::string_view> uid, double hz) {
  auto c = c_uid(uid);
  if (!c) return std::move(c).take_error();
  const int32_t r = engine_set_device_sample_rate(c->get(), hz);
  if (r == 0) return {};
  // Here -2 means that the rate is not supported, while in the hog mode functions below it means
  // no device or no support for hog mode.
  if (r == -2) return err("device does not support sample rate " + shortest_decimal(hz));
  return err("engine_set_device_sample_rate failed: " + std::to_string(r));
}

Result<bool> set_hog_mode(std::optional<std::string_view> uid, bool on) {
  auto c = c_uid(uid);
  if (!c) return std::move(c).take_error();
  const int32_t owner = engine_set_hog_mode(c->get(), on ? 1 : 0);
  if (owner == -2) return err("engine_set_hog_mode failed (no device / HogMode unsupported)");
  // The result says whether the requested state was reached: switching on needs this process as
  // owner, switching off needs no owner at all (-1). If another program holds the device, both
  // give false and not an error.
  return on ? owner == hw::audio_system().process_id() : owner == -1;
}

Result<std::optional<int32_t>> device_hog_owner_pid(std::optional<std::string_view> uid) {
  auto c = c_uid(uid);
  if (!c) return std::move(c).take_error();
  const int32_t owner = engine_device_hog_owner(c->get());
  if (owner == -2) return err("engine_device_hog_owner failed (no device / HogMode unsupported)");
  // Nobody holding the device is a success with an empty value. The -2 case is dealt with before
  // it, and other negative codes are errors, so the value returned is never negative.
  if (owner == -1) return std::optional<int32_t>{};
  if (owner < 0) return err("engine_device_hog_owner returned " + std::to_string(owner));
  return std::optional<int32_t>{owner};
}

Result<std::optional<float>> device_output_volume(std::optional<std::string_view> uid) {
  auto c = c_uid(uid);
  if (!c) return std::move(c).take_error();
  const float v = engine_get_device_output_volume(c->get());
  // A negative reading is a success with no value, not an error. NaN is not less than zero, so it
  // passes this line and is caught by the next one; readings above 1 are cut to 1.
  if (v < 0) return std::optional<float>{};
  if (!std::isfinite(v)) return err("engine_get_device_output_volume returned non-finite value");
  return std::optional<float>{std::min(v, 1.0f)};
}

Result<uint32_t> get_device_output_channels(std::optional<std::string_view> uid) {
  auto c = c_uid(uid);
  if (!c) return std::move(c).take_error();
  const int32_t n = engine_get_device_output_channels(c->get());
  // Zero channels is not a usable answer: it matches neither of the two known codes and ends in
  // the last error with the number 0.
  if (n > 0) return static_cast<uint32_t>(n);
  const std::string name = c->present ? c->text : "(default)";
  if (n == -2) return err("output device has no readable stream configuration: " + name);
  if (n == -1) return err("no such output device: " + name);
  return err("engine_get_device_output_channels failed: " + std::to_string(n));
}

Result<std::optional<uint32_t>> device_physical_bit_depth(std::optional<std::string_view> uid) {
  auto c = c_uid(uid);
  if (!c) return std::move(c).take_error();
  const hw::DeviceId device = resolve_device(c->get());
  if (device == 0) {
    return err(c->present ? "no such output device: " + c->text : std::string("no default output device"));
  }
  hw::AudioSystem& sys = hw::audio_system();
  std::vector<hw::StreamId> streams;
  // An unknown device is an error, but a device whose streams or format cannot be read gives a
  // success without a value. Only the first output stream is asked, so its depth stands for the
  // whole device.
  if (sys.output_streams(device, streams) != hw::kOk || streams.empty()) return std::optional<uint32_t>{};
  hw::StreamFormat format;
  if (sys.physical_format(streams.front(), format) != hw::kOk) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{format.bits_per_channel};
}

}  // namespace kavro::engine
