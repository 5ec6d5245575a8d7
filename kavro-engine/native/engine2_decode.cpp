// The decode thread: reads the file through the decoder layer as float32
// interleaved frames, brings them to the ring's width and writes them into
// the `SampleRing` for the render callback.

#include <chrono>
#include <optional>
#include <thread>

#include "kavro-engine/native/engine2_player.hpp"
#include "platform/media/decoder.hpp"
#include "platform/media/format_ids.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

namespace {

constexpr auto kRingWait = std::chrono::milliseconds(2);
// Waits of kRingWait without the ring draining before a finished decoder
// stops waiting for the render callback (about half a second, e.g. paused).
constexpr int kDrainStallLimit = 248;
// Waits of kRingWait for a cancelled thread to notice before its reader is
// cancelled under it.
constexpr int kStopPolls = 25;

struct Source {
  media::Reader reader;
  ChannelAdapter adapter;
};

// A reader positioned at `start_frame`. Compressed sources of more than two
// channels are placed on the twelve-channel bed by speaker position; linear
// PCM keeps its file order (and `plain` asks for file order throughout).
std::optional<Source> open_source(Engine2Player& p, uint64_t start_frame, bool plain) {
  auto file = media::File::open(p.path, media::OpenOptions{.headers_only = false, .cancel = &p.cancel});
  if (!file || file->audio_streams().empty()) return std::nullopt;
  const media::StreamInfo info = file->audio_streams().front();
  media::ReaderOptions options;
  // Half a frame past the frame's start, so that the reader's floor of
  // seconds x rate lands on the frame itself whatever the rounding.
  if (start_frame > 0) options.start_seconds = (static_cast<double>(start_frame) + 0.5) / p.core.sample_rate;
  auto reader = media::Reader::open(std::move(file).value(), options);
  if (!reader) return std::nullopt;
  std::vector<BedTap> bed;
  if (!plain && !p.source_is_lpcm && info.layout && reader->channels() > 2) {
    bed = bed_taps_for_mask(info.layout->mask, reader->channels());
  }
  return Source{std::move(reader).value(), ChannelAdapter(p.core.ring.channels(), std::move(bed))};
}

// False when cancelled before everything was written.
bool write_all(Engine2Player& p, const float* frames, size_t count) {
  const uint32_t width = p.core.ring.channels();
  size_t done = 0;
  while (done < count) {
    if (p.cancel.load(std::memory_order_acquire)) return false;
    const size_t n = p.core.ring.write(frames + done * width, count - done);
    if (n == 0) {
      std::this_thread::sleep_for(kRingWait);
      continue;
    }
    done += n;
    p.decoded_frames.fetch_add(n, std::memory_order_relaxed);
  }
  return true;
}

// After the last frame: stay until the render callback has taken everything,
// or until it stops taking (paused), or until cancelled.
void wait_for_drain(Engine2Player& p) {
  uint64_t before = p.core.ring.readable();
  int stalls = 0;
  while (before > 0 && !p.cancel.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(kRingWait);
    const uint64_t now = p.core.ring.readable();
    if (now == 0) break;
    if (now < before) {
      stalls = 0;
    } else if (++stalls > kDrainStallLimit) {
      break;
    }
    before = now;
  }
}

void decode(Engine2Player& p) {
  if (p.cancel.load(std::memory_order_acquire)) return;
  // A thread started again without a seek carries on where the last one
  // stopped, so nothing is decoded twice.
  const uint64_t start = p.decode_start_frame.load() + p.decoded_frames.load();
  std::optional<Source> src = open_source(p, start, false);
  if (!src && !p.cancel.load()) src = open_source(p, start, true);
  if (!src) {
    // Nothing can be read from here on: the stream ends rather than playing
    // silence for ever.
    if (!p.cancel.load()) p.core.source_done.store(true, std::memory_order_release);
    return;
  }
  {
    std::lock_guard lock(p.reader_lock);
    p.current_reader = &src->reader;
  }
  bool at_end = false;
  while (!p.cancel.load(std::memory_order_acquire)) {
    auto block = src->reader.next();
    if (!block) {
      // A damaged or truncated file ends after the last frame that decoded.
      if (block.error() != media::kCancelled) {
        log("[zezuz2] decoding ended early: {}", block.error());
        at_end = true;
      }
      break;
    }
    if (block->frames == 0) {
      at_end = true;
      break;
    }
    const float* frames = src->adapter.adapt(block->samples, block->channels, block->frames);
    if (!write_all(p, frames, block->frames)) break;
  }
  {
    std::lock_guard lock(p.reader_lock);
    p.current_reader = nullptr;
  }
  src->reader.cancel();
  if (!at_end || p.cancel.load()) return;
  p.core.source_done.store(true, std::memory_order_release);
  wait_for_drain(p);
}

void decode_main(Engine2Player* p) {
  sys::name_this_thread("engine-decode");
  try {
    decode(*p);
  } catch (...) {
    // Out of memory in the decoder layer: the stream ends where it stopped.
    if (!p->cancel.load()) p->core.source_done.store(true, std::memory_order_release);
  }
  p->decoder_exited.store(true, std::memory_order_release);
}

}  // namespace

bool start_decoder(Engine2Player& p) {
  std::lock_guard lock(p.decode_lock);
  if (p.decoder_running.load() && !p.decoder_exited.load(std::memory_order_acquire)) return true;
  if (p.decoder_running.load()) {
    p.decode_thread.join();
    p.decoder_running.store(false);
  }
  // Everything up to the end is decoded (played or still in the ring):
  // starting again would replay the file, so only a seek does that.
  if (p.core.source_done.load(std::memory_order_acquire)) return true;
  p.decoder_exited.store(false);
  p.cancel.store(false);
  try {
    p.decode_thread = std::thread(decode_main, &p);
  } catch (...) {
    return false;
  }
  p.decoder_running.store(true);
  return true;
}

void stop_decoder(Engine2Player& p) {
  std::lock_guard lock(p.decode_lock);
  if (!p.decoder_running.exchange(false)) return;
  p.cancel.store(true, std::memory_order_release);
  for (int i = 0; i < kStopPolls && !p.decoder_exited.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(kRingWait);
  }
  if (!p.decoder_exited.load(std::memory_order_acquire)) {
    std::lock_guard reader(p.reader_lock);
    if (p.current_reader != nullptr) p.current_reader->cancel();
  }
  p.decode_thread.join();
}

}  // namespace kavro::engine
