// bridge.json: how scripts, tests and a second look find the running bridge.
// It lies in the user's runtime directory, readable by the user alone, and is
// there exactly while the bridge listens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/result.hpp"

namespace kavro::shell {

// The player's directory for per-session files: $XDG_RUNTIME_DIR/kavro-player.
// Without a usable XDG_RUNTIME_DIR (unset, empty or relative) it is
// kavro-player under a private directory of this user in $TMPDIR (else /tmp),
// "kavro-runtime-<uid>". Created owner-only; an existing directory is used only
// when it is a real directory of this user that nobody else can enter.
struct RuntimeDir {
  std::string path;
  bool fallback = false;  // XDG_RUNTIME_DIR could not be used
};
Result<RuntimeDir> runtime_dir();

struct BridgeFileInfo {
  std::string url;  // http://127.0.0.1:PORT/#t=TOKEN
  uint16_t port = 0;
  std::string token;
  int64_t pid = 0;
};

// The written file; removing it (or destroying the object) deletes the file
// only while it is still the one this process wrote, so a second player that
// has since written its own keeps it.
class BridgeFile {
 public:
  // Writes `dir`/bridge.json (mode 0600) through a temporary file and a rename,
  // so a reader never sees half of it.
  static Result<BridgeFile> write(const std::string& dir, const BridgeFileInfo& info);

  BridgeFile() = default;
  BridgeFile(BridgeFile&& other) noexcept;
  BridgeFile& operator=(BridgeFile&& other) noexcept;
  BridgeFile(const BridgeFile&) = delete;
  BridgeFile& operator=(const BridgeFile&) = delete;
  ~BridgeFile();

  const std::string& path() const { return path_; }
  void remove();

 private:
  std::string path_;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// Reads `dir`/bridge.json as a player wrote it.
Result<BridgeFileInfo> read_bridge_file(const std::string& dir);

// Writes `dir`/launch.html (0600): a page that sends the browser on to `url`.
// Opening this file instead of the address keeps the secret out of the
// command lines of the opener and the browser, which every user can read.
Result<std::string> write_launch_page(const std::string& dir, const std::string& url);

// Writes `dir`/`name` (0600, replacing an older one whole) and returns its
// path: pages the player hands to a browser.
Result<std::string> write_private_page(const std::string& dir, std::string_view name,
                                       std::string_view html);

// Best-effort removal of a file this process made.
void remove_file(const std::string& path);

}  // namespace kavro::shell
