// The `virtual` backend: software output devices described by JSON or by
// tests, with a real-time, as-fast-as-fed or hand-cranked clock, capture of
// every rendered byte (WAV files and/or memory) and a control interface for
// the situations real hardware cannot be told to produce: another process's
// exclusive hold, refused rates, failing operations, slow rate changes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/hw.hpp"
#include "src/common/result.hpp"

namespace kavro::hw {

struct VirtualDeviceSpec {
  std::string uid;
  std::optional<std::string> name;     // nullopt: the name cannot be read
  Transport transport = Transport::Virtual;
  uint32_t channels = 2;
  bool output = true;                  // false: an input-only device (no output stream)
  std::vector<RateRange> rates;        // a discrete rate is a range with min == max
  SampleKind format = SampleKind::S32; // the physical format
  bool is_default = false;
  bool dop = false;                    // also offers non-mixable int32 stereo at every rate
  std::optional<float> volume;         // element 0; nullopt: no volume control
  std::vector<float> channel_volumes;  // elements 1..n
  Pid exclusive_owner = kNoOwner;      // another process's hold
  // When set, replaces the physical formats derived from format, channels,
  // rates and dop; the first entry is the initial format.
  std::vector<RangedFormat> formats;
};

enum class ClockMode {
  RealTime,  // one cycle per period of wall time
  Fast,      // cycles back to back; a not-ready renderer pauses the clock
  Manual,    // only run_cycles() advances the device
};

struct VirtualOptions {
  std::vector<VirtualDeviceSpec> devices;
  std::string capture_dir;         // empty: no capture files
  bool capture_in_memory = false;  // keep every segment for capture()
  ClockMode clock = ClockMode::RealTime;
  uint32_t period_frames = 512;    // frames per cycle of the real-time and fast clocks
};

// The standard device: stereo "virtual-dac", s32, 44.1 kHz to 384 kHz.
VirtualDeviceSpec default_virtual_device();
// Parses the KAVRO_VIRTUAL_DEVICES list; the error names the entry and key.
Result<std::vector<VirtualDeviceSpec>> parse_virtual_devices(std::string_view json);
// KAVRO_VIRTUAL_DEVICES, KAVRO_VIRTUAL_CAPTURE_DIR and KAVRO_VIRTUAL_CLOCK.
// A malformed device list is logged and replaced by the default device.
VirtualOptions virtual_options_from_env();

// Operations that fault injection can fail.
enum class VirtualOp {
  ReadDeviceList, ReadDefaultDevice, TranslateUid,
  ReadUid, ReadName, ReadTransport, ReadStreams, ReadStreamConfiguration,
  ReadNominalRate, SetNominalRate, ReadAvailableRates,
  ReadHogOwner, AcquireHog, ReleaseHog, ReadVolume,
  ReadStreamFormat, ReadPhysicalFormat, SetPhysicalFormat, ReadAvailableFormats,
  CreateIoProc, DestroyIoProc, StartIoProc, StopIoProc,
};

// Calls that reached a device's settable properties, failed ones included.
struct WriteCounts {
  uint64_t nominal_rate = 0;
  uint64_t physical_format = 0;
  uint64_t hog = 0;
};

// A stretch of capture in one format.
struct CaptureSegment {
  StreamFormat format;
  std::vector<uint8_t> bytes;  // interleaved frames exactly as the procs wrote them
};

class VirtualSystem final : public AudioSystem {
 public:
  // With no device in `options`, none exists (tests add their own).
  explicit VirtualSystem(VirtualOptions options);
  ~VirtualSystem() override;

  std::string_view backend_name() const override { return "virtual"; }
  Status devices(std::vector<DeviceId>& out) override;
  Status default_output_device(DeviceId& out) override;
  Status device_for_uid(std::string_view uid, DeviceId& out) override;
  Status uid(DeviceId dev, std::string& out) override;
  Status name(DeviceId dev, std::string& out) override;
  Status transport(DeviceId dev, Transport& out) override;
  Status output_streams(DeviceId dev, std::vector<StreamId>& out) override;
  Status output_stream_configuration(DeviceId dev, std::vector<uint32_t>& channels) override;
  Status nominal_rate(DeviceId dev, double& out) override;
  Status set_nominal_rate(DeviceId dev, double rate) override;
  Status available_nominal_rates(DeviceId dev, std::vector<RateRange>& out) override;
  Status hog_owner(DeviceId dev, Pid& out) override;
  Status acquire_hog(DeviceId dev, Pid& owner_after) override;
  Status release_hog(DeviceId dev, Pid& owner_after) override;
  bool has_volume(DeviceId dev, uint32_t element) override;
  Status volume_scalar(DeviceId dev, uint32_t element, float& out) override;
  Status device_stream_format(DeviceId dev, StreamFormat& out) override;
  Status io_underruns(DeviceId dev, uint64_t& out) override;
  Status physical_format(StreamId stream, StreamFormat& out) override;
  Status set_physical_format(StreamId stream, const StreamFormat& format) override;
  Status available_physical_formats(StreamId stream, std::vector<RangedFormat>& out) override;
  Status create_io_proc(DeviceId dev, IoProc proc, void* ctx, IoProcId& out) override;
  Status destroy_io_proc(DeviceId dev, IoProcId id) override;
  Status start(DeviceId dev, IoProcId id) override;
  Status stop(DeviceId dev, IoProcId id) override;

  // ---- control ----
  Status add_device(const VirtualDeviceSpec& spec, DeviceId* out = nullptr);
  Status remove_device(std::string_view uid);
  Status set_default_device(std::string_view uid);
  // Another process takes (pid) or drops (kNoOwner) the device, over any hold of ours.
  Status set_foreign_owner(std::string_view uid, Pid pid);
  // set_nominal_rate(rate) fails with `status` although the rate is listed.
  Status refuse_rate(std::string_view uid, double rate, Status status);
  // A new nominal rate takes effect (and is notified) only after `delay`.
  Status set_settle_delay(std::string_view uid, std::chrono::milliseconds delay);
  // nominal_rate() reads back `hz` off the real rate.
  Status set_rate_readback_offset(std::string_view uid, double hz);
  // device_stream_format() reports float32, as if a converter sat in the I/O path.
  Status set_converter_in_path(std::string_view uid, bool on);
  Status set_volume(std::string_view uid, uint32_t element, std::optional<float> value);
  // The next `count` calls of `op` on the device (uid "" for the system
  // object's operations) fail with `status` and change nothing; count < 0: all.
  void inject_fault(std::string_view uid, VirtualOp op, Status status, int count = 1);
  void clear_faults();
  WriteCounts writes(std::string_view uid);
  // Manual clock only: runs up to `cycles` cycles of `frames` frames on the
  // calling thread while a proc is started; `produced` counts the cycles that
  // gave output (not-ready cycles neither advance nor capture).
  Status run_cycles(std::string_view uid, uint32_t cycles, uint32_t frames, uint32_t* produced = nullptr);
  // Everything captured in memory since the device was added or cleared.
  std::vector<CaptureSegment> capture(std::string_view uid);
  void clear_capture(std::string_view uid);
  // Patches and flushes every open capture file.
  void flush_capture();

  struct Device;

 protected:
  bool object_exists(ObjectId object) override;

 private:
  Status add_device_quietly(const VirtualDeviceSpec& spec, DeviceId* out);
  std::shared_ptr<Device> by_id(DeviceId dev);
  std::shared_ptr<Device> by_stream(StreamId stream);
  std::shared_ptr<Device> by_uid(std::string_view uid);
  Status fault(std::string_view uid, VirtualOp op);
  Status fault(const Device& d, VirtualOp op);
  void apply_rate(const std::shared_ptr<Device>& d, double rate, uint64_t seq);
  void start_clock(const std::shared_ptr<Device>& d);
  void stop_clock(const std::shared_ptr<Device>& d);
  void clock_loop(std::shared_ptr<Device> d);
  Status run_one_cycle(Device& d, uint32_t frames, bool silence_when_not_ready);
  void capture_cycle(Device& d, const StreamFormat& f, const uint8_t* data, size_t bytes);
  void finish_capture(Device& d, bool close);

  struct Fault {
    Status status;
    int remaining;
  };

  VirtualOptions options_;
  std::mutex mu_;  // the device table and every device's properties
  std::map<DeviceId, std::shared_ptr<Device>> devices_;
  std::string default_uid_;
  std::map<std::pair<std::string, VirtualOp>, Fault> faults_;
  ObjectId next_id_ = 100;
};

}  // namespace kavro::hw
