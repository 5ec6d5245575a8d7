// Whether this process can decode Ogg Vorbis and Opus, as the load command
// needs to know before it touches the device: the level is the scanning
// side's once-set capability state, unless a test replaces the source.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kavro::app::playback {

enum class OggCapability : uint8_t { Supported = 0, Unsupported = 1, SamplesUnavailable = 2 };

// The path ends in ".ogg" or ".opus", ASCII case ignored.
bool is_ogg_extension(std::string_view path);

using OggCapabilitySource = std::function<OggCapability()>;
// Replaces where the level comes from (the capability probe at start-up;
// tests); an empty source goes back to the default.
void set_ogg_capability_source(OggCapabilitySource source);
OggCapability ogg_capability();

}  // namespace kavro::app::playback
