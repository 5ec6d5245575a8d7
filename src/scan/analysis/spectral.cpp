// The spectral stage of the integrity analysis.
#include <algorithm>
#include <cmath>
#include <functional>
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

// Puts `value` in place of the smallest of the min-heap `h` of `n` values
// and restores the heap.
void replace_smallest(float* h, size_t n, float value) {
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && h[child + 1] < h[child]) ++child;
    if (!(h[child] < value)) break;
    h[i] = h[child];
    i = child;
  }
  h[i] = value;
}

// Value at rank 0.95 x (count - 1) of the `count` values at `v`,
// interpolated between the two ranks around it. Only the values from the
// lower rank up matter, a few dozen of several hundred: a small min-heap
// keeps them, and most values are turned away by one comparison with its
// top.
double percentile95(const float* v, size_t count, std::vector<float>& heap) {
  const double r = 0.95 * static_cast<double>(count - 1);
  const auto lo = static_cast<size_t>(std::floor(r));
  const size_t keep = count - lo;  // the values of ranks lo .. count - 1
  heap.assign(v, v + keep);
  const std::greater<> above;
  std::make_heap(heap.begin(), heap.end(), above);
  float* h = heap.data();
  for (size_t i = keep; i < count; ++i) {
    if (v[i] > h[0]) replace_smallest(h, keep, v[i]);
  }
  const double vlo = h[0];
  if (keep < 2) return vlo;
  // The next rank up is the smaller child of the top.
  const double vhi = keep == 2 ? h[1] : std::min(h[1], h[2]);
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

namespace {

// Total energy of each channel above 5 kHz, over up to 500 Hann-windowed
// tiles of 2048 samples; 0 for channels shorter than one tile.
double high_band_energy(RealFft& fft, const Channel& x, uint64_t b5) {
  const uint64_t length = x.size();
  if (length < 2048) return 0;
  const uint64_t hop = choice_hop(length);
  double h = 0;
  for (uint64_t t = 0; t < 500; ++t) {
    fft.run(x.data() + std::min(t * hop, length - 2048));
    const auto& bins = fft.bins();
    for (uint64_t k = b5; k < 1024; ++k) h += power(bins[k]);
    if (t * hop + 2048 >= length) break;
  }
  return h;
}

double total_energy(const Channel& x) {
  double e = 0;
  for (const float s : x) e += static_cast<double>(s) * s;
  return e;
}

// The index of the first largest value (ties keep the earlier one).
uint32_t first_largest(const std::vector<double>& v) {
  uint32_t best = 0;
  for (uint32_t c = 1; c < v.size(); ++c) {
    if (v[c] > v[best]) best = c;
  }
  return best;
}

// The wall spectrum's measurements: the magnitudes, bin by bin (the F
// frames of bin k at k x F), the loudest cell and the smoothed per-bin
// profile in dB.
struct Wall {
  uint32_t n = 0;
  uint32_t bins = 0;
  uint32_t frames = 0;
  Channel mags;
  float gmax = 0;
  std::vector<double> smooth;

  float* bin(uint32_t k) { return mags.data() + static_cast<size_t>(k) * frames; }
  const float* bin(uint32_t k) const { return mags.data() + static_cast<size_t>(k) * frames; }
};

// Frames transformed together before their magnitudes are stored bin by
// bin: each bin then takes a run of them at once.
constexpr uint32_t kFrameBlock = 16;

std::optional<Wall> wall_spectrum(const Channel& x) {
  const auto geometry = wall_geometry(x.size());
  if (!geometry) return std::nullopt;
  Wall w;
  w.n = geometry->n;
  w.bins = w.n / 2 + 1;
  w.frames = geometry->frames;
  const uint64_t h = geometry->hop * geometry->stride;
  RealFft fft(w.n);
  if (!fft.ok()) return std::nullopt;
  w.mags.resize(static_cast<size_t>(w.frames) * w.bins);
  std::vector<float> block(static_cast<size_t>(kFrameBlock) * w.bins);
  for (uint32_t f0 = 0; f0 < w.frames; f0 += kFrameBlock) {
    const uint32_t count = std::min(kFrameBlock, w.frames - f0);
    for (uint32_t j = 0; j < count; ++j) {
      fft.run(x.data() + (f0 + j) * h);
      const auto& spec = fft.bins();
      float* row = block.data() + static_cast<size_t>(j) * w.bins;
      for (uint32_t k = 0; k < w.bins; ++k) {
        row[k] = static_cast<float>(std::sqrt(power(spec[k])));
        w.gmax = std::max(w.gmax, row[k]);
      }
    }
    for (uint32_t k = 0; k < w.bins; ++k) {
      float* out = w.bin(k) + f0;
      for (uint32_t j = 0; j < count; ++j) out[j] = block[static_cast<size_t>(j) * w.bins + k];
    }
  }
  // Per-bin 95th percentile, in dB below the loudest bin, smoothed over 9
  // bins.
  std::vector<double> profile(w.bins);
  std::vector<float> heap;
  for (uint32_t k = 0; k < w.bins; ++k) profile[k] = percentile95(w.bin(k), w.frames, heap);
  const double top = std::max(*std::max_element(profile.begin(), profile.end()), 1e-12);
  std::vector<double> db(w.bins);
  for (uint32_t k = 0; k < w.bins; ++k)
    db[k] = 20.0 * std::log10(std::max(profile[k], 1e-12) / top);
  w.smooth.resize(w.bins);
  const auto last = static_cast<int64_t>(w.bins) - 1;
  for (int64_t k = 0; k <= last; ++k) {
    double sum = 0;
    for (int64_t d = -4; d <= 4; ++d)
      sum += db[static_cast<size_t>(std::clamp<int64_t>(k + d, 0, last))];
    w.smooth[static_cast<size_t>(k)] = sum / 9.0;
  }
  return w;
}

// Cutoff, depth and slope from the smoothed profile.
void measure_cutoff(const Wall& w, double sr, Spectral& out) {
  const uint32_t half = w.n / 2;
  std::optional<uint32_t> cut;
  for (int64_t k = half; k >= 0 && !cut; --k) {
    if (w.smooth[static_cast<size_t>(k)] > -90.0) cut = static_cast<uint32_t>(k);
  }
  if (!cut) {
    out.cutoff_hz = static_cast<double>(half) * sr / w.n;
    return;
  }
  const uint32_t c = *cut;
  out.cutoff_hz = c * sr / w.n;
  if (c == 0 || c == half) return;
  const uint32_t below = std::min<uint32_t>(c, 40);
  const std::span<const double> lower(w.smooth.data() + (c - below), below);
  const uint32_t above_end = std::min<uint32_t>(half + 1, c + 80);
  const std::span<const double> upper(w.smooth.data() + c + 1, above_end - (c + 1));
  out.wall_depth_db = median(lower) - median(upper);
  const double width_khz = static_cast<double>(upper.size()) * sr / w.n / 1000.0;
  out.wall_slope_db_per_khz = width_khz > 0 ? out.wall_depth_db / width_khz : 0.0;
}

// Cells of bins [k0, k1) in every frame more than 150 dB below the loudest.
uint64_t silent_cells(const Wall& w, uint64_t k0, uint64_t k1) {
  const double floor = static_cast<double>(w.gmax) * std::pow(10.0, -150.0 / 20.0);
  uint64_t count = 0;
  for (uint64_t k = k0; k < k1; ++k) {
    const float* cells = w.bin(static_cast<uint32_t>(k));
    for (uint32_t f = 0; f < w.frames; ++f) {
      if (std::max(static_cast<double>(cells[f]), 1e-20) < floor) ++count;
    }
  }
  return count;
}

// Digital silence above the wall, against a 4-10 kHz control band.
void measure_silence(const Wall& w, double sr, Spectral& out) {
  if (w.gmax <= 0) return;
  const uint32_t half = w.n / 2;
  const double start = std::max(out.cutoff_hz * 1.006, out.cutoff_hz + 100.0);
  const auto u0 = static_cast<uint64_t>(std::ceil(start * w.n / sr));
  if (start >= 0.995 * sr * 0.5 || u0 >= half) return;
  const uint64_t cells = (half - u0) * w.frames;
  out.upper_silence_frac =
      static_cast<double>(silent_cells(w, u0, half)) / static_cast<double>(cells);
  const double hi = std::min(out.cutoff_hz, 10000.0);
  if (hi <= 4000.0) return;
  const auto lo = static_cast<uint64_t>(std::ceil(4000.0 * w.n / sr));
  const auto top = std::min<uint64_t>(half + 1, static_cast<uint64_t>(std::ceil(hi * w.n / sr)));
  if (top <= lo) return;
  out.mid_silence_tiles = (top - lo) * w.frames;
  out.mid_silence_frac =
      static_cast<double>(silent_cells(w, lo, top)) / static_cast<double>(out.mid_silence_tiles);
}

std::optional<uint32_t> presumed_source_rate(uint32_t sample_rate, double cutoff_hz) {
  if (sample_rate < 48'001) return std::nullopt;
  if (sample_rate >= 66'151 && cutoff_hz < 22'491) return 44'100U;
  if (sample_rate >= 72'001 && cutoff_hz < 24'480) return 48'000U;
  return std::nullopt;
}

void lossless_findings(uint32_t sample_rate, Spectral& out) {
  const double nyq = sample_rate * 0.5;
  const double ratio = nyq > 0 ? out.cutoff_hz / nyq : 1.0;
  const bool in_range = out.cutoff_hz >= 10'000 && out.cutoff_hz <= 21'500;
  const bool steep = out.wall_depth_db >= 35 && out.wall_slope_db_per_khz >= 25;
  const auto source = presumed_source_rate(sample_rate, out.cutoff_hz);
  const bool codec_silence = !source && out.upper_silence_frac >= 0.25 &&
                             out.mid_silence_tiles >= 1000 && out.mid_silence_frac < 0.05;
  const double c = out.cutoff_hz;
  const double depth = out.wall_depth_db;
  const double slope = out.wall_slope_db_per_khz;
  if (ratio < 0.94 && in_range && steep) {
    out.findings.push_back(findings::transcode(c, sample_rate, depth, slope));
  } else if (ratio < 0.94 && !codec_silence) {
    out.findings.push_back(findings::band_limited(ratio < 0.8, c, sample_rate, depth, slope));
  }
  if (source) out.findings.push_back(findings::upsampled(sample_rate, *source, c, depth, slope));
  if (codec_silence) {
    out.findings.push_back(findings::codec_silence(out.upper_silence_frac, c, out.mid_silence_tiles,
                                                   out.mid_silence_frac));
  }
}

}  // namespace

uint32_t choose_channel(const Channels& channels, uint32_t sample_rate) {
  if (channels.size() < 2) return 0;
  const uint64_t b5 = sample_rate > 0 ? ceil_div(10'240'000, sample_rate) : 2048;
  std::vector<double> high(channels.size(), 0.0);
  if (sample_rate > 7500 && b5 <= 1024) {
    RealFft fft(2048);
    for (size_t c = 0; c < channels.size() && fft.ok(); ++c)
      high[c] = high_band_energy(fft, channels[c], b5);
  }
  if (std::any_of(high.begin(), high.end(), [](double h) { return h > 0; }))
    return first_largest(high);
  std::vector<double> energy;
  energy.reserve(channels.size());
  for (const auto& x : channels) energy.push_back(total_energy(x));
  return first_largest(energy);
}

Spectral spectral_stage(const Channels& channels, uint32_t sample_rate, std::string_view codec,
                        bool lossless, std::optional<uint32_t> kbps) {
  Spectral out;
  out.analysis_channel = choose_channel(channels, sample_rate);
  const double sr = sample_rate;
  out.cutoff_hz = sr * 0.5;
  const Channel empty;
  const auto& x = out.analysis_channel < channels.size() ? channels[out.analysis_channel] : empty;
  if (const auto wall = wall_spectrum(x)) {
    measure_cutoff(*wall, sr, out);
    measure_silence(*wall, sr, out);
  }
  if (lossless) {
    lossless_findings(sample_rate, out);
  } else {
    out.findings.push_back(findings::lossy_container(codec, kbps, out.cutoff_hz, sample_rate));
  }
  return out;
}

}  // namespace kavro::scan::integrity
