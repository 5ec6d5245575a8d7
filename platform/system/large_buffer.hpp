// Storage for large working buffers (tens of megabytes, filled once and
// dropped after one task). The kernel is asked to back them with its large
// pages where it offers them, so the first touch of such a buffer takes a
// few page faults instead of thousands.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace kavro::sys {

// Buffers from this size on are worth the large pages.
inline constexpr size_t kLargeBufferBytes = size_t{2} << 20;

// `bytes` of storage, aligned to kLargeBufferBytes; null when there is no
// memory for it. Released with release_large_buffer.
void* allocate_large_buffer(size_t bytes) noexcept;
void release_large_buffer(void* p) noexcept;

// The same advice for memory allocated otherwise (a long string's buffer,
// before it is written): the whole large pages inside [p, p + bytes).
void advise_large_pages(void* p, size_t bytes) noexcept;

// An allocator for containers that may grow large: blocks of
// kLargeBufferBytes and more come from allocate_large_buffer, smaller ones
// from the ordinary allocator.
template <class T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <class U>
  explicit LargeBufferAllocator(const LargeBufferAllocator<U>& /*other*/) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kLargeBufferBytes) return std::allocator<T>().allocate(n);
    void* p = allocate_large_buffer(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kLargeBufferBytes) {
      std::allocator<T>().deallocate(p, n);
    } else {
      release_large_buffer(p);
    }
  }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace kavro::sys
