// What the two headphone catalogs (AutoEq, OPRA) share: the failure record
// and its user texts, the catalog download over the shared client, the cache
// folder's reads and atomic writes, strict JSON and the profile numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/result.hpp"
#include "src/online/services.hpp"

namespace kavro::online::catalog {

enum class FailureKind { Offline, HttpStatus, Corrupt, Other };

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::optional<uint16_t> status;
  std::optional<std::string> detail;

  bool operator==(const Failure&) const = default;
};

inline Failure corrupt(std::string detail) {
  return {FailureKind::Corrupt, std::nullopt, std::move(detail)};
}
inline Failure other(std::string detail) {
  return {FailureKind::Other, std::nullopt, std::move(detail)};
}

// The user's text of a failure (the profile commands' rejections).
std::string failure_message(const Failure& f);

// The equaliser limits a downloaded profile must keep: the engine's own.
inline constexpr double kMaxGainDb = 24.0;
// "耳機曲線的增益超出等化器範圍（±24 dB）" when the preamp or a filter's gain
// is beyond the engine's range, or a value is not finite.
Status check_eq_range(double preamp_db,
                      const std::vector<std::tuple<std::string, double, double, double>>& filters);

// Limits of one catalog download.
struct FetchLimits {
  size_t max_bytes = kLookupMaxBytes;
  std::chrono::milliseconds timeout{0};
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

// A body, or the failure: offline (no connection, or out of time before the
// answer began), httpStatus, other (the text says what). No gate.
void fetch(const std::shared_ptr<OnlineServices>& services, std::string url, FetchLimits limits,
           std::function<void(std::variant<std::string, Failure>)> done);

// The whole file folder/name; none when it does not exist; an error text for
// any other failure.
Result<std::optional<std::string>> read_cached(std::string_view folder, std::string_view name);
// folder/name replaced in one rename from folder/<name with extension "tmp">,
// the folder 0700 and the file 0600. Texts: "create cache dir: {}",
// "open tmp: {}", "write: {}", "rename: {}".
std::optional<Failure> write_cache_atomic(std::string_view folder, std::string_view name,
                                          std::string_view bytes);

// "params-{fnv1a64:016x}.json"
std::string params_file_name(std::string_view id);

// Parses one JSON text, refusing a key given twice in one object.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// A decimal real number, locale-independent: sign, digits with an optional
// point, optional exponent; inf, infinity and nan in any case with a sign.
std::optional<double> parse_number(std::string_view s);

// The decoder's words for the first ill-formed UTF-8 sequence, or none when
// the text is well-formed.
std::optional<std::string> utf8_problem(std::string_view bytes);

}  // namespace kavro::online::catalog
