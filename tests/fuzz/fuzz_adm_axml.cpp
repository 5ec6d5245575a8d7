// Feeds arbitrary bytes to the ADM readers: the "chna" table decoder and,
// for valid UTF-8, the AXML document reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kavro-engine/adm/adm_model.hpp"
#include "src/common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = kavro::engine::adm::decode_chna(std::span<const uint8_t>(data, size));
  if (rows && rows->size() > size / 40) __builtin_trap();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kavro::text::is_valid_utf8(text)) return 0;
  auto index = kavro::engine::adm::parse_axml(text);
  if (index) {
    for (const auto& [id, format] : index->channel_formats) {
      for (const auto& block : format.blocks) {
        if (block.divergence && (*block.divergence < 0.0f || *block.divergence > 1.0f))
          __builtin_trap();
        if (block.rtime && !(*block.rtime >= 0.0 && *block.rtime <= 360000.0)) __builtin_trap();
      }
    }
  }
  return 0;
}
