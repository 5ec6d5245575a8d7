/*
 * Makes the bridge's random secret and compares a presented one with it.
 */
#include "platform/shell/bridge_secret.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kavro::shell {

Result<std::string> make_bridge_secret() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  // getrandom may be interrupted by a signal or give fewer bytes than asked, so the loop goes on
  // from `got` until the array is full.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("cannot read the kernel's random source: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool secrets_equal(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  // An XOR is 0 only for equal bytes and the OR never clears a bit, so one difference anywhere
  // leaves diff nonzero.
  for (size_t i = 0; i < expected.size(); ++i) {
    diff = diff | static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

}  // namespace kavro::shell
