/*
 * Picks the data directory from the environment, falling back to the account's home, without
 * checking that it exists.
 */
#include "src/app/app_paths.hpp"

#include <cstdlib>

#include "platform/system/system.hpp"

namespace kavro::app {

Result<std::string> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/" + kAppIdentifier;

  std::string home;
  // A relative or empty HOME is passed over like a missing one.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (auto account = sys::account_home()) {
    home = std::move(*account);
  }
  if (home.empty()) return err("cannot determine the home directory: HOME is not set");
  return home + "/.local/share/" + kAppIdentifier;
}

}  // namespace kavro::app
