// The decode thread: reads the file through the decoder layer as float32
// interleaved frames, brings them to the ring's width and writes them into
// the `SampleRing` for the render callback.

#include <algorithm>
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

// Polls of kExitPoll for a cancelled thread to notice before its reader is
// cancelled under it.
constexpr auto kExitPoll = std::chrono::milliseconds(2);
constexpr int kStopPolls = 25;
// The longest sleep while the last frames play, and how long the ring may
// stay untouched before a finished decoder stops waiting (paused).
constexpr auto kDrainPoll = std::chrono::milliseconds(20);
constexpr auto kDrainStall = std::chrono::milliseconds(500);

// A full ring wakes the decoder again once half of it has been played: it
// then fills it in one burst, so it wakes about once per half ring (1.5 s of
// audio) instead of once per render call.
uint64_t low_water(const Engine2Player& p) { return p.core.ring.capacity() / 2; }

struct Source {
  media::Reader reader;
  ChannelAdapter adapter;
};

// A reader positioned at `start_frame`. Compressed sources of more than two
// channels are placed on the twelve-channel bed by speaker position; linear
// PCM keeps its file order (and `plain` asks for file order throughout).
std::optional<Source> open_source(Engine2Player& p, uint64_t start_frame, bool plain) {
  auto file =
      media::File::open(p.path, media::OpenOptions{.headers_only = false, .cancel = &p.cancel});
  if (!file || file->audio_streams().empty()) return std::nullopt;
  const media::StreamInfo info = file->audio_streams().front();
  media::ReaderOptions options;
  // Half a frame past the frame's start, so that the reader's floor of
  // seconds x rate lands on the frame itself whatever the rounding.
  if (start_frame > 0)
    options.start_seconds = (static_cast<double>(start_frame) + 0.5) / p.core.sample_rate;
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
      p.core.ring.wait_for_room(low_water(p), p.cancel);
      continue;
    }
    done += n;
    p.decoded_frames.fetch_add(n, std::memory_order_relaxed);
  }
  return true;
}

// After the last frame: stay until the render callback has taken everything,
// or until it stops taking (paused), or until cancelled. This is the end of
// a file only, so a plain sleep does: about as long as the frames left take
// to play, but short enough that a cancel is noticed soon.
void wait_for_drain(Engine2Player& p) {
  using namespace std::chrono;
  uint64_t before = p.core.ring.readable();
  auto last_taken = steady_clock::now();
  while (before > 0 && !p.cancel.load(std::memory_order_acquire)) {
    const auto left = duration<double>(static_cast<double>(before) / p.core.sample_rate);
    std::this_thread::sleep_for(
        std::clamp(duration_cast<milliseconds>(left), kExitPoll, kDrainPoll));
    const uint64_t now = p.core.ring.readable();
    if (now == 0) break;
    if (now < before) {
      last_taken = steady_clock::now();
    } else if (steady_clock::now() - last_taken > kDrainStall) {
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
  p.cancel.store(true, std::memory_order_seq_cst);
  p.core.ring.wake_writer();
  for (int i = 0; i < kStopPolls && !p.decoder_exited.load(std::memory_order_acquire); ++i) {
    std::this_thread::sleep_for(kExitPoll);
  }
  if (!p.decoder_exited.load(std::memory_order_acquire)) {
    std::lock_guard reader(p.reader_lock);
    if (p.current_reader != nullptr) p.current_reader->cancel();
  }
  p.decode_thread.join();
}

}  // namespace kavro::engine
