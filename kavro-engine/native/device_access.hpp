// One-property accessors on output devices and their streams, with errors
// that name the set-up step they belong to. The DoP device set-up is built
// from them, and the player façade uses them to look at a device's physical
// format before routing PCM to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/hw.hpp"

namespace kavro::engine {

// The steps of a DoP device set-up (and of its teardown), in order. Errors
// print them by exactly these names.
enum class DopSetupStep {
  ResolveUid,
  HogSet,
  HogReadback,
  StreamPhysicalFormatSet,
  StreamPhysicalFormatReadback,
  DeviceSampleRateSet,
  DeviceSampleRateReadback,
  IoProcStreamFormatReadback,
  CreateIoProc,
  StartDevice,
  RestoreStreamPhysicalFormat,
  RestoreDeviceSampleRate,
  ReleaseHog,
};

const char* step_name(DopSetupStep step);

// A failed property call: its step, the status and what was being done.
struct DeviceStepError {
  DopSetupStep step = DopSetupStep::ResolveUid;
  hw::Status status = 0;
  std::string context;

  // "DoP setup: step {} failed with OSStatus {} ({:08x}): {}"
  std::string text() const;
};

template <class T>
struct StepResult {
  std::optional<T> value;
  DeviceStepError error;  // meaningful when value is empty

  bool ok() const { return value.has_value(); }
  static StepResult success(T v) { return StepResult{std::move(v), {}}; }
  static StepResult failure(DopSetupStep step, hw::Status status, std::string context) {
    return StepResult{std::nullopt, DeviceStepError{step, status, std::move(context)}};
  }
};

// The device whose uid equals `uid` byte for byte, found by reading the uid
// of every device (devices whose uid cannot be read are skipped); 0 when
// none matches. Errors: step ResolveUid.
StepResult<hw::DeviceId> resolve_uid(std::string_view uid);

// The device's first output stream; none on any error or without one.
std::optional<hw::StreamId> first_output_stream(hw::DeviceId device);

// The stream's current physical format. Errors: step StreamPhysicalFormatReadback.
StepResult<hw::StreamFormat> read_stream_physical_format(hw::StreamId stream);

// The formats the stream offers, each with its rate range. Errors: step
// StreamPhysicalFormatReadback.
StepResult<std::vector<hw::RangedFormat>> read_available_physical_formats(hw::StreamId stream);

// Whether other programs' audio can be mixed into a stream in this format:
// false for the direct, exclusive formats (DoP's among them).
inline bool is_mixable(const hw::StreamFormat& f) { return (f.flags & hw::kFormatNonMixable) == 0; }

// "rate={} fmtID=0x{8 hex} flags=0x{4 hex} bpf={} bpp={} ch={} bits={}".
std::string format_as_string(const hw::StreamFormat& f);

}  // namespace kavro::engine
