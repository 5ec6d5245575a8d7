#include "src/library/support.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace kavro::library {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

}  // namespace

Status set_owner_only(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return err(fmt::format("stat {} failed: {}", path, errno_text(errno)));
  }
  if ((st.st_mode & 07777u) == mode) return {};
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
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
