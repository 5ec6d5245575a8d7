#include "platform/system/large_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kavro::sys {
namespace {

// Small and large blocks come from different places; a container sees one
// allocator either way, as it grows past the threshold and back.
TEST(LargeBuffer, ContainersGrowAcrossTheThreshold) {
  std::vector<float, LargeBufferAllocator<float>> v;
  for (uint32_t i = 0; i < (kLargeBufferBytes / sizeof(float)) * 3; ++i) {
    v.push_back(static_cast<float>(i));
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % kLargeBufferBytes, 0U);
  EXPECT_EQ(v[12345], 12345.0F);
  EXPECT_EQ(v.back(), static_cast<float>(v.size() - 1));
  v.resize(10);
  v.shrink_to_fit();
  EXPECT_EQ(v[9], 9.0F);

  void* block = allocate_large_buffer(kLargeBufferBytes + 1);
  ASSERT_NE(block, nullptr);
  static_cast<char*>(block)[kLargeBufferBytes] = 1;
  release_large_buffer(block);
  EXPECT_THROW((void)LargeBufferAllocator<double>().allocate(SIZE_MAX / 4),
               std::bad_array_new_length);
}

}  // namespace
}  // namespace kavro::sys
