// Variables the player sets for itself and the libraries it loads, and the
// environment of the programs it starts for the user (a browser, a file
// manager), which does not carry them.
#pragma once

#include <string>
#include <vector>

namespace kavro::sys {

// Sets `name` to `value` for this process unless it is set already (a value
// of the user's own wins); returns whether it was set here. Only before any
// other thread has started: the environment has no lock.
bool set_for_this_process(const char* name, const char* value);

// This process's environment less what set_for_this_process put into it,
// in the form exec and posix_spawn take (null-terminated; valid as long as
// the object lives).
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace kavro::sys
