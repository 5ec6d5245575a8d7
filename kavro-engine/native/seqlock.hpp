// A sequence lock for handing small parameter blocks from control threads to
// the render thread without locking it out.
//
// The protected data are stored as atomic 64-bit words and copied with
// relaxed atomic loads and stores: a plain memcpy racing a writer would be a
// data race, and the fences below give the reader the usual guarantee that an
// unchanged even sequence value means it saw one writer's complete block.
// Writers must be serialised by the caller; readers never wait. Every
// function here is RT-SAFE (see platform/audio/hw.hpp); the render thread
// reads, control threads write.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kavro::engine {

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// One block of T kept as atomic words. T must be trivially copyable and free
// of implicit padding (declare spare bytes as members), so that every byte
// copied is a defined value.
template <class T>
class SeqlockCell {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(sizeof(T) % sizeof(uint64_t) == 0);

 public:
  static constexpr size_t kWords = sizeof(T) / sizeof(uint64_t);

  SeqlockCell() noexcept { store(T{}); }
  SeqlockCell(const SeqlockCell&) = delete;
  SeqlockCell& operator=(const SeqlockCell&) = delete;

  // RT-SAFE. Only between seqlock_write_begin and seqlock_write_end.
  void store(const T& value) noexcept {
    uint64_t words[kWords];
    std::memcpy(words, &value, sizeof(T));
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
  }

  // RT-SAFE. Only between seqlock_read_begin and a successful
  // seqlock_read_validate; the result is meaningless when validation fails.
  T load() const noexcept {
    uint64_t words[kWords];
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
    T value;
    std::memcpy(&value, words, sizeof(T));
    return value;
  }

 private:
  std::array<std::atomic<uint64_t>, kWords> words_;
};

// RT-SAFE. Makes the sequence odd; the full fence keeps the data stores that follow
// from becoming visible before the odd value.
inline void seqlock_write_begin(std::atomic<uint32_t>& seq) noexcept {
  seq.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// RT-SAFE. Makes the sequence even again once every data store is visible.
inline void seqlock_write_end(std::atomic<uint32_t>& seq) noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  seq.fetch_add(1, std::memory_order_relaxed);
}

// RT-SAFE. The sequence value to validate against; odd means a writer is inside and
// the read should be tried again later.
inline uint32_t seqlock_read_begin(const std::atomic<uint32_t>& seq) noexcept {
  return seq.load(std::memory_order_acquire);
}

// RT-SAFE. True when no writer touched the data since seqlock_read_begin returned
// `begin` (which must be even). The acquire fence orders the data loads
// before the second sequence load.
inline bool seqlock_read_validate(const std::atomic<uint32_t>& seq, uint32_t begin) noexcept {
  std::atomic_thread_fence(std::memory_order_acquire);
  return seq.load(std::memory_order_relaxed) == begin;
}

}  // namespace kavro::engine
