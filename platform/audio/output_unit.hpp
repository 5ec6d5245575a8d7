// The output unit: a pull-model renderer on top of a device's raw I/O. The
// client hands float32 non-interleaved audio at its own rate and channel
// count; the unit maps client channel k to device channel k (the others stay
// silent) and converts to the device's physical format with exact
// power-of-two scaling, so integer-derived samples come out bit-exact.
//
// When the device runs at another rate than the client, a very-high-quality
// sample-rate converter (libsoxr) sits between them. It exists only then: at
// equal rates the samples take the direct path and stay bit-exact. When the
// device's rate changes while the unit is initialised (someone switched it
// for bit-perfect playback), the unit sets itself up again for the new rate
// on the system's listener thread and, if it was running, runs on.
//
// Every call is thread-safe; callers that need several calls to stay
// together (stop, change, start) serialise them themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
// A render flag the callback may set: the stream ends with this slice (or has
// ended before it, when the callback returns kIoNotReady). A converter gives
// out what it still holds, and drained() turns true once everything has
// been handed to the device.
inline constexpr uint32_t kRenderEndOfStream = 0x40;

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
  uint32_t max_frames_per_slice() const;

  // Checks that the client and device formats can be joined, sets up a
  // sample-rate converter when their rates differ, allocates every buffer of
  // the render path and creates the device I/O proc. Fails with
  // kErrFormatMismatch and a last_error() text when they cannot.
  Status initialize();
  Status uninitialize();  // stops first
  Status start();
  // Synchronous: no render callback is in flight once it returns.
  Status stop();
  // Like stop(), but a device with a hardware queue plays what is queued
  // before it stops: for the end of a stream, where nothing may be cut.
  Status drain();
  bool initialized() const;
  bool running() const;
  // While initialised: whether a sample-rate converter sits in the path.
  bool converting() const;
  // The render callback has ended its stream (kRenderEndOfStream) and every
  // frame of it, a converter's tail included, has been handed to the
  // device. Also true while uninitialised: nothing more will come.
  bool drained() const;
  std::string last_error() const;
  // The device went away under the set-up unit (unplugged, its server gone):
  // the unit no longer runs, and start() fails until the device is back.
  bool device_lost() const;

  uint64_t cycles() const;
  // Cycles the device ran at another rate than the unit was set up for,
  // before the unit caught up with it (not played: the renderer waits).
  uint64_t mismatched_cycles() const;
  // Times the unit set itself up again for a new device rate.
  uint64_t rate_follows() const;
  // Slices the render callback failed (played silent).
  uint64_t render_errors() const;

 private:
  Status fail(Status s, std::string text);
  bool initialized_locked() const;
  Status initialize_locked();
  Status uninitialize_locked();
  Status start_locked();
  Status stop_locked(bool drain);
  // The device's rate listener: sets the unit up again at the new rate.
  void follow_device_rate();
  // The device's alive listener: notes a device that has gone.
  void follow_device_alive();

  AudioSystem& sys_;
  mutable std::mutex mu_;  // every field below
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
  ListenerToken rate_listener_ = 0;
  ListenerToken alive_listener_ = 0;
  bool device_lost_ = false;
  uint64_t follows_ = 0;
};

}  // namespace kavro::hw
