// Facts about the system the player runs on, for problem reports: the
// distribution's name and version and the machine's architecture.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::app {

// The system's name and version from the text of an os-release file:
// PRETTY_NAME, else NAME and VERSION_ID (or VERSION) joined by a space, else
// NAME alone; "unknown" when none of them holds printable UTF-8 text.
std::string os_version_from_os_release(std::string_view text);

// The same, read from the first of `paths` that can be read ("unknown" when
// none can). The default paths are the two places the file lives.
std::string read_os_version(const std::vector<std::string>& paths = {"/etc/os-release",
                                                                      "/usr/lib/os-release"});

// The machine's hardware name as the kernel reports it ("x86_64",
// "aarch64", ...), or "unknown".
std::string machine_architecture();

}  // namespace kavro::app
