// The OPRA headphone database: a JSON-lines file of equaliser, product and
// vendor rows, downloaded on request and cached, read whole into catalog
// entries, and read one equaliser row at a time into profiles.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "src/common/result.hpp"
#include "src/online/catalog_files.hpp"
#include "src/online/services.hpp"

namespace kavro::online::opra {

inline constexpr std::string_view kDatabaseFile = "database_v1.jsonl";
inline constexpr size_t kMaxDatabaseBytes = size_t{64} << 20;
// The author whose curves the front end marks.
inline constexpr std::string_view kFlaggedAuthor = "trelvin";

struct RawBand {
  std::string type;
  double frequency = 0;
  double gain_db = 0;
  double q = 0;
};

struct RawEqData {
  std::string author;
  std::string details;
  double gain_db = 0;
  std::vector<RawBand> bands;
  std::string product_id;
};

struct Product {
  std::string vendor;
  std::string name;
  std::string subtype;
};

struct OpraEntry {
  std::string id;
  std::string name;
  std::string source;
  std::string details;
  std::string form;
  std::string vendor;
  bool is_trelvin = false;
};

struct Parsed {
  std::vector<OpraEntry> entries;
  std::unordered_map<std::string, Product> products;
};

std::variant<Parsed, catalog::Failure> parse_opra_jsonl(std::string_view bytes);
std::variant<std::pair<std::string, RawEqData>, catalog::Failure> find_eq_row(
    std::string_view bytes, std::string_view id);

struct CatalogResult {
  enum class Kind { Ready, NotDownloaded, Failed };
  Kind kind = Kind::NotDownloaded;
  std::vector<OpraEntry> entries;
  uint64_t fetched_at = 0;
  std::optional<catalog::Failure> failure;
};

using Filter = std::tuple<std::string, double, double, double>;

struct OpraProfile {
  OpraEntry entry;
  double preamp_db = 0;
  std::vector<Filter> filters;
};
// A parameters file: the object or the 9-array form.
std::optional<OpraProfile> read_profile(std::string_view text);
// The parameters file of a profile, in the object form read_profile reads:
// the entry's "id", "name", "source", "details", "form", "vendor",
// "isTrelvin", then "preampDb" and "filters" ([type, Hz, dB, Q] each; a
// number that is not finite as null). Throws as nlohmann::json::dump does on
// text that is not UTF-8.
std::string profile_file_text(const OpraProfile& p);

CatalogResult read_catalog(std::string_view folder);
void download_database(const std::shared_ptr<OnlineServices>& services, std::string folder,
                       std::function<void(CatalogResult)> done);
Result<OpraProfile> opra_profile(std::string_view folder, const std::string& profile_id);

}  // namespace kavro::online::opra
