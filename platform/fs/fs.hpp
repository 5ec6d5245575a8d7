// Files and directories, the one place above which no layer calls the
// system's file interface. Paths are bytes; a path holding a NUL byte names
// no file (the system would cut it short) and fails with EINVAL.
//
// Failures leave errno set, so callers that word the system's reason their
// own way (or tell "not there" from "not readable") keep doing so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::files {

// One open file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the object no longer closes it.
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value.
std::string errno_text(int err);

// Opens `path` read-only, close-on-exec and non-blocking: a named pipe or a
// device with an audio name must fail its read, not hold the thread until
// some writer appears. Invalid with errno set on failure.
UniqueFd open_read_only(std::string_view path);

// Creates `path` for the owner alone (0600) when it does not exist yet;
// an existing file is left as it is. False with errno set on failure.
bool create_private_file(std::string_view path);

// Reads up to out.size() bytes at `offset` (fewer only at the end), retrying
// interrupted reads; the error is the system's text.
Result<size_t> read_at(const UniqueFd& fd, uint64_t offset, std::span<char> out);

// Writes all of `bytes` at `offset`, retrying short and interrupted writes;
// the error is the system's text.
Status write_at(const UniqueFd& fd, uint64_t offset, std::span<const char> bytes);

// A new file without a name in the folder `dir`, open for reading and
// writing by this process alone (0600, close-on-exec): nobody else can open
// it, and its space is given back when it is closed, whatever ends the
// process. Invalid with errno set on failure.
UniqueFd create_unnamed_file(std::string_view dir);

enum class FileKind { Regular, Directory, Link, Other };

struct FileStatus {
  FileKind kind = FileKind::Other;
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds since the epoch; negative before it
  uint64_t device = 0;
  uint64_t inode = 0;
  unsigned mode = 0;  // permission bits (07777)
};

// What the path names, following links; nullopt with errno set.
std::optional<FileStatus> status(std::string_view path);
// The same for `name` relative to the open directory `dir_fd`.
std::optional<FileStatus> status_at(int dir_fd, std::string_view name);
// The same for the path's own entry: a link is reported as a link.
std::optional<FileStatus> link_status(std::string_view path);
// The same for an open file.
std::optional<FileStatus> status(const UniqueFd& fd);

// Whether some process holds the regular file open for writing: a download
// or a copy still under way. Asked of the kernel, which refuses a read lease
// on a file open for writing; nullopt when it cannot tell (the file is not
// ours, the file system keeps no leases, the file is gone).
std::optional<bool> open_for_writing(std::string_view path);

// The path with every symbolic link, "." and ".." resolved by the system;
// nullopt with errno set when it names nothing.
std::optional<std::string> real_path(std::string_view path);

// The path spelt one way: repeated slashes, "." components and a trailing
// slash dropped, and ".." resolved, by the system where the path up to it
// exists (a link before it may lead elsewhere), by the text otherwise.
// "/m//x/", "/m/./x" and "/m/y/../x" all give "/m/x".
std::string normal_path(std::string_view path);

// The text a symbolic link holds; nullopt with errno set.
std::optional<std::string> read_link(std::string_view path);

// Sets the permission bits; false with errno set.
bool set_mode(std::string_view path, unsigned mode);

// Whether this process may reach the entries of a directory (search
// permission); false with errno set.
bool can_enter(std::string_view path);

// Creates or truncates `path` (0644 when new), writes `bytes` and syncs
// them; the error is the system's text.
Status write_whole_file(std::string_view path, std::string_view bytes);

// Writes `bytes` to a new file beside the target and renames it over the
// target once the bytes are synced: a reader sees the old file or the whole
// new one, and a failure leaves the old file as it was (and no new file
// behind). When `path` is a symbolic link the target is the file it names
// (in that file's folder), and the link stays. A new file gets mode 0644
// less the umask, a replaced one keeps its mode (and, for a privileged
// writer, its owner). Anything but a regular file at the target (a folder,
// a pipe, a device, a socket) is refused and left untouched, with
// "not a regular file" (a folder with the system's "Is a directory"); other
// errors are the system's text.
Status replace_file(std::string_view path, std::string_view bytes);

// Removes a file (not a directory); false with errno set.
bool remove_file(std::string_view path);

// Why a bounded whole-file read failed.
enum class ReadFailure {
  System,      // the system refused (the text is its reason)
  NotRegular,  // a FIFO, device or socket: it might block or never end
  TooLarge,    // more than the limit
};

struct FileBytes {
  std::vector<uint8_t> bytes;
  std::optional<ReadFailure> failure;  // set when the read failed
  std::string error;                   // the system's text for ReadFailure::System
};

// Reads a whole regular file of at most `max_bytes`. The size is checked
// before the open and again on the open file, and the read stops as soon as
// the limit is passed, so a file that grows meanwhile cannot exhaust memory.
// A directory gets as far as the read, which refuses it with the system's
// text.
FileBytes read_regular_file(std::string_view path, size_t max_bytes);

}  // namespace kavro::files
