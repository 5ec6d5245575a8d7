// Feeds arbitrary bytes to the DSF reader as if they were a whole file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/scan/byte_source.hpp"
#include "src/scan/dsf_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kavro::scan::MemorySource source(bytes);
  auto track = kavro::scan::extract_dsf(source, "fuzz.dsf");
  if (track) {
    // A header that passed its checks gives a finite, positive length.
    if (!(track->duration > 0.0) || track->channels < 1 || track->channels > 8) __builtin_trap();
  }
  return 0;
}
