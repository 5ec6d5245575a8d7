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
    return n;
  }

  // RT-SAFE. Drops everything buffered (read := write). Only while neither thread runs.
  void discard_all() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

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

  void copy_in(uint64_t index, const float* src, size_t n) {
    if (n == 0) return;
    spans(index, n, [&](size_t slot, size_t offset, size_t count) {
      std::memcpy(buffer_.data() + slot * channels_, src + offset * channels_, count * channels_ * sizeof(float));
    });
  }

  void copy_out(uint64_t index, float* dst, size_t n) const {
    if (n == 0) return;
    spans(index, n, [&](size_t slot, size_t offset, size_t count) {
      std::memcpy(dst + offset * channels_, buffer_.data() + slot * channels_, count * channels_ * sizeof(float));
    });
  }

  std::vector<float> buffer_;
  uint32_t capacity_ = 0;
  uint32_t channels_ = 0;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
};

// The ring's capacity for a file at `sample_rate`: at least three seconds,
// and never less than one render call's worth.
inline uint32_t ring_capacity_for(double sample_rate) {
  const double three_seconds = sample_rate > 0 ? std::floor(sample_rate * 3.0) : 0.0;
  // The upper bound only keeps an absurd rate from overflowing the count.
  return static_cast<uint32_t>(std::clamp(three_seconds, 8192.0, 64.0 * 1024 * 1024));
}

}  // namespace kavro::engine
