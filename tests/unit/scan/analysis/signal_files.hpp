// Small WAV files written sample by sample, for the analysis tests: every
// value in the file is known, so the measurements can be checked exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace kavro::scan::test {

enum class WavFormat { Int16, Int24, Float32 };

// `sample(frame, channel)` gives a value in -1..1; integer formats round it.
inline void write_wav(const std::string& path, uint32_t rate, uint16_t channels, uint64_t frames,
                      WavFormat fmt, const std::function<double(uint64_t, uint16_t)>& sample) {
  const uint16_t bytes = fmt == WavFormat::Int16 ? 2 : fmt == WavFormat::Int24 ? 3 : 4;
  std::string data;
  data.reserve(frames * channels * bytes);
  for (uint64_t i = 0; i < frames; ++i) {
    for (uint16_t c = 0; c < channels; ++c) {
      const double v = sample(i, c);
      if (fmt == WavFormat::Float32) {
        const auto f = static_cast<float>(v);
        data.append(reinterpret_cast<const char*>(&f), 4);
      } else {
        const double scale = fmt == WavFormat::Int16 ? 32768.0 : 8388608.0;
        const auto top = static_cast<int64_t>(scale) - 1;
        const int64_t s =
            std::clamp<int64_t>(std::llround(v * scale), -static_cast<int64_t>(scale), top);
        for (uint16_t b = 0; b < bytes; ++b)
          data.push_back(static_cast<char>((s >> (8 * b)) & 0xFF));
      }
    }
  }
  std::string h;
  auto u32 = [&](uint32_t v) {
    for (int b = 0; b < 4; ++b) h.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  };
  auto u16 = [&](uint16_t v) {
    for (int b = 0; b < 2; ++b) h.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  };
  h += "RIFF";
  u32(static_cast<uint32_t>(36 + data.size()));
  h += "WAVEfmt ";
  u32(16);
  u16(fmt == WavFormat::Float32 ? 3 : 1);
  u16(channels);
  u32(rate);
  u32(rate * channels * bytes);
  u16(static_cast<uint16_t>(channels * bytes));
  u16(static_cast<uint16_t>(bytes * 8));
  h += "data";
  u32(static_cast<uint32_t>(data.size()));
  kavro::test::write_file(path, h + data);
}

inline std::function<double(uint64_t, uint16_t)> sine(double freq, double amplitude, uint32_t rate,
                                                      double phase = 0) {
  return [=](uint64_t i, uint16_t) {
    return amplitude *
           std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate + phase);
  };
}

// White noise with a fixed seed, the same for every channel of a frame
// unless `per_channel`.
inline std::function<double(uint64_t, uint16_t)> noise(double amplitude, bool per_channel = true) {
  auto gen = std::make_shared<std::mt19937>(1234);
  auto last = std::make_shared<double>(0);
  return [=](uint64_t, uint16_t c) {
    if (per_channel || c == 0) {
      *last = amplitude * std::uniform_real_distribution<double>(-1.0, 1.0)(*gen);
    }
    return *last;
  };
}

}  // namespace kavro::scan::test
