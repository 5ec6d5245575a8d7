/*
 * Changes a path's permission bits only when a status read shows a mismatch, and reads the wall
 * clock as whole seconds clamped at zero.
 */
#include "src/library/support.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/fs/fs.hpp"

namespace kavro::library {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

}  // namespace

Status set_owner_only(const std::string& path, unsigned mode) {
  const auto st = files::status(path);
  // errno is read while the arguments are being built, before fmt::format runs and could overwrite
  // it.
  if (!st) return err(fmt::format("stat {} failed: {}", path, errno_text(errno)));
  if (st->mode == mode) return {};
  if (!files::set_mode(path, mode)) {
    return err(fmt::format("chmod {:o} {} failed: {}", mode, path, errno_text(errno)));
  }
  return {};
}

int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

}  // namespace kavro::library
