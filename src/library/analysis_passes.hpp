// What the library's analysis passes need besides the database: the start-up
// backfills of facts older versions did not store, the loudness pass and the
// integrity cache. The passes read files through AnalysisReaders, so a test
// can put its own readers in place of the real ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/result.hpp"
#include "src/scan/analysis/integrity_report.hpp"
#include "src/scan/analysis/loudness.hpp"
#include "src/scan/extracted_track.hpp"

namespace kavro::library {

// One stored integrity result, as the integrity list shows it.
struct IntegrityCacheRow {
  std::string path;
  scan::integrity::Verdict verdict = scan::integrity::Verdict::Pass;
  std::vector<std::string> codes;  // the report's non-info finding codes
  int64_t analyzed_at = 0;
};

// Told after each file a pass has handled: (files handled, files selected).
using PassProgress = std::function<void(uint64_t processed, uint64_t total)>;

struct AnalysisReaders {
  std::function<std::optional<uint32_t>(std::string_view path)> probe_sample_rate;
  std::function<std::optional<uint32_t>(std::string_view path)> probe_channels;
  std::function<Result<scan::ExtractedTrack>(std::string_view path)> extract;
  std::function<Result<std::optional<scan::loudness::Measurement>>(std::string_view path,
                                                                   const std::atomic<bool>& cancel)>
      measure_loudness;
  std::function<Result<scan::integrity::IntegrityReport>(std::string_view path)> analyze_integrity;
  // (modification time, size); (0, 0) when the file cannot be read.
  std::function<std::pair<int64_t, int64_t>(std::string_view path)> file_meta;

  // The real readers of the scanner and the analysis.
  static AnalysisReaders system();
};

// The pass names of the "analysis:progress" event.
inline constexpr std::string_view kPassSampleRates = "sampleRates";
inline constexpr std::string_view kPassChannels = "channels";
inline constexpr std::string_view kPassIntegrity = "integrity";
inline constexpr std::string_view kPassLoudness = "loudness";
inline constexpr std::string_view kPassDsfTags = "dsfTags";
inline constexpr std::string_view kPassExtTags = "extTags";
inline constexpr std::string_view kPassDiscNumbers = "discNumbers";

// The report stored for DSD files, which the engine does not read.
scan::integrity::IntegrityReport dsd_integrity_report();

}  // namespace kavro::library
