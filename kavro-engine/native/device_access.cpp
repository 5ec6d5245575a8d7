/*
 * Looks up output devices and their streams through `hw::audio_system()` and turns failed property
 * calls into errors that carry a step, a status and a context. The usual path runs from a uid to a
 * device id with `resolve_uid`, on to a stream id with `first_output_stream`, and then to the two
 * format readers. Nothing is cached here, so each lookup asks the audio system again.
 */
#include "kavro-engine/native/device_access.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kavro::engine {

const char* step_name(DopSetupStep step) {
  // Without a default case, a compiler can warn when a new step has no name here; the "?" below
  // only answers a value outside the enumerators.
  switch (step) {
    case DopSetupStep::ResolveUid: return "ResolveUid";
    case DopSetupStep::HogSet: return "HogSet";
    case DopSetupStep::HogReadback: return "HogReadback";
    case DopSetupStep::StreamPhysicalFormatSet: return "StreamPhysicalFormatSet";
    case DopSetupStep::StreamPhysicalFormatReadback: return "StreamPhysicalFormatReadback";
    case DopSetupStep::DeviceSampleRateSet: return "DeviceSampleRateSet";
    case DopSetupStep::DeviceSampleRateReadback: return "DeviceSampleRateReadback";
    case DopSetupStep::IoProcStreamFormatReadback: return "IoProcStreamFormatReadback";
    case DopSetupStep::CreateIoProc: return "CreateIoProc";
    case DopSetupStep::StartDevice: return "StartDevice";
    case DopSetupStep::RestoreStreamPhysicalFormat: return "RestoreStreamPhysicalFormat";
    case DopSetupStep::RestoreDeviceSampleRate: return "RestoreDeviceSampleRate";
    case DopSetupStep::ReleaseHog: return "ReleaseHog";
  }
  return "?";
}

std::string DeviceStepError::text() const {
  // The status appears as a signed decimal and as its 32-bit pattern in hex: -1 gives "-1
  // (ffffffff)".
  return fmt::format("DoP setup: step {} failed with OSStatus {} ({:08x}): {}", step_name(step), status,
                     static_cast<uint32_t>(status), context);
}

StepResult<hw::DeviceId> resolve_uid(std::string_view uid) {
  using R = StepResult<hw::DeviceId>;
  hw::AudioSystem& sys = hw::audio_system();
  std::vector<hw::DeviceId> devices;
  if (hw::Status s = sys.devices(devices)) {
    return R::failure(DopSetupStep::ResolveUid, s, "AudioObjectGetPropertyData(devices)");
  }
  for (hw::DeviceId dev : devices) {
    std::string candidate;
    if (sys.uid(dev, candidate) != hw::kOk) continue;
    if (candidate == uid) return R::success(dev);
  }
  // No match still counts as success, so `ok()` alone does not prove a device was found; compare
  // the value with `hw::kNoObject` too.
  return R::success(hw::kNoObject);
}

std::optional<hw::StreamId> first_output_stream(hw::DeviceId device) {
  std::vector<hw::StreamId> streams;
  if (hw::audio_system().output_streams(device, streams) != hw::kOk || streams.empty()) return std::nullopt;
  return streams.front();
}

StepResult<hw::StreamFormat> read_stream_physical_format(hw::StreamId stream) {
  using R = StepResult<hw::StreamFormat>;
  hw::StreamFormat f;
  if (hw::Status s = hw::audio_system().physical_format(stream, f)) {
    return R::failure(DopSetupStep::StreamPhysicalFormatReadback, s, fmt::format("stream {}", stream));
  }
  return R::success(f);
}

StepResult<std::vector<hw::RangedFormat>> read_available_physical_formats(hw::StreamId stream) {
  using R = StepResult<std::vector<hw::RangedFormat>>;
  std::vector<hw::RangedFormat> formats;
  if (hw::Status s = hw::audio_system().available_physical_formats(stream, formats)) {
    // Carries the same step and context as a failed read of the current format, so the error text
    // does not tell the two apart.
    return R::failure(DopSetupStep::StreamPhysicalFormatReadback, s, fmt::format("stream {}", stream));
  }
  return R::success(std::move(formats));
}

std::string format_as_string(const hw::StreamFormat& f) {
  // Rates are whole numbers in practice; printed as such even when large
  // (1000000, not 1e+06).
  const double r = f.sample_rate;
  // The finite and 1e15 checks keep the cast within int64_t, where an infinity would otherwise
  // pass the floor test. 44100.0 prints as "44100", while 44100.5 keeps its fraction.
  const std::string rate = std::isfinite(r) && r == std::floor(r) && std::fabs(r) < 1e15
                               ? fmt::format("{}", static_cast<int64_t>(r))
                               : fmt::format("{}", r);
  return fmt::format("rate={} fmtID=0x{:08x} flags=0x{:04x} bpf={} bpp={} ch={} bits={}", rate, f.format_id, f.flags,
                     f.bytes_per_frame, f.bytes_per_packet, f.channels_per_frame, f.bits_per_channel);
}

}  // namespace kavro::engine
