#include "src/scan/analysis/integrity.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "src/scan/analysis/av_input.hpp"

namespace kavro::scan::integrity {

namespace {

using analysis::CodecClass;
using analysis::Input;

// Claimed bits for codecs whose depth the stream declares; ALAC may carry
// it only in its magic cookie.
uint32_t declared_bits(const AVCodecParameters& par) {
  uint32_t bits = 0;
  if (par.bits_per_raw_sample > 0) {
    bits = static_cast<uint32_t>(par.bits_per_raw_sample);
  } else if (par.bits_per_coded_sample > 0) {
    bits = static_cast<uint32_t>(par.bits_per_coded_sample);
  }
  if (bits == 0 && par.codec_id == AV_CODEC_ID_ALAC && par.extradata != nullptr &&
      par.extradata_size >= 12) {
    // FFmpeg keeps the cookie inside its 12-byte atom header ("alac").
    const bool in_atom = par.extradata_size >= 36 && std::memcmp(par.extradata + 4, "alac", 4) == 0;
    const uint8_t depth = par.extradata[in_atom ? 17 : 5];
    if (depth == 8 || depth == 16 || depth == 20 || depth == 24 || depth == 32) bits = depth;
  }
  return bits;
}

struct Window {
  uint64_t start = 0;
  uint64_t frames = 0;
  Channels channels;
  BitTally tally;
  bool tally_active = false;
};

// Room for `more` samples at the end of a window channel; its storage grows
// in steps up to the window, never beyond it. Returns where they go.
float* extend(Channel& buf, uint64_t more, uint64_t window) {
  const uint64_t need = buf.size() + more;
  if (need > buf.capacity()) {
    const uint64_t grown = std::max<uint64_t>({uint64_t{1} << 16, buf.capacity() * 2, need});
    buf.reserve(static_cast<size_t>(std::min(std::max(grown, need), std::max(window, need))));
  }
  const size_t at = buf.size();
  buf.resize(static_cast<size_t>(need));
  return buf.data() + at;
}

// One stored sample format: its float value and its bits left-justified to
// 32 (none for floating-point formats).
template <AVSampleFormat F>
struct Sample;
template <>
struct Sample<AV_SAMPLE_FMT_U8> {
  using T = uint8_t;
  static float value(T s) { return static_cast<float>(s) * (1.0F / 128.0F) - 1.0F; }
  static int64_t justified(T s) {
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(s ^ 0x80U) << 24));
  }
};
template <>
struct Sample<AV_SAMPLE_FMT_S16> {
  using T = int16_t;
  static float value(T s) { return static_cast<float>(s) * (1.0F / 32768.0F); }
  static int64_t justified(T s) { return static_cast<int64_t>(s) * 65536; }
};
template <>
struct Sample<AV_SAMPLE_FMT_S32> {
  using T = int32_t;
  static float value(T s) { return static_cast<float>(static_cast<double>(s) / 2147483648.0); }
  static int64_t justified(T s) { return s; }
};
template <>
struct Sample<AV_SAMPLE_FMT_FLT> {
  using T = float;
  static float value(T s) { return s; }
};
template <>
struct Sample<AV_SAMPLE_FMT_DBL> {
  using T = double;
  static float value(T s) { return static_cast<float>(s); }
};

// Converts samples [begin, end) of one channel (every `step`-th value from
// `base`) into `out`, tallying their bits when `tally` is given. A zero
// sample leaves the tally as it is, so every sample can go into it.
template <AVSampleFormat F>
void absorb_channel(const uint8_t* base, uint64_t step, uint64_t begin, uint64_t end, float* out,
                    BitTally* tally) {
  using S = Sample<F>;
  typename S::T s{};
  for (uint64_t i = begin; i < end; ++i) {
    std::memcpy(&s, base + i * step * sizeof s, sizeof s);
    *out++ = S::value(s);
  }
  if constexpr (F != AV_SAMPLE_FMT_FLT && F != AV_SAMPLE_FMT_DBL) {
    if (tally == nullptr) return;
    uint32_t mask = 0;
    uint64_t largest = 0;
    for (uint64_t i = begin; i < end; ++i) {
      std::memcpy(&s, base + i * step * sizeof s, sizeof s);
      const int64_t lj = S::justified(s);
      mask |= static_cast<uint32_t>(lj);
      largest = std::max(largest, static_cast<uint64_t>(lj < 0 ? -lj : lj));
    }
    tally->or_mask |= mask;
    tally->max_magnitude = std::max(tally->max_magnitude, largest);
  }
}

// One channel's samples [first, last) of a buffer in the packed format
// `fmt`, read from `base` (its plane, or the interleaved data at its own
// offset) every `step` samples.
void absorb_any(AVSampleFormat fmt, const uint8_t* base, uint64_t step, uint64_t first,
                uint64_t last, float* out, BitTally* tally) {
  switch (fmt) {
    case AV_SAMPLE_FMT_U8:
      return absorb_channel<AV_SAMPLE_FMT_U8>(base, step, first, last, out, tally);
    case AV_SAMPLE_FMT_S16:
      return absorb_channel<AV_SAMPLE_FMT_S16>(base, step, first, last, out, tally);
    case AV_SAMPLE_FMT_S32:
      return absorb_channel<AV_SAMPLE_FMT_S32>(base, step, first, last, out, tally);
    case AV_SAMPLE_FMT_FLT:
      return absorb_channel<AV_SAMPLE_FMT_FLT>(base, step, first, last, out, nullptr);
    case AV_SAMPLE_FMT_DBL:
      return absorb_channel<AV_SAMPLE_FMT_DBL>(base, step, first, last, out, nullptr);
    default:
      std::fill(out, out + (last - first), 0.0F);
  }
}

// Takes the frames of one decoded buffer that fall in the window; returns
// the buffer's frame count.
uint64_t absorb(const AVFrame& frame, uint64_t position, Window& w) {
  const auto count = static_cast<uint64_t>(std::max(frame.nb_samples, 0));
  const uint64_t begin = std::max(position, w.start);
  const uint64_t end = std::min(position + count, w.start + w.frames);
  if (begin >= end) return count;
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  const auto packed = av_get_packed_sample_fmt(fmt);
  if (packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL) w.tally_active = false;
  const auto bch = static_cast<uint64_t>(std::max(frame.ch_layout.nb_channels, 1));
  const uint64_t step = planar ? 1 : bch;
  const auto width = static_cast<uint64_t>(std::max(av_get_bytes_per_sample(packed), 0));
  for (size_t ch = 0; ch < w.channels.size(); ++ch) {
    const uint64_t src = std::min<uint64_t>(ch, bch - 1);
    const uint8_t* base = planar ? frame.extended_data[src] : frame.extended_data[0] + src * width;
    float* out = extend(w.channels[ch], end - begin, w.frames);
    absorb_any(packed, base, step, begin - position, end - position, out,
               w.tally_active ? &w.tally : nullptr);
  }
  return count;
}

uint64_t frames_at(int64_t ts, AVRational tb, uint32_t rate) {
  const int64_t f = av_rescale_q(ts, tb, AVRational{1, static_cast<int>(rate)});
  return f > 0 ? static_cast<uint64_t>(f) : 0;
}

}  // namespace

uint64_t window_frames(uint32_t sample_rate, uint32_t channels) {
  const auto w = static_cast<uint64_t>(static_cast<double>(sample_rate) * 60.0);
  const uint64_t cap = kMaxWindowBytes / (4 * std::max<uint64_t>(channels, 1));
  return std::min(w, cap);
}

uint64_t window_start(uint64_t total, uint64_t window) {
  return total > window ? (total - window) / 2 : 0;
}

BitDepth bit_depth(const BitTally& tally, uint32_t claimed) {
  if (tally.or_mask == 0) return {claimed, false};
  // Every tallied sample is left-justified to 32 bits, whatever the stream's
  // depth, so the container width is 32: a quiet 24-bit recording still
  // shows its low bits at their place.
  const uint32_t width = 32;
  const auto trailing = static_cast<uint32_t>(std::countr_zero(tally.or_mask));
  uint32_t effective = trailing > width ? 0 : width - trailing;
  effective = std::max<uint32_t>(std::min(effective, claimed), 1);
  return {effective, effective + 4 <= claimed};
}

namespace {

// The smallest float whose magnitude counts as clipped (at least 0.9999).
float clip_threshold() {
  float t = static_cast<float>(0.9999);
  if (static_cast<double>(t) < 0.9999) t = std::nextafter(t, 2.0F);
  return t;
}

struct ChannelLevels {
  uint64_t clipped = 0;
  uint64_t runs = 0;
  float largest = 0;
};

// Clipped samples, clipped runs (a run opens where a clipped sample follows
// an unclipped one, so never at the first sample) and the largest
// magnitude; branch-free, so the compiler can vectorise it.
ChannelLevels scan_channel(const float* x, size_t n) {
  static const float kClip = clip_threshold();
  ChannelLevels out;
  if (n == 0) return out;
  std::array<float, 8> acc{};
  out.clipped = std::fabs(x[0]) >= kClip ? 1 : 0;
  uint64_t clipped = 0;
  uint64_t runs = 0;
  for (size_t i = 1; i < n; ++i) {
    const bool now = std::fabs(x[i]) >= kClip;
    const bool before = std::fabs(x[i - 1]) >= kClip;
    clipped += now ? 1 : 0;
    runs += (now && !before) ? 1 : 0;
  }
  out.clipped += clipped;
  out.runs = runs;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; ++k) acc[k] = std::max(acc[k], std::fabs(x[i + k]));
  }
  for (; i < n; ++i) acc[0] = std::max(acc[0], std::fabs(x[i]));
  out.largest = *std::max_element(acc.begin(), acc.end());
  return out;
}

// A window's mean is not the same as a DC offset: noise whose power rises
// towards low frequencies (pink noise, rumble) drifts slowly, and a few
// seconds of it average to well above the offset threshold. A true offset
// is a line at 0 Hz standing clear of the lowest frequencies the window
// resolves; drift spreads over them as well. This is the root mean square
// of the window's DFT bins 1 to kLowBins, the comparison for the mean.
constexpr size_t kLowBins = 8;
constexpr double kDcAboveDrift = 6.0;

double low_band_level(const Channel& x) {
  const size_t n = x.size();
  const double step = -2.0 * std::numbers::pi / static_cast<double>(n);
  std::array<std::complex<double>, kLowBins> bins{};
  const std::complex<double> turn = std::polar(1.0, step);
  std::complex<double> base;
  for (size_t i = 0; i < n; ++i) {
    // The phasor of bin 1, exact every 1024 samples and carried between.
    if (i % 1024 == 0) {
      base = std::polar(1.0, step * static_cast<double>(i));
    } else {
      base *= turn;
    }
    std::complex<double> p = base;
    const double v = x[i];
    for (size_t k = 0; k < kLowBins; ++k) {
      bins[k] += v * p;
      p *= base;
    }
  }
  double power = 0;
  for (const auto& b : bins) power += std::norm(b / static_cast<double>(n));
  return std::sqrt(power / static_cast<double>(kLowBins));
}

// The mean of a channel is an offset when it passes the threshold and
// stands out from the channel's slowest drift; a window too short to
// resolve any drift is judged by its mean alone.
bool has_dc_offset(const Channel& x, double mean) {
  if (std::fabs(mean) <= 0.001) return false;
  if (x.size() < 2 * kLowBins + 1) return true;
  return std::fabs(mean) > kDcAboveDrift * low_band_level(x);
}

}  // namespace

Levels measure_levels(const Channels& channels) {
  Levels lv;
  double peak = 0;
  for (uint32_t c = 0; c < channels.size(); ++c) {
    const auto& x = channels[c];
    const ChannelLevels cl = scan_channel(x.data(), x.size());
    lv.clipped += cl.clipped;
    lv.runs += cl.runs;
    // Summed in order, in double precision.
    double sum = 0;
    for (const float v : x) sum += v;
    lv.means.push_back(x.empty() ? 0.0 : sum / static_cast<double>(x.size()));
    if (has_dc_offset(x, lv.means.back())) lv.dc_offset.push_back(c);
    if (x.empty() || static_cast<double>(cl.largest) < 1e-6) lv.silent.push_back(c);
    peak = std::max(peak, static_cast<double>(cl.largest));
  }
  lv.peak_dbfs = peak > 0 ? 20.0 * std::log10(peak) : -200.0;
  lv.all_silent = lv.silent.size() == channels.size();
  lv.identical = channels.size() == 2 && channels[0].size() == channels[1].size() &&
                 (channels[0].empty() || std::memcmp(channels[0].data(), channels[1].data(),
                                                     channels[0].size() * sizeof(float)) == 0);
  return lv;
}

namespace {

// The file opened for analysis: its default track, a decoder and the
// classification of its codec.
struct Opened {
  std::unique_ptr<Input> in;
  AVStream* stream = nullptr;
  analysis::CodecKind kind;
  analysis::CodecContext decoder;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t claimed = 0;
};

// None when the engine cannot decode the file.
std::optional<Opened> open_for_analysis(std::unique_ptr<Input> in) {
  if (!in->probe()) return std::nullopt;
  AVStream* stream = in->default_stream();
  if (stream == nullptr || stream->codecpar->sample_rate <= 0) return std::nullopt;
  const auto kind = analysis::classify_codec(stream->codecpar->codec_id);
  if (!kind) return std::nullopt;
  auto decoder = analysis::open_decoder(*stream, /*trim_gapless=*/true);
  if (!decoder) return std::nullopt;
  Opened o;
  o.in = std::move(in);
  o.stream = stream;
  o.kind = *kind;
  o.decoder = std::move(decoder);
  o.rate = static_cast<uint32_t>(stream->codecpar->sample_rate);
  o.channels = analysis::declared_channels(*stream->codecpar);
  o.claimed = kind->declared_bits ? declared_bits(*stream->codecpar) : kind->fixed_bits;
  return o;
}

// Collects the decoded frames that fall in the window, counting positions
// from the frame the reader reached.
struct WindowReader {
  Window& w;
  const AVStream& stream;
  uint32_t rate;
  uint64_t position = 0;
  bool position_from_first_frame = false;
  bool decoded_any = false;

  bool take(const AVFrame& frame) {
    if (position_from_first_frame) {
      position_from_first_frame = false;
      if (frame.best_effort_timestamp != AV_NOPTS_VALUE) {
        const int64_t origin = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
        position = frames_at(frame.best_effort_timestamp - origin, stream.time_base, rate);
      }
    }
    decoded_any = true;
    position += absorb(frame, position, w);
    return w.channels[0].size() < w.frames;
  }

  // Seeks to the window's start; a failed seek reads from where the
  // reader stands, counted from 0.
  void seek(AVFormatContext* fmt, AVCodecContext* decoder) {
    if (w.start == 0) return;
    const int64_t origin = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    const int64_t target =
        origin + av_rescale_q(static_cast<int64_t>(w.start), AVRational{1, static_cast<int>(rate)},
                              stream.time_base);
    if (av_seek_frame(fmt, stream.index, target, AVSEEK_FLAG_BACKWARD) < 0) return;
    avcodec_flush_buffers(decoder);
    // The reader may land before the target; the first decoded frame says where.
    position = w.start;
    position_from_first_frame = true;
  }
};

void add_level_findings(const Levels& lv, uint32_t channels, std::vector<Finding>& out) {
  if (lv.clipped > 0) out.push_back(findings::clipping(lv.clipped, lv.runs, lv.peak_dbfs));
  for (const uint32_t c : lv.dc_offset) out.push_back(findings::dc_offset(c, lv.means[c]));
  if (lv.all_silent) {
    out.push_back(findings::silent_window());
    return;
  }
  if (lv.identical) out.push_back(findings::fake_stereo());
  if (!lv.silent.empty()) out.push_back(findings::silent_channel(lv.silent, channels));
}

IntegrityReport assemble(const Opened& o, const Window& w, std::optional<uint32_t> kbps) {
  const bool lossless = o.kind.cls == CodecClass::Lossless;
  IntegrityReport r;
  Spectral spectral = spectral_stage(w.channels, o.rate, o.kind.name, lossless, kbps);
  r.findings = std::move(spectral.findings);
  if (w.tally_active) {
    const BitDepth depth = bit_depth(w.tally, o.claimed);
    r.bits_claimed = o.claimed;
    r.bits_effective = depth.effective;
    r.findings.push_back(depth.padded ? findings::bit_padding(o.claimed, depth.effective)
                                      : findings::bit_depth(o.claimed, depth.effective));
    if (depth.effective <= 16) r.findings.push_back(findings::bit_depth_blind_spot());
  }
  const Levels lv = measure_levels(w.channels);
  add_level_findings(lv, o.channels, r.findings);
  apply_verdict(r);
  r.codec = std::string(o.kind.name);
  r.sample_rate = o.rate;
  r.channels = o.channels;
  r.analysis_channel = spectral.analysis_channel;
  r.cutoff_hz = spectral.cutoff_hz;
  r.wall_depth_db = spectral.wall_depth_db;
  r.wall_slope_db_per_khz = spectral.wall_slope_db_per_khz;
  r.upper_silence_frac = spectral.upper_silence_frac;
  r.mid_silence_frac = spectral.mid_silence_frac;
  r.mid_silence_tiles = spectral.mid_silence_tiles;
  r.peak_dbfs = lv.peak_dbfs;
  r.engine_version = kEngineVersion;
  return r;
}

}  // namespace

Result<IntegrityReport> analyze_file(std::string_view path) {
  const std::string ext = analysis::lower_extension(path);
  if (analysis::is_dsd_extension(ext)) return IntegrityReport::unsupported(std::string(kDsdReason));
  const std::string p(path);
  if (!files::status(p)) return err("file not found");
  const auto st = files::status(p);
  if (!st) return err(fmt::format("stat failed: {}", files::errno_text(errno)));
  auto in = Input::open_file(p);
  if (!in) return err(fmt::format("open failed: {}", in.error()));
  const auto unsupported = IntegrityReport::unsupported(std::string(kNoDecoderReason));
  auto opened = open_for_analysis(std::move(in).value());
  if (!opened) return unsupported;
  const Opened& o = *opened;

  Window w;
  w.frames = window_frames(o.rate, o.channels);
  w.channels.resize(o.channels);
  w.tally_active = o.claimed != 0 && o.kind.cls == CodecClass::Lossless;
  std::optional<uint32_t> kbps;
  if (o.stream->duration != AV_NOPTS_VALUE && o.stream->duration > 0) {
    const uint64_t total = frames_at(o.stream->duration, o.stream->time_base, o.rate);
    w.start = window_start(total, w.frames);
    // The window's storage at once when the stream says how long it is, so
    // no channel is copied while it grows.
    for (auto& c : w.channels) c.reserve(static_cast<size_t>(std::min(w.frames, total - w.start)));
    const double seconds = static_cast<double>(total) / o.rate;
    if (seconds > 0) {
      kbps = static_cast<uint32_t>(
          std::llround(static_cast<double>(st->size) * 8.0 / seconds / 1000.0));
    }
  }

  WindowReader reader{w, *o.stream, o.rate};
  reader.seek(o.in->format(), o.decoder.get());
  (void)analysis::decode_stream(o.in->format(), o.stream->index, o.decoder.get(),
                                [&reader](AVFrame& frame) { return reader.take(frame); });
  if (!reader.decoded_any || w.channels[0].empty()) return unsupported;
  return assemble(o, w, kbps);
}

}  // namespace kavro::scan::integrity
