// `SampleRing`: decoded frames on their way from the decode thread to the
// render callback. One writer, one reader, no lock.
//
// The indices are 64-bit and free-running, reduced modulo the capacity only
// to address a slot. The capacity is rarely a power of two (three seconds of
// 44.1 kHz is 132300 frames), so 32-bit indices would jump to another slot
// when they wrap (after about 6 h at 192 kHz, sooner when seeks re-decode);
// 64-bit ones never wrap in practice, and "frames in the ring" is simply
// write - read, never ambiguous between empty and full.
//
// The writer publishes its index with release after copying the frames in,
// the reader its index with release after copying them out; each side reads
// the other's index with acquire. RT-SAFE: see platform/audio/hw.hpp.
//
// A writer with nothing to do sleeps (`wait_for_room`) until the reader has
// taken the ring down to a low-water mark, instead of polling: the reader
// finds the mark after each read and wakes it. That costs the reader a fence
// and a load while nobody sleeps, and one futex wake (which never blocks) at
// the crossing. Whoever cancels the writer wakes it with `wake_writer`.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavro::engine {

class SampleRing {
 public:
  // Control side, before either thread runs. `first_index` places both
  // indices (a ring that has already carried that many frames).
  void allocate(uint32_t capacity_frames, uint32_t channels, uint64_t first_index = 0) {
    capacity_ = capacity_frames;
    channels_ = channels;
    buffer_.assign(static_cast<size_t>(capacity_frames) * channels, 0.0f);
    write_.store(first_index, std::memory_order_relaxed);
    read_.store(first_index, std::memory_order_relaxed);
  }

  uint32_t capacity() const { return capacity_; }  // RT-SAFE
  uint32_t channels() const { return channels_; }  // RT-SAFE

  // RT-SAFE. Frames waiting for the reader. Either side.
  uint64_t readable() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
  }

  // RT-SAFE. Writer: copies up to `frames` interleaved frames in; returns how many fitted.
  size_t write(const float* src, size_t frames) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    const uint64_t used = w - read_.load(std::memory_order_acquire);
    const size_t n = std::min<uint64_t>(frames, capacity_ - used);
    copy_in(w, src, n);
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  // RT-SAFE. Reader: copies up to `frames` frames out; returns how many there were.
  size_t read(float* dst, size_t frames) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t avail = write_.load(std::memory_order_acquire) - r;
    const size_t n = std::min<uint64_t>(frames, avail);
    copy_out(r, dst, n);
    read_.store(r + n, std::memory_order_release);
    if (n > 0) wake_writer_if_due();
    return n;
  }

  // Writer: sleeps until at most `low_water` frames are left for the reader,
  // `cancel` is set, or `wake_writer` is called; at once if one holds already.
  // May also return early: callers test their condition again.
  void wait_for_room(uint64_t low_water, const std::atomic<bool>& cancel) {
    const uint32_t seen = wake_.load(std::memory_order_acquire);
    waiting_below_.store(low_water + 1, std::memory_order_relaxed);
    // Pairs with the reader's fence: either it sees the mark, or this sees
    // what it has taken.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!cancel.load(std::memory_order_acquire) && readable() > low_water) {
      wake_.wait(seen, std::memory_order_acquire);
    }
    waiting_below_.store(0, std::memory_order_relaxed);
  }

  // Any thread: ends a `wait_for_room` now (after setting the cancel flag it
  // tests, so that a writer about to sleep sees the flag or the wake).
  void wake_writer() {
    wake_.fetch_add(1, std::memory_order_acq_rel);
    wake_.notify_all();
  }

  // RT-SAFE. Drops everything buffered (read := write). Only while neither thread runs.
  void discard_all() {
    read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
  }

  uint64_t write_index() const { return write_.load(std::memory_order_acquire); }  // RT-SAFE
  uint64_t read_index() const { return read_.load(std::memory_order_acquire); }    // RT-SAFE

 private:
  // Frames [index, index + n) as at most two contiguous spans of the buffer.
  template <class Fn>
  void spans(uint64_t index, size_t n, Fn&& fn) const {
    const size_t slot = static_cast<size_t>(index % capacity_);
    const size_t first = std::min<size_t>(n, capacity_ - slot);
    fn(slot, size_t{0}, first);
    if (first < n) fn(size_t{0}, first, n - first);
  }

  // RT-SAFE. Reader, after a read: wakes a sleeping writer once the ring is
  // down to its mark. No lock; the wake is a non-blocking futex call.
  void wake_writer_if_due() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint64_t below = waiting_below_.load(std::memory_order_relaxed);
    if (below == 0 || readable() >= below) return;
    if (waiting_below_.exchange(0, std::memory_order_acq_rel) == 0) return;
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
  }

  void copy_in(uint64_t index, const float* src, size_t n) {
    if (n == 0) return;
    spans(index, n, [&](size_t slot, size_t offset, size_t count) {
      std::memcpy(buffer_.data() + slot * channels_, src + offset * channels_,
                  count * channels_ * sizeof(float));
    });
  }

  void copy_out(uint64_t index, float* dst, size_t n) const {
    if (n == 0) return;
    spans(index, n, [&](size_t slot, size_t offset, size_t count) {
      std::memcpy(dst + offset * channels_, buffer_.data() + slot * channels_,
                  count * channels_ * sizeof(float));
    });
  }

  std::vector<float> buffer_;
  uint32_t capacity_ = 0;
  uint32_t channels_ = 0;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  // The writer's low-water mark plus one while it sleeps, 0 otherwise.
  std::atomic<uint64_t> waiting_below_{0};
  // Bumped on each wake; the writer sleeps on it. 32 bits: the futex word.
  std::atomic<uint32_t> wake_{0};
};

// The ring's capacity for a file at `sample_rate`: at least three seconds,
// and never less than one render call's worth.
inline uint32_t ring_capacity_for(double sample_rate) {
  const double three_seconds = sample_rate > 0 ? std::floor(sample_rate * 3.0) : 0.0;
  // The upper bound only keeps an absurd rate from overflowing the count.
  return static_cast<uint32_t>(std::clamp(three_seconds, 8192.0, 64.0 * 1024 * 1024));
}

}  // namespace kavro::engine
