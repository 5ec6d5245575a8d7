// Feeds arbitrary bytes to the video-track box walk as if they were a whole
// MP4 or QuickTime file.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "src/scan/video.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  std::FILE* f = ::fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  auto found = kavro::scan::video::walk_boxes(f, size, 0);
  (void)found;
  std::fclose(f);
  return 0;
}
