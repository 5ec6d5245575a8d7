// Preparing an output device for DoP and giving it back: exclusive access,
// the non-mixable 32-bit stereo physical format at the carrier rate, the
// nominal rate, a check that nothing converts the words on their way, and
// the player's I/O proc. Also the healing that turns a stream left in a
// non-mixable format back into one the mixer can use.
//
// Every failure names its step. What set-up changed it puts back, and it
// gives back exactly the exclusive access it found: a hold this process
// already had stays, another process's hold is never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavro-engine/native/device_access.hpp"
#include "platform/audio/hw.hpp"
#include "src/common/result.hpp"

namespace kavro::engine {

// A failure of the DoP player. `unsupported_device` is set when the device
// does not offer the DoP format at the carrier rate (its name), which the
// façade reports as such.
struct DopPlayerError {
  std::string text;
  std::optional<std::string> unsupported_device;
  uint32_t carrier_rate_hz = 0;
};

// A text as a quoted string literal: double quotes, backslash escapes.
std::string quoted_text(std::string_view s);

// 'lpcm', flags 0x4C (signed integer, packed, non-mixable), 2 × 32 bits.
hw::StreamFormat dop_physical_format(uint32_t carrier_rate_hz);

// Whether the stream offers the DoP format at the carrier rate.
bool stream_supports_dop_format(hw::StreamId stream, uint32_t carrier_rate_hz);

// The best mixable format of the stream at `rate`: the channel count
// matching `channels` first (unless 0), then more bits, then float.
std::optional<hw::StreamFormat> preferred_mixable_format(hw::StreamId stream, uint32_t channels,
                                                         double rate);

// Heals a non-mixable physical format; true when it changed the format.
Result<bool> ensure_mixable_on_device(hw::DeviceId device);
Result<bool> ensure_mixable_physical_format_default();

// What a set-up holds until teardown.
struct DopDeviceState {
  bool set_up = false;
  hw::DeviceId device_id = hw::kNoObject;
  hw::StreamId stream_id = hw::kNoObject;
  hw::IoProcId io_proc_id = 0;
  hw::StreamFormat saved_physical_format;
  double saved_sample_rate = 0;
  bool hog_held_before = false;  // this process held the device before set-up
};

// A device that can carry DoP at a carrier rate.
struct DopDevice {
  hw::DeviceId device = hw::kNoObject;
  hw::StreamId stream = hw::kNoObject;
  std::string name;
};
// Resolves the uid, finds the first output stream and checks the DoP format.
std::optional<DopPlayerError> find_dop_device(std::string_view uid, uint32_t carrier_rate_hz,
                                              DopDevice& out);

struct DopIo {
  hw::IoProc proc = nullptr;
  void* ctx = nullptr;
};

// Prepares the device of `device_uid` (the default output device when
// absent, whose uid is then stored) and starts `io` on it.
std::optional<DopPlayerError> setup_and_start(std::optional<std::string>& device_uid,
                                              uint32_t carrier_rate_hz, DopIo io,
                                              DopDeviceState& state);

// Gives the device back; every step is attempted, errors are dropped.
void teardown_existing(DopDeviceState& state);

}  // namespace kavro::engine
