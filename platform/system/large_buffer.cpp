#include "platform/system/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kavro::sys {

void* allocate_large_buffer(size_t bytes) noexcept {
  const size_t rounded = (bytes + kLargeBufferBytes - 1) / kLargeBufferBytes * kLargeBufferBytes;
  if (rounded < bytes) return nullptr;
  void* p = std::aligned_alloc(kLargeBufferBytes, rounded);
  // Only advice: where the kernel has no large pages the buffer works as any.
  if (p != nullptr) (void)::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void release_large_buffer(void* p) noexcept { std::free(p); }

void advise_large_pages(void* p, size_t bytes) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (start + kLargeBufferBytes - 1) / kLargeBufferBytes * kLargeBufferBytes;
  const uintptr_t end = (start + bytes) / kLargeBufferBytes * kLargeBufferBytes;
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace kavro::sys
