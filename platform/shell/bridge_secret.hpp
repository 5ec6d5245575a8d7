// The per-launch secrets of the command bridge. Anyone on this machine can
// reach a loopback port; only a holder of the secret may use the bridge.
#pragma once

#include <string>
#include <string_view>

#include "src/common/result.hpp"

namespace kavro::shell {

// 256 bits from the kernel's random source (getrandom), as 64 lower-case hex
// digits. Fails only when the kernel cannot supply them.
Result<std::string> make_bridge_secret();

// Compares a presented secret with the expected one in time that depends only
// on their lengths, so that response timing reveals no prefix of the secret.
bool secrets_equal(std::string_view presented, std::string_view expected);

}  // namespace kavro::shell
