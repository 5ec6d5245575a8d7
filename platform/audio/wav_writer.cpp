/*
 * Streams interleaved samples to a WAV file and keeps the header in step by rewriting it in place.
 * Creation writes a header for zero data bytes, each successful write appends and counts its
 * bytes, and flushing or closing rewrites the header from that count. This works because the
 * header's length depends on the format alone, so a rewrite never reaches the samples. A short
 * write latches a failure flag that stops further writes and header updates. The object owns the
 * file handle, and moving hands it over.
 */
#include "platform/audio/wav_writer.hpp"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kavro::hw {
namespace {

constexpr uint16_t kWavePcm = 1;
constexpr uint16_t kWaveFloat = 3;
constexpr uint16_t kWaveExtensible = 0xFFFE;
// The KSDATAFORMAT_SUBTYPE GUID tail shared by PCM and IEEE float.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian, as RIFF requires; bits above 16 are dropped. Through put32, 0x12345678 becomes 78
// 56 34 12.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put_tag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

}  // namespace

Result<WavWriter> WavWriter::create(const std::string& path, const StreamFormat& format) {
  WavWriter w;
  // Checked before fopen, whose "wb" mode would truncate an existing file even for an unsupported
  // format.
  if (!sample_kind_of(format, w.kind_)) return err(fmt::format("capture {}: format not writable as WAV", path));
  w.file_ = std::fopen(path.c_str(), "wb");
  if (w.file_ == nullptr) return err(fmt::format("capture {}: {}", path, std::strerror(errno)));
  w.path_ = path;
  w.format_ = format;
  if (!w.write_header()) return err(fmt::format("capture {}: cannot write header", path));
  return w;
}

// Clearing the source handle makes its destructor's close() a no-op; otherwise both objects would
// close one file.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      path_(std::move(o.path_)),
      format_(o.format_),
      kind_(o.kind_),
      data_bytes_(o.data_bytes_),
      failed_(o.failed_) {}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    close();
    file_ = std::exchange(o.file_, nullptr);
    path_ = std::move(o.path_);
    format_ = o.format_;
    kind_ = o.kind_;
    data_bytes_ = o.data_bytes_;
    failed_ = o.failed_;
  }
  return *this;
}

WavWriter::~WavWriter() { close(); }

// Plain PCM only for what every reader understands (<= 2 channels of 8/16-bit
// integers); anything wider or deeper gets WAVE_FORMAT_EXTENSIBLE, and float
// data carries the fact chunk its format requires.
bool WavWriter::write_header() {
  const uint32_t channels = format_.channels_per_frame;
  const uint32_t container_bytes = bytes_per_sample(kind_);
  const uint32_t container_bits = container_bytes * 8;
  const bool is_float = kind_ == SampleKind::F32;
  const bool extensible = channels > 2 || container_bits > 16;
  const uint32_t block = channels * container_bytes;
  const auto rate = static_cast<uint32_t>(format_.sample_rate + 0.5);
  const uint32_t data32 = static_cast<uint32_t>(data_bytes_);
  const uint32_t frames = block ? data32 / block : 0;

  std::vector<uint8_t> h;
  put_tag(h, "RIFF");
  put32(h, 0);  // patched below
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  // The extensible size is 16 basic bytes, a 2-byte extension length and 22 extension bytes: valid
  // bits 2, channel mask 4, GUID 16.
  put32(h, extensible ? 40 : 16);
  put16(h, extensible ? kWaveExtensible : (is_float ? kWaveFloat : kWavePcm));
  put16(h, channels);
  put32(h, rate);
  put32(h, rate * block);
  put16(h, block);
  put16(h, container_bits);
  if (extensible) {
    put16(h, 22);
    // A 24-bit value kept in the low bits of 32 is still a full 32-bit integer to a reader.
    put16(h, kind_ == SampleKind::S24Packed ? 24 : container_bits);
    put32(h, channels == 2 ? 0x3 : (channels == 1 ? 0x4 : 0));
    put16(h, is_float ? kWaveFloat : kWavePcm);
    h.insert(h.end(), std::begin(kGuidTail), std::end(kGuidTail));
  }
  if (is_float) {
    put_tag(h, "fact");
    put32(h, 4);
    put32(h, frames);
  }
  put_tag(h, "data");
  put32(h, data32);
  // Counts everything after the first 8 bytes, including the pad close() adds to odd data: a
  // 44-byte header with 5 data bytes gives 36 + 5 + 1 = 42.
  const uint32_t riff = static_cast<uint32_t>(h.size() - 8 + data_bytes_ + (data_bytes_ & 1));
  h[4] = static_cast<uint8_t>(riff);
  h[5] = static_cast<uint8_t>(riff >> 8);
  h[6] = static_cast<uint8_t>(riff >> 16);
  h[7] = static_cast<uint8_t>(riff >> 24);
  if (std::fseek(file_, 0, SEEK_SET) != 0) return false;
  return std::fwrite(h.data(), 1, h.size(), file_) == h.size();
}

bool WavWriter::write(const void* data, size_t bytes) {
  if (file_ == nullptr || failed_) return false;
  // Refusing an oversized block writes nothing and leaves failed_ clear, so a smaller block may
  // still fit and close() still finalises the header.
  if (data_bytes_ + bytes > kMaxDataBytes) return false;
  if (std::fwrite(data, 1, bytes, file_) != bytes) {
    failed_ = true;
    return false;
  }
  data_bytes_ += bytes;
  return true;
}

bool WavWriter::flush() {
  if (file_ == nullptr) return false;
  if (failed_) return false;
  // write_header() leaves the position just after the header, so the append position must be
  // restored or the next write() would overwrite samples.
  const long end = std::ftell(file_);
  bool ok = end >= 0 && write_header() && std::fseek(file_, end, SEEK_SET) == 0;
  ok = std::fflush(file_) == 0 && ok;
  return ok;
}

bool WavWriter::close() {
  if (file_ == nullptr) return true;
  bool ok = !failed_;
  // The pad is not added to data_bytes_, so the data chunk keeps its true odd length.
  if (ok && (data_bytes_ & 1)) {
    const uint8_t pad = 0;  // RIFF chunks are word-aligned
    ok = std::fseek(file_, 0, SEEK_END) == 0 && std::fwrite(&pad, 1, 1, file_) == 1;
  }
  ok = ok && write_header();
  // fclose comes first in the expression so that the handle is released even after an earlier
  // failure.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

}  // namespace kavro::hw
