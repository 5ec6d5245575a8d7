// Which files are audio files, and the walk that finds them in a folder.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/result.hpp"
#include "platform/fs/directory.hpp"

namespace kavro::scan {

// True when the file name's extension, ASCII-lower-cased, is one of wav,
// aif, aiff, flac, alac, m4a, mp4, mp3, ogg, opus, dsf, dff. The name alone
// decides; the file is not touched.
bool is_audio_file(std::string_view path);

// (modification time in whole seconds since the epoch, size in bytes),
// following symbolic links; (0, 0) when the file cannot be read, and a time
// of 0 when it lies before the epoch.
std::pair<int64_t, int64_t> file_meta(std::string_view path);

struct ScannedFile {
  std::string path;   // text; bytes that are not UTF-8 read as U+FFFD
  int64_t mtime = 0;  // of the file itself, 0 when unreadable
  int64_t size = 0;
  // The name on disk is not valid UTF-8, so `path` names no file. Such an
  // entry cannot be stored or read back by its text: callers count it as
  // skipped (one log line) instead of extracting it.
  bool lossy_path = false;
};

// A lazy depth-first walk: the root first, then each directory's entries in
// the order the file system lists them, a subdirectory's contents right
// after its own entry. Links below the root are neither followed nor
// yielded; a root that is a link is followed. Unreadable directories and
// vanished entries are skipped silently.
class AudioFileWalk {
 public:
  explicit AudioFileWalk(std::string root);
  AudioFileWalk(AudioFileWalk&&) noexcept = default;
  AudioFileWalk& operator=(AudioFileWalk&&) noexcept = default;
  ~AudioFileWalk();

  // The next audio file, or nullopt when the walk is done.
  std::optional<ScannedFile> next();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ScannedFile;
    using difference_type = std::ptrdiff_t;
    using pointer = const ScannedFile*;
    using reference = const ScannedFile&;

    iterator() = default;
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = walk_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return !current_ && !other.current_; }

   private:
    friend class AudioFileWalk;
    explicit iterator(AudioFileWalk* walk) : walk_(walk), current_(walk->next()) {}
    AudioFileWalk* walk_ = nullptr;
    std::optional<ScannedFile> current_;
  };

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  // One directory being listed: open, or read into memory once too many
  // directories are open at the same time.
  struct Level {
    std::string path;
    std::optional<files::DirectoryReader> dir;
    std::vector<files::DirectoryEntry> pending;
    size_t next_pending = 0;
  };

  std::optional<files::DirectoryEntry> next_entry(Level& level);
  void descend(std::string path);

  std::string root_;
  bool started_ = false;
  std::vector<Level> stack_;
};

// The walk over `root`; callers collect it before taking the database lock.
AudioFileWalk iter_audio_files(std::string_view root);

// Whether `root` can be walked at all: an existing folder (a link to one
// counts) that this process may list and enter, or an audio file it may
// read (the walk then yields that file alone). The walk itself passes over
// what it cannot read, so a folder that is gone, another kind of file or a
// folder without access would otherwise look like an empty one. Errors:
// "folder not found: {root}", "not an audio file or folder: {root}",
// "cannot read folder {root}: {cause}", "cannot read file {root}: {cause}".
Status check_walk_root(std::string_view root);

}  // namespace kavro::scan
