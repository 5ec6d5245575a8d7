// Reference responses and measurement helpers for the equaliser and
// crossfeed tests. The references here are written from the transfer
// functions' definitions, independently of the code under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <numbers>
#include <vector>

#include "kavro-engine/native/dsp.hpp"

namespace kavro::test::dsp {

using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;

inline std::unique_ptr<KavroDspState> make_state(double fs) {
  auto s = std::make_unique<KavroDspState>();
  kavro_eq_state_init(s.get(), fs);
  return s;
}

// Seeded white noise in [-0.5, 0.5).
inline std::vector<float> noise(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(samples);
  for (float& x : v) x = d(rng);
  return v;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// The analog prototypes of the peaking and shelving equalisers, evaluated at
// the analog frequency that the bilinear transform (with f0 pre-warped onto
// itself) maps to the digital frequency f. This is the digital filter's
// exact response, obtained without its coefficient formulas.
inline Complex analog_eq_response(int32_t type, double f0, double gain_db, double q, double fs, double f) {
  const double a = std::pow(10.0, gain_db / 40.0);
  const Complex s(0.0, std::tan(kPi * f / fs) / std::tan(kPi * f0 / fs));
  const double sq = std::sqrt(a) / q;
  switch (type) {
    case kKavroEqPeaking:
      return (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
    case kKavroEqLowShelf:
      return a * (s * s + s * sq + a) / (a * s * s + s * sq + 1.0);
    case kKavroEqHighShelf:
      return a * (a * s * s + s * sq + 1.0) / (s * s + s * sq + a);
    default:
      return Complex(1.0, 0.0);
  }
}

// Frequency response of a biquad's coefficients.
inline Complex biquad_response(const KavroBiquad& b, double f, double fs) {
  const Complex z1 = std::polar(1.0, -2.0 * kPi * f / fs);
  const Complex z2 = z1 * z1;
  return (b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 + b.a1 * z1 + b.a2 * z2);
}

// Amplitude of the best least-squares fit of a sinusoid at f to channel ch
// of an interleaved buffer over frames [from, to).
inline double fitted_amplitude(const std::vector<float>& buf, size_t stride, size_t ch, size_t from, size_t to,
                               double f, double fs) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t k = from; k < to; ++k) {
    const double ph = 2.0 * kPi * f * static_cast<double>(k) / fs;
    const double sn = std::sin(ph), cs = std::cos(ph);
    const double y = buf[k * stride + ch];
    ss += sn * sn;
    cc += cs * cs;
    sc += sn * cs;
    ys += y * sn;
    yc += y * cs;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  return std::hypot(a, b);
}

// `frames` frames of `stride` channels; the channels in `mask` (bit c for
// channel c) carry a sine of the given amplitude, the others are silent.
inline std::vector<float> sine_block(size_t frames, uint32_t stride, uint32_t mask, double f, double fs,
                                     double amplitude) {
  std::vector<float> buf(frames * stride, 0.0f);
  for (size_t k = 0; k < frames; ++k) {
    const float v = static_cast<float>(amplitude * std::sin(2.0 * kPi * f * static_cast<double>(k) / fs));
    for (uint32_t c = 0; c < stride; ++c) {
      if (mask & (1u << c)) buf[k * stride + c] = v;
    }
  }
  return buf;
}

inline void run_eq(KavroDspState& s, std::vector<float>& buf, uint32_t stride, uint32_t block = 512) {
  const size_t frames = buf.size() / stride;
  for (size_t off = 0; off < frames; off += block) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(block, frames - off));
    kavro_eq_process(&s, buf.data() + off * stride, n, stride);
  }
}

inline void run_crossfeed(KavroDspState& s, std::vector<float>& buf, uint32_t channels, int engaged,
                          uint32_t block = 512) {
  const size_t frames = buf.size() / channels;
  for (size_t off = 0; off < frames; off += block) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(block, frames - off));
    kavro_crossfeed_process(&s, buf.data() + off * channels, n, channels, engaged);
  }
}

// Gain in dB that the equaliser of `s` applies to a sine at f, measured on
// channel 0 of a stereo stream after a second of settling.
inline double measured_eq_gain_db(KavroDspState& s, double f, double fs, uint32_t stride = 2) {
  const size_t settle = static_cast<size_t>(fs);
  const size_t total = settle + static_cast<size_t>(fs / 2);
  const uint32_t all = (1u << stride) - 1u;
  const std::vector<float> in = sine_block(total, stride, all, f, fs, 0.25);
  std::vector<float> out = in;
  run_eq(s, out, stride);
  return db(fitted_amplitude(out, stride, 0, settle, total, f, fs) /
            fitted_amplitude(in, stride, 0, settle, total, f, fs));
}

// Largest sample-to-sample change on one channel of an interleaved buffer.
inline double max_step(const std::vector<float>& buf, size_t stride, size_t ch, size_t from = 0,
                       size_t to = SIZE_MAX) {
  to = std::min(to, buf.size() / stride);
  double m = 0.0;
  for (size_t k = from + 1; k < to; ++k) {
    m = std::max(m, std::fabs(static_cast<double>(buf[k * stride + ch]) - buf[(k - 1) * stride + ch]));
  }
  return m;
}

}  // namespace kavro::test::dsp
