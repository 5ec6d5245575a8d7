#include "platform/system/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace kavro::sys {

void name_this_thread(std::string_view name) {
  std::array<char, kThreadNameMax + 1> buf{};
  const size_t n = std::min(name.size(), kThreadNameMax);
  std::copy_n(name.data(), n, buf.data());
  // Only fails for a name over the limit, which the cut above rules out.
  (void)::pthread_setname_np(::pthread_self(), buf.data());
}

}  // namespace kavro::sys
