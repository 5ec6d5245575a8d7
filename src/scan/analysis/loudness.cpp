#include "src/scan/analysis/loudness.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "platform/fs/fs.hpp"
#include "src/common/log.hpp"
#include "src/scan/analysis/av_input.hpp"

namespace kavro::scan::loudness {

namespace {

using analysis::Input;

struct MeterCloser {
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Meter = std::unique_ptr<ebur128_state, MeterCloser>;

// Stored sample of one format, as a float in -1..1.
template <SampleKind K>
float convert(const uint8_t* p);

template <>
float convert<SampleKind::U8>(const uint8_t* p) {
  return static_cast<float>(*p) / 128.0F - 1.0F;
}
template <>
float convert<SampleKind::U16>(const uint8_t* p) {
  uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v) / 32768.0F - 1.0F;
}
template <>
float convert<SampleKind::U24>(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(std::min<uint32_t>(v, 16777215U)) / 8388608.0F - 1.0F;
}
template <>
float convert<SampleKind::U32>(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(static_cast<double>(v) / 2147483648.0 - 1.0);
}
template <>
float convert<SampleKind::S8>(const uint8_t* p) {
  return static_cast<float>(static_cast<int8_t>(*p)) / 128.0F;
}
template <>
float convert<SampleKind::S16>(const uint8_t* p) {
  int16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v) / 32768.0F;
}
template <>
float convert<SampleKind::S24>(const uint8_t* p) {
  int32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(std::clamp(v, -8388608, 8388607)) / 8388608.0F;
}
template <>
float convert<SampleKind::S32>(const uint8_t* p) {
  int32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(static_cast<double>(v) / 2147483648.0);
}
template <>
float convert<SampleKind::F32>(const uint8_t* p) {
  float v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <>
float convert<SampleKind::F64>(const uint8_t* p) {
  double v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v);
}

// Bytes one stored sample takes (24-bit samples are held in 32 bits).
constexpr size_t width_of(SampleKind k) {
  switch (k) {
    case SampleKind::U8:
    case SampleKind::S8:
      return 1;
    case SampleKind::U16:
    case SampleKind::S16:
      return 2;
    case SampleKind::F64:
      return 8;
    default:
      return 4;
  }
}

template <SampleKind K>
void push_block(const void* const* planes, bool planar, uint32_t block_channels, size_t frames,
                uint32_t meter_channels, std::vector<float>& out) {
  constexpr size_t w = width_of(K);
  const uint32_t b = std::max<uint32_t>(block_channels, 1);
  out.reserve(out.size() + frames * meter_channels);
  for (size_t i = 0; i < frames; ++i) {
    for (uint32_t j = 0; j < meter_channels; ++j) {
      const uint32_t src = std::min(j, b - 1);
      const auto* base = static_cast<const uint8_t*>(planar ? planes[src] : planes[0]);
      const size_t index = planar ? i : i * b + src;
      out.push_back(convert<K>(base + index * w));
    }
  }
}

std::optional<SampleKind> kind_of(AVSampleFormat f) {
  switch (av_get_packed_sample_fmt(f)) {
    case AV_SAMPLE_FMT_U8:
      return SampleKind::U8;
    case AV_SAMPLE_FMT_S16:
      return SampleKind::S16;
    case AV_SAMPLE_FMT_S32:
      return SampleKind::S32;
    case AV_SAMPLE_FMT_FLT:
      return SampleKind::F32;
    case AV_SAMPLE_FMT_DBL:
      return SampleKind::F64;
    default:
      return std::nullopt;
  }
}

using Outcome = Result<std::optional<Measurement>>;
const Outcome kNoMeasurement = std::optional<Measurement>{};

// Feeds decoded blocks to the meter; `ended` holds the outcome when the
// measurement had to stop.
struct MeterFeed {
  ebur128_state* meter;
  uint32_t channels;
  const std::atomic<bool>& cancel;
  std::vector<float> scratch;
  uint64_t fed = 0;
  std::optional<Outcome> ended;

  bool push(const AVFrame& frame) {
    const auto fmt = static_cast<AVSampleFormat>(frame.format);
    const auto kind = kind_of(fmt);
    if (!kind) {
      ended = kNoMeasurement;
      return false;
    }
    scratch.clear();
    const auto block_channels = static_cast<uint32_t>(std::max(frame.ch_layout.nb_channels, 1));
    push_interleaved(*kind, reinterpret_cast<const void* const*>(frame.extended_data),
                     av_sample_fmt_is_planar(fmt) != 0, block_channels,
                     static_cast<size_t>(frame.nb_samples), channels, scratch);
    const int rc =
        ebur128_add_frames_float(meter, scratch.data(), static_cast<size_t>(frame.nb_samples));
    if (rc != EBUR128_SUCCESS) {
      log("[loudness] the meter rejected a frame block: error {}", rc);
      ended = kNoMeasurement;
      return false;
    }
    ++fed;
    if (fed % 64 == 0 && cancel.load(std::memory_order_relaxed)) {
      ended = Outcome(err("cancelled"));
      return false;
    }
    return true;
  }

  Outcome result() const {
    if (fed == 0) return kNoMeasurement;
    double lufs = 0;
    if (const int rc = ebur128_loudness_global(meter, &lufs); rc != EBUR128_SUCCESS) {
      log("[loudness] the meter could not report the integrated loudness: error {}", rc);
      return kNoMeasurement;
    }
    if (!std::isfinite(lufs)) return kNoMeasurement;
    double largest = 0.0;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      double tp = 0;
      if (ebur128_true_peak(meter, ch, &tp) == EBUR128_SUCCESS && std::isfinite(tp)) {
        largest = std::max(largest, tp);
      }
    }
    if (largest <= 0.0) return kNoMeasurement;
    return std::optional<Measurement>(Measurement{lufs, 20.0 * std::log10(largest)});
  }
};

}  // namespace

void push_interleaved(SampleKind kind, const void* const* planes, bool planar,
                      uint32_t block_channels, size_t frames, uint32_t meter_channels,
                      std::vector<float>& out) {
  switch (kind) {
    case SampleKind::U8:
      return push_block<SampleKind::U8>(planes, planar, block_channels, frames, meter_channels,
                                        out);
    case SampleKind::U16:
      return push_block<SampleKind::U16>(planes, planar, block_channels, frames, meter_channels,
                                         out);
    case SampleKind::U24:
      return push_block<SampleKind::U24>(planes, planar, block_channels, frames, meter_channels,
                                         out);
    case SampleKind::U32:
      return push_block<SampleKind::U32>(planes, planar, block_channels, frames, meter_channels,
                                         out);
    case SampleKind::S8:
      return push_block<SampleKind::S8>(planes, planar, block_channels, frames, meter_channels,
                                        out);
    case SampleKind::S16:
      return push_block<SampleKind::S16>(planes, planar, block_channels, frames, meter_channels,
                                         out);
    case SampleKind::S24:
      return push_block<SampleKind::S24>(planes, planar, block_channels, frames, meter_channels,
                                         out);
    case SampleKind::S32:
      return push_block<SampleKind::S32>(planes, planar, block_channels, frames, meter_channels,
                                         out);
    case SampleKind::F32:
      return push_block<SampleKind::F32>(planes, planar, block_channels, frames, meter_channels,
                                         out);
    case SampleKind::F64:
      return push_block<SampleKind::F64>(planes, planar, block_channels, frames, meter_channels,
                                         out);
  }
}

Result<std::optional<Measurement>> measure_file(std::string_view path,
                                                const std::atomic<bool>& cancel) {
  const std::string ext = analysis::lower_extension(path);
  if (analysis::is_dsd_extension(ext)) return kNoMeasurement;
  const std::string p(path);
  if (!files::status(p)) return err(fmt::format("file not found: {}", path));
  auto in = Input::open_file(p);
  if (!in) return err(fmt::format("open failed: {}", in.error()));
  if (!(*in)->probe()) return kNoMeasurement;
  AVStream* stream = (*in)->default_stream();
  if (stream == nullptr || stream->codecpar->sample_rate <= 0) return kNoMeasurement;
  if (!analysis::classify_codec(stream->codecpar->codec_id)) return kNoMeasurement;
  const uint32_t m = analysis::declared_channels(*stream->codecpar);
  const auto rate = static_cast<unsigned long>(stream->codecpar->sample_rate);
  // Every sample is measured, the encoder's priming and padding included.
  auto decoder = analysis::open_decoder(*stream, /*trim_gapless=*/false);
  if (!decoder) return kNoMeasurement;

  Meter meter(ebur128_init(m, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
  if (!meter) {
    return err(fmt::format("loudness meter refused {} channel(s) at {} Hz", m, rate));
  }

  MeterFeed feed{meter.get(), m, cancel, {}, 0, std::nullopt};
  const auto end = analysis::decode_stream((*in)->format(), stream->index, decoder.get(),
                                           [&feed](AVFrame& frame) { return feed.push(frame); });
  if (feed.ended) return *feed.ended;
  if (end == analysis::DecodeEnd::ReadError || end == analysis::DecodeEnd::DecodeError) {
    return kNoMeasurement;
  }
  return feed.result();
}

}  // namespace kavro::scan::loudness
