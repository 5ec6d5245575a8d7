// Real-time: the output unit's I/O proc. See output_unit_rt.hpp for the rules.
#include "platform/audio/output_unit_rt.hpp"

#include <algorithm>
#include <cmath>

namespace kavro::hw {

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
  // Without a converter a rate mismatch would play at the wrong speed; silence
  // is the honest answer until the rates agree again.
  if (std::fabs(cycle.format.sample_rate - u->client_rate) > 0.5) {
    u->mismatched.fetch_add(1, std::memory_order_relaxed);
    return kOk;
  }
  const uint32_t frame_bytes = cycle.format.bytes_per_frame;
  const uint32_t sample_bytes = bytes_per_sample(kind);
  const uint32_t device_channels = cycle.format.channels_per_frame;
  const uint32_t frames = std::min(cycle.frames, dst.bytes / frame_bytes);
  const uint32_t mapped = std::min(u->client_channels, device_channels);
  auto* base = static_cast<uint8_t*>(dst.data);

  uint32_t done = 0;
  while (done < frames) {
    const uint32_t n = std::min(frames - done, u->max_slice);
    for (uint32_t k = 0; k < u->client_channels; ++k) {
      u->buffers[k] = Buffer{1, n * 4, u->scratch.data() + static_cast<size_t>(k) * u->max_slice};
    }
    BufferList list{u->client_channels, u->buffers.data()};
    uint32_t flags = 0;
    const TimeStamp ts{u->sample_time, cycle.time.host_time_ns};
    const Status s = u->render(u->ctx, flags, ts, 0, n, list);
    if (s == kIoNotReady && done == 0) return kIoNotReady;  // nothing taken: the cycle can wait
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
  return kOk;
}

}  // namespace kavro::hw
