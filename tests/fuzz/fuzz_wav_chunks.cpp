// Feeds arbitrary bytes to the WAV chunk reader as if they were a whole file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/scan/byte_source.hpp"
#include "src/scan/wav_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kavro::scan::MemorySource source(bytes);
  auto track = kavro::scan::extract_wav_chunks(source, "fuzz.wav");
  if (track) {
    // Only a valid "fmt " chunk lets the reader succeed.
    if (track->channels < 1 || track->channels > 64 || track->sample_rate < 1 ||
        !std::isfinite(track->duration) || track->duration < 0.0) {
      __builtin_trap();
    }
  }
  return 0;
}
