// Whether this process can decode Ogg Vorbis and Opus at all, found out once
// by decoding the two short samples that ship in the resource folder
// "capability". The answer lives in one process-wide cell that is filled at
// most once: by the start-up probe, or earlier by its first reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace kavro::scan::ogg_capability {

enum class DeepProbeResult : uint8_t {
  Capable,
  ContainerUnopenable,  // the engine's probe failed or found no channels
  NoDecodableSamples,   // decoding failed or produced only silence
  SampleFileMissing,    // the sample or the resource folder is not there
};

// The result's name, as the log lines print it.
std::string_view name(DeepProbeResult r);

enum class OggSupport : uint8_t { Supported, Unsupported, SamplesUnavailable };

// "supported", "unsupported", "samplesUnavailable".
std::string_view state_text(OggSupport s);

inline constexpr std::string_view kOggSample = "capability-sample-ogg.ogg";
inline constexpr std::string_view kOpusSample = "capability-sample-opus.opus";

// A missing sample on either side makes the state "samplesUnavailable";
// otherwise anything but Capable makes it "unsupported".
OggSupport combine(DeepProbeResult ogg, DeepProbeResult opus);

// True when the path, ASCII lower-cased, ends in ".ogg" or ".opus".
bool is_ogg_extension(std::string_view path);

// Probe then a one-bin waveform; a peak above 0 is needed (silence does not
// count).
DeepProbeResult probe_path_deep(std::string_view path);

// The start-up probe of one sample in `folder`.
DeepProbeResult probe_file_info_at(const std::filesystem::path& folder, std::string_view name);

// The resource folder, first match wins: "resources" in the source tree that
// KAVRO_SOURCE_DIR names (development), "resources" beside the running
// executable, "Resources/resources" in the executable folder's parent, then
// "share/kavro-player/resources" there (an installed player).
std::optional<std::filesystem::path> find_resource_dir();

// The lazy probe of one sample: finds the resource folder itself.
DeepProbeResult probe_sample(std::string_view name);

// A cell set at most once; readers of an empty cell fill it with `fill`
// first, and concurrent readers wait for that one fill.
class SupportCell {
 public:
  OggSupport get(const std::function<OggSupport()>& fill);
  // Stores `s` unless the cell already holds a state; returns the state held.
  OggSupport set_if_empty(OggSupport s);
  std::optional<OggSupport> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<OggSupport> state_;
};

// The process's cell.
SupportCell& OGG_SUPPORT();

// At start-up: does nothing when the cell already holds "supported";
// otherwise probes both samples under `resource_dir`/capability and stores
// the combined state if the cell is still empty.
void init_from_resource_dir(const std::filesystem::path& resource_dir,
                            SupportCell& cell = OGG_SUPPORT());

// Reads the cell, filling it by the lazy probe of both samples when empty.
OggSupport ogg_support(SupportCell& cell = OGG_SUPPORT());

}  // namespace kavro::scan::ogg_capability
