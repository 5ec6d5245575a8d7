// The output unit: a pull-model renderer on top of a device's raw I/O. The
// client hands float32 non-interleaved audio at its own rate and channel
// count; the unit maps client channel k to device channel k (the others stay
// silent) and converts to the device's physical format with exact
// power-of-two scaling, so integer-derived samples come out bit-exact.
//
// When the device runs at another rate than the client, a very-high-quality
// sample-rate converter (libsoxr) sits between them. It exists only then: at
// equal rates the samples take the direct path and stay bit-exact.
//
// Control calls are not thread-safe among themselves (the engine serialises
// them); the counters may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/hw.hpp"

namespace kavro::hw {

// Real-time: called on the device's I/O thread for at most
// max_frames_per_slice() frames into `io` (one float32 buffer per client
// channel). Must not lock, allocate, log or throw. Returns kOk, kIoNotReady
// (nothing to give yet) or an error (the slice plays silent).
using RenderFn = Status (*)(void* ctx, uint32_t& flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                            BufferList& io);
// A render flag the callback may set: the slice is silence, skip conversion.
inline constexpr uint32_t kRenderOutputIsSilence = 0x10;

struct OutputUnitRt;

class OutputUnit {
 public:
  static constexpr uint32_t kMaxClientChannels = 64;
  static constexpr uint32_t kDefaultMaxFramesPerSlice = 4096;

  explicit OutputUnit(AudioSystem& system);
  ~OutputUnit();
  OutputUnit(const OutputUnit&) = delete;
  OutputUnit& operator=(const OutputUnit&) = delete;

  // The setters below fail with kErrIllegalState while initialised.
  Status enable_output(bool on);
  // 0: the system's default output device, resolved at initialise.
  Status set_current_device(DeviceId dev);
  // The device in use while initialised, else the one set (0 = default).
  DeviceId current_device() const;
  Status set_client_format(double rate, uint32_t channels);
  Status set_render_callback(RenderFn fn, void* ctx);
  Status set_max_frames_per_slice(uint32_t frames);
  uint32_t max_frames_per_slice() const { return max_slice_; }

  // Checks that the client and device formats can be joined, sets up a
  // sample-rate converter when their rates differ, allocates every buffer of
  // the render path and creates the device I/O proc. Fails with
  // kErrFormatMismatch and a last_error() text when they cannot.
  Status initialize();
  Status uninitialize();  // stops first
  Status start();
  // Synchronous: no render callback is in flight once it returns.
  Status stop();
  bool initialized() const { return proc_ != 0; }
  bool running() const { return running_; }
  // While initialised: whether a sample-rate converter sits in the path.
  bool converting() const;
  const std::string& last_error() const { return last_error_; }

  uint64_t cycles() const;
  // Cycles played silent because the device left the rate it ran at when the
  // unit was initialised (re-initialise to follow it).
  uint64_t mismatched_cycles() const;
  // Slices the render callback failed (played silent).
  uint64_t render_errors() const;

 private:
  Status fail(Status s, std::string text);

  AudioSystem& sys_;
  bool output_enabled_ = true;
  DeviceId requested_ = 0;
  DeviceId device_ = 0;
  double client_rate_ = 0;
  uint32_t client_channels_ = 0;
  RenderFn render_ = nullptr;
  void* render_ctx_ = nullptr;
  uint32_t max_slice_ = kDefaultMaxFramesPerSlice;
  IoProcId proc_ = 0;
  bool running_ = false;
  std::string last_error_;
  std::unique_ptr<OutputUnitRt> rt_;
};

}  // namespace kavro::hw
