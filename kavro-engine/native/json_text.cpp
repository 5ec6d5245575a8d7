/*
 * Pairs one malloc with one free, so a C caller can hold a text without sharing the C++ allocator.
 */
#include "kavro-engine/native/json_text.hpp"

#include <cstdlib>
#include <cstring>

extern "C" void free_audio_devices_json(char* text) { std::free(text); }

namespace kavro::engine {

char* json_text_copy(const char* data, std::size_t size) {
  auto* out = static_cast<char*>(std::malloc(size + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, data, size);
  out[size] = '\0';
  return out;
}

}  // namespace kavro::engine
