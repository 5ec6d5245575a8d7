// The integrity report: the verdict of one file's analysis, its headline,
// the measurements and the findings behind them, and its JSON form (what
// the integrity cache stores and the front end shows).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::scan::integrity {

enum class Verdict { Pass, Suspect, Fail, Unsupported };
std::string_view verdict_name(Verdict v);  // "PASS", "SUSPECT", "FAIL", "UNSUPPORTED"
std::optional<Verdict> verdict_from_name(std::string_view name);

struct Finding {
  std::string code;      // kebab-case check name
  std::string severity;  // "info", "warn" or "fail"
  bool is_caveat = false;
  std::string headline;
  std::string evidence;

  bool operator==(const Finding&) const = default;
};

inline constexpr uint32_t kEngineVersion = 1;

struct IntegrityReport {
  Verdict verdict = Verdict::Pass;
  std::string headline;
  std::string codec;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bits_claimed = 0;
  uint32_t analysis_channel = 0;
  double cutoff_hz = 0;
  double wall_depth_db = 0;
  double wall_slope_db_per_khz = 0;
  double upper_silence_frac = 0;
  double mid_silence_frac = 0;
  uint64_t mid_silence_tiles = 0;
  std::optional<uint32_t> bits_effective;
  double peak_dbfs = -200.0;
  std::vector<Finding> findings;
  uint32_t engine_version = kEngineVersion;

  bool operator==(const IntegrityReport&) const = default;

  // The report of a file the engine does not analyse, `reason` as the
  // evidence of its single finding.
  static IntegrityReport unsupported(std::string reason);
};

// The texts of the findings.
namespace findings {
std::string khz(double hz);  // "16.02 kHz"
Finding unsupported(std::string reason);
Finding lossy_container(std::string_view codec, std::optional<uint32_t> kbps, double cutoff_hz,
                        uint32_t sample_rate);
Finding transcode(double cutoff_hz, uint32_t sample_rate, double depth_db, double slope);
Finding band_limited(bool warn, double cutoff_hz, uint32_t sample_rate, double depth_db,
                     double slope);
Finding upsampled(uint32_t sample_rate, uint32_t source_rate, double cutoff_hz, double depth_db,
                  double slope);
Finding codec_silence(double upper_frac, double cutoff_hz, uint64_t mid_tiles, double mid_frac);
Finding bit_depth(uint32_t claimed, uint32_t effective);
Finding bit_padding(uint32_t claimed, uint32_t effective);
Finding bit_depth_blind_spot();
Finding clipping(uint64_t clipped, uint64_t runs, double peak_dbfs);
Finding dc_offset(uint32_t channel, double mean);
Finding silent_window();
Finding fake_stereo();
Finding silent_channel(const std::vector<uint32_t>& silent, uint32_t channels);
}  // namespace findings

// Sets the verdict and the headline from the findings: the first "fail",
// else the first "warn", else a PASS shaped by the first caveat.
void apply_verdict(IntegrityReport& report);

// The compact JSON text: keys in declared order, non-finite numbers as null.
std::string to_json_text(const IntegrityReport& report);
nlohmann::ordered_json to_json(const IntegrityReport& report);

// The strict readers: any key order, unknown keys ignored, a key given
// twice, a missing key (but bitsEffective) or null in a number fails;
// the 17-value array form is read too.
Result<IntegrityReport> from_json_text(std::string_view text);
Result<IntegrityReport> from_json_value(const nlohmann::json& value);
// Parses JSON text refusing duplicate keys, without reading it as a report.
Result<nlohmann::json> parse_strict(std::string_view text);

}  // namespace kavro::scan::integrity
