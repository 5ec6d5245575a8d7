/*
 * Finds out whether the engine can decode Ogg by running it on two sample files and keeping the
 * verdict in a SupportCell. Each sample passes through probe_path_deep(), and combine() merges the
 * two results. init_from_resource_dir() fills a cell from a folder the caller names, while
 * ogg_support() finds the folder itself when the cell is still empty. The first verdict stored in
 * a cell stays, so the order of these two calls decides which folder counts.
 */
#include "src/scan/ogg_capability.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "kavro-engine/src/probe.hpp"
#include "src/common/log.hpp"
#include "src/common/text.hpp"

namespace kavro::scan::ogg_capability {

namespace fs = std::filesystem;

std::string_view name(DeepProbeResult r) {
  switch (r) {
    case DeepProbeResult::Capable:
      return "Capable";
    case DeepProbeResult::ContainerUnopenable:
      return "ContainerUnopenable";
    case DeepProbeResult::NoDecodableSamples:
      return "NoDecodableSamples";
    case DeepProbeResult::SampleFileMissing:
      return "SampleFileMissing";
  }
  return "Unknown";
}

std::string_view state_text(OggSupport s) {
  switch (s) {
    case OggSupport::Supported:
      return "supported";
    case OggSupport::Unsupported:
      return "unsupported";
    case OggSupport::SamplesUnavailable:
      return "samplesUnavailable";
  }
  return "unsupported";
}

OggSupport combine(DeepProbeResult ogg, DeepProbeResult opus) {
  // Tested first because a missing sample says nothing about the decoder: one missing and one
  // undecodable file give SamplesUnavailable, not Unsupported.
  if (ogg == DeepProbeResult::SampleFileMissing || opus == DeepProbeResult::SampleFileMissing) {
    return OggSupport::SamplesUnavailable;
  }
  if (ogg != DeepProbeResult::Capable || opus != DeepProbeResult::Capable) {
    return OggSupport::Unsupported;
  }
  return OggSupport::Supported;
}

bool is_ogg_extension(std::string_view path) {
  const std::string lower = text::ascii_lower(path);
  const std::string_view p = lower;
  return p.ends_with(".ogg") || p.ends_with(".opus");
}

// Opening the container is not enough, since its codec may still be unsupported. One peak above
// zero proves that sound was decoded, so a sample must not be silent: silence gives
// NoDecodableSamples.
DeepProbeResult probe_path_deep(std::string_view path) {
  auto info = engine::probe_file_info(path);
  if (!info || info->channels == 0) return DeepProbeResult::ContainerUnopenable;
  auto wave = engine::generate_waveform(path, 1);
  if (!wave) return DeepProbeResult::NoDecodableSamples;
  for (float peak : wave->peaks) {
    if (peak > 0.0f) return DeepProbeResult::Capable;
  }
  return DeepProbeResult::NoDecodableSamples;
}

namespace {

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// A path that is not valid UTF-8 becomes the empty text, which the probe
// refuses.
std::string utf8_or_empty(const fs::path& p) {
  std::string s = p.string();
  return text::is_valid_utf8(s) ? s : std::string();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // This link exists on Linux; where it cannot be read, find_resource_dir() is left with the
  // environment variable alone.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

DeepProbeResult probe_file_info_at(const fs::path& folder, std::string_view sample) {
  const fs::path path = folder / sample;
  if (!metadata_readable(path)) {
    log("[ogg_capability] init sample {} not found at {} — Ogg support is UNKNOWN (packaging "
        "defect, not a system limit)",
        sample, path.string());
    return DeepProbeResult::SampleFileMissing;
  }
  const DeepProbeResult r = probe_path_deep(utf8_or_empty(path));
  if (r != DeepProbeResult::Capable) log("[ogg_capability] init sample {}: {}", sample, name(r));
  return r;
}

// The first folder that exists wins, whether or not it holds the samples. A variable naming a
// missing folder falls through to the executable. For /opt/k/bin/player the candidates are
// /opt/k/bin/resources, /opt/k/Resources/resources and /opt/k/share/kavro-player/resources.
std::optional<fs::path> find_resource_dir() {
  if (const char* src = std::getenv("KAVRO_SOURCE_DIR"); src != nullptr && *src != '\0') {
    const fs::path dir = fs::path(src) / "resources";
    if (is_dir(dir)) return dir;
  }
  if (auto exe = executable_dir()) {
    if (fs::path dir = *exe / "resources"; is_dir(dir)) return dir;
    if (fs::path dir = exe->parent_path() / "Resources" / "resources"; is_dir(dir)) return dir;
    // An installed player: <prefix>/bin and <prefix>/share/kavro-player.
    if (fs::path dir = exe->parent_path() / "share" / "kavro-player" / "resources"; is_dir(dir))
      return dir;
  }
  return std::nullopt;
}

DeepProbeResult probe_sample(std::string_view sample) {
  const auto dir = find_resource_dir();
  if (!dir) {
    log_line(
        "[ogg_capability] resource directory not found — bundled capability samples are missing "
        "from the application bundle; Ogg support is UNKNOWN (this is a packaging defect, not a "
        "system limit)");
    return DeepProbeResult::SampleFileMissing;
  }
  const fs::path path = *dir / "capability" / sample;
  if (!metadata_readable(path)) {
    log("[ogg_capability] bundled sample {} not found at {} — Ogg support is UNKNOWN (packaging "
        "defect, not a system limit)",
        sample, path.string());
    return DeepProbeResult::SampleFileMissing;
  }
  const DeepProbeResult r = probe_path_deep(utf8_or_empty(path));
  if (r != DeepProbeResult::Capable) log("[ogg_capability] bundled sample {}: {}", sample, name(r));
  return r;
}

// The lock is held while fill runs, so concurrent callers wait for one probe instead of starting
// their own. For the same reason fill must not use this cell. If it throws, the cell stays empty
// and the next call tries again.
OggSupport SupportCell::get(const std::function<OggSupport()>& fill) {
  std::lock_guard lock(mutex_);
  if (!state_) state_ = fill();
  return *state_;
}

// Returns what the cell holds afterwards, which may differ from the argument.
OggSupport SupportCell::set_if_empty(OggSupport s) {
  std::lock_guard lock(mutex_);
  if (!state_) state_ = s;
  return *state_;
}

std::optional<OggSupport> SupportCell::peek() const {
  std::lock_guard lock(mutex_);
  return state_;
}

SupportCell& OGG_SUPPORT() {
  // Never destroyed: a reader may still run while the process exits.
  static auto* cell = new SupportCell;
  return *cell;
}

void init_from_resource_dir(const fs::path& resource_dir, SupportCell& cell) {
  if (cell.peek() == OggSupport::Supported) return;
  const fs::path folder = resource_dir / "capability";
  const DeepProbeResult ogg = probe_file_info_at(folder, kOggSample);
  const DeepProbeResult opus = probe_file_info_at(folder, kOpusSample);
  // The probes ran without the cell's lock, so another thread may have stored a verdict meanwhile;
  // that one is kept.
  cell.set_if_empty(combine(ogg, opus));
}

// SamplesUnavailable is stored like any other verdict, so samples that turn up later are not
// noticed through this cell.
OggSupport ogg_support(SupportCell& cell) {
  return cell.get([] {
    const DeepProbeResult ogg = probe_sample(kOggSample);
    const DeepProbeResult opus = probe_sample(kOpusSample);
    return combine(ogg, opus);
  });
}

}  // namespace kavro::scan::ogg_capability
