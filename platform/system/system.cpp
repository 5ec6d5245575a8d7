/*
 * Thin wrappers over system calls that turn a failed lookup into an empty optional.
 */
#include "platform/system/system.hpp"

#include <malloc.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string_view>

namespace kavro::sys {

int32_t process_id() { return static_cast<int32_t>(::getpid()); }

std::optional<std::string> account_home() {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return std::nullopt;
  // Copied at once, since getpwuid() may overwrite its record on the next call.
  return std::string(pw->pw_dir);
}

std::optional<std::string> machine_name() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.machine);
}

void return_free_heap() { (void)::malloc_trim(0); }

}  // namespace kavro::sys
