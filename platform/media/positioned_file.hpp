// A file read at chosen offsets, for media files too large to hold in
// memory (a DSD256 album is over ten gigabytes): nothing is mapped or
// cached here, so memory stays at what the caller's buffers hold.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "src/common/result.hpp"

namespace kavro::media {

class PositionedFile {
 public:
  // The error is the system's reason.
  static Result<std::shared_ptr<PositionedFile>> open(std::string_view path);
  ~PositionedFile();
  PositionedFile(const PositionedFile&) = delete;
  PositionedFile& operator=(const PositionedFile&) = delete;

  // The length at open.
  uint64_t size() const { return size_; }
  // Up to out.size() bytes at `offset`; fewer only at the end of the file.
  // Safe to call from several threads at once.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;

 private:
  struct Fd;
  PositionedFile(std::unique_ptr<Fd> fd, uint64_t size);
  std::unique_ptr<Fd> fd_;
  uint64_t size_;
};

}  // namespace kavro::media
