/*
 * Finds audio files by name and walks a folder tree one file per call. AudioFileWalk keeps its
 * place in a stack of directory levels: next() takes entries from the top level, descend() pushes
 * a subdirectory, and an exhausted level is popped. A level reads either from an open directory or
 * from entries held in memory, and next_entry() hides the difference. check_walk_root is a
 * separate test to run beforehand, since the walk itself reports no errors.
 */
#include "src/scan/walk.hpp"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/directory.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/path.hpp"
#include "src/common/text.hpp"
#include "src/scan/byte_source.hpp"

namespace kavro::scan {
namespace {

// Directories kept open at once; deeper levels are read into memory so a
// deep tree cannot run the process out of file descriptors.
constexpr size_t kMaxOpenDirs = 32;

constexpr std::array<std::string_view, 12> kAudioExtensions = {
    "wav", "aif", "aiff", "flac", "alac", "m4a", "mp4", "mp3", "ogg", "opus", "dsf", "dff"};

// Adds no second slash when `dir` ends in one, so "/" and "a" give "/a".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

bool is_audio_file(std::string_view path) {
  // A leading dot names a hidden file, not an extension.
  const auto ext = files::extension(path);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  const std::string lower = text::ascii_lower(*ext);
  for (std::string_view known : kAudioExtensions) {
    if (lower == known) return true;
  }
  return false;
}

std::pair<int64_t, int64_t> file_meta(std::string_view path) {
  const auto st = files::status(path);
  if (!st) return {0, 0};
  // Only the time is clamped; a file dated before the epoch keeps its real size.
  return {st->mtime > 0 ? st->mtime : 0, st->size};
}

AudioFileWalk::AudioFileWalk(std::string root) : root_(std::move(root)) {}

AudioFileWalk::~AudioFileWalk() = default;

void AudioFileWalk::descend(std::string path) {
  auto d = files::DirectoryReader::open(path);
  if (!d) return;  // unreadable: skipped like a vanished entry
  size_t open = 0;
  for (const Level& l : stack_) open += l.dir ? 1 : 0;
  // With 32 levels open, the new directory is briefly the 33rd; parking the parent brings the
  // count to 31 and the push below back to 32. A parent that is already parked has nothing to
  // close.
  if (open >= kMaxOpenDirs && !stack_.empty() && stack_.back().dir) {
    // Park the parent's remaining entries in memory and close it.
    Level& parent = stack_.back();
    while (auto e = next_entry(parent)) parent.pending.push_back(std::move(*e));
    // Closed only after the loop, because next_entry() reads from `pending` as soon as `dir` is
    // empty.
    parent.dir.reset();
    parent.next_pending = 0;
  }
  Level level;
  level.path = std::move(path);
  level.dir = std::move(d);
  // The push may move the stack's storage, so references to a Level held by a caller are no longer
  // valid.
  stack_.push_back(std::move(level));
}

std::optional<files::DirectoryEntry> AudioFileWalk::next_entry(Level& level) {
  if (!level.dir) {
    if (level.next_pending >= level.pending.size()) return std::nullopt;
    // The entry is moved out, so each parked entry can be handed out only once.
    return std::move(level.pending[level.next_pending++]);
  }
  // The end, or a read error that ends this directory.
  return level.dir->next();
}

std::optional<ScannedFile> AudioFileWalk::next() {
  const auto yield_unstatted = [](const std::string& path) {
    ScannedFile f;
    f.lossy_path = !text::is_valid_utf8(path);
    f.path = f.lossy_path ? text::utf8_lossy(path) : path;
    return f;
  };
  const auto yield = [&](const std::string& path) {
    ScannedFile f = yield_unstatted(path);
    // Looks the file up by its bytes on disk, not by `f.path`, whose replaced characters would
    // name another file or none.
    std::tie(f.mtime, f.size) = file_meta(path);
    return f;
  };

  if (!started_) {
    // Set before any return, so a missing root or a single-file root is dealt with once and later
    // calls return nullopt.
    started_ = true;
    const auto st = files::status(root_);
    if (!st) return std::nullopt;
    if (st->kind == files::FileKind::Regular) {
      if (is_audio_file(root_)) return yield(root_);
      return std::nullopt;
    }
    if (st->kind == files::FileKind::Directory) descend(root_);
  }

  while (!stack_.empty()) {
    Level& level = stack_.back();
    auto entry = next_entry(level);
    if (!entry) {
      // `level` is gone after this; the loop takes the parent as the new top and goes on where it
      // stopped.
      stack_.pop_back();
      continue;
    }
    using Type = files::DirectoryEntry::Type;
    const std::string path = join(level.path, entry->name);
    Type type = entry->type;
    // The listing did not give a type, so it is looked up. Link here stands for everything that is
    // neither folder nor regular file, and all of that is skipped below.
    if (type == Type::Unknown) {
      const auto st = files::link_status(path);
      if (!st) continue;  // vanished
      type = st->kind == files::FileKind::Directory ? Type::Directory
             : st->kind == files::FileKind::Regular ? Type::Regular
                                                    : Type::Link;
    }
    if (type == Type::Directory) {
      descend(path);  // `level` may dangle from here on
      continue;
    }
    if (type != Type::Regular || !is_audio_file(path)) continue;
    if (level.dir) {
      // One name to look up in the open folder, not the whole path.
      ScannedFile f = yield_unstatted(path);
      // If the lookup fails, the file is still yielded, with time and size 0. A parked level has
      // no open folder and goes through the full path instead.
      if (const auto st = level.dir->status_of(entry->name)) {
        f.mtime = st->mtime > 0 ? st->mtime : 0;
        f.size = st->size;
      }
      return f;
    }
    return yield(path);
  }
  return std::nullopt;
}

AudioFileWalk iter_audio_files(std::string_view root) { return AudioFileWalk(std::string(root)); }

Status check_walk_root(std::string_view root) {
  const std::string path(root);
  const auto cannot_read = [&](int e) {
    return err(fmt::format("cannot read folder {}: {}", text::utf8_lossy(path), files::errno_text(e)));
  };
  if (path.empty() || path.find('\0') != std::string::npos) {
    return err(fmt::format("folder not found: {}", text::utf8_lossy(path)));
  }
  const auto st = files::status(path);
  if (!st) {
    // Saved at once, since the formatting calls that follow could change errno.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return err(fmt::format("folder not found: {}", text::utf8_lossy(path)));
    return cannot_read(e);
  }
  if (st->kind == files::FileKind::Regular && is_audio_file(path)) {
    // The walk yields such a root alone.
    if (!files::open_read_only(path)) {
      return err(
          fmt::format("cannot read file {}: {}", text::utf8_lossy(path), files::errno_text(errno)));
    }
    return {};
  }
  // Regular files without an audio extension end up here too.
  if (st->kind != files::FileKind::Directory) {
    return err(fmt::format("not an audio file or folder: {}", text::utf8_lossy(path)));
  }
  // Listing needs read access, reaching the entries needs search access.
  if (!files::DirectoryReader::open(path)) return cannot_read(errno);
  if (!files::can_enter(path)) return cannot_read(errno);
  return {};
}

}  // namespace kavro::scan
