// Names for the threads this program starts, so that top -H, perf and a
// debugger tell them apart.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavro::sys {

// The kernel keeps at most this many bytes of a thread's name.
inline constexpr size_t kThreadNameMax = 15;

// Names the calling thread; a longer name is cut to kThreadNameMax bytes.
void name_this_thread(std::string_view name);

}  // namespace kavro::sys
