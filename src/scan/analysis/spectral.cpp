// The spectral stage of the integrity analysis.
#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include "src/scan/analysis/integrity.hpp"

namespace kavro::scan::integrity {

namespace {

// A forward real transform of one size, unnormalised, made once per
// analysis and reused for every tile or frame.
class RealFft {
 public:
  explicit RealFft(uint32_t n) : n_(n), window_(n), in_(n), out_(n / 2 + 1) {
    const double scale = 1.0;
    if (av_tx_init(&ctx_, &fn_, AV_TX_DOUBLE_RDFT, 0, static_cast<int>(n), &scale, 0) < 0) {
      ctx_ = nullptr;
    }
    // The symmetric Hann window: both ends are 0.
    for (uint32_t i = 0; i < n; ++i) {
      window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
    }
  }
  ~RealFft() { av_tx_uninit(&ctx_); }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  bool ok() const { return ctx_ != nullptr; }

  // Transforms samples [start, start + n) of `x` under the window; the bins
  // 0..n/2 are then in bins().
  void run(const float* x) {
    for (uint32_t i = 0; i < n_; ++i) in_[i] = static_cast<double>(x[i]) * window_[i];
    fn_(ctx_, out_.data(), in_.data(), sizeof(double));
  }
  const std::vector<AVComplexDouble>& bins() const { return out_; }

 private:
  uint32_t n_;
  AVTXContext* ctx_ = nullptr;
  av_tx_fn fn_ = nullptr;
  std::vector<double> window_;
  std::vector<double> in_;
  std::vector<AVComplexDouble> out_;
};

double power(const AVComplexDouble& c) { return c.re * c.re + c.im * c.im; }

// Value at rank 0.95 x (count - 1) of `v`, interpolated; reorders `v`.
double percentile95(std::vector<float>& v) {
  const double r = 0.95 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(r));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
  const double vlo = v[lo];
  if (lo + 1 >= v.size()) return vlo;
  const double vhi = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(lo) + 1, v.end());
  return vlo + (r - static_cast<double>(lo)) * (vhi - vlo);
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

double median(std::span<const double> values) {
  if (values.empty()) return 0;
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

uint64_t choice_hop(uint64_t length) {
  const uint64_t steps = length >= 2048 ? (length - 2048) / 512000 : 0;
  return 1024 * std::max<uint64_t>(1, steps);
}

std::optional<WallGeometry> wall_geometry(uint64_t length) {
  WallGeometry g;
  if (length >= 16384) {
    g.n = 8192;
    g.hop = 4096;
  } else {
    const uint64_t limit = std::max<uint64_t>(256, length / 2);
    g.n = 256;
    while (uint64_t{g.n} * 2 <= limit) g.n *= 2;
    g.hop = g.n / 2;
  }
  if (length < g.n) return std::nullopt;
  if (length - g.n < g.hop) return std::nullopt;
  const uint64_t steps = (length - g.n) / g.hop;
  g.stride = std::max<uint64_t>(1, steps / 2000);
  const uint64_t h = g.hop * g.stride;
  g.frames =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(1, (length - g.n) / h), 2000));
  return g;
}

uint32_t choose_channel(const std::vector<std::vector<float>>& channels, uint32_t sample_rate) {
  if (channels.size() < 2) return 0;
  const uint64_t b5 = sample_rate > 0 ? ceil_div(10'240'000, sample_rate) : 2048;
  std::vector<double> high(channels.size(), 0.0);
  if (sample_rate > 7500 && b5 <= 1024) {
    RealFft fft(2048);
    for (size_t c = 0; c < channels.size() && fft.ok(); ++c) {
      const auto& x = channels[c];
      const uint64_t length = x.size();
      if (length < 2048) continue;
      const uint64_t hop = choice_hop(length);
      double h = 0;
      for (uint64_t t = 0; t < 500; ++t) {
        const uint64_t start = std::min(t * hop, length - 2048);
        fft.run(x.data() + start);
        const auto& bins = fft.bins();
        for (uint64_t k = b5; k < 1024; ++k) h += power(bins[k]);
        if (t * hop + 2048 >= length) break;
      }
      high[c] = h;
    }
  }
  if (std::any_of(high.begin(), high.end(), [](double h) { return h > 0; })) {
    uint32_t best = 0;
    for (uint32_t c = 1; c < high.size(); ++c) {
      if (high[c] > high[best]) best = c;
    }
    return best;
  }
  uint32_t best = 0;
  double best_e = -1;
  for (uint32_t c = 0; c < channels.size(); ++c) {
    double e = 0;
    for (const float s : channels[c]) e += static_cast<double>(s) * s;
    if (e > best_e) {
      best_e = e;
      best = c;
    }
  }
  return best;
}

Spectral spectral_stage(const std::vector<std::vector<float>>& channels, uint32_t sample_rate,
                        std::string_view codec, bool lossless, std::optional<uint32_t> kbps) {
  Spectral out;
  out.analysis_channel = choose_channel(channels, sample_rate);
  const double sr = sample_rate;
  const double nyq = sr * 0.5;
  out.cutoff_hz = nyq;
  const std::vector<float> empty;
  const auto& x = out.analysis_channel < channels.size() ? channels[out.analysis_channel] : empty;

  const auto geometry = wall_geometry(x.size());
  if (geometry) {
    const uint32_t n = geometry->n;
    const uint32_t bins = n / 2 + 1;
    const uint32_t frames = geometry->frames;
    const uint64_t h = geometry->hop * geometry->stride;
    RealFft fft(n);
    if (fft.ok()) {
      // Frame-major magnitudes, and the loudest cell.
      std::vector<float> mags(static_cast<size_t>(frames) * bins);
      float gmax = 0;
      for (uint32_t f = 0; f < frames; ++f) {
        fft.run(x.data() + f * h);
        const auto& spec = fft.bins();
        float* row = mags.data() + static_cast<size_t>(f) * bins;
        for (uint32_t k = 0; k < bins; ++k) {
          row[k] = static_cast<float>(std::sqrt(power(spec[k])));
          gmax = std::max(gmax, row[k]);
        }
      }
      // Per-bin 95th percentile, in dB below the loudest bin, smoothed.
      std::vector<double> profile(bins);
      std::vector<float> column(frames);
      for (uint32_t k = 0; k < bins; ++k) {
        for (uint32_t f = 0; f < frames; ++f) column[f] = mags[static_cast<size_t>(f) * bins + k];
        profile[k] = percentile95(column);
      }
      const double top = std::max(*std::max_element(profile.begin(), profile.end()), 1e-12);
      std::vector<double> db(bins);
      for (uint32_t k = 0; k < bins; ++k)
        db[k] = 20.0 * std::log10(std::max(profile[k], 1e-12) / top);
      std::vector<double> smooth(bins);
      const auto last = static_cast<int64_t>(bins) - 1;
      for (int64_t k = 0; k <= last; ++k) {
        double sum = 0;
        for (int64_t d = -4; d <= 4; ++d)
          sum += db[static_cast<size_t>(std::clamp<int64_t>(k + d, 0, last))];
        smooth[static_cast<size_t>(k)] = sum / 9.0;
      }

      // The wall: the highest bin above -90 dB, and how far and how fast
      // the spectrum falls there.
      const uint32_t half = n / 2;
      std::optional<uint32_t> cut;
      for (int64_t k = half; k >= 0; --k) {
        if (smooth[static_cast<size_t>(k)] > -90.0) {
          cut = static_cast<uint32_t>(k);
          break;
        }
      }
      if (cut) {
        const uint32_t c = *cut;
        out.cutoff_hz = c * sr / n;
        if (c != 0 && c != half) {
          const uint32_t below = std::min<uint32_t>(c, 40);
          const std::span<const double> lower(smooth.data() + (c - below), below);
          const uint32_t above_end = std::min<uint32_t>(half + 1, c + 80);
          const std::span<const double> upper(smooth.data() + c + 1, above_end - (c + 1));
          out.wall_depth_db = median(lower) - median(upper);
          const double width_khz = static_cast<double>(upper.size()) * sr / n / 1000.0;
          out.wall_slope_db_per_khz = width_khz > 0 ? out.wall_depth_db / width_khz : 0.0;
        }
      } else {
        out.cutoff_hz = static_cast<double>(half) * sr / n;
      }

      // Digital silence above the wall, against a 4-10 kHz control band.
      if (gmax > 0) {
        const double floor = static_cast<double>(gmax) * std::pow(10.0, -150.0 / 20.0);
        auto silent = [&](uint64_t k0, uint64_t k1) {
          uint64_t count = 0;
          for (uint32_t f = 0; f < frames; ++f) {
            const float* row = mags.data() + static_cast<size_t>(f) * bins;
            for (uint64_t k = k0; k < k1; ++k) {
              if (std::max(static_cast<double>(row[k]), 1e-20) < floor) ++count;
            }
          }
          return count;
        };
        const double start = std::max(out.cutoff_hz * 1.006, out.cutoff_hz + 100.0);
        const auto u0 = static_cast<uint64_t>(std::ceil(start * n / sr));
        if (start < 0.995 * nyq && u0 < half) {
          const uint64_t cells = (half - u0) * frames;
          out.upper_silence_frac =
              static_cast<double>(silent(u0, half)) / static_cast<double>(cells);
          const double hi = std::min(out.cutoff_hz, 10000.0);
          if (hi > 4000.0) {
            const auto lo = static_cast<uint64_t>(std::ceil(4000.0 * n / sr));
            const auto top_bin =
                std::min<uint64_t>(half + 1, static_cast<uint64_t>(std::ceil(hi * n / sr)));
            if (top_bin > lo) {
              out.mid_silence_tiles = (top_bin - lo) * frames;
              out.mid_silence_frac = static_cast<double>(silent(lo, top_bin)) /
                                     static_cast<double>(out.mid_silence_tiles);
            }
          }
        }
      }
    }
  }

  if (!lossless) {
    out.findings.push_back(findings::lossy_container(codec, kbps, out.cutoff_hz, sample_rate));
    return out;
  }
  const double ratio = nyq > 0 ? out.cutoff_hz / nyq : 1.0;
  const bool in_range = out.cutoff_hz >= 10'000 && out.cutoff_hz <= 21'500;
  const bool steep = out.wall_depth_db >= 35 && out.wall_slope_db_per_khz >= 25;
  std::optional<uint32_t> source;
  if (sample_rate >= 48'001) {
    if (sample_rate >= 66'151 && out.cutoff_hz < 22'491) {
      source = 44'100;
    } else if (sample_rate >= 72'001 && out.cutoff_hz < 24'480) {
      source = 48'000;
    }
  }
  const bool codec_silence = !source && out.upper_silence_frac >= 0.25 &&
                             out.mid_silence_tiles >= 1000 && out.mid_silence_frac < 0.05;
  if (ratio < 0.94 && in_range && steep) {
    out.findings.push_back(findings::transcode(out.cutoff_hz, sample_rate, out.wall_depth_db,
                                               out.wall_slope_db_per_khz));
  } else if (ratio < 0.94 && !codec_silence) {
    out.findings.push_back(findings::band_limited(ratio < 0.8, out.cutoff_hz, sample_rate,
                                                  out.wall_depth_db, out.wall_slope_db_per_khz));
  }
  if (source) {
    out.findings.push_back(findings::upsampled(sample_rate, *source, out.cutoff_hz,
                                               out.wall_depth_db, out.wall_slope_db_per_khz));
  }
  if (codec_silence) {
    out.findings.push_back(findings::codec_silence(out.upper_silence_frac, out.cutoff_hz,
                                                   out.mid_silence_tiles, out.mid_silence_frac));
  }
  return out;
}

}  // namespace kavro::scan::integrity
