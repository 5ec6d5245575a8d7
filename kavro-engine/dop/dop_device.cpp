/*
 * Switches an output device to an exact two-channel, 32-bit integer, non-mixable format, starts
 * the caller's callback on it, and later restores what was there. setup_and_start resolves the
 * device, saves its rate and physical format, claims exclusive access, and leaves the writes and
 * their readbacks to configure. If configure fails, give_back undoes what had been changed;
 * teardown_existing uses the same helper after a successful run, so both ways out restore from one
 * DopDeviceState. The ensure_mixable functions stand apart: they repair a device found in a
 * non-mixable format and take no exclusive access. Property writes are followed by blocking
 * sleeps, so a successful setup holds the calling thread for at least 300 ms.
 */
#include "kavro-engine/dop/dop_device.hpp"

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/common/log.hpp"

namespace kavro::engine {

namespace {

using namespace std::chrono_literals;

// The device needs time after each property write before a readback means
// anything.
constexpr auto kSettle = 150ms;
// Together with the poll count this bounds the wait for exclusive access: 12 polls of 50 ms, 600
// ms in total.
constexpr auto kHogPoll = 50ms;
constexpr int kHogPolls = 12;

// Whole values print as integers, so a rate of 176400.0 reads "176400", while 44100.5 keeps its
// fraction. The 1e15 bound keeps the cast inside int64_t, and the isfinite test sends NaN and
// infinities to the plain formatter, since casting them would be undefined.
std::string plain_number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// The two trailing fields stay empty here and in mismatch. Only the unsupported-format failure in
// find_dop_device fills them, with the device name and the carrier rate.
DopPlayerError from_step(DopSetupStep step, hw::Status status, std::string context) {
  return DopPlayerError{DeviceStepError{step, status, std::move(context)}.text(), std::nullopt, 0};
}

DopPlayerError mismatch(DopSetupStep step, const std::string& what, const std::string& want,
                        const std::string& got) {
  return DopPlayerError{fmt::format("DoP setup: step {} readback mismatch ({}): want {}, got {}",
                                    step_name(step), what, want, got),
                        std::nullopt, 0};
}

// Used while building messages, so a failed name lookup yields a placeholder instead of replacing
// the error being reported.
std::string device_name_or_unknown(hw::DeviceId device) {
  std::string name;
  if (hw::audio_system().name(device, name) != hw::kOk) return "<unknown>";
  return name;
}

// An entry matches through its own rate or through the range advertised beside it, so code that
// takes a format from a matching entry must still set the rate it wants.
bool matches_rate(const hw::RangedFormat& rf, double rate) {
  return rf.format.sample_rate == rate || rf.rates.contains(rate);
}

}  // namespace

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test
    // below, so the comparison uses the unsigned value.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Two channels of 4 bytes make an 8-byte frame, and a packet holds one frame. configure compares
// both readbacks with this value, so changing a field here changes what setup accepts.
hw::StreamFormat dop_physical_format(uint32_t carrier_rate_hz) {
  hw::StreamFormat f;
  f.sample_rate = carrier_rate_hz;
  f.format_id = hw::kFormatLinearPcm;
  f.flags = hw::kFormatSignedInt | hw::kFormatPacked | hw::kFormatNonMixable;
  f.bytes_per_packet = 8;
  f.frames_per_packet = 1;
  f.bytes_per_frame = 8;
  f.channels_per_frame = 2;
  f.bits_per_channel = 32;
  return f;
}

// A failed read of the format list counts as "not supported", so find_dop_device then reports a
// missing format, not a read error.
bool stream_supports_dop_format(hw::StreamId stream, uint32_t carrier_rate_hz) {
  auto formats = read_available_physical_formats(stream);
  if (!formats.ok()) return false;
  for (const auto& rf : *formats.value) {
    const auto& f = rf.format;
    // The flags are compared for equality, not tested bit by bit, so an entry carrying one extra
    // flag is passed over.
    if (f.format_id == hw::kFormatLinearPcm && f.flags == 0x4C && f.bits_per_channel == 32 &&
        f.bytes_per_frame == 8 && f.bytes_per_packet == 8 && f.channels_per_frame == 2 &&
        f.frames_per_packet == 1 && matches_rate(rf, carrier_rate_hz)) {
      return true;
    }
  }
  return false;
}

// Picks the highest-scoring mixable linear PCM entry usable at the given rate. A matching channel
// count outweighs everything else, then float over integer, then bit depth: for two channels, a
// 2-channel 24-bit integer entry scores 1,000,024 and beats an 8-channel 32-bit float entry at
// 1,032. Passing 0 channels drops the channel preference. The result is empty if the list can't be
// read or nothing fits.
std::optional<hw::StreamFormat> preferred_mixable_format(hw::StreamId stream, uint32_t channels,
                                                         double rate) {
  auto formats = read_available_physical_formats(stream);
  if (!formats.ok()) return std::nullopt;
  std::optional<hw::StreamFormat> best;
  uint64_t best_score = 0;
  for (const auto& rf : *formats.value) {
    const auto& f = rf.format;
    if (f.format_id != hw::kFormatLinearPcm || !is_mixable(f) || !matches_rate(rf, rate)) continue;
    uint64_t score = f.bits_per_channel + ((f.flags & hw::kFormatFloat) != 0 ? 1000 : 0);
    if (channels != 0 && f.channels_per_frame == channels) score += 1'000'000;
    // The strict comparison keeps the first listed entry when scores tie.
    if (!best || score > best_score) {
      best = f;
      // The entry may have matched through its range and hold another rate, so the requested one
      // is written in before the format goes to the device.
      best->sample_rate = rate;
      best_score = score;
    }
  }
  return best;
}

// The value tells whether a write took place: false means the format was mixable already and
// nothing was touched, true means a new format was written and read back as mixable.
Result<bool> ensure_mixable_on_device(hw::DeviceId device) {
  hw::AudioSystem& sys = hw::audio_system();
  const auto stream = first_output_stream(device);
  if (!stream)
    return err(fmt::format("DoP: device {} has no output streams",
                           quoted_text(device_name_or_unknown(device))));
  auto current = read_stream_physical_format(*stream);
  if (!current.ok()) return err(current.error.text());
  if (is_mixable(*current.value)) return false;

  double nominal = 0;
  if (hw::Status s = sys.nominal_rate(device, nominal)) {
    return err(
        DeviceStepError{DopSetupStep::DeviceSampleRateReadback, s, fmt::format("device {}", device)}
            .text());
  }
  const uint32_t channels = current.value->channels_per_frame;
  auto chosen = preferred_mixable_format(*stream, channels, nominal);
  // The device's nominal rate and the rate in the stream's format are separate readings and can
  // differ, so the second gets a try when no mixable format fits the first.
  if (!chosen) chosen = preferred_mixable_format(*stream, channels, current.value->sample_rate);
  if (!chosen) {
    return err(
        DeviceStepError{DopSetupStep::RestoreStreamPhysicalFormat, 0,
                        fmt::format("device advertises no mixable format to heal to (current {})",
                                    format_as_string(*current.value))}
            .text());
  }
  if (hw::Status s = sys.set_physical_format(*stream, *chosen)) {
    return err(DeviceStepError{DopSetupStep::RestoreStreamPhysicalFormat, s,
                               fmt::format("heal write of {}", format_as_string(*chosen))}
                   .text());
  }
  std::this_thread::sleep_for(kSettle);
  auto after = read_stream_physical_format(*stream);
  if (!after.ok()) return err(after.error.text());
  if (!is_mixable(*after.value)) {
    return err(mismatch(DopSetupStep::RestoreStreamPhysicalFormat,
                        "heal readback still non-mixable", format_as_string(*chosen),
                        format_as_string(*after.value))
                   .text);
  }
  return true;
}

Result<bool> ensure_mixable_physical_format_default() {
  hw::DeviceId device = hw::kNoObject;
  const hw::Status s = hw::audio_system().default_output_device(device);
  if (s != hw::kOk || device == hw::kNoObject) {
    return err(
        DeviceStepError{DopSetupStep::ResolveUid, s, "resolve default output device"}.text());
  }
  return ensure_mixable_on_device(device);
}

// An empty return means success. The output is filled step by step, so after an error it may hold
// a device and name without a usable stream.
std::optional<DopPlayerError> find_dop_device(std::string_view uid, uint32_t carrier_rate_hz,
                                              DopDevice& out) {
  auto resolved = resolve_uid(uid);
  if (!resolved.ok()) return DopPlayerError{resolved.error.text(), std::nullopt, 0};
  if (*resolved.value == hw::kNoObject) {
    return DopPlayerError{fmt::format("DoP: no output device with uid {}", quoted_text(uid)),
                          std::nullopt, 0};
  }
  out.device = *resolved.value;
  out.name = device_name_or_unknown(out.device);
  const auto stream = first_output_stream(out.device);
  if (!stream) {
    return DopPlayerError{
        fmt::format("DoP: device {} has no output streams", quoted_text(out.name)), std::nullopt,
        0};
  }
  out.stream = *stream;
  if (!stream_supports_dop_format(out.stream, carrier_rate_hz)) {
    return DopPlayerError{fmt::format("DoP: device {} does not advertise an int32 / non-mixable "
                                      "32-bit 2-ch physical format at {:.1f} kHz",
                                      quoted_text(out.name), carrier_rate_hz / 1000.0),
                          out.name, carrier_rate_hz};
  }
  return std::nullopt;
}

namespace {

// What a configuration changed, for the restore after a failure.
struct Changes {
  // Each flag is set right after its write succeeds and before the readback, so a failed readback
  // still gets the write undone.
  bool format = false;
  bool rate = false;
};

// Exclusive access is released last, so both writes happen while it is still held, and not at all
// if this process had it before setup. Statuses are dropped and nothing is read back: a failed
// step doesn't keep the later ones from running.
void give_back(const DopDevice& dev, const DopDeviceState& saved, const Changes& changed) {
  hw::AudioSystem& sys = hw::audio_system();
  if (changed.format) (void)sys.set_physical_format(dev.stream, saved.saved_physical_format);
  if (changed.rate) (void)sys.set_nominal_rate(dev.device, saved.saved_sample_rate);
  if (!saved.hog_held_before) {
    hw::Pid owner = hw::kNoOwner;
    (void)sys.release_hog(dev.device, owner);
  }
}

// The order matters: exclusive access, physical format, nominal rate, callback format check, then
// callback creation and start. Each step is confirmed before the next. An error return leaves the
// device as it is at that point; the caller has to pass the collected changes to give_back.
std::optional<DopPlayerError> configure(const DopDevice& dev, uint32_t carrier, DopIo io,
                                        DopDeviceState& state, Changes& changed) {
  hw::AudioSystem& sys = hw::audio_system();
  const hw::Pid self = sys.process_id();

  // Exclusive access: another process may let go within the wait.
  hw::Pid owner = hw::kNoOwner;
  if (hw::Status s = sys.hog_owner(dev.device, owner)) {
    return from_step(DopSetupStep::HogReadback, s, fmt::format("device {}", dev.device));
  }
  int waits = 0;
  while (owner != self) {
    // The limit is tested before sleeping, so the owner read after the twelfth wait still counts.
    // If this process owns the device at the first read, there is no wait at all.
    if (waits == kHogPolls) {
      return from_step(
          DopSetupStep::HogReadback, 0,
          fmt::format(
              "hog readback mismatch on device {}: expected pid {}, got {} after {} ms (another "
              "process owns the device — close Spotify/Audirvana/etc. and retry)",
              quoted_text(dev.name), self, owner, waits * kHogPoll.count()));
    }
    std::this_thread::sleep_for(kHogPoll);
    ++waits;
    if (hw::Status s = sys.hog_owner(dev.device, owner)) {
      return from_step(DopSetupStep::HogReadback, s, fmt::format("device {}", dev.device));
    }
    // A freed device isn't ours yet: another process can claim it first. A failed attempt is
    // ignored and the next round reads the owner again, and the loop ends only when the reported
    // owner is this process.
    if (owner == hw::kNoOwner) {
      hw::Pid after = hw::kNoOwner;
      if (sys.acquire_hog(dev.device, after) == hw::kOk) owner = after;
    }
  }

  const hw::StreamFormat want = dop_physical_format(carrier);
  if (hw::Status s = sys.set_physical_format(dev.stream, want)) {
    return from_step(
        DopSetupStep::StreamPhysicalFormatSet, s,
        fmt::format("AudioObjectSetPropertyData(streamPhysicalFormat) on stream {} of device {}",
                    dev.stream, dev.device));
  }
  changed.format = true;
  std::this_thread::sleep_for(kSettle);
  auto format = read_stream_physical_format(dev.stream);
  if (!format.ok()) {
    return from_step(
        DopSetupStep::StreamPhysicalFormatReadback, format.error.status,
        fmt::format("read_stream_physical_format after set on stream {} of device {}: {}",
                    dev.stream, dev.device, format.error.text()));
  }
  if (!(*format.value == want)) {
    return mismatch(DopSetupStep::StreamPhysicalFormatReadback,
                    fmt::format("stream {} of device {}", dev.stream, dev.device),
                    format_as_string(want), format_as_string(*format.value));
  }

  if (hw::Status s = sys.set_nominal_rate(dev.device, carrier)) {
    return from_step(
        DopSetupStep::DeviceSampleRateSet, s,
        fmt::format("AudioObjectSetPropertyData(nominalSampleRate) on device {}", dev.device));
  }
  changed.rate = true;
  std::this_thread::sleep_for(kSettle);
  double rate = 0;
  if (hw::Status s = sys.nominal_rate(dev.device, rate)) {
    const DeviceStepError inner{DopSetupStep::DeviceSampleRateReadback, s,
                                fmt::format("device {}", dev.device)};
    return from_step(DopSetupStep::DeviceSampleRateReadback, s,
                     fmt::format("read_device_sample_rate after set on device {}: {}", dev.device,
                                 inner.text()));
  }
  // Half a hertz of deviation is tolerated: 176400.4 passes for 176400, 176401 does not. Written
  // as a negated <=, the test also rejects NaN.
  if (!(std::fabs(rate - carrier) <= 0.5)) {
    return mismatch(DopSetupStep::DeviceSampleRateReadback, fmt::format("device {}", dev.device),
                    plain_number(carrier) + " Hz", plain_number(rate) + " Hz");
  }

  hw::StreamFormat io_format;
  if (hw::Status s = sys.device_stream_format(dev.device, io_format)) {
    const DeviceStepError inner{DopSetupStep::IoProcStreamFormatReadback, s,
                                fmt::format("device {}", dev.device)};
    return from_step(
        DopSetupStep::IoProcStreamFormatReadback, s,
        fmt::format("read_device_stream_format on device {}: {}", dev.device, inner.text()));
  }
  if (!(io_format == want)) {
    return DopPlayerError{
        fmt::format("DoP setup: device {} has a converter in the IOProc path — physical format "
                    "({}) != IOProc stream "
                    "format ({}); refusing to play (DoP marker bits would not be bit-exact)",
                    quoted_text(dev.name), format_as_string(want), format_as_string(io_format)),
        std::nullopt, 0};
  }

  hw::IoProcId proc = 0;
  if (hw::Status s = sys.create_io_proc(dev.device, io.proc, io.ctx, proc)) {
    return from_step(DopSetupStep::CreateIoProc, s,
                     fmt::format("AudioDeviceCreateIOProcID on device {}", dev.device));
  }
  // A callback that can't be started is destroyed on the spot, because its id is not yet in the
  // state and give_back doesn't deal with callbacks.
  if (hw::Status s = sys.start(dev.device, proc)) {
    (void)sys.destroy_io_proc(dev.device, proc);
    return from_step(DopSetupStep::StartDevice, s,
                     fmt::format("AudioDeviceStart on device {}", dev.device));
  }
  state.io_proc_id = proc;
  return std::nullopt;
}

}  // namespace

// Without a uid the default output device is looked up and its uid written back to the caller,
// where it stays even if a later step fails. The state is assigned only on success, and then as a
// whole, so an earlier setup held in it must go through teardown_existing first or its callback id
// is lost.
std::optional<DopPlayerError> setup_and_start(std::optional<std::string>& device_uid,
                                              uint32_t carrier_rate_hz, DopIo io,
                                              DopDeviceState& state) {
  hw::AudioSystem& sys = hw::audio_system();
  if (!device_uid) {
    hw::DeviceId def = hw::kNoObject;
    std::string uid;
    hw::Status s = sys.default_output_device(def);
    if (s == hw::kOk && def != hw::kNoObject) s = sys.uid(def, uid);
    if (s != hw::kOk || def == hw::kNoObject)
      return from_step(DopSetupStep::ResolveUid, s, "resolve default output device");
    device_uid = uid;
  }
  DopDevice dev;
  if (auto e = find_dop_device(*device_uid, carrier_rate_hz, dev)) return e;

  // Rate and format are saved before anything is written, since afterwards the device would report
  // the new values.
  DopDeviceState next;
  if (hw::Status s = sys.nominal_rate(dev.device, next.saved_sample_rate)) {
    return from_step(DopSetupStep::DeviceSampleRateReadback, s,
                     fmt::format("device {}", dev.device));
  }
  auto saved = read_stream_physical_format(dev.stream);
  if (!saved.ok()) return DopPlayerError{saved.error.text(), std::nullopt, 0};
  next.saved_physical_format = *saved.value;
  if (!is_mixable(next.saved_physical_format)) {
    // Left by a DoP playback that never gave the device back: restoring it
    // would leave the device unusable for everything else.
    if (auto better = preferred_mixable_format(
            dev.stream, next.saved_physical_format.channels_per_frame, next.saved_sample_rate)) {
      log("[dop] saved-original on {} was polluted (non-mixable {}); teardown will restore {} "
          "instead",
          quoted_text(dev.name), format_as_string(next.saved_physical_format),
          format_as_string(*better));
      next.saved_physical_format = *better;
    }
  }

  hw::Pid owner = hw::kNoOwner;
  // This has to be read before the claim below; afterwards the owner would be this process either
  // way, and give_back would never release the device.
  next.hog_held_before = sys.hog_owner(dev.device, owner) == hw::kOk && owner == sys.process_id();
  // Busy is not a failure yet: the readback waits for the other process.
  if (hw::Status s = sys.acquire_hog(dev.device, owner); s != hw::kOk && s != hw::kErrBusy) {
    return from_step(
        DopSetupStep::HogSet, s,
        fmt::format("AudioObjectSetPropertyData(HogMode) on device {}", quoted_text(dev.name)));
  }

  Changes changed;
  if (auto e = configure(dev, carrier_rate_hz, io, next, changed)) {
    give_back(dev, next, changed);
    return e;
  }
  next.set_up = true;
  next.device_id = dev.device;
  next.stream_id = dev.stream;
  state = next;
  return std::nullopt;
}

// Clearing the flag first makes a second call do nothing. The callback is destroyed before the
// format changes, so it isn't left registered on a device running in another format. Both change
// flags can be passed as true because set_up is only set once configure has made both writes.
void teardown_existing(DopDeviceState& state) {
  if (!state.set_up) return;
  state.set_up = false;
  hw::AudioSystem& sys = hw::audio_system();
  (void)sys.destroy_io_proc(state.device_id, state.io_proc_id);
  give_back(DopDevice{state.device_id, state.stream_id, {}}, state, Changes{true, true});
}

}  // namespace kavro::engine
