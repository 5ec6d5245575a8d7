#include "platform/system/large_buffer.hpp"

#include <sys/mman.h>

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

}  // namespace kavro::sys
