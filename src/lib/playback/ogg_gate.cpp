/*
 * Tells Ogg paths by their extension and answers whether Ogg can be played, asking a replaceable
 * source that a mutex guards.
 */
#include "src/lib/playback/ogg_gate.hpp"

#include <mutex>
#include <string>

namespace kavro::app::playback {

namespace {

// Never deleted, so it stays usable while other static objects are destroyed at exit.
std::mutex& source_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

OggCapabilitySource& source() {
  static auto* s = new OggCapabilitySource;
  return *s;
}

// The suffix must be given in lower case, as only `s` is folded.
bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_ogg_extension(std::string_view path) {
  return ends_with_ignoring_case(path, ".ogg") || ends_with_ignoring_case(path, ".opus");
}

void set_ogg_capability_source(OggCapabilitySource s) {
  std::lock_guard lock(source_mutex());
  source() = std::move(s);
}

OggCapability ogg_capability() {
  OggCapabilitySource s;
  {
    std::lock_guard lock(source_mutex());
    // Copied so that the source runs without the lock and may itself set a new one.
    s = source();
  }
  // The platform decoder reads Vorbis and Opus in every build of this program.
  return s ? s() : OggCapability::Supported;
}

}  // namespace kavro::app::playback
