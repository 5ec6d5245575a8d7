// One line per event on standard error, each starting with its bracketed tag
// ("[library] ...", "[engine] ..."). Not for the real-time render path.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace kavro {

// Writes `line` and a newline with one write, so lines from different threads
// never interleave.
void log_line(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kavro
