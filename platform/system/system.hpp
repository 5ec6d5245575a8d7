// Facts about this process and the machine it runs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavro::sys {

int32_t process_id();

// The home directory the user database gives for this user, when it has one.
std::optional<std::string> account_home();

// The hardware name the kernel reports ("x86_64", "aarch64"); nullopt when
// it cannot be read.
std::optional<std::string> machine_name();

// Hands the heap's free pages back to the system, for after a burst of work
// whose memory the process will not need again soon.
void return_free_heap();

}  // namespace kavro::sys
