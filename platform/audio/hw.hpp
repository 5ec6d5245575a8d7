// The audio-hardware layer: output devices, their streams and formats,
// exclusive access, volume, raw I/O procedures and property listeners.
//
// The model is objects with properties: a system object owns devices, a
// device owns output streams. Every call reports an int32 status (0 = ok,
// negative = error, see below) and fills an out-parameter, so callers can
// tell "unreadable" from "absent" exactly as the engine's device functions
// must. One process-wide AudioSystem is chosen at start-up (audio_system());
// its backends are `alsa` (hw: PCMs) and `virtual` (software devices with
// capture, used by the tests). Nothing here includes an OS header.
//
// RT-SAFE at the head of a function's comment marks code that may run on a
// real-time thread (an I/O proc, the engine's render path): it never blocks,
// takes a lock, allocates, logs, throws or makes a system call, and a change
// must keep it so. The engine's ring and sequence lock use the same marker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::hw {

using ObjectId = uint32_t;
using DeviceId = ObjectId;
using StreamId = ObjectId;
using IoProcId = uint32_t;
using ListenerToken = uint64_t;
using Pid = int32_t;
using Status = int32_t;

// The system object; device and stream ids are never equal to it and are
// never reused within a process, so a stale id fails cleanly.
inline constexpr ObjectId kSystemObject = 1;
inline constexpr ObjectId kNoObject = 0;
// Hog owner values besides a real pid.
inline constexpr Pid kNoOwner = -1;       // nobody holds the device exclusively
inline constexpr Pid kUnknownOwner = 0;   // held by a process whose pid cannot be read

// ---- statuses ----
inline constexpr Status kOk = 0;
// Not an error: an I/O proc or render callback had nothing to give this cycle.
// A real-time clock plays the cycle as silence; the fast virtual clock does not
// advance, so a renderer that is waiting for data never turns into silence.
inline constexpr Status kIoNotReady = 1;
inline constexpr Status kErrUnknownObject = -101;   // no such device, stream, I/O proc or listener
inline constexpr Status kErrBadParameter = -102;    // argument out of its domain (NaN rate, null callback)
inline constexpr Status kErrUnsupported = -103;     // property absent, or a value the object does not offer
inline constexpr Status kErrBusy = -104;            // another process holds the device exclusively
inline constexpr Status kErrIllegalState = -105;    // not now: initialised, running, inside an I/O cycle
inline constexpr Status kErrHardware = -106;        // the backend failed (ALSA error, capture write)
inline constexpr Status kErrFormatMismatch = -107;  // client and device formats cannot be joined

// RT-SAFE. Short English name of a status ("unknown object", ...), for log lines.
const char* status_text(Status s);

// ---- formats ----
inline constexpr uint32_t kFormatLinearPcm = 0x6C70636D;  // 'lpcm'

enum FormatFlags : uint32_t {
  kFormatFloat = 0x1,
  kFormatBigEndian = 0x2,
  kFormatSignedInt = 0x4,
  kFormatPacked = 0x8,          // samples fill their bytes exactly (16 in 2, 24 in 3, 32 in 4)
  kFormatAlignedHigh = 0x10,    // unpacked samples sit in the high bits (else the low bits)
  kFormatNonInterleaved = 0x20,
  kFormatNonMixable = 0x40,     // a direct, exclusive hardware format (DoP uses one)
};

// One stream format. Equality compares every field, which is what format
// readbacks need.
struct StreamFormat {
  double sample_rate = 0;
  uint32_t format_id = kFormatLinearPcm;
  uint32_t flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 1;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;

  bool operator==(const StreamFormat&) const = default;
};

// The sample layouts this layer can render and capture.
enum class SampleKind { S16, S24Packed, S24In32Low, S32, F32 };

// An interleaved little-endian linear PCM format of `kind`.
StreamFormat pcm_format(SampleKind kind, uint32_t channels, double rate, bool mixable = true);
// RT-SAFE. The kind a format describes, or false for anything this layer
// cannot render (big-endian, 8-bit, float64, non-PCM...).
bool sample_kind_of(const StreamFormat& f, SampleKind& kind);
// RT-SAFE.
uint32_t bytes_per_sample(SampleKind kind);

struct RateRange {
  double min = 0;
  double max = 0;
  bool contains(double rate) const { return min <= rate && rate <= max; }  // RT-SAFE
  bool operator==(const RateRange&) const = default;
};

// An available physical format: `format.sample_rate` is the range's minimum.
struct RangedFormat {
  StreamFormat format;
  RateRange rates;
};

enum class Transport { BuiltIn, Usb, Hdmi, Bluetooth, BluetoothLE, AirPlay, Virtual, Other };

// Properties a listener can watch. DeviceList and DefaultOutputDevice live on
// kSystemObject; PhysicalFormat on a stream; the rest on a device.
enum class Prop { DeviceList, DefaultOutputDevice, NominalRate, HogMode, Alive, PhysicalFormat, Volume };

// ---- raw I/O ----
struct TimeStamp {
  double sample_time = 0;     // frames since the I/O proc (or unit) started
  uint64_t host_time_ns = 0;  // CLOCK_MONOTONIC at the start of the cycle
};

struct Buffer {
  uint32_t channels = 0;  // interleaved channels in this buffer
  uint32_t bytes = 0;
  void* data = nullptr;
};

// A view of buffers owned by whoever makes the call; never resized by the callee.
struct BufferList {
  uint32_t count = 0;
  Buffer* buffers = nullptr;
};

// What one device cycle asks an I/O proc to fill: one interleaved buffer of
// `frames` frames in `format` (the device's physical format; the buffer is
// zeroed before the first proc runs).
struct IoCycle {
  TimeStamp time;
  StreamFormat format;
  uint32_t frames = 0;
};

// Must be RT-SAFE: runs on the device's I/O thread, real-time where the system
// allows it. Returns kOk, or kIoNotReady when it had nothing to give.
using IoProc = Status (*)(void* ctx, const IoCycle& cycle, BufferList& out);

// ---- the system ----
class ListenerHub;

// Thread-safe: every call may come from any thread, except that an I/O proc
// may only call stop() (its own or another proc's) and start().
class AudioSystem {
 public:
  AudioSystem();
  virtual ~AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  virtual std::string_view backend_name() const = 0;  // "alsa" or "virtual"

  // System object.
  virtual Status devices(std::vector<DeviceId>& out) = 0;             // every device, inputs too
  virtual Status default_output_device(DeviceId& out) = 0;            // kErrUnknownObject when none
  virtual Status device_for_uid(std::string_view uid, DeviceId& out) = 0;

  // Device properties.
  virtual Status uid(DeviceId dev, std::string& out) = 0;
  virtual Status name(DeviceId dev, std::string& out) = 0;            // kErrUnsupported: nameless
  virtual Status transport(DeviceId dev, Transport& out) = 0;
  virtual Status output_streams(DeviceId dev, std::vector<StreamId>& out) = 0;
  // Channels per output buffer (one entry per stream; each stream is one interleaved buffer).
  virtual Status output_stream_configuration(DeviceId dev, std::vector<uint32_t>& channels) = 0;
  virtual Status nominal_rate(DeviceId dev, double& out) = 0;
  // May settle later: the call returns once the request is accepted and the
  // NominalRate listeners fire when the device runs at the new rate.
  virtual Status set_nominal_rate(DeviceId dev, double rate) = 0;
  virtual Status available_nominal_rates(DeviceId dev, std::vector<RateRange>& out) = 0;
  virtual Status hog_owner(DeviceId dev, Pid& out) = 0;
  // Exclusive access. acquire: kOk when this process holds the device
  // afterwards (also when it already did); kErrBusy when another process
  // does, with owner_after naming it (kUnknownOwner when unreadable).
  virtual Status acquire_hog(DeviceId dev, Pid& owner_after) = 0;
  // Gives up this process's hold; a no-op (kOk, owner unchanged) when the
  // device is free or held by someone else: never frees another's hold.
  virtual Status release_hog(DeviceId dev, Pid& owner_after) = 0;
  // Element 0 is the main volume, 1..n the channels.
  virtual bool has_volume(DeviceId dev, uint32_t element) = 0;
  virtual Status volume_scalar(DeviceId dev, uint32_t element, float& out) = 0;
  // The format an I/O proc on this device is handed. Equal to the first
  // stream's physical format unless a converter sits in the path.
  virtual Status device_stream_format(DeviceId dev, StreamFormat& out) = 0;
  // I/O cycles the hardware ran dry since the device was found.
  virtual Status io_underruns(DeviceId dev, uint64_t& out) = 0;

  // Stream properties. Setting a physical format at another rate also moves
  // the device's nominal rate, and the reverse.
  virtual Status physical_format(StreamId stream, StreamFormat& out) = 0;
  virtual Status set_physical_format(StreamId stream, const StreamFormat& format) = 0;
  virtual Status available_physical_formats(StreamId stream, std::vector<RangedFormat>& out) = 0;

  // Raw device I/O. Procs are called in creation order on the device's I/O
  // thread; the device runs while at least one is started. stop() is
  // synchronous: once it returns, that proc is not running and will not be
  // called again until started. destroy() stops first.
  virtual Status create_io_proc(DeviceId dev, IoProc proc, void* ctx, IoProcId& out) = 0;
  virtual Status destroy_io_proc(DeviceId dev, IoProcId id) = 0;
  virtual Status start(DeviceId dev, IoProcId id) = 0;
  virtual Status stop(DeviceId dev, IoProcId id) = 0;
  // Like stop(), but when `id` is the last proc running, a device with a
  // hardware queue first plays what it holds (blocking until it has) instead
  // of dropping it. Without such a queue it is stop().
  virtual Status drain(DeviceId dev, IoProcId id) { return stop(dev, id); }

  // Listeners run one at a time on a single background thread, never under a
  // lock of this layer. After remove_listener returns the listener is not
  // running and will not run again (unless called from the listener itself).
  Status add_listener(ObjectId object, Prop prop, std::function<void()> fn, ListenerToken& out);
  Status remove_listener(ListenerToken token);
  // Waits until every notification raised so far has been delivered.
  void drain_listeners();

  Pid process_id() const;

 protected:
  virtual bool object_exists(ObjectId object) = 0;
  // Queues the listeners of (object, prop); cheap, callable under backend locks.
  void notify(ObjectId object, Prop prop);
  // Runs `job` on the listener thread after `delay` (settling devices).
  void post_after(std::chrono::milliseconds delay, std::function<void()> job);
  // Stops the listener thread; a backend's destructor calls it before its own
  // state goes away so that no listener sees a half-destroyed system.
  void shut_down_listeners();

 private:
  std::unique_ptr<ListenerHub> hub_;
};

// The process-wide system. Created on first use from the environment
// (KAVRO_AUDIO, KAVRO_VIRTUAL_*; see platform/audio/README.md).
AudioSystem& audio_system();
// Replaces the process-wide system (tests, tools); returns the previous one.
// Callers must make sure nobody still uses the old one.
std::unique_ptr<AudioSystem> install_audio_system(std::unique_ptr<AudioSystem> sys);
// What audio_system() would create: the backend named by KAVRO_AUDIO, else
// ALSA when it has an output device, else the virtual backend (logged once).
std::unique_ptr<AudioSystem> make_audio_system_from_env();
// True when make_audio_system_from_env() chose the virtual backend only
// because no sound card was found (not because KAVRO_AUDIO asked for it).
bool audio_system_fell_back();

}  // namespace kavro::hw
