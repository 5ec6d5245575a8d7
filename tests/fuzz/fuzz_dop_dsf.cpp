// Feeds arbitrary bytes to the DoP path's DSF reader as a whole file, then
// packs and meters whatever it accepted.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kavro-engine/dop/dsf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = kavro::engine::parse_dsf(std::span<const uint8_t>(data, size));
  if (!file) return 0;
  // A file that passed its checks has every channel at its declared length.
  if (file->channels.size() != file->channel_count) __builtin_trap();
  std::vector<std::span<const uint8_t>> channels;
  for (const auto& c : file->channels) {
    if (c.size() != file->sample_count / 8) __builtin_trap();
    channels.emplace_back(c);
  }
  if (channels.empty()) return 0;
  const auto words = kavro::engine::dop_pack(channels, file->bits_per_sample == 1);
  if (words.size() != (channels[0].size() + 1) / 2 * channels.size()) __builtin_trap();
  auto tap = kavro::engine::DsdAnalysisTap::create(
      {file->sample_rate_hz, 88200, file->bits_per_sample == 8}, file->channel_count);
  if (tap) (void)tap->push_dsd_block(channels);
  return 0;
}
