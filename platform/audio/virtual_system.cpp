/*
 * Simulates output devices in software: each has formats, a rate, an owner and I/O procs, and what
 * the procs render can be captured in memory or in WAV files. Starting the first proc wakes the
 * device's clock thread, which runs cycles through run_one_cycle and hands the result to
 * capture_cycle; with a manual clock, run_cycles does this on the caller's thread. mu_ guards the
 * device table and properties, io_mu a device's cycle and capture state. A cycle takes io_mu and
 * then mu_, so code holding mu_ must not take io_mu. Listeners are notified after mu_ is released.
 */
#include "platform/audio/virtual_system.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/io_procs.hpp"
#include "platform/audio/monotonic.hpp"
#include "platform/audio/realtime.hpp"
#include "platform/audio/wav_writer.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"

namespace kavro::hw {

struct VirtualSystem::Device {
  DeviceId id = 0;
  StreamId stream = 0;
  // Mostly fixed once the device is added, but set_volume changes the volumes in it under mu_.
  VirtualDeviceSpec spec;
  std::vector<RangedFormat> formats;
  StreamFormat physical;  // its sample_rate is the nominal rate
  Pid hog = kNoOwner;
  // Keyed by the exact rate; the status is what a request for that rate answers, whether it comes
  // as a nominal rate or inside a physical format.
  std::map<double, Status> refused;
  // How long an accepted nominal rate takes to show. Zero applies it before set_nominal_rate
  // returns.
  std::chrono::milliseconds settle{0};
  uint64_t rate_seq = 0;  // the latest accepted rate request; older settles are dropped
  // Added only to what nominal_rate reports; the rate used for rendering and pacing stays exact.
  double readback_offset = 0;
  bool converter = false;
  // Counted once the object is found but before faults and checks, so refused requests are in the
  // numbers as well.
  WriteCounts writes;

  IoProcTable procs;

  // The clock thread; clock_mu guards the thread object. Between runs the
  // thread parks on wake_cv rather than ending, so a proc that stops itself
  // from its own callback never races a restart.
  std::mutex clock_mu;
  std::thread clock;
  // Set under wake_mu by stop_clock. Together with a joinable thread it tells start_clock whether
  // that thread can be woken or has to be joined and replaced.
  std::atomic<bool> clock_quit{false};
  std::mutex wake_mu;
  std::condition_variable wake_cv;

  // Cycle state, guarded by io_mu (held for a whole cycle).
  std::mutex io_mu;
  std::vector<uint8_t> io_buffer;
  double sample_time = 0;
  // The format of the last captured cycle. It outlives a stop, so playing again in the same format
  // carries on the same segment and file.
  std::optional<StreamFormat> capture_format;
  std::vector<CaptureSegment> memory;
  std::optional<WavWriter> file;
  // Raised before each new file, so the first one is numbered 1.
  uint32_t file_index = 0;
  uint64_t frames_since_flush = 0;
  // Once set, no more file capture is tried for this device; capture in memory goes on.
  bool capture_failed = false;
};

namespace {

constexpr double kStandardRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
constexpr uint32_t kMaxChannels = 64;

// Explicit formats win, and then rates, channels, sample kind and dop play no part. Otherwise each
// rate gives one entry, or two with dop, which adds a two-channel S32 layout: rates 44100 and
// 48000 with dop give four entries.
std::vector<RangedFormat> derive_formats(const VirtualDeviceSpec& s) {
  if (!s.formats.empty()) return s.formats;
  std::vector<RangedFormat> out;
  for (const RateRange& r : s.rates) {
    out.push_back({pcm_format(s.format, s.channels, r.min), r});
    if (s.dop) out.push_back({pcm_format(SampleKind::S32, 2, r.min, false), r});
  }
  return out;
}

// Takes copies, so the rates can be blanked without touching the caller's formats.
bool same_but_rate(StreamFormat a, StreamFormat b) {
  a.sample_rate = b.sample_rate = 0;
  return a == b;
}

// The rate is matched against the entry's range and not against the rate inside its format, which
// only holds the low end. The pointer is into `formats` and lasts no longer than that vector.
const RangedFormat* offered(const std::vector<RangedFormat>& formats, const StreamFormat& f) {
  for (const auto& rf : formats) {
    if (same_but_rate(rf.format, f) && rf.rates.contains(f.sample_rate)) return &rf;
  }
  return nullptr;
}

// Replaces the characters that cannot stand in a file name, so that a uid with a slash does not
// point into another directory: "a/b" with 1 gives "a_b-1.wav".
std::string capture_file_name(const std::string& uid, uint32_t n) {
  std::string safe = uid;
  for (char& c : safe) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fmt::format("{}-{}.wav", safe, n);
}

}  // namespace

VirtualDeviceSpec default_virtual_device() {
  VirtualDeviceSpec s;
  s.uid = "virtual-dac";
  s.name = "Virtual DAC";
  s.is_default = true;
  for (double r : kStandardRates) s.rates.push_back({r, r});
  return s;
}

VirtualSystem::VirtualSystem(VirtualOptions options) : options_(std::move(options)) {
  // Zero frames would make cycles that never advance the sample time.
  if (options_.period_frames == 0) options_.period_frames = 512;
  if (!options_.capture_dir.empty()) {
    std::error_code ec;
    // The error is not reported here; if the directory cannot be used, opening the first file
    // fails and capture_cycle logs that.
    std::filesystem::create_directories(options_.capture_dir, ec);
  }
  // Devices present from the start are not news to anyone.
  for (const auto& spec : options_.devices) {
    // A spec that is refused costs only that device; the rest are still added.
    const Status s = add_device_quietly(spec, nullptr);
    if (s != kOk) log("[audio] virtual device \"{}\" not added: {}", spec.uid, status_text(s));
  }
}

// The devices are copied out first because stop_clock joins a thread that takes mu_ in every
// cycle; joining it with mu_ held would deadlock. Files are closed last, when no clock thread
// writes to them.
VirtualSystem::~VirtualSystem() {
  shut_down_listeners();
  std::vector<std::shared_ptr<Device>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, d] : devices_) all.push_back(d);
  }
  for (auto& d : all) {
    d->procs.stop_all();
    stop_clock(d);
    finish_capture(*d, true);
  }
}

// ---- lookup and faults ----

std::shared_ptr<VirtualSystem::Device> VirtualSystem::by_id(DeviceId dev) {
  auto it = devices_.find(dev);
  return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<VirtualSystem::Device> VirtualSystem::by_stream(StreamId stream) {
  for (auto& [id, d] : devices_) {
    // A device without output still has a stream id reserved, but the id is not found here.
    if (d->spec.output && d->stream == stream) return d;
  }
  return nullptr;
}

std::shared_ptr<VirtualSystem::Device> VirtualSystem::by_uid(std::string_view uid) {
  for (auto& [id, d] : devices_) {
    if (d->spec.uid == uid) return d;
  }
  return nullptr;
}

bool VirtualSystem::object_exists(ObjectId object) {
  if (object == kSystemObject) return true;
  std::lock_guard lock(mu_);
  return by_id(object) != nullptr || by_stream(object) != nullptr;
}

// Needs mu_ held. A positive count is used up by each call: injected with 2, the fault answers
// twice and is then erased. A negative count stays until clear_faults.
Status VirtualSystem::fault(std::string_view uid, VirtualOp op) {
  auto it = faults_.find({std::string(uid), op});
  if (it == faults_.end()) return kOk;
  const Status s = it->second.status;
  if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
  return s;
}

Status VirtualSystem::fault(const Device& d, VirtualOp op) { return fault(d.spec.uid, op); }

void VirtualSystem::inject_fault(std::string_view uid, VirtualOp op, Status status, int count) {
  std::lock_guard lock(mu_);
  // A count of zero leaves an earlier fault for the same operation in place. Any other count
  // replaces it.
  if (count == 0) return;
  faults_[{std::string(uid), op}] = Fault{status, count};
}

void VirtualSystem::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// ---- system object ----

Status VirtualSystem::devices(std::vector<DeviceId>& out) {
  std::lock_guard lock(mu_);
  if (Status s = fault("", VirtualOp::ReadDeviceList)) return s;
  out.clear();
  for (auto& [id, d] : devices_) out.push_back(id);
  return kOk;
}

Status VirtualSystem::default_output_device(DeviceId& out) {
  std::lock_guard lock(mu_);
  if (Status s = fault("", VirtualOp::ReadDefaultDevice)) return s;
  // default_uid_ may name a device that has been removed. The first output device then stands in,
  // and the named one is the default again if it comes back.
  auto d = by_uid(default_uid_);
  if (d && d->spec.output) {
    out = d->id;
    return kOk;
  }
  for (auto& [id, dev] : devices_) {
    if (dev->spec.output) {
      out = id;
      return kOk;
    }
  }
  return kErrUnknownObject;
}

Status VirtualSystem::device_for_uid(std::string_view uid, DeviceId& out) {
  std::lock_guard lock(mu_);
  if (Status s = fault("", VirtualOp::TranslateUid)) return s;
  auto d = by_uid(uid);
  if (!d) return kErrUnknownObject;
  out = d->id;
  return kOk;
}

// ---- device properties ----

#define KAVRO_DEVICE_OR_FAIL(dev, op)          \
  std::lock_guard lock(mu_);                   \
  auto d = by_id(dev);                         \
  if (!d) return kErrUnknownObject;            \
  if (Status fs = fault(*d, op)) return fs

// The macro declares `lock` and `d` in the method's own scope and returns early on an unknown id
// or an injected fault, so mu_ stays held until the method ends.
Status VirtualSystem::uid(DeviceId dev, std::string& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadUid);
  out = d->spec.uid;
  return kOk;
}

Status VirtualSystem::name(DeviceId dev, std::string& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadName);
  if (!d->spec.name) return kErrUnsupported;
  out = *d->spec.name;
  return kOk;
}

Status VirtualSystem::transport(DeviceId dev, Transport& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadTransport);
  out = d->spec.transport;
  return kOk;
}

Status VirtualSystem::output_streams(DeviceId dev, std::vector<StreamId>& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadStreams);
  out.clear();
  if (d->spec.output) out.push_back(d->stream);
  return kOk;
}

Status VirtualSystem::output_stream_configuration(DeviceId dev, std::vector<uint32_t>& channels) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadStreamConfiguration);
  channels.clear();
  if (d->spec.output) channels.push_back(d->physical.channels_per_frame);
  return kOk;
}

Status VirtualSystem::nominal_rate(DeviceId dev, double& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadNominalRate);
  // With an offset of 0.5 a device running at 44100 reads back as 44100.5.
  out = d->physical.sample_rate + d->readback_offset;
  return kOk;
}

Status VirtualSystem::available_nominal_rates(DeviceId dev, std::vector<RateRange>& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadAvailableRates);
  out.clear();
  for (const auto& rf : d->formats) {
    // Several formats can share a rate, as with dop, and each range is listed once.
    if (std::find(out.begin(), out.end(), rf.rates) == out.end()) out.push_back(rf.rates);
  }
  return kOk;
}

// Validates and accepts the request under mu_, then applies it at once or after the settle delay.
// kOk therefore means accepted: with a delay, the old rate is still read back until apply_rate has
// run.
Status VirtualSystem::set_nominal_rate(DeviceId dev, double rate) {
  std::shared_ptr<Device> keep;
  uint64_t seq = 0;
  std::chrono::milliseconds settle{0};
  {
    std::lock_guard lock(mu_);
    auto d = by_id(dev);
    if (!d) return kErrUnknownObject;
    ++d->writes.nominal_rate;
    if (Status fs = fault(*d, VirtualOp::SetNominalRate)) return fs;
    if (!std::isfinite(rate) || rate <= 0) return kErrBadParameter;
    bool listed = false;
    for (const auto& rf : d->formats) listed = listed || rf.rates.contains(rate);
    if (!listed) return kErrUnsupported;
    if (auto it = d->refused.find(rate); it != d->refused.end()) return it->second;
    // Numbers the request so that only the latest takes effect. If request 1 is still settling
    // when request 2 is accepted, rate_seq is 2 and apply_rate drops request 1.
    seq = ++d->rate_seq;
    settle = d->settle;
    keep = d;
  }
  if (settle.count() > 0) {
    // The lambda holds the device by shared pointer, so it stays valid if it is removed before the
    // delay is over.
    post_after(settle, [this, keep, rate, seq] { apply_rate(keep, rate, seq); });
  } else {
    apply_rate(keep, rate, seq);
  }
  return kOk;
}

// Runs with mu_ free, directly or from the delayed call, and checks again that the request still
// counts. Notices go out after the lock is released, and only for what really changed: asking for
// the current rate sends none.
void VirtualSystem::apply_rate(const std::shared_ptr<Device>& d, double rate, uint64_t seq) {
  bool rate_changed = false;
  bool format_changed = false;
  {
    std::lock_guard lock(mu_);
    if (seq != d->rate_seq || by_id(d->id) != d) return;  // superseded, or the device is gone
    StreamFormat next = d->physical;
    next.sample_rate = rate;
    if (!offered(d->formats, next)) {
      // The current layout is not offered at this rate: take the first that is,
      // preferring a mixable one.
      const RangedFormat* pick = nullptr;
      for (const auto& rf : d->formats) {
        if (!rf.rates.contains(rate)) continue;
        // The first match is kept unless it is non-mixable and a later one is mixable; once a
        // mixable one is picked, nothing replaces it.
        if (!pick || ((pick->format.flags & kFormatNonMixable) && !(rf.format.flags & kFormatNonMixable))) pick = &rf;
      }
      if (pick) {
        next = pick->format;
        next.sample_rate = rate;
      }
    }
    rate_changed = d->physical.sample_rate != rate;
    format_changed = !(d->physical == next);
    d->physical = next;
  }
  if (rate_changed) notify(d->id, Prop::NominalRate);
  if (format_changed) notify(d->stream, Prop::PhysicalFormat);
}

Status VirtualSystem::hog_owner(DeviceId dev, Pid& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadHogOwner);
  out = d->hog;
  return kOk;
}

// Succeeds when the device is free or already ours, and only the first case sends a notice. If
// another process owns it, owner_after names that process; on a fault or unknown device
// owner_after is left untouched.
Status VirtualSystem::acquire_hog(DeviceId dev, Pid& owner_after) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto d = by_id(dev);
    if (!d) return kErrUnknownObject;
    ++d->writes.hog;
    if (Status fs = fault(*d, VirtualOp::AcquireHog)) return fs;
    if (d->hog != kNoOwner && d->hog != process_id()) {
      owner_after = d->hog;
      return kErrBusy;
    }
    changed = d->hog == kNoOwner;
    d->hog = process_id();
    owner_after = d->hog;
  }
  if (changed) notify(dev, Prop::HogMode);
  return kOk;
}

Status VirtualSystem::release_hog(DeviceId dev, Pid& owner_after) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto d = by_id(dev);
    if (!d) return kErrUnknownObject;
    ++d->writes.hog;
    if (Status fs = fault(*d, VirtualOp::ReleaseHog)) return fs;
    // Only our own hold is dropped. When someone else owns the device the call still answers kOk,
    // and owner_after shows who has it.
    if (d->hog == process_id()) {
      d->hog = kNoOwner;
      changed = true;
    }
    owner_after = d->hog;
  }
  if (changed) notify(dev, Prop::HogMode);
  return kOk;
}

bool VirtualSystem::has_volume(DeviceId dev, uint32_t element) {
  std::lock_guard lock(mu_);
  auto d = by_id(dev);
  if (!d) return false;
  // Element 0 is the master volume and channels count from 1, so two channel volumes make elements
  // 1 and 2 exist.
  return element == 0 ? d->spec.volume.has_value() : element <= d->spec.channel_volumes.size();
}

Status VirtualSystem::volume_scalar(DeviceId dev, uint32_t element, float& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadVolume);
  if (element == 0) {
    if (!d->spec.volume) return kErrUnsupported;
    out = *d->spec.volume;
    return kOk;
  }
  if (element > d->spec.channel_volumes.size()) return kErrUnsupported;
  out = d->spec.channel_volumes[element - 1];
  return kOk;
}

Status VirtualSystem::device_stream_format(DeviceId dev, StreamFormat& out) {
  KAVRO_DEVICE_OR_FAIL(dev, VirtualOp::ReadStreamFormat);
  if (!d->spec.output) return kErrUnsupported;
  // The converter changes only this reported format, to float at the same rate and channel count.
  // Cycles still run in the physical format.
  out = d->converter ? pcm_format(SampleKind::F32, d->physical.channels_per_frame, d->physical.sample_rate)
                     : d->physical;
  return kOk;
}

Status VirtualSystem::io_underruns(DeviceId dev, uint64_t& out) {
  std::lock_guard lock(mu_);
  if (!by_id(dev)) return kErrUnknownObject;
  out = 0;  // a software clock never runs dry
  return kOk;
}

#undef KAVRO_DEVICE_OR_FAIL

// ---- stream properties ----

Status VirtualSystem::physical_format(StreamId stream, StreamFormat& out) {
  std::lock_guard lock(mu_);
  auto d = by_stream(stream);
  if (!d) return kErrUnknownObject;
  if (Status fs = fault(*d, VirtualOp::ReadPhysicalFormat)) return fs;
  out = d->physical;
  return kOk;
}

// Takes effect at once, without the settle delay. The rate must be both offered and not refused,
// the same rules set_nominal_rate applies.
Status VirtualSystem::set_physical_format(StreamId stream, const StreamFormat& format) {
  DeviceId dev = 0;
  bool rate_changed = false;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto d = by_stream(stream);
    if (!d) return kErrUnknownObject;
    ++d->writes.physical_format;
    if (Status fs = fault(*d, VirtualOp::SetPhysicalFormat)) return fs;
    if (!std::isfinite(format.sample_rate) || format.sample_rate <= 0) return kErrBadParameter;
    if (!offered(d->formats, format)) return kErrUnsupported;
    if (auto it = d->refused.find(format.sample_rate); it != d->refused.end()) return it->second;
    ++d->rate_seq;  // a pending settle must not undo this
    rate_changed = d->physical.sample_rate != format.sample_rate;
    changed = !(d->physical == format);
    d->physical = format;
    dev = d->id;
  }
  if (changed) notify(stream, Prop::PhysicalFormat);
  if (rate_changed) notify(dev, Prop::NominalRate);
  return kOk;
}

Status VirtualSystem::available_physical_formats(StreamId stream, std::vector<RangedFormat>& out) {
  std::lock_guard lock(mu_);
  auto d = by_stream(stream);
  if (!d) return kErrUnknownObject;
  if (Status fs = fault(*d, VirtualOp::ReadAvailableFormats)) return fs;
  out = d->formats;
  return kOk;
}

// ---- I/O procs and the clock ----

Status VirtualSystem::create_io_proc(DeviceId dev, IoProc proc, void* ctx, IoProcId& out) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = by_id(dev);
    if (!d) return kErrUnknownObject;
    if (Status fs = fault(*d, VirtualOp::CreateIoProc)) return fs;
    if (!d->spec.output) return kErrUnsupported;
  }
  // Called after mu_ is released; from here the shared pointer alone keeps the device alive.
  return d->procs.create(proc, ctx, out);
}

Status VirtualSystem::destroy_io_proc(DeviceId dev, IoProcId id) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = by_id(dev);
    if (!d) return kErrUnknownObject;
    if (Status fs = fault(*d, VirtualOp::DestroyIoProc)) return fs;
  }
  // A callback may not destroy procs: its cycle holds io_mu, which finish_capture would need, and
  // stop_clock could not wait for the thread it runs on.
  if (d->procs.in_cycle()) return kErrIllegalState;
  bool last = false;
  // A proc still playing is stopped first, and if it was the last one the clock is joined before
  // the entry goes away.
  if (Status s = d->procs.stop(id, last)) return s;
  if (last) {
    stop_clock(d);
    finish_capture(*d, false);
  }
  return d->procs.destroy(id);
}

Status VirtualSystem::start(DeviceId dev, IoProcId id) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = by_id(dev);
    if (!d) return kErrUnknownObject;
    if (Status fs = fault(*d, VirtualOp::StartIoProc)) return fs;
    // Ownership is checked only on start. Procs already running are not stopped when another owner
    // is set later.
    if (d->hog != kNoOwner && d->hog != process_id()) return kErrBusy;
  }
  bool first = false;
  if (Status s = d->procs.start(id, first)) return s;
  // Inside a cycle the clock is this very thread and still running.
  if (first && !d->procs.in_cycle()) start_clock(d);
  return kOk;
}

Status VirtualSystem::stop(DeviceId dev, IoProcId id) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = by_id(dev);
    if (!d) return kErrUnknownObject;
    if (Status fs = fault(*d, VirtualOp::StopIoProc)) return fs;
  }
  bool last = false;
  if (Status s = d->procs.stop(id, last)) return s;
  // From inside a cycle the clock notices by itself and flushes on its way out.
  if (last && !d->procs.in_cycle()) {
    stop_clock(d);
    finish_capture(*d, false);
  }
  return kOk;
}

// Called after the proc is marked as running, so a woken or new thread finds something to play. A
// manual clock has no thread: run_cycles drives it.
void VirtualSystem::start_clock(const std::shared_ptr<Device>& d) {
  if (options_.clock == ClockMode::Manual) return;
  std::lock_guard lock(d->clock_mu);
  // The thread is alive and perhaps parked. Taking wake_mu before notifying means the wake-up
  // cannot fall between its check and its wait.
  if (d->clock.joinable() && !d->clock_quit.load()) {
    std::lock_guard wake(d->wake_mu);
    d->wake_cv.notify_all();
    return;
  }
  // The old thread was told to quit but not joined. It has to be joined first, because assigning
  // over a joinable std::thread terminates the program.
  if (d->clock.joinable()) d->clock.join();
  d->clock_quit = false;
  d->clock = std::thread([this, d] { clock_loop(d); });
}

void VirtualSystem::stop_clock(const std::shared_ptr<Device>& d) {
  std::lock_guard lock(d->clock_mu);
  // Another thread may have started a proc since the caller saw the last one stop.
  if (d->procs.any_running()) return;
  {
    std::lock_guard wake(d->wake_mu);
    // Set under wake_mu so that a thread about to park either sees the flag or gets the
    // notification.
    d->clock_quit = true;
    d->wake_cv.notify_all();
  }
  // A thread cannot join itself; when the clock thread gets here it only sets the flag and leaves
  // the loop after its cycle.
  if (d->clock.joinable() && d->clock.get_id() != std::this_thread::get_id()) d->clock.join();
}

void VirtualSystem::clock_loop(std::shared_ptr<Device> d) {
  const bool realtime = options_.clock == ClockMode::RealTime;
  const uint32_t frames = options_.period_frames;
  sys::name_this_thread("virtual-clock");
  // Paced like a sound card, it renders under the same priority; a fast
  // clock never sleeps, so it stays an ordinary thread.
  if (realtime) request_realtime_priority();
  auto origin = std::chrono::steady_clock::now();
  double origin_rate = 0;
  uint64_t frames_since_origin = 0;
  while (!d->clock_quit.load()) {
    double rate = 0;
    {
      std::lock_guard lock(mu_);
      // Read before the cycle, so a change made during it affects the pacing from the next cycle
      // on.
      rate = d->physical.sample_rate;
    }
    const Status s = run_one_cycle(*d, frames, realtime);
    if (s == kErrUnknownObject) break;  // the device is gone
    if (s == kErrIllegalState) {
      // Every proc stopped itself: flush, then park until one starts again.
      finish_capture(*d, false);
      std::unique_lock wake(d->wake_mu);
      // The 50 ms limit also sends the loop round again without a wake-up, so it finds out that
      // its device was removed.
      d->wake_cv.wait_for(wake, std::chrono::milliseconds(50),
                          [&] { return d->clock_quit.load() || d->procs.any_running(); });
      // Forces a new origin after the pause. With the old one, the due times would lie in the past
      // and cycles would run without sleeping until they had caught up.
      origin_rate = 0;
      continue;
    }
    if (realtime) {
      // Frames counted at one rate cannot be divided by another: 48000 frames are one second at
      // 48000 Hz but half a second at 96000, which would put the due time in the past.
      if (rate != origin_rate) {
        origin = std::chrono::steady_clock::now();
        origin_rate = rate;
        frames_since_origin = 0;
      }
      frames_since_origin += frames;
      // Due times come from the total since the origin and not from the last wake-up, so late
      // sleeps do not add up. Three cycles of 512 frames at 48000 Hz are due 32 ms after the
      // origin.
      const auto due = origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(frames_since_origin) / rate));
      std::this_thread::sleep_until(due);
    } else if (s == kIoNotReady) {
      // Keeps a fast clock from spinning while the procs have nothing ready.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::yield();
    }
  }
  finish_capture(*d, false);
}

// Runs up to `cycles` cycles on the calling thread, for the manual clock only. It ends early when
// no proc is running. A not-ready cycle uses up one of the cycles but is not counted in
// `produced`.
Status VirtualSystem::run_cycles(std::string_view uid, uint32_t cycles, uint32_t frames, uint32_t* produced) {
  if (produced) *produced = 0;
  if (options_.clock != ClockMode::Manual) return kErrIllegalState;
  if (frames == 0) return kErrBadParameter;
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = by_uid(uid);
    if (!d) return kErrUnknownObject;
  }
  for (uint32_t i = 0; i < cycles; ++i) {
    const Status s = run_one_cycle(*d, frames, false);
    if (s == kErrIllegalState) break;
    if (s == kErrUnknownObject) return s;
    if (s == kOk && produced) ++*produced;
  }
  // While a proc is still running, the file is left to the regular flush or to flush_capture.
  if (!d->procs.any_running()) finish_capture(*d, false);
  return kOk;
}

// Renders one buffer in the format current at the start and captures it. io_mu is held throughout,
// so format changes made meanwhile wait for the next cycle. When nothing is played, neither the
// capture nor the sample time moves.
Status VirtualSystem::run_one_cycle(Device& d, uint32_t frames, bool silence_when_not_ready) {
  std::lock_guard io(d.io_mu);
  StreamFormat f;
  {
    std::lock_guard lock(mu_);
    // Compares the pointer as well as the id, so a removed device that a thread still holds is
    // told apart from a live one.
    if (by_id(d.id).get() != &d) return kErrUnknownObject;
    f = d.physical;
  }
  const size_t bytes = static_cast<size_t>(frames) * f.bytes_per_frame;
  // The buffer only grows, so going back to a smaller format does not allocate again; `bytes` says
  // how much of it is in use.
  if (d.io_buffer.size() < bytes) d.io_buffer.resize(bytes);
  Buffer buffer{f.channels_per_frame, static_cast<uint32_t>(bytes), d.io_buffer.data()};
  BufferList list{1, &buffer};
  IoCycle cycle{{d.sample_time, monotonic_ns()}, f, frames};
  const Status s = d.procs.run_cycle(cycle, list);
  if (s == kErrIllegalState) return s;
  if (s == kIoNotReady && !silence_when_not_ready) return s;
  // A real-time device plays a not-ready cycle as the silence run_cycle left in the buffer.
  capture_cycle(d, f, d.io_buffer.data(), bytes);
  d.sample_time += frames;
  return kOk;
}

// ---- capture ----

void VirtualSystem::capture_cycle(Device& d, const StreamFormat& f, const uint8_t* data, size_t bytes) {
  const bool new_segment = !d.capture_format || !(*d.capture_format == f);
  if (new_segment) d.capture_format = f;
  if (options_.capture_in_memory) {
    // The second test covers clear_capture, which empties the list without a change of format.
    if (new_segment || d.memory.empty()) d.memory.push_back({f, {}});
    d.memory.back().bytes.insert(d.memory.back().bytes.end(), data, data + bytes);
  }
  if (options_.capture_dir.empty() || d.capture_failed) return;
  // Tested before writing, so a cycle is never split between two files; it goes whole into the
  // next one.
  const bool full = d.file && d.file->data_bytes() + bytes > WavWriter::kMaxDataBytes;
  if (new_segment || !d.file || full) {
    if (d.file) d.file->close();
    d.file.reset();
    const std::string path = (std::filesystem::path(options_.capture_dir) /
                              capture_file_name(d.spec.uid, ++d.file_index)).string();
    auto w = WavWriter::create(path, f);
    if (!w) {
      log("[audio] capture of \"{}\" stopped: {}", d.spec.uid, w.error());
      d.capture_failed = true;
      return;
    }
    d.file.emplace(std::move(w).value());
    d.frames_since_flush = 0;
  }
  if (!d.file->write(data, bytes)) {
    log("[audio] capture of \"{}\" stopped: cannot write {}", d.spec.uid, d.file->path());
    d.capture_failed = true;
    return;
  }
  // About once a second the header is brought up to date, so a reader (or a
  // crash) never finds more than a second missing.
  d.frames_since_flush += bytes / f.bytes_per_frame;
  // At 44100 Hz with 512 frames a cycle, the 87th cycle brings the count to 44544 and causes the
  // flush.
  if (d.frames_since_flush >= static_cast<uint64_t>(f.sample_rate)) {
    d.file->flush();
    d.frames_since_flush = 0;
  }
}

// Takes io_mu, so it waits for a running cycle and must not be called from inside one. Without
// `close` the file stays open, and a later start in the same format appends to it.
void VirtualSystem::finish_capture(Device& d, bool close) {
  std::lock_guard io(d.io_mu);
  if (!d.file) return;
  if (close) {
    d.file->close();
    d.file.reset();
  } else {
    d.file->flush();
  }
}

void VirtualSystem::flush_capture() {
  std::vector<std::shared_ptr<Device>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, d] : devices_) all.push_back(d);
  }
  // Outside mu_, because a running cycle holds io_mu while it asks for mu_; taking them the other
  // way round could deadlock.
  for (auto& d : all) finish_capture(*d, false);
}

std::vector<CaptureSegment> VirtualSystem::capture(std::string_view uid) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = by_uid(uid);
  }
  if (!d) return {};
  std::lock_guard io(d->io_mu);
  // Returns a copy, taken between cycles, so the caller can read it while playback goes on.
  return d->memory;
}

void VirtualSystem::clear_capture(std::string_view uid) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = by_uid(uid);
  }
  if (!d) return;
  std::lock_guard io(d->io_mu);
  // Clears only what is held in memory; files already written and the one being written are not
  // touched.
  d->memory.clear();
}

// ---- control ----

Status VirtualSystem::add_device(const VirtualDeviceSpec& spec, DeviceId* out) {
  const Status s = add_device_quietly(spec, out);
  if (s == kOk) notify(kSystemObject, Prop::DeviceList);
  return s;
}

// Builds and checks the device before taking mu_, so a refused spec leaves no trace. Only the uid
// check and the insertion need the lock, and they share one so that two callers cannot both add
// the same uid.
Status VirtualSystem::add_device_quietly(const VirtualDeviceSpec& spec, DeviceId* out) {
  if (spec.channels == 0 || spec.channels > kMaxChannels) return kErrBadParameter;
  auto d = std::make_shared<Device>();
  d->spec = spec;
  if (d->spec.rates.empty() && d->spec.formats.empty()) {
    for (double r : kStandardRates) d->spec.rates.push_back({r, r});
  }
  d->formats = derive_formats(d->spec);
  if (d->formats.empty()) return kErrBadParameter;
  for (const auto& rf : d->formats) {
    SampleKind k;
    // The negated test also refuses a NaN rate.
    if (!sample_kind_of(rf.format, k) || !(rf.rates.min > 0) || rf.rates.max < rf.rates.min) return kErrBadParameter;
  }
  // A new device starts in its first format at the low end of that entry's range, so the order of
  // the spec's lists decides the starting state.
  d->physical = d->formats.front().format;
  d->physical.sample_rate = d->formats.front().rates.min;
  d->hog = spec.exclusive_owner;
  {
    std::lock_guard lock(mu_);
    if (by_uid(spec.uid)) return kErrBadParameter;
    d->id = next_id_;
    // Device and stream take two neighbouring ids from one counter, so an object id never means
    // both a device and a stream.
    d->stream = next_id_ + 1;
    next_id_ += 2;
    devices_.emplace(d->id, d);
    // The first device flagged as default keeps the role; a later flag counts only once that
    // device is gone.
    if (spec.is_default && spec.output && (default_uid_.empty() || !by_uid(default_uid_))) default_uid_ = spec.uid;
  }
  if (out) *out = d->id;
  return kOk;
}

Status VirtualSystem::remove_device(std::string_view uid) {
  std::shared_ptr<Device> d;
  bool was_default = false;
  {
    std::lock_guard lock(mu_);
    d = by_uid(uid);
    if (!d) return kErrUnknownObject;
    DeviceId def = 0;
    // Finds the default the way default_output_device does, before the erase: the named device if
    // it is there, else the first with output.
    for (auto& [id, dev] : devices_) {
      if (dev->spec.output && (dev->spec.uid == default_uid_ || def == 0)) def = id;
    }
    was_default = def == d->id;
    // Erased before the procs are stopped, so that no new start can find the device and a running
    // clock sees that it is gone.
    devices_.erase(d->id);
  }
  d->procs.stop_all();
  stop_clock(d);
  finish_capture(*d, true);
  notify(d->id, Prop::Alive);
  notify(kSystemObject, Prop::DeviceList);
  if (was_default) notify(kSystemObject, Prop::DefaultOutputDevice);
  return kOk;
}

Status VirtualSystem::set_default_device(std::string_view uid) {
  {
    std::lock_guard lock(mu_);
    auto d = by_uid(uid);
    if (!d || !d->spec.output) return kErrUnknownObject;
    if (default_uid_ == uid) return kOk;
    default_uid_ = std::string(uid);
  }
  notify(kSystemObject, Prop::DefaultOutputDevice);
  return kOk;
}

// Plays another process taking or dropping the device; kNoOwner frees it. Our own pid is refused,
// since that state belongs to acquire_hog.
Status VirtualSystem::set_foreign_owner(std::string_view uid, Pid pid) {
  DeviceId dev = 0;
  {
    std::lock_guard lock(mu_);
    auto d = by_uid(uid);
    if (!d) return kErrUnknownObject;
    if (pid == process_id() || pid == kUnknownOwner || pid < kNoOwner) return kErrBadParameter;
    if (d->hog == pid) return kOk;
    d->hog = pid;
    dev = d->id;
  }
  notify(dev, Prop::HogMode);
  return kOk;
}

Status VirtualSystem::refuse_rate(std::string_view uid, double rate, Status status) {
  std::lock_guard lock(mu_);
  auto d = by_uid(uid);
  if (!d) return kErrUnknownObject;
  // kOk lifts an earlier refusal, so the rate can be set again.
  if (status == kOk) {
    d->refused.erase(rate);
  } else {
    d->refused[rate] = status;
  }
  return kOk;
}

Status VirtualSystem::set_settle_delay(std::string_view uid, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  auto d = by_uid(uid);
  if (!d) return kErrUnknownObject;
  // Read when a rate is requested, so a change already waiting keeps the delay it was accepted
  // with.
  d->settle = delay;
  return kOk;
}

Status VirtualSystem::set_rate_readback_offset(std::string_view uid, double hz) {
  std::lock_guard lock(mu_);
  auto d = by_uid(uid);
  if (!d) return kErrUnknownObject;
  d->readback_offset = hz;
  return kOk;
}

Status VirtualSystem::set_converter_in_path(std::string_view uid, bool on) {
  std::lock_guard lock(mu_);
  auto d = by_uid(uid);
  if (!d) return kErrUnknownObject;
  d->converter = on;
  return kOk;
}

Status VirtualSystem::set_volume(std::string_view uid, uint32_t element, std::optional<float> value) {
  DeviceId dev = 0;
  {
    std::lock_guard lock(mu_);
    auto d = by_uid(uid);
    if (!d) return kErrUnknownObject;
    if (element == 0) {
      d->spec.volume = value;
    } else if (value) {
      // Channels below the new one that had no volume are filled in at 1.0: setting element 3 on a
      // device with none also creates 1 and 2.
      if (d->spec.channel_volumes.size() < element) d->spec.channel_volumes.resize(element, 1.0f);
      d->spec.channel_volumes[element - 1] = *value;
    } else if (element <= d->spec.channel_volumes.size()) {
      // The channels are a plain list without gaps, so removing one removes those above it:
      // clearing element 2 of 3 leaves only element 1.
      d->spec.channel_volumes.resize(element - 1);
    }
    dev = d->id;
  }
  notify(dev, Prop::Volume);
  return kOk;
}

WriteCounts VirtualSystem::writes(std::string_view uid) {
  std::lock_guard lock(mu_);
  auto d = by_uid(uid);
  // An unknown uid reads as a fresh, default count and not as an error.
  return d ? d->writes : WriteCounts{};
}

}  // namespace kavro::hw
