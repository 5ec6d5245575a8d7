// DSF files (DSD stream files), the packing of their DSD bytes into DoP
// words, and the DSD-to-PCM conversion that feeds the DoP path's meters.
//
// A DSF file can be many gigabytes (70 minutes of DSD256 is about 12 GB), so
// the player never holds it whole: `parse_dsf_layout` checks the header and
// says where every byte of every channel lies, and a `DsfWindowReader`
// de-interleaves one window of the file at a time. `parse_dsf` is the
// whole-file form of the same reading, for small files and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::engine {

// Where the sample data starts.
inline constexpr uint64_t kDsfDataOffset = 92;

// The header facts of a DSF file whose header and length passed every check.
struct DsfLayout {
  uint64_t sample_count = 0;
  uint32_t sample_rate_hz = 0;
  uint32_t block_size_per_channel = 0;
  uint16_t channel_count = 0;
  uint32_t bits_per_sample = 0;  // 1: least significant bit first; 8: most significant first

  // sample_count / 8: the bytes of each channel, without padding.
  uint64_t bytes_per_channel() const { return sample_count / 8; }
  // File offset of byte `i` of channel `c`.
  uint64_t offset_of(uint32_t c, uint64_t i) const;
};

// The first 92 bytes (or all of a shorter file) and the file's length
// decide everything; the error is the text of the first failed check.
Result<DsfLayout> parse_dsf_layout(std::span<const uint8_t> head, uint64_t file_length);

// A whole file read and de-interleaved.
struct DsfFile {
  std::vector<std::vector<uint8_t>> channels;  // each sample_count / 8 bytes
  uint64_t sample_count = 0;
  uint32_t sample_rate_hz = 0;
  uint32_t block_size_per_channel = 0;
  uint16_t channel_count = 0;
  uint32_t bits_per_sample = 0;
};

Result<DsfFile> parse_dsf(std::span<const uint8_t> bytes);

// The little-endian value at `offset`; the caller checks the length.
uint64_t read_u64_le(std::span<const uint8_t> bytes, size_t offset);

// Reads `out.size()` bytes at a file offset (fewer only at the end of the
// file); the error is the reason.
using ReadAt = std::function<Result<size_t>(uint64_t offset, std::span<uint8_t> out)>;

// De-interleaves windows of a file laid out as `layout` says. Reuses its
// buffers, so a steady stream of equal windows allocates nothing.
class DsfWindowReader {
 public:
  DsfWindowReader(DsfLayout layout, ReadAt read);

  // Bytes [first, first + count) of every channel, clipped to the channel's
  // length; the spans stay valid until the next call.
  Result<std::span<const std::span<const uint8_t>>> read(uint64_t first, uint64_t count);

  const DsfLayout& layout() const { return layout_; }

 private:
  DsfLayout layout_;
  ReadAt read_at_;
  std::vector<uint8_t> raw_;
  std::vector<std::vector<uint8_t>> channels_;
  std::vector<std::span<const uint8_t>> views_;
};

// Packs equal-length byte slices of each channel into DoP words, frames
// interleaved by channel: marker (0x05, 0xFA alternating, from 0x05 at each
// call) << 16 | earlier byte << 8 | later byte; bytes are bit-reversed when
// `reverse` (least-significant-bit-first files); an odd length is completed
// with 0x00.
std::vector<uint32_t> dop_pack(std::span<const std::span<const uint8_t>> channels, bool reverse);
// The same into a caller's buffer (replacing its contents).
void dop_pack(std::span<const std::span<const uint8_t>> channels, bool reverse,
              std::vector<uint32_t>& out);

// dsd2pcm for one channel: a 96-tap symmetric low-pass FIR run by table
// lookups, one PCM sample per input byte (the DSD rate / 8).
class Dsd2PcmState {
 public:
  explicit Dsd2PcmState(bool msb_first) : msb_first_(msb_first) {}

  std::vector<double> push(std::span<const uint8_t> bytes);
  // Appends to `out`.
  void push(std::span<const uint8_t> bytes, std::vector<double>& out);
  // Forgets the history (a seek).
  void clear();

 private:
  std::array<uint8_t, 256> history_{};
  uint8_t position_ = 0;
  bool msb_first_;
};

struct DsdAnalysisConfig {
  uint32_t dsd_rate_hz = 0;
  uint32_t target_pcm_rate_hz = 0;
  bool msb_first = false;
};

// DSD to low-rate PCM for meters: dsd2pcm, then box-car averages of
// `factor` samples. Keeps at most kMaxPending samples per channel that
// nobody took (the newest).
class DsdAnalysisTap {
 public:
  static constexpr size_t kMaxPending = 65536;

  static Result<DsdAnalysisTap> create(DsdAnalysisConfig config, uint32_t channels);

  // One slice per channel (exactly the tap's channel count). Returns the
  // samples this block completed, per channel; they also stay pending.
  std::vector<std::vector<float>> push_dsd_block(
      std::span<const std::span<const uint8_t>> channels);
  // The pending samples plus one for any partly filled average; leaves the
  // tap empty.
  std::vector<std::vector<float>> take_decimated_samples();
  // Forgets the filters' history and the running averages (a seek); pending
  // samples stay.
  void reset_filters();

  uint32_t channel_count() const { return static_cast<uint32_t>(states_.size()); }
  uint32_t factor() const { return factor_; }

 private:
  DsdAnalysisTap(DsdAnalysisConfig config, uint32_t channels, uint32_t factor);

  DsdAnalysisConfig config_;
  uint32_t factor_;
  std::vector<Dsd2PcmState> states_;
  std::vector<double> sums_;
  std::vector<uint64_t> counts_;
  std::vector<std::vector<float>> pending_;
  std::vector<double> scratch_;
};

}  // namespace kavro::engine
