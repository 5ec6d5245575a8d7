/*
 * Decodes the start of an audio file, feeds it to Chromaprint as 16-bit samples and returns the
 * fingerprint text with a duration. The work is one blocking pass: open, start the context with
 * the stream's format, feed blocks up to a frame limit, finish, then read the text. Each stage
 * that fails returns its own error.
 */
#include "src/online/fingerprint.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <chromaprint.h>
#include <fmt/format.h>

#include "platform/media/decoder.hpp"

namespace kavro::online::metadata {

namespace {

struct ContextFree {
  void operator()(ChromaprintContext* c) const { chromaprint_free(c); }
};

// Full scale is 32768, so 0.5 becomes 16384 and -1.0 becomes -32768. 1.0 would be 32768, one more
// than the type holds, and is clamped to 32767.
int16_t to_s16(float v) {
  const float scaled = std::nearbyint(v * 32768.0F);
  return static_cast<int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

}  // namespace

Result<FingerprintResult> fingerprint_file(const std::string& path) {
  auto file = media::File::open(path);
  if (!file) return err(fmt::format("open failed: {}", file.error()));
  if (file->audio_streams().empty()) return err("no decodable audio track");
  auto reader = media::Reader::open(std::move(*file));
  if (!reader) return err(fmt::format("no decoder for codec: {}", reader.error()));
  const double rate = reader->sample_rate();
  // Written as a negated test so that NaN is refused along with zero and negative rates.
  if (!(rate > 0)) return err("unknown sample rate");
  const int sample_rate = static_cast<int>(std::lround(rate));
  const int channels = static_cast<int>(std::max<uint32_t>(reader->channels(), 1));

  std::unique_ptr<ChromaprintContext, ContextFree> ctx(
      chromaprint_new(CHROMAPRINT_ALGORITHM_TEST2));
  if (!ctx) return err("fingerprinter start failed: no context");
  if (chromaprint_start(ctx.get(), sample_rate, channels) != 1) {
    return err("fingerprinter start failed: rejected the stream's format");
  }
  // Counted in frames, not samples, so channels do not matter: 44100 Hz gives 5,292,000. Blocks
  // are fed whole, so the last one may pass the limit.
  const uint64_t limit = static_cast<uint64_t>(sample_rate) * 120;
  uint64_t fed = 0;
  std::vector<int16_t> pcm;
  while (fed < limit) {
    auto block = reader->next();
    // A decoding error after some audio ends the loop, and the fingerprint is made from what was
    // fed.
    if (!block) {
      if (fed > 0) break;
      return err(fmt::format("demux failed: {}", block.error()));
    }
    if (block->frames == 0) break;
    const size_t n = block->frames * block->channels;
    pcm.resize(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = to_s16(block->samples[i]);
    if (chromaprint_feed(ctx.get(), pcm.data(), static_cast<int>(n)) != 1) {
      return err("decode failed: the fingerprinter refused the audio");
    }
    fed += block->frames;
  }
  if (fed == 0) return err("no audio decoded from file");
  if (chromaprint_finish(ctx.get()) != 1)
    return err("fingerprinter produced no output (file too short/silent?)");
  char* text = nullptr;
  if (chromaprint_get_fingerprint(ctx.get(), &text) != 1 || text == nullptr) {
    return err("fingerprinter produced no output (file too short/silent?)");
  }
  std::string fingerprint(text);
  // Chromaprint allocated the text, so it is copied first and then released with the library's own
  // function.
  chromaprint_dealloc(text);
  if (fingerprint.empty()) return err("fingerprinter produced no output (file too short/silent?)");

  FingerprintResult out;
  out.fingerprint = std::move(fingerprint);
  const double stated = reader->stream().duration_seconds;
  double seconds = std::isfinite(stated) && stated > 0
                       ? std::round(stated)
                       : std::floor(static_cast<double>(fed) / rate);
  // The clamp keeps the value inside uint32_t before the cast: a stated 245.6 gives 246, and 0.3
  // gives 1.
  out.duration = static_cast<uint32_t>(std::clamp(seconds, 1.0, 4294967295.0));
  return out;
}

}  // namespace kavro::online::metadata
