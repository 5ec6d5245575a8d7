/*
 * Remembers which variables this process set for itself and builds environments for child programs
 * without them. A name counts only if set_for_this_process() really set it, so a value of the
 * user's own is still passed on.
 */
#include "platform/system/process_environment.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace kavro::sys {

namespace {

std::mutex names_mutex;
std::vector<std::string>& own_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

bool set_for_this_process(const char* name, const char* value) {
  const char* present = std::getenv(name);
  if (present != nullptr) return false;
  if (::setenv(name, value, 0) != 0) return false;
  std::lock_guard lock(names_mutex);
  own_names().emplace_back(name);
  return true;
}

ChildEnvironment::ChildEnvironment() {
  std::vector<std::string> skip;
  {
    std::lock_guard lock(names_mutex);
    skip = own_names();
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool own = false;
    for (const auto& s : skip) own = own || name == s;
    if (!own) entries_.emplace_back(entry);
  }
  // Taken only once entries_ is complete: growing the vector moves its strings and would leave
  // earlier pointers dangling.
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace kavro::sys
