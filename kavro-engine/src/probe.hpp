// The engine's file services that work without loading a file for playback:
// the container probe (codec, channels, rate) and the peak/RMS waveform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/media/decoder.hpp"
#include "src/common/result.hpp"

namespace kavro::engine {

struct FileProbeInfo {
  std::string format_id = "????";  // four-character codec code, "????" when unknown
  uint32_t channels = 0;           // 0 when unknown
  std::optional<double> sample_rate;
};

struct Waveform {
  std::vector<float> peaks;
  std::vector<float> rms;
};

// Parsed probe JSON, or "nul byte found in provided data at position: {}",
// "File probe failed", "Invalid probe JSON: {}".
Result<nlohmann::json> probe_raw_json(std::string_view path);

// Any thread; holds no lock of the library.
Result<FileProbeInfo> probe_file_info(std::string_view path);

// Decodes the whole file once; "num_bins must be > 0",
// "nul byte found in provided data at position: {}", "waveform generation failed".
Result<Waveform> generate_waveform(std::string_view path, size_t num_bins);

// What the native probe answers when it finds no audio stream description.
inline constexpr std::string_view kProbeFallbackJson = R"({"formatID":"????","channels":0})";

// The native probe's JSON text for one stream description, or the fallback
// text for none. Separate from the file access so that every field rule can
// be checked without a file that shows it.
std::string probe_json_for(const media::StreamInfo* stream);

}  // namespace kavro::engine

extern "C" {
// Probe JSON text, never null; release it with free_audio_devices_json.
char* atmos_probe_file_info(const char* path);
// 0 on success, 1 on failure; fills `count` floats of each array.
int atmos_generate_waveform(const char* path, float* peaks_out, float* rms_out, uint32_t count);
}
