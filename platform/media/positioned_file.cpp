/*
 * Opens a regular file, notes its length once and passes every later read on with its own offset,
 * so no read position is kept here.
 */
#include "platform/media/positioned_file.hpp"

#include <cerrno>

#include "platform/fs/fs.hpp"

namespace kavro::media {

struct PositionedFile::Fd {
  files::UniqueFd fd;
};

PositionedFile::PositionedFile(std::unique_ptr<Fd> fd, uint64_t size)
    : fd_(std::move(fd)), size_(size) {}

PositionedFile::~PositionedFile() = default;

Result<std::shared_ptr<PositionedFile>> PositionedFile::open(std::string_view path) {
  auto fd = files::open_read_only(path);
  if (!fd) return err(files::errno_text(errno));
  // Asked of the open descriptor, not the path, so kind and size belong to the file that is read.
  const auto st = files::status(fd);
  if (!st) return err(files::errno_text(errno));
  // A pipe or device could block or never end.
  if (st->kind != files::FileKind::Regular) return err("not a regular file");
  auto holder = std::make_unique<Fd>();
  holder->fd = std::move(fd);
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<PositionedFile>(
      new PositionedFile(std::move(holder), static_cast<uint64_t>(st->size)));
}

Result<size_t> PositionedFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  return files::read_at(fd_->fd, offset,
                        std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
}

}  // namespace kavro::media
