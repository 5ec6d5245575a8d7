#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "kavro-engine/src/probe.hpp"
#include "platform/media/decoder.hpp"
#include "src/common/text.hpp"

namespace kavro::engine {

namespace {

constexpr size_t kMaxRmsChannels = 64;
constexpr double kFallbackRate = 48000.0;

// Reduces a stream of frames to `count` bins of peak and RMS. The counters
// are doubles and a bin closes when the frame total reaches a fractional
// boundary, so bins of a long file differ by at most one frame in length.
class BinAccumulator {
 public:
  BinAccumulator(float* peaks, float* rms, uint32_t count, double frames_per_bin)
      : peaks_(peaks), rms_(rms), count_(count), frames_per_bin_(frames_per_bin), boundary_(frames_per_bin) {}

  // False once every bin is written.
  bool add(const media::PcmBlock& block) {
    const size_t n = std::max<uint32_t>(block.channels, 1);
    const size_t summed = std::min(n, kMaxRmsChannels);
    for (size_t i = 0; i < block.frames; ++i) {
      const float* frame = block.samples + i * n;
      for (size_t k = 0; k < n; ++k) {
        float x = frame[k];
        // A damaged stream can decode to NaN or infinity; counted as silence
        // it cannot turn a whole bin into NaN.
        if (!std::isfinite(x)) x = 0.0f;
        peak_ = std::max(peak_, std::fabs(x));
        if (k < kMaxRmsChannels) sums_[k] += static_cast<double>(x) * static_cast<double>(x);
      }
      frames_total_ += 1;
      frames_in_bin_ += 1;
      if (frames_total_ >= boundary_) {
        if (bin_ < count_) write_bin(summed);
        sums_.fill(0.0);
        frames_in_bin_ = 0;
        peak_ = 0.0f;
        boundary_ += frames_per_bin_;
        if (bin_ >= count_) return false;
      }
    }
    last_channels_ = summed;
    return true;
  }

  // The last, partial bin; the bins after it stay as they are (zero).
  void finish() {
    if (bin_ < count_) write_bin(last_channels_);
  }

 private:
  void write_bin(size_t channels) {
    double loudest = 0.0;
    if (frames_in_bin_ > 0) {
      for (size_t k = 0; k < channels; ++k) loudest = std::max(loudest, sums_[k] / frames_in_bin_);
    }
    peaks_[bin_] = std::min(peak_, 1.0f);
    rms_[bin_] = std::min(static_cast<float>(std::sqrt(loudest)), 1.0f);
    ++bin_;
  }

  float* peaks_;
  float* rms_;
  uint32_t count_;
  double frames_per_bin_;
  double boundary_;
  double frames_total_ = 0;
  double frames_in_bin_ = 0;
  uint32_t bin_ = 0;
  float peak_ = 0.0f;
  std::array<double, kMaxRmsChannels> sums_{};
  size_t last_channels_ = 1;
};

bool fill_waveform(const char* path, float* peaks, float* rms, uint32_t count) {
  const std::string_view p(path);
  if (!text::is_valid_utf8(p)) return false;
  auto file = media::File::open(std::string(p));
  if (!file || file->audio_streams().empty()) return false;
  const double duration = file->duration_seconds();
  if (!(duration > 0)) return false;
  auto reader = media::Reader::open(std::move(file).value());
  if (!reader) return false;

  // The rate of the decoded frames: bins count those frames (for DSD that is
  // not the 1-bit rate the stream reports).
  const double rate = reader->sample_rate() > 0 ? reader->sample_rate() : kFallbackRate;
  BinAccumulator bins(peaks, rms, count, std::max(duration * rate / count, 1.0));
  for (;;) {
    auto block = reader->next();
    // A read or decode failure part-way counts as the end of the file.
    if (!block || block->frames == 0) break;
    if (!bins.add(*block)) return true;
  }
  bins.finish();
  return true;
}

}  // namespace

Result<Waveform> generate_waveform(std::string_view path, size_t num_bins) {
  if (num_bins == 0) return err("num_bins must be > 0");
  if (auto nul = text::find_nul(path)) {
    return err(fmt::format("nul byte found in provided data at position: {}", *nul));
  }
  // The native side counts bins in 32 bits.
  if (num_bins > std::numeric_limits<uint32_t>::max()) return err("waveform generation failed");
  Waveform w;
  w.peaks.assign(num_bins, 0.0f);
  w.rms.assign(num_bins, 0.0f);
  const std::string c_path(path);
  if (atmos_generate_waveform(c_path.c_str(), w.peaks.data(), w.rms.data(), static_cast<uint32_t>(num_bins)) != 0) {
    return err("waveform generation failed");
  }
  return w;
}

}  // namespace kavro::engine

extern "C" int atmos_generate_waveform(const char* path, float* peaks_out, float* rms_out, uint32_t count) {
  if (path == nullptr || peaks_out == nullptr || rms_out == nullptr || count == 0) return 1;
  std::fill_n(peaks_out, count, 0.0f);
  std::fill_n(rms_out, count, 0.0f);
  try {
    return kavro::engine::fill_waveform(path, peaks_out, rms_out, count) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}
