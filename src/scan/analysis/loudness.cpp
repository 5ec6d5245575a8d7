/*
 * Decodes one audio file and gives back its integrated loudness in LUFS and its true peak in dB
 * relative to full scale. measure_file opens the stream, then hands each decoded frame to
 * MeterFeed::push, which passes the same samples to the libebur128 meter and to TruePeak.
 * Interleaved 16-bit, 32-bit, float and double frames with the meter's channel count go in as they
 * are; other readable frames pass through push_interleaved into a float scratch buffer first. Push
 * stops early by storing an outcome in `ended`, which takes precedence over the decoder's end
 * state. MeterFeed::result comes last, since it drains the resampler before it reads the peak.
 */
#include "src/scan/analysis/loudness.hpp"

#include <ebur128.h>

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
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
  // The destroy call wants the address of the pointer so it can null it; here that is the
  // deleter's own parameter.
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Meter = std::unique_ptr<ebur128_state, MeterCloser>;

// Stored sample of one format, as a float in -1..1.
template <SampleKind K>
float convert(const uint8_t* p);

template <>
float convert<SampleKind::U8>(const uint8_t* p) {
  // Unsigned formats have their silence at mid-range: 0 gives -1, 128 gives 0 and 255 gives
  // 0.9921875.
  return static_cast<float>(*p) / 128.0F - 1.0F;
}
template <>
float convert<SampleKind::U16>(const uint8_t* p) {
  uint16_t v = 0;
  // Copying the bytes out avoids both an unaligned read and an aliasing violation, as `p` is a
  // plain byte pointer.
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v) / 32768.0F - 1.0F;
}
template <>
float convert<SampleKind::U24>(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  // The container has 32 bits, so anything above the 24-bit maximum is held at 16777215, which
  // keeps the result below 1.
  return static_cast<float>(std::min<uint32_t>(v, 16777215U)) / 8388608.0F - 1.0F;
}
template <>
float convert<SampleKind::U32>(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  // The subtraction is done in double because a float has 24 significant bits: 2147483649 would
  // round to 2147483648 and the smallest step above silence would be lost.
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
  // Held to the signed 24-bit range, so stray high bits in the 32-bit container cannot push the
  // result outside -1..1.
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
  // Float samples are not clamped: values beyond full scale reach the meter and the peak
  // unchanged.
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

// The sample kind is a template argument, so it is chosen once per block and not once per sample.
// Samples are appended; what `out` already holds stays.
template <SampleKind K>
void push_block(const void* const* planes, bool planar, uint32_t block_channels, size_t frames,
                uint32_t meter_channels, std::vector<float>& out) {
  constexpr size_t w = width_of(K);
  // A block that claims no channels is read as mono, otherwise b - 1 would wrap round.
  const uint32_t b = std::max<uint32_t>(block_channels, 1);
  out.reserve(out.size() + frames * meter_channels);
  for (size_t i = 0; i < frames; ++i) {
    for (uint32_t j = 0; j < meter_channels; ++j) {
      // A mono block feeding a stereo meter gives channel 0 twice; a six-channel block feeding the
      // same meter gives channels 0 and 1 and drops the others.
      const uint32_t src = std::min(j, b - 1);
      const auto* base = static_cast<const uint8_t*>(planar ? planes[src] : planes[0]);
      // In interleaved stereo, frame 3 of channel 1 is sample 3 x 2 + 1 = 7, at byte 14 for 16-bit
      // samples.
      const size_t index = planar ? i : i * b + src;
      out.push_back(convert<K>(base + index * w));
    }
  }
}

std::optional<SampleKind> kind_of(AVSampleFormat f) {
  // Planar formats are folded into their packed twins, so one case serves both; the caller asks
  // about planarity separately.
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
// A success that holds no value, as distinct from an error: the file was handled but has nothing
// to report.
const Outcome kNoMeasurement = std::optional<Measurement>{};

struct SwrCloser {
  void operator()(SwrContext* ctx) const { swr_free(&ctx); }
};

// Largest |x| of `n` samples. Eight running maxima let the compiler keep
// them in one vector register.
float largest_magnitude(const float* x, size_t n) {
  std::array<float, 8> acc{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // A NaN sample loses the comparison and leaves the running maximum as it was, whereas an
    // infinite one is kept.
    for (size_t k = 0; k < 8; ++k) acc[k] = std::max(acc[k], std::fabs(x[i + k]));
  }
  float m = *std::max_element(acc.begin(), acc.end());
  // The up to seven samples left over after the groups of eight.
  for (; i < n; ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

// Tracks the lowest and highest value and negates in double, because the most negative integer has
// no positive counterpart in its own type: -32768 gives 32768 / 32768 = 1.0. Starting both at 0
// makes an empty block read as 0.
template <typename T>
double largest_magnitude_int(const T* x, size_t n, double scale) {
  T lo = 0;
  T hi = 0;
  for (size_t i = 0; i < n; ++i) {
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  return std::max(-static_cast<double>(lo), static_cast<double>(hi)) / scale;
}

// Sample peak of interleaved samples of one of the four formats the meter
// reads as they are.
double sample_peak(AVSampleFormat fmt, const void* data, size_t samples) {
  switch (fmt) {
    case AV_SAMPLE_FMT_S16:
      return largest_magnitude_int(static_cast<const int16_t*>(data), samples, 32768.0);
    case AV_SAMPLE_FMT_S32:
      return largest_magnitude_int(static_cast<const int32_t*>(data), samples, 2147483648.0);
    case AV_SAMPLE_FMT_FLT:
      return largest_magnitude(static_cast<const float*>(data), samples);
    case AV_SAMPLE_FMT_DBL: {
      const auto* x = static_cast<const double*>(data);
      double m = 0;
      for (size_t i = 0; i < samples; ++i) m = std::max(m, std::fabs(x[i]));
      return m;
    }
    default:
      return 0;
  }
}

// The true peak: the largest sample of the signal oversampled by FFmpeg's
// resampler (4x below 96 kHz, 2x below 192 kHz), and never less than the
// largest stored sample; at 192 kHz and above the stored samples are fine
// enough. The interpolation filter is about as long as BS.1770's 48-tap
// one: a longer filter rings more after an abrupt onset (a tone that starts
// at full scale would read +0.6 dBTP with FFmpeg's default of 32 taps per
// phase at 4x), a shorter one loses the top octave.
class TruePeak {
 public:
  // The factor follows the rate: 44100 Hz is raised fourfold to 176400 Hz, 96000 Hz twofold to
  // 192000 Hz, and 192000 Hz stays as it is.
  TruePeak(uint32_t channels, int rate)
      : channels_(channels),
        rate_(rate),
        factor_(rate < 96000    ? 4
                : rate < 192000 ? 2
                                : 1) {}

  // `data`: `frames` interleaved frames of `channels` samples in `fmt`.
  bool add(AVSampleFormat fmt, const void* data, size_t frames) {
    peak_ = std::max(peak_, sample_peak(fmt, data, frames * channels_));
    if (factor_ == 1) return true;
    // The resampler is made on the first block and again when the sample format changes. The old
    // one is flushed first, so the samples it still holds count towards the peak.
    if (!swr_ || fmt != in_fmt_) {
      if (!flush() || !open(fmt)) return false;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    return convert(&in, static_cast<int>(frames));
  }

  // Takes in what the resampler still holds; the peak is then final.
  bool flush() {
    // With no resampler there is nothing to drain, so a repeated flush, or one at factor 1,
    // succeeds.
    if (!swr_) return true;
    const bool ok = convert(nullptr, 0);
    swr_.reset();
    return ok;
  }

  double peak() const { return peak_; }

 private:
  bool open(AVSampleFormat fmt) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, static_cast<int>(channels_));
    SwrContext* ctx = nullptr;
    // The layout is the same on both sides, so no channels are mixed. Planar float output lets
    // each channel be scanned as one plain run.
    const int rc = swr_alloc_set_opts2(&ctx, &layout, AV_SAMPLE_FMT_FLTP, rate_ * factor_, &layout,
                                       fmt, rate_, 0, nullptr);
    av_channel_layout_uninit(&layout);
    // Ownership is taken before the result is checked, so each early return below leaves the
    // context to the smart pointer.
    swr_.reset(ctx);
    if (rc < 0) return false;
    // Must be set before swr_init, which builds the filter. Both choices span 64 taps at the
    // oversampled rate: 16 x 4 and 32 x 2.
    if (av_opt_set_int(ctx, "filter_size", factor_ == 4 ? 16 : 32, 0) < 0) return false;
    if (swr_init(ctx) < 0) return false;
    in_fmt_ = fmt;
    return true;
  }

  bool convert(const uint8_t** in, int frames) {
    // An upper bound on the output, counting samples the resampler has held back from earlier
    // calls.
    const int room = swr_get_out_samples(swr_.get(), frames);
    if (room < 0) return false;
    // The buffers are replaced when too small and otherwise reused; the pointers must be rebuilt
    // with them, as the old ones would dangle.
    if (planes_.size() != channels_ || planes_[0].size() < static_cast<size_t>(room)) {
      planes_.assign(channels_, std::vector<float>(static_cast<size_t>(room)));
      pointers_.clear();
      for (auto& p : planes_) pointers_.push_back(reinterpret_cast<uint8_t*>(p.data()));
    }
    // A null input with 0 frames asks the resampler for its remaining tail. Fewer samples than
    // `room` may come back, so just the first `got` are scanned; the rest may be left from an
    // earlier block.
    const int got = swr_convert(swr_.get(), pointers_.data(), room, in, frames);
    if (got < 0) return false;
    for (const auto& p : planes_) {
      peak_ = std::max(peak_,
                       static_cast<double>(largest_magnitude(p.data(), static_cast<size_t>(got))));
    }
    return true;
  }

  uint32_t channels_;
  int rate_;
  int factor_;
  AVSampleFormat in_fmt_ = AV_SAMPLE_FMT_NONE;
  std::unique_ptr<SwrContext, SwrCloser> swr_;
  std::vector<std::vector<float>> planes_;
  std::vector<uint8_t*> pointers_;
  double peak_ = 0;
};

// Feeds decoded blocks to the meter; `ended` holds the outcome when the
// measurement had to stop.
struct MeterFeed {
  // Borrowed from the caller, which must keep the meter alive as long as this feed. The struct is
  // initialised by position, so the order of the fields matters.
  ebur128_state* meter;
  uint32_t channels;
  const std::atomic<bool>& cancel;
  TruePeak true_peak;
  std::vector<float> scratch;
  uint64_t fed = 0;
  std::optional<Outcome> ended;

  // Blocks in the meter's own layout and one of the formats it reads go to
  // it as they are; the rest are converted first.
  int add_frames(const AVFrame& frame, AVSampleFormat fmt, bool& took) {
    took = true;
    const auto n = static_cast<size_t>(frame.nb_samples);
    // When `took` comes back false nothing was fed, and the success code merely means that push
    // has to convert the block.
    if (frame.ch_layout.nb_channels != static_cast<int>(channels)) {
      took = false;
      return EBUR128_SUCCESS;
    }
    switch (fmt) {
      case AV_SAMPLE_FMT_S16:
        return ebur128_add_frames_short(meter, reinterpret_cast<const short*>(frame.data[0]), n);
      case AV_SAMPLE_FMT_S32:
        return ebur128_add_frames_int(meter, reinterpret_cast<const int*>(frame.data[0]), n);
      case AV_SAMPLE_FMT_FLT:
        return ebur128_add_frames_float(meter, reinterpret_cast<const float*>(frame.data[0]), n);
      case AV_SAMPLE_FMT_DBL:
        return ebur128_add_frames_double(meter, reinterpret_cast<const double*>(frame.data[0]), n);
      // Planar formats land here too, since their samples are not interleaved in data[0].
      default:
        took = false;
        return EBUR128_SUCCESS;
    }
  }

  // Returns false exactly when it has set `ended`.
  bool push(const AVFrame& frame) {
    const auto fmt = static_cast<AVSampleFormat>(frame.format);
    const auto kind = kind_of(fmt);
    if (!kind) {
      ended = kNoMeasurement;
      return false;
    }
    const auto frames = static_cast<size_t>(frame.nb_samples);
    bool took = false;
    int rc = add_frames(frame, fmt, took);
    bool peaked = true;
    if (took) {
      peaked = true_peak.add(fmt, frame.data[0], frames);
    } else {
      // Clearing keeps the capacity, so later blocks seldom allocate.
      scratch.clear();
      const auto block_channels = static_cast<uint32_t>(std::max(frame.ch_layout.nb_channels, 1));
      // FFmpeg's extended_data lists the planes even beyond the eight that `data` can hold, and
      // for interleaved audio its first entry is the block itself.
      push_interleaved(*kind, reinterpret_cast<const void* const*>(frame.extended_data),
                       av_sample_fmt_is_planar(fmt) != 0, block_channels, frames, channels,
                       scratch);
      rc = ebur128_add_frames_float(meter, scratch.data(), frames);
      peaked = true_peak.add(AV_SAMPLE_FMT_FLT, scratch.data(), frames);
    }
    if (rc != EBUR128_SUCCESS) {
      log("[loudness] the meter rejected a frame block: error {}", rc);
      ended = kNoMeasurement;
      return false;
    }
    if (!peaked) {
      log("[loudness] the true-peak resampler rejected a frame block");
      ended = kNoMeasurement;
      return false;
    }
    ++fed;
    // Relaxed order is enough because the flag guards no other data.
    if (fed % 64 == 0 && cancel.load(std::memory_order_relaxed)) {
      ended = Outcome(err("cancelled"));
      return false;
    }
    return true;
  }

  Outcome result() {
    if (fed == 0) return kNoMeasurement;
    double lufs = 0;
    if (const int rc = ebur128_loudness_global(meter, &lufs); rc != EBUR128_SUCCESS) {
      log("[loudness] the meter could not report the integrated loudness: error {}", rc);
      return kNoMeasurement;
    }
    // The meter reports minus infinity when no gating block passes, as with silence.
    if (!std::isfinite(lufs)) return kNoMeasurement;
    if (!true_peak.flush()) {
      log("[loudness] the true-peak resampler failed at the end of the stream");
      return kNoMeasurement;
    }
    const double largest = true_peak.peak();
    if (!std::isfinite(largest) || largest <= 0.0) return kNoMeasurement;
    // A peak of 0.5 gives about -6.02 dB and 1.0 gives 0; oversampled peaks above 1.0 come out
    // positive.
    return std::optional<Measurement>(Measurement{lufs, 20.0 * std::log10(largest)});
  }
};

}  // namespace

// Turns the run-time sample kind into the matching push_block instance.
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
  // Fixes the meter's channel count for the whole stream; frames that arrive with another count
  // are mapped onto it in push.
  const uint32_t m = analysis::declared_channels(*stream->codecpar);
  const auto rate = static_cast<unsigned long>(stream->codecpar->sample_rate);
  // Every sample is measured, the encoder's priming and padding included.
  // Interleaved blocks in a format the meter reads go to it unconverted.
  auto decoder = analysis::open_decoder(*stream, /*trim_gapless=*/false,
                                        /*prefer_interleaved=*/true);
  if (!decoder) return kNoMeasurement;

  // The meter gives the integrated loudness; the true peak is measured
  // beside it (TruePeak), with FFmpeg's vectorised resampler.
  Meter meter(ebur128_init(m, rate, EBUR128_MODE_I));
  if (!meter) {
    return err(fmt::format("loudness meter refused {} channel(s) at {} Hz", m, rate));
  }

  MeterFeed feed{meter.get(), m, cancel, TruePeak(m, static_cast<int>(rate)), {}, 0, std::nullopt};
  const auto end = analysis::decode_stream((*in)->format(), stream->index, decoder.get(),
                                           [&feed](AVFrame& frame) { return feed.push(frame); });
  if (feed.ended) return *feed.ended;
  // A broken read or decode discards the partial measurement, as loudness over part of the file
  // would not describe the whole.
  if (end == analysis::DecodeEnd::ReadError || end == analysis::DecodeEnd::DecodeError) {
    return kNoMeasurement;
  }
  return feed.result();
}

}  // namespace kavro::scan::loudness
