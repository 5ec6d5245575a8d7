/*
 * Answers whether Ogg files can be played, from a replaceable source or else from the scanner's
 * capability state.
 */
#include "src/app/playback/ogg_gate.hpp"

#include <mutex>
#include <string>

#include "src/scan/ogg_capability.hpp"

namespace kavro::app::playback {

namespace {

std::mutex& source_mutex() {
  // Never deleted, so it stays usable while other static objects are being destroyed at exit.
  static auto* m = new std::mutex;
  return *m;
}

OggCapabilitySource& source() {
  static auto* s = new OggCapabilitySource;
  return *s;
}

}  // namespace

bool is_ogg_extension(std::string_view path) { return scan::ogg_capability::is_ogg_extension(path); }

void set_ogg_capability_source(OggCapabilitySource s) {
  std::lock_guard lock(source_mutex());
  source() = std::move(s);
}

OggCapability ogg_capability() {
  OggCapabilitySource s;
  {
    std::lock_guard lock(source_mutex());
    // Copied under the lock and called outside it, so a slow source blocks nobody and may itself
    // replace the source.
    s = source();
  }
  if (s) return s();
  // The process-wide state, probed on first use when start-up has not set it.
  switch (scan::ogg_capability::ogg_support()) {
    case scan::ogg_capability::OggSupport::Supported:
      return OggCapability::Supported;
    case scan::ogg_capability::OggSupport::Unsupported:
      return OggCapability::Unsupported;
    case scan::ogg_capability::OggSupport::SamplesUnavailable:
      return OggCapability::SamplesUnavailable;
  }
  // Reached only by a value outside the enum, which counts as unsupported.
  return OggCapability::Unsupported;
}

}  // namespace kavro::app::playback
