// Real-time: the output unit's I/O proc. See output_unit_rt.hpp for the rules.
#include "platform/audio/output_unit_rt.hpp"

#include <algorithm>
#include <cmath>

namespace kavro::hw {

Status OutputUnitRt::pull(uint32_t n, const IoCycle& cycle, BufferList& list, uint32_t& flags) {
  for (uint32_t k = 0; k < client_channels; ++k) {
    buffers[k] = Buffer{1, n * 4, scratch.data() + static_cast<size_t>(k) * max_slice};
  }
  list = BufferList{client_channels, buffers.data()};
  flags = 0;
  const TimeStamp ts{sample_time, cycle.time.host_time_ns};
  return render(ctx, flags, ts, 0, n, list);
}

Status OutputUnitRt::io_proc(void* ctx, const IoCycle& cycle, BufferList& out) {
  auto* u = static_cast<OutputUnitRt*>(ctx);
  u->cycles.fetch_add(1, std::memory_order_relaxed);
  if (out.count == 0 || out.buffers[0].data == nullptr) return kOk;
  Buffer& dst = out.buffers[0];
  SampleKind kind;
  if (!sample_kind_of(cycle.format, kind)) {
    u->errors.fetch_add(1, std::memory_order_relaxed);
    return kOk;  // the device zeroed the buffer: silence
  }
  // The path was set up for the device's rate at initialise; at any other
  // rate it would play at the wrong speed, so nothing is taken from the
  // renderer until the unit has set itself up for the new rate.
  if (std::fabs(cycle.format.sample_rate - u->device_rate) > 0.5) {
    u->mismatched.fetch_add(1, std::memory_order_relaxed);
    return kIoNotReady;  // the unit follows the device in a moment; the renderer keeps its place
  }
  const uint32_t frame_bytes = cycle.format.bytes_per_frame;
  const uint32_t sample_bytes = bytes_per_sample(kind);
  const uint32_t device_channels = cycle.format.channels_per_frame;
  const uint32_t frames = std::min(cycle.frames, dst.bytes / frame_bytes);
  const uint32_t mapped = std::min(u->client_channels, device_channels);
  auto* base = static_cast<uint8_t*>(dst.data);
  if (u->converter) return u->converted_cycle(kind, cycle, base, frames, mapped);

  if (u->source_ended) return kIoNotReady;
  uint32_t done = 0;
  while (done < frames && !u->source_ended) {
    const uint32_t n = std::min(frames - done, u->max_slice);
    BufferList list;
    uint32_t flags = 0;
    const Status s = u->pull(n, cycle, list, flags);
    if ((flags & kRenderEndOfStream) != 0) u->source_ended = true;
    if (s == kIoNotReady && done == 0) {  // nothing taken: the cycle can wait
      if (u->source_ended) u->drained.store(true, std::memory_order_release);
      return kIoNotReady;
    }
    if (s != kOk) {
      if (s != kIoNotReady) u->errors.fetch_add(1, std::memory_order_relaxed);
    } else if ((flags & kRenderOutputIsSilence) == 0) {
      for (uint32_t k = 0; k < mapped; ++k) {
        const auto* src = static_cast<const float*>(list.buffers[k].data);
        if (src == nullptr) continue;
        const uint32_t avail = std::min(n, list.buffers[k].bytes / 4);
        write_channel(kind, src, avail, base + static_cast<size_t>(done) * frame_bytes + k * sample_bytes,
                      frame_bytes);
      }
    }
    u->sample_time += n;
    done += n;
  }
  if (u->source_ended) u->drained.store(true, std::memory_order_release);
  return kOk;
}

Status OutputUnitRt::converted_cycle(SampleKind kind, const IoCycle& cycle, uint8_t* base, uint32_t frames,
                                     uint32_t mapped) {
  RateConverter& rc = *converter;
  const uint32_t frame_bytes = cycle.format.bytes_per_frame;
  const uint32_t sample_bytes = bytes_per_sample(kind);
  const uint32_t converted = std::min(mapped, rc.channels());
  uint32_t done = 0;
  while (done < frames) {
    // Fill the FIFO for the rest of the cycle before writing any of it, so a
    // renderer that is not ready leaves the whole cycle to wait (frames
    // already converted stay for the next one).
    while (rc.buffered() < frames - done && !rc.finished()) {
      if (source_ended) {
        // The input has ended: what soxr still holds (its filter's last
        // stretch of the stream) comes out now instead of never.
        if (!rc.finish()) break;  // the FIFO is full: write, then go on
        continue;
      }
      // Pull no further ahead than the cycle needs: what sits converted in
      // the FIFO has left the renderer but not reached the device, and the
      // renderer's position and end of stream should not run ahead of the
      // sound by more than a cycle.
      const double wanted = std::ceil(static_cast<double>(frames - done - rc.buffered()) * client_rate / device_rate);
      const uint32_t n = std::min({max_slice, rc.input_room(), static_cast<uint32_t>(wanted) + 1});
      if (n == 0) break;  // a cycle longer than the FIFO: write what there is, then go on
      BufferList list;
      uint32_t flags = 0;
      const Status s = pull(n, cycle, list, flags);
      if ((flags & kRenderEndOfStream) != 0) source_ended = true;
      if (s == kIoNotReady) {
        if (source_ended) continue;
        return done == 0 ? kIoNotReady : kOk;  // the rest of a started cycle stays silent
      }
      if (s != kOk) errors.fetch_add(1, std::memory_order_relaxed);
      const bool silent = s != kOk || (flags & kRenderOutputIsSilence) != 0;
      const float* in[RateConverter::kMaxChannels];
      for (uint32_t c = 0; c < rc.channels(); ++c) {
        in[c] = nullptr;
        if (!silent && c < list.count && list.buffers[c].bytes / 4 >= n) {
          in[c] = static_cast<const float*>(list.buffers[c].data);
        }
      }
      sample_time += n;
      if (!rc.push(in, n)) {
        errors.fetch_add(1, std::memory_order_relaxed);
        return kOk;  // a converter that fails once would fail again: this cycle stays silent
      }
    }
    const uint32_t take = std::min(rc.buffered(), frames - done);
    if (take == 0) break;
    for (uint32_t k = 0; k < converted; ++k) {
      write_channel(kind, rc.channel(k), take, base + static_cast<size_t>(done) * frame_bytes + k * sample_bytes,
                    frame_bytes);
    }
    rc.consume(take);
    done += take;
  }
  if (source_ended && rc.finished() && rc.buffered() == 0) {
    drained.store(true, std::memory_order_release);
    if (done == 0) return kIoNotReady;  // nothing more will come
  }
  return kOk;
}

}  // namespace kavro::hw
