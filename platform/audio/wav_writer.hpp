// A WAV file being written: the capture of a virtual device. Sizes in the
// header are patched at every flush, so a flushed file is always complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/audio/hw.hpp"
#include "src/common/result.hpp"

namespace kavro::hw {

class WavWriter {
 public:
  // Largest data chunk a RIFF size field can describe.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 128;

  static Result<WavWriter> create(const std::string& path, const StreamFormat& format);
  WavWriter(WavWriter&& o) noexcept;
  WavWriter& operator=(WavWriter&& o) noexcept;
  ~WavWriter();

  bool write(const void* data, size_t bytes);
  bool flush();
  bool close();
  uint64_t data_bytes() const { return data_bytes_; }
  const std::string& path() const { return path_; }

 private:
  WavWriter() = default;
  bool write_header();

  std::FILE* file_ = nullptr;
  std::string path_;
  StreamFormat format_;
  SampleKind kind_ = SampleKind::S16;
  uint64_t data_bytes_ = 0;
  bool failed_ = false;
};

}  // namespace kavro::hw
