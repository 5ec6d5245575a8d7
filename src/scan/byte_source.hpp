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

// A file opened read-only for a reader that asks for many small pieces
// (tag parsers read a few bytes, seek, read a few more): small reads are
// served from two windows of the file kept in memory, so the head of a
// file and its end each cost one system call; large reads go straight to
// the file. The length is asked once.
class CachedFileSource final : public ByteSource {
 public:
  // Fails with the system's text; errno is kept for the caller.
  static Result<CachedFileSource> open(std::string_view path);

  CachedFileSource(CachedFileSource&&) noexcept = default;
  CachedFileSource& operator=(CachedFileSource&&) = delete;
  CachedFileSource(const CachedFileSource&) = delete;

  Result<size_t> read_at(uint64_t offset, std::span<char> out) override;
  Result<uint64_t> length() override { return length_; }

 private:
  static constexpr size_t kWindow = size_t{16} * 1024;
  struct Window {
    uint64_t offset = 0;
    std::string bytes;  // empty: not filled yet
  };
  CachedFileSource(files::UniqueFd fd, uint64_t length) : fd_(std::move(fd)), length_(length) {}

  files::UniqueFd fd_;
  uint64_t length_ = 0;
  Window windows_[2];
  size_t next_ = 0;  // the window to refill on the next miss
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
