#include "platform/system/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace kavro::sys {

namespace {

// Each buffer is a mapping of its own, so that its memory comes and goes with
// it: the allocator's heap would hand back pages it reused (small pages,
// once part of them was returned) and keep the rest after the buffer's end.
// The mapping's size is stored in the small page just in front of the buffer.
constexpr size_t kHeader = 4096;

}  // namespace

void* allocate_large_buffer(size_t bytes) noexcept {
  const size_t rounded = (bytes + kLargeBufferBytes - 1) / kLargeBufferBytes * kLargeBufferBytes;
  if (rounded < bytes || rounded > SIZE_MAX - 2 * kLargeBufferBytes) return nullptr;
  // The header's page, the buffer, and room to align the buffer's start.
  const size_t mapped = kHeader + rounded + kLargeBufferBytes;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t buffer =
      (start + kHeader + kLargeBufferBytes - 1) / kLargeBufferBytes * kLargeBufferBytes;
  const uintptr_t head = buffer - kHeader;
  const uintptr_t end = buffer + rounded;
  // The slack on either side goes back at once.
  if (head > start) (void)::munmap(raw, head - start);
  if (start + mapped > end) (void)::munmap(reinterpret_cast<void*>(end), start + mapped - end);
  // Only advice: where the kernel has no large pages the buffer works as any.
  (void)::madvise(reinterpret_cast<void*>(buffer), rounded, MADV_HUGEPAGE);
  const size_t length = kHeader + rounded;
  std::memcpy(reinterpret_cast<void*>(head), &length, sizeof length);
  return reinterpret_cast<void*>(buffer);
}

void release_large_buffer(void* p) noexcept {
  if (p == nullptr) return;
  char* head = static_cast<char*>(p) - kHeader;
  size_t length = 0;
  std::memcpy(&length, head, sizeof length);
  (void)::munmap(head, length);
}

void advise_large_pages(void* p, size_t bytes) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (start + kLargeBufferBytes - 1) / kLargeBufferBytes * kLargeBufferBytes;
  const uintptr_t end = (start + bytes) / kLargeBufferBytes * kLargeBufferBytes;
  if (end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace kavro::sys
