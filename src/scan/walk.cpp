#include "src/scan/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "src/common/text.hpp"
#include "src/scan/byte_source.hpp"

namespace kavro::scan {
namespace {

// Directories kept open at once; deeper levels are read into memory so a
// deep tree cannot run the process out of file descriptors.
constexpr size_t kMaxOpenDirs = 32;

constexpr std::array<std::string_view, 12> kAudioExtensions = {
    "wav", "aif", "aiff", "flac", "alac", "m4a", "mp4", "mp3", "ogg", "opus", "dsf", "dff"};

std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

bool is_audio_file(std::string_view path) {
  const std::string_view name = file_name(path);
  if (name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return false;
  const std::string lower = text::ascii_lower(ext);
  for (std::string_view known : kAudioExtensions) {
    if (lower == known) return true;
  }
  return false;
}

std::pair<int64_t, int64_t> file_meta(std::string_view path) {
  if (text::find_nul(path)) return {0, 0};
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return {0, 0};
  const int64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
  return {mtime, static_cast<int64_t>(st.st_size)};
}

void AudioFileWalk::DirCloser::operator()(DIR* d) const {
  if (d != nullptr) ::closedir(d);
}

AudioFileWalk::AudioFileWalk(std::string root) : root_(std::move(root)) {}

AudioFileWalk::~AudioFileWalk() = default;

void AudioFileWalk::descend(std::string path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;  // unreadable: skipped like a vanished entry
  size_t open = 0;
  for (const Level& l : stack_) open += l.dir ? 1 : 0;
  if (open >= kMaxOpenDirs && !stack_.empty() && stack_.back().dir) {
    // Park the parent's remaining entries in memory and close it.
    Level& parent = stack_.back();
    while (auto e = next_entry(parent)) parent.pending.push_back(std::move(*e));
    parent.dir.reset();
    parent.next_pending = 0;
  }
  Level level;
  level.path = std::move(path);
  level.dir.reset(d);
  stack_.push_back(std::move(level));
}

std::optional<std::pair<std::string, unsigned char>> AudioFileWalk::next_entry(Level& level) {
  if (!level.dir) {
    if (level.next_pending >= level.pending.size()) return std::nullopt;
    return std::move(level.pending[level.next_pending++]);
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(level.dir.get());
    if (e == nullptr) return std::nullopt;  // the end, or a read error that ends this directory
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return std::make_pair(std::string(name), static_cast<unsigned char>(e->d_type));
  }
}

std::optional<ScannedFile> AudioFileWalk::next() {
  const auto yield = [](const std::string& path) {
    ScannedFile f;
    f.lossy_path = !text::is_valid_utf8(path);
    f.path = f.lossy_path ? text::utf8_lossy(path) : path;
    std::tie(f.mtime, f.size) = file_meta(path);
    return f;
  };

  if (!started_) {
    started_ = true;
    struct stat st {};
    if (text::find_nul(root_) || ::stat(root_.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) {
      if (is_audio_file(root_)) return yield(root_);
      return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) descend(root_);
  }

  while (!stack_.empty()) {
    Level& level = stack_.back();
    auto entry = next_entry(level);
    if (!entry) {
      stack_.pop_back();
      continue;
    }
    const std::string path = join(level.path, entry->first);
    unsigned char type = entry->second;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // vanished
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      descend(path);  // `level` may dangle from here on
      continue;
    }
    if (type != DT_REG || !is_audio_file(path)) continue;
    return yield(path);
  }
  return std::nullopt;
}

AudioFileWalk iter_audio_files(std::string_view root) { return AudioFileWalk(std::string(root)); }

Status check_walk_root(std::string_view root) {
  const std::string path(root);
  const auto cannot_read = [&](int e) {
    return err(fmt::format("cannot read folder {}: {}", text::utf8_lossy(path), errno_text(e)));
  };
  if (path.empty() || path.find('\0') != std::string::npos) {
    return err(fmt::format("folder not found: {}", text::utf8_lossy(path)));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return err(fmt::format("folder not found: {}", text::utf8_lossy(path)));
    return cannot_read(e);
  }
  if (!S_ISDIR(st.st_mode)) return err(fmt::format("not a folder: {}", text::utf8_lossy(path)));
  // Listing needs read access, reaching the entries needs search access.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return cannot_read(errno);
  ::close(fd);
  if (::access(path.c_str(), X_OK) != 0) return cannot_read(errno);
  return {};
}

}  // namespace kavro::scan
