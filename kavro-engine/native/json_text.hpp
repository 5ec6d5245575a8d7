// JSON texts that the engine's C interface hands out (the file probe, the
// output device list) are allocated with malloc and released here, by the
// side that allocated them.
#pragma once

#include <cstddef>

extern "C" {
// Releases a JSON text returned by the engine; null is ignored.
void free_audio_devices_json(char* text);
}

namespace kavro::engine {

// A malloc'd, NUL-terminated copy of `text` for the C interface; null when
// memory is exhausted.
char* json_text_copy(const char* data, std::size_t size);

}  // namespace kavro::engine
