#include "kavro-engine/src/probe.hpp"

#include <fmt/format.h>

#include "kavro-engine/native/json_text.hpp"
#include "platform/media/format_ids.hpp"
#include "src/common/text.hpp"

namespace kavro::engine {

namespace {

char* fallback_text() { return json_text_copy(kProbeFallbackJson.data(), kProbeFallbackJson.size()); }

// Bits per channel as a stream description counts them: the sample width of
// linear PCM (its significant bits when the container says), 1 for DSD, and 0
// for compressed formats, whose samples have no width until decoded.
uint32_t bits_per_channel(const media::StreamInfo& s) {
  if (s.format_id == media::kFormatDsd) return 1;
  if (s.format_id != media::kFormatLinearPcm) return 0;
  return s.bits_per_raw_sample > 0 ? s.bits_per_raw_sample : s.bits_per_coded_sample;
}

std::string nul_error(size_t pos) { return fmt::format("nul byte found in provided data at position: {}", pos); }

}  // namespace

std::string probe_json_for(const media::StreamInfo* stream) {
  if (stream == nullptr) return std::string(kProbeFallbackJson);
  uint32_t channels = stream->channels;
  // Some headers give the channels only through their layout.
  if (channels == 0 && stream->layout) channels = stream->layout->count;
  nlohmann::json j = {
      {"formatID", media::format_id_text(stream->format_id)},
      {"channels", channels},
      {"sampleRate", stream->sample_rate},
      {"bitsPerChannel", bits_per_channel(*stream)},
      {"isFloat", stream->is_float},
  };
  return j.dump();
}

Result<nlohmann::json> probe_raw_json(std::string_view path) {
  if (auto nul = text::find_nul(path)) return err(nul_error(*nul));
  char* raw = atmos_probe_file_info(std::string(path).c_str());
  if (raw == nullptr) return err("File probe failed");
  const std::string text = text::utf8_lossy(raw);
  free_audio_devices_json(raw);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return err(fmt::format("Invalid probe JSON: {}", e.what()));
  }
}

Result<FileProbeInfo> probe_file_info(std::string_view path) {
  auto raw = probe_raw_json(path);
  if (!raw) return std::move(raw).take_error();
  const nlohmann::json& j = *raw;
  FileProbeInfo info;
  if (auto it = j.find("formatID"); it != j.end() && it->is_string()) info.format_id = it->get<std::string>();
  if (auto it = j.find("channels"); it != j.end()) {
    if (it->is_number_unsigned()) {
      info.channels = static_cast<uint32_t>(it->get<uint64_t>());
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      info.channels = static_cast<uint32_t>(it->get<int64_t>());
    }
  }
  if (auto it = j.find("sampleRate"); it != j.end() && it->is_number()) info.sample_rate = it->get<double>();
  return info;
}

}  // namespace kavro::engine

extern "C" char* atmos_probe_file_info(const char* path) {
  using namespace kavro;
  if (path == nullptr) return engine::fallback_text();
  try {
    const std::string_view p(path);
    if (!text::is_valid_utf8(p)) return engine::fallback_text();
    // Headers only: the probe runs on the load path and on scanner threads.
    auto file = media::File::open(std::string(p), media::OpenOptions{.headers_only = true});
    if (!file || file->audio_streams().empty()) return engine::fallback_text();
    const std::string text = engine::probe_json_for(&file->audio_streams().front());
    return engine::json_text_copy(text.data(), text.size());
  } catch (...) {
    // Nothing may escape through the C interface; a probe that went wrong found nothing.
    return engine::fallback_text();
  }
}
