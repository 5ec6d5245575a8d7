// Kept apart from the rest of the open sequence so that code which supplies
// its own probe does not link the engine's.
#include "src/library/library_db.hpp"

namespace kavro::library {

Result<std::shared_ptr<LibraryDb>> LibraryDb::open(const std::string& path) {
  return open(path, [](std::string_view p) { return engine::probe_file_info(p); });
}

}  // namespace kavro::library
