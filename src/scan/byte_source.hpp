// Positioned reads from a file or from memory, so the DSF and WAV readers
// run the same code on disk files and on the bytes a fuzzer hands them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/fs.hpp"
#include "src/common/result.hpp"

namespace kavro::scan {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to out.size() bytes at `offset`; fewer only at the end of the
  // data. The error is the system's text for the failure.
  virtual Result<size_t> read_at(uint64_t offset, std::span<char> out) = 0;

  // Current length in bytes.
  virtual Result<uint64_t> length() = 0;

  // Fills `out` completely or fails ("unexpected end of file" when the data
  // ends first).
  Status read_exact(uint64_t offset, std::span<char> out);
};

// A file opened read-only; closed with the object.
class FileSource final : public ByteSource {
 public:
  // Fails with the system's text, or with the NUL position for a path that
  // holds a NUL byte.
  static Result<FileSource> open(std::string_view path);

  FileSource(FileSource&& other) noexcept = default;
  FileSource& operator=(FileSource&&) = delete;
  FileSource(const FileSource&) = delete;

  Result<size_t> read_at(uint64_t offset, std::span<char> out) override;
  Result<uint64_t> length() override;

 private:
  explicit FileSource(files::UniqueFd fd) : fd_(std::move(fd)) {}
  files::UniqueFd fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> read_at(uint64_t offset, std::span<char> out) override;
  Result<uint64_t> length() override { return static_cast<uint64_t>(bytes_.size()); }

 private:
  std::string_view bytes_;
};

}  // namespace kavro::scan
