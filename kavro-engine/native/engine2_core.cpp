// `Engine2Player`: creation, destruction, transport and position.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "kavro-engine/native/engine2_player.hpp"
#include "platform/media/decoder.hpp"
#include "platform/media/format_ids.hpp"

namespace kavro::engine {

namespace {

// How long destroy waits at the end of a file for the output unit to hand
// on what it still holds (a converter's tail takes a device cycle or two).
constexpr auto kTailWait = std::chrono::milliseconds(250);

// The channels the engine carries for a stream: never fewer than two (mono
// plays on both), three to eleven widened to the twelve-channel bed, at most
// 128.
uint32_t carried_channels(const media::StreamInfo& s) {
  uint32_t n = std::max<uint32_t>(2, s.channels);
  if (s.layout) n = std::max(n, s.layout->count);
  if (n >= 3 && n <= 11) return kBedChannels;
  return std::min(n, kMaxSourceChannels);
}

}  // namespace

}  // namespace kavro::engine

using namespace kavro;
using engine::kTailWait;
using engine::start_decoder;
using engine::stop_decoder;

extern "C" {

Engine2Player* zezuz2_create(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  try {
    auto p = std::make_unique<Engine2Player>();
    p->path = path;
    auto file = media::File::open(p->path);
    if (!file || file->audio_streams().empty()) return nullptr;
    const double duration = file->duration_seconds();
    p->duration = std::isfinite(duration) && duration >= 0 ? duration : 0.0;
    const media::StreamInfo& stream = file->audio_streams().front();
    p->format_id = stream.format_id;
    p->source_is_lpcm = stream.format_id == media::kFormatLinearPcm;
    p->source_mask = stream.layout ? stream.layout->mask : 0;
    p->stream_channels = stream.channels;
    // The rate of the decoded PCM is the rate the ring carries.
    const double rate = stream.decoded_rate > 0 ? stream.decoded_rate : 48000.0;
    engine::init_render_core(p->core, rate, engine::carried_channels(stream));
    {
      std::lock_guard lock(p->control_lock);
      if (!engine::setup_output_unit(*p)) return nullptr;
    }
    if (!start_decoder(*p)) return nullptr;
    return p.release();
  } catch (...) {
    return nullptr;
  }
}

void zezuz2_destroy(Engine2Player* p) {
  if (p == nullptr) return;
  // The flag first, as in zezuz2_end_of_stream.
  const bool rendered_all =
      p->core.source_done.load(std::memory_order_acquire) && p->core.ring.readable() == 0;
  {
    std::lock_guard lock(p->control_lock);
    p->playing.store(false);
    if (p->output_unit) {
      if (rendered_all && p->output_unit->running()) {
        // The natural end of the file: its last stretch is still on its way,
        // in the converter and in the device's queue. Let it play out rather
        // than cut the file short (briefly: a device that stopped taking
        // audio is not waited for).
        const auto deadline = std::chrono::steady_clock::now() + kTailWait;
        while (!p->output_unit->drained() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        p->output_unit->drain();
      } else {
        p->output_unit->stop();
      }
    }
  }
  stop_decoder(*p);
  {
    std::lock_guard lock(p->control_lock);
    if (p->output_unit) p->output_unit->uninitialize();
    p->output_unit.reset();
  }
  delete p;
}

int32_t zezuz2_play(Engine2Player* p) {
  if (p == nullptr) return kZezuz2BadArgument;
  if (!start_decoder(*p)) {
    std::lock_guard lock(p->control_lock);
    if (p->output_unit) p->output_unit->stop();
    p->playing.store(false);
    return kZezuz2StartFailed;
  }
  std::lock_guard lock(p->control_lock);
  p->playing.store(true);
  const hw::Status s = p->output_unit ? p->output_unit->start() : hw::kErrIllegalState;
  if (s == hw::kOk) return kZezuz2Ok;
  p->playing.store(false);
  return s == hw::kErrBusy ? kZezuz2DeviceBusy : kZezuz2StartFailed;
}

void zezuz2_pause(Engine2Player* p) {
  if (p == nullptr) return;
  std::lock_guard lock(p->control_lock);
  if (p->output_unit) p->output_unit->stop();
  p->playing.store(false);
  ++p->pause_count;
}

void zezuz2_seek(Engine2Player* p, double seconds) {
  if (p == nullptr) return;
  double t = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
  if (p->duration > 0 && t > p->duration) t = p->duration;

  bool was_playing = false;
  uint64_t pauses = 0;
  {
    std::lock_guard lock(p->control_lock);
    was_playing = p->playing.load();
    pauses = p->pause_count;
    if (p->output_unit) p->output_unit->stop();
    p->playing.store(false);
  }
  stop_decoder(*p);
  // Neither the render callback nor the decoder runs now.
  p->core.ring.discard_all();
  p->core.source_done.store(false, std::memory_order_release);
  p->core.awaiting_first.store(true, std::memory_order_relaxed);
  // Without a known duration any finite target is taken; far beyond any
  // file it still has to be a frame number.
  const double exact = std::floor(t * p->core.sample_rate);
  const auto frame = exact < 9.0e18 ? static_cast<uint64_t>(exact) : uint64_t{9'000'000'000'000'000'000u};
  p->core.rendered_frames.store(frame);
  p->decode_start_frame.store(frame);
  p->decoded_frames.store(0);
  const bool started = start_decoder(*p);
  if (!was_playing || !started) return;
  std::lock_guard lock(p->control_lock);
  // A pause that arrived while the seek ran wins.
  if (p->pause_count != pauses) return;
  p->playing.store(true);
  if (!p->output_unit || p->output_unit->start() != hw::kOk) p->playing.store(false);
}

double zezuz2_position(Engine2Player* p) {
  if (p == nullptr || !(p->core.sample_rate > 0)) return 0.0;
  return static_cast<double>(p->core.rendered_frames.load()) / p->core.sample_rate;
}

double zezuz2_duration(Engine2Player* p) { return p ? p->duration : 0.0; }

int32_t zezuz2_is_playing(Engine2Player* p) {
  if (p == nullptr || !p->playing.load()) return 0;
  std::lock_guard lock(p->control_lock);
  // A device that went away mid-track stops the track instead of leaving it
  // "playing" at a frozen position; play() then says the device is gone.
  if (p->output_unit && p->output_unit->device_lost()) {
    p->playing.store(false);
    return 0;
  }
  return 1;
}

int32_t zezuz2_end_of_stream(Engine2Player* p) {
  if (p == nullptr) return 0;
  // The flag first: once it is set, every frame is in the ring, so an empty
  // ring means all of them were rendered. Then the output unit: a converter
  // still holds the last few milliseconds until it has handed them on.
  const bool done = p->core.source_done.load(std::memory_order_acquire);
  if (!done || p->core.ring.readable() != 0) return 0;
  std::lock_guard lock(p->control_lock);
  return !p->output_unit || p->output_unit->drained() ? 1 : 0;
}

void zezuz2_set_volume(Engine2Player* p, float gain) {
  if (p == nullptr) return;
  if (!std::isfinite(gain)) gain = 1.0f;
  p->core.volume.store(std::clamp(gain, 0.0f, 1.0f));
}

}  // extern "C"
