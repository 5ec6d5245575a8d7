/*
 * Sets up and controls a render path between a client callback and one device's I/O proc. Setters
 * store the wanted configuration; initialize() resolves the device, checks its format and copies
 * the settings into an OutputUnitRt, which the I/O proc receives as its context. start(), stop()
 * and drain() then switch that proc, while two device listeners rebuild the path after a rate
 * change or note that the device has gone. Methods ending in _locked, and fail(), expect mu_ to be
 * held. Listeners have to be removed without mu_, because their callbacks take it.
 */
#include "platform/audio/output_unit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/audio/output_unit_rt.hpp"
#include "src/common/log.hpp"

namespace kavro::hw {

OutputUnit::OutputUnit(AudioSystem& system) : sys_(system) {}

OutputUnit::~OutputUnit() { uninitialize(); }

// Stores the text for last_error() and hands the status back, so that a failing step can report
// both in one return statement.
Status OutputUnit::fail(Status s, std::string text) {
  last_error_ = std::move(text);
  return s;
}

Status OutputUnit::enable_output(bool on) {
  std::lock_guard lock(mu_);
  // initialize_locked() reads the settings once and builds the render path from them, so a change
  // made later would not reach the running path. The other setters refuse for the same reason.
  if (initialized_locked()) return kErrIllegalState;
  output_enabled_ = on;
  return kOk;
}

Status OutputUnit::set_current_device(DeviceId dev) {
  std::lock_guard lock(mu_);
  if (initialized_locked()) return kErrIllegalState;
  // A specific device has to show at least one output stream now; 0 is accepted unchecked, as the
  // default device is looked up only at initialisation.
  if (dev != 0) {
    std::vector<StreamId> streams;
    if (Status s = sys_.output_streams(dev, streams)) return s;
    if (streams.empty()) return kErrUnsupported;
  }
  requested_ = dev;
  return kOk;
}

DeviceId OutputUnit::current_device() const {
  std::lock_guard lock(mu_);
  return initialized_locked() ? device_ : requested_;
}

Status OutputUnit::set_client_format(double rate, uint32_t channels) {
  std::lock_guard lock(mu_);
  if (initialized_locked()) return kErrIllegalState;
  // The finite check also turns away NaN, which would slip through the comparison with 0. Channel
  // counts from 1 to 64 pass.
  if (!std::isfinite(rate) || rate <= 0 || channels == 0 || channels > kMaxClientChannels) return kErrBadParameter;
  client_rate_ = rate;
  client_channels_ = channels;
  return kOk;
}

Status OutputUnit::set_render_callback(RenderFn fn, void* ctx) {
  std::lock_guard lock(mu_);
  if (initialized_locked()) return kErrIllegalState;
  render_ = fn;
  render_ctx_ = ctx;
  return kOk;
}

Status OutputUnit::set_max_frames_per_slice(uint32_t frames) {
  std::lock_guard lock(mu_);
  if (initialized_locked()) return kErrIllegalState;
  if (frames == 0) return kErrBadParameter;
  max_slice_ = frames;
  return kOk;
}

uint32_t OutputUnit::max_frames_per_slice() const {
  std::lock_guard lock(mu_);
  return max_slice_;
}

Status OutputUnit::initialize() {
  ListenerToken stale = 0;
  ListenerToken stale_alive = 0;
  {
    std::lock_guard lock(mu_);
    if (initialized_locked()) return kOk;
    // A unit that could not follow a rate change still listens to its old device.
    stale = std::exchange(rate_listener_, 0);
    stale_alive = std::exchange(alive_listener_, 0);
  }
  // mu_ is free here because remove_listener waits for a callback in progress, and that callback
  // may itself be waiting for mu_.
  if (stale != 0) sys_.remove_listener(stale);
  if (stale_alive != 0) sys_.remove_listener(stale_alive);
  std::lock_guard lock(mu_);
  if (Status s = initialize_locked()) return s;
  device_lost_ = false;
  // The listeners only queue work for the listener thread, which takes mu_
  // after this call has returned.
  ListenerToken token = 0;
  // A failed registration does not fail the call: the unit still plays, but is not told of rate
  // changes. The token is stored only on success, so 0 keeps meaning that there is nothing to
  // remove.
  if (sys_.add_listener(device_, Prop::NominalRate, [this] { follow_device_rate(); }, token) == kOk) {
    rate_listener_ = token;
  }
  if (sys_.add_listener(device_, Prop::Alive, [this] { follow_device_alive(); }, token) == kOk) {
    alive_listener_ = token;
  }
  return kOk;
}

// Builds everything in locals and assigns the members only after the last step that can fail, so
// an error leaves the unit uninitialised with last_error_ set.
Status OutputUnit::initialize_locked() {
  last_error_.clear();
  if (!output_enabled_) return fail(kErrIllegalState, "output unit: output is not enabled");
  if (render_ == nullptr) return fail(kErrIllegalState, "output unit: no render callback");
  if (client_channels_ == 0) return fail(kErrIllegalState, "output unit: no client format");

  DeviceId dev = requested_;
  if (dev == 0) {
    if (Status s = sys_.default_output_device(dev)) {
      return fail(s, fmt::format("output unit: no default output device ({})", status_text(s)));
    }
  }
  std::vector<StreamId> streams;
  if (Status s = sys_.output_streams(dev, streams)) {
    return fail(s, fmt::format("output unit: device {} unreadable ({})", dev, status_text(s)));
  }
  if (streams.empty()) return fail(kErrUnsupported, fmt::format("output unit: device {} has no output stream", dev));
  StreamFormat phys;
  if (Status s = sys_.physical_format(streams.front(), phys)) {
    return fail(s, fmt::format("output unit: format of device {} unreadable ({})", dev, status_text(s)));
  }
  SampleKind kind;
  if (!sample_kind_of(phys, kind)) {
    return fail(kErrFormatMismatch,
                fmt::format("output unit: device {} runs a format this unit cannot render ({} bits, flags 0x{:x})",
                            dev, phys.bits_per_channel, phys.flags));
  }
  // Written as a negation so that a NaN rate is refused along with zero and negative ones.
  if (!(phys.sample_rate > 0)) {
    return fail(kErrFormatMismatch, fmt::format("output unit: device {} reports no sample rate", dev));
  }

  auto rt = std::make_unique<OutputUnitRt>();
  rt->render = render_;
  rt->ctx = render_ctx_;
  rt->client_rate = client_rate_;
  rt->device_rate = phys.sample_rate;
  rt->client_channels = client_channels_;
  rt->max_slice = max_slice_;
  // Sized for the largest slice of every client channel: 2 channels at 4096 frames give 8192
  // floats.
  rt->scratch.assign(static_cast<size_t>(client_channels_) * max_slice_, 0.0f);
  rt->buffers.assign(client_channels_, Buffer{});
  // Equal rates take the direct path, which keeps every sample bit-exact.
  if (std::fabs(phys.sample_rate - client_rate_) > 0.5) {
    // Only channels present on both sides are converted: a stereo client on an 8-channel device
    // needs 2, an 8-channel client on a stereo device also 2.
    const uint32_t mapped = std::min(client_channels_, phys.channels_per_frame);
    std::string why;
    rt->converter = RateConverter::create(client_rate_, phys.sample_rate, mapped, max_slice_, why);
    if (!rt->converter) {
      return fail(kErrFormatMismatch, fmt::format("output unit: cannot convert {} Hz to the device's {} Hz: {}",
                                                  client_rate_, phys.sample_rate, why));
    }
  }
  IoProcId id = 0;
  // The proc gets the bare address of the OutputUnitRt. Moving the unique_ptr below does not
  // change that address, but the object must outlive the proc.
  if (Status s = sys_.create_io_proc(dev, &OutputUnitRt::io_proc, rt.get(), id)) {
    return fail(s, fmt::format("output unit: cannot attach to device {} ({})", dev, status_text(s)));
  }
  rt_ = std::move(rt);
  device_ = dev;
  // A non-zero proc_ is what marks the unit as initialised.
  proc_ = id;
  return kOk;
}

Status OutputUnit::uninitialize() {
  ListenerToken token = 0;
  ListenerToken alive = 0;
  {
    std::lock_guard lock(mu_);
    token = std::exchange(rate_listener_, 0);
    alive = std::exchange(alive_listener_, 0);
    uninitialize_locked();
  }
  // Outside mu_: a notification running now waits for mu_, and
  // remove_listener waits for it.
  if (token != 0) sys_.remove_listener(token);
  if (alive != 0) sys_.remove_listener(alive);
  return kOk;
}

// Leaves the listeners registered, since follow_device_rate() goes through here and stays on the
// same device; uninitialize() takes them out itself.
Status OutputUnit::uninitialize_locked() {
  if (!initialized_locked()) return kOk;
  stop_locked(false);
  // A device that has gone away took the proc with it.
  sys_.destroy_io_proc(device_, proc_);
  proc_ = 0;
  device_ = 0;
  // Freed only after the proc is destroyed, because the proc's context points at it.
  rt_.reset();
  return kOk;
}

Status OutputUnit::start() {
  std::lock_guard lock(mu_);
  return start_locked();
}

Status OutputUnit::start_locked() {
  if (!initialized_locked()) return kErrIllegalState;
  if (running_) return kOk;
  // What the converter still holds belongs to the audio before the stop.
  if (rt_->converter) rt_->converter->reset();
  // The render state is reset before sys_.start(), as the I/O thread may use it from that call on.
  rt_->source_ended = false;
  rt_->drained.store(false);
  if (Status s = sys_.start(device_, proc_)) return fail(s, fmt::format("output unit: start failed ({})", status_text(s)));
  running_ = true;
  device_lost_ = false;
  return kOk;
}

Status OutputUnit::stop() {
  std::lock_guard lock(mu_);
  return stop_locked(false);
}

Status OutputUnit::drain() {
  std::lock_guard lock(mu_);
  return stop_locked(true);
}

Status OutputUnit::stop_locked(bool drain) {
  if (!running_) return kOk;
  const Status s = drain ? sys_.drain(device_, proc_) : sys_.stop(device_, proc_);
  // An unknown object means the device or proc is already gone, which counts as stopped. After any
  // other error running_ stays true, so a later call tries again.
  if (s != kOk && s != kErrUnknownObject) return s;
  running_ = false;
  return kOk;
}

void OutputUnit::follow_device_rate() {
  std::lock_guard lock(mu_);
  if (!initialized_locked()) return;
  std::vector<StreamId> streams;
  StreamFormat phys;
  if (sys_.output_streams(device_, streams) != kOk || streams.empty() ||
      sys_.physical_format(streams.front(), phys) != kOk) {
    return;
  }
  // Ends here when the rate is the one already set up, so a repeated notification does not
  // interrupt playback. A move from 44100 to 96000 goes on to the rebuild.
  if (std::fabs(phys.sample_rate - rt_->device_rate) <= 0.5) return;
  // Saved first because uninitialize_locked() clears both running_ and device_.
  const bool was_running = running_;
  const DeviceId dev = device_;
  const DeviceId requested = requested_;
  uninitialize_locked();
  // The same device, also when it was reached as the default.
  requested_ = dev;
  const Status s = initialize_locked();
  // Restored even on failure, so a unit set to 0 looks up the default device afresh at its next
  // initialize().
  requested_ = requested;
  // Counts each attempt at a new rate, including one that fails below.
  ++follows_;
  if (s != kOk) {
    log("[audio] output unit could not follow the device to {} Hz: {}", phys.sample_rate, last_error_);
    return;
  }
  if (was_running && start_locked() != kOk) {
    log("[audio] output unit could not restart at {} Hz: {}", phys.sample_rate, last_error_);
  }
}

void OutputUnit::follow_device_alive() {
  std::lock_guard lock(mu_);
  if (!initialized_locked()) return;
  std::vector<StreamId> streams;
  // Only an unknown device counts as gone; success or another error changes nothing.
  if (sys_.output_streams(device_, streams) != kErrUnknownObject) return;
  // The device stopped our proc as it went.
  device_lost_ = true;
  // proc_ and rt_ stay set, so the unit still counts as initialised until uninitialize() clears
  // them.
  running_ = false;
}

bool OutputUnit::device_lost() const {
  std::lock_guard lock(mu_);
  return device_lost_;
}

bool OutputUnit::initialized_locked() const { return proc_ != 0; }

bool OutputUnit::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_locked();
}

bool OutputUnit::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string OutputUnit::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

bool OutputUnit::converting() const {
  std::lock_guard lock(mu_);
  return rt_ && rt_->converter != nullptr;
}

bool OutputUnit::drained() const {
  std::lock_guard lock(mu_);
  // mu_ keeps rt_ from being replaced during the read; the flag itself is atomic because it is
  // shared with the I/O side.
  return !rt_ || rt_->drained.load();
}

uint64_t OutputUnit::cycles() const {
  std::lock_guard lock(mu_);
  // The count lives in rt_, so it starts afresh whenever the unit is set up again, also after a
  // rate change; follows_ carries on.
  return rt_ ? rt_->cycles.load() : 0;
}

uint64_t OutputUnit::mismatched_cycles() const {
  std::lock_guard lock(mu_);
  return rt_ ? rt_->mismatched.load() : 0;
}

uint64_t OutputUnit::rate_follows() const {
  std::lock_guard lock(mu_);
  return follows_;
}

uint64_t OutputUnit::render_errors() const {
  std::lock_guard lock(mu_);
  return rt_ ? rt_->errors.load() : 0;
}

}  // namespace kavro::hw
