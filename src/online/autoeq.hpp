// The AutoEq headphone catalog: its results index at one pinned revision,
// downloaded on request and cached, and the parametric profiles of its
// entries, each cached in a small parameters file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "src/common/result.hpp"
#include "src/online/catalog_files.hpp"
#include "src/online/services.hpp"

namespace kavro::online::autoeq {

inline constexpr std::string_view kPinnedRevision = "7ae0f56d53074872b028649617a22bbb4232feb7";
inline constexpr std::string_view kIndexFile = "autoeq-index.md";

struct ParsedEntry {
  std::string id;
  std::string name;
  std::string source;
  std::string form;
  std::string link;
  std::optional<std::string> rig;
};

struct CatalogResult {
  enum class Kind { Ready, NotDownloaded, Failed };
  Kind kind = Kind::NotDownloaded;
  std::vector<ParsedEntry> entries;  // when ready
  std::optional<catalog::Failure> failure;
};

using Filter = std::tuple<std::string, double, double, double>;

struct IndexProfile {
  std::string id;
  std::string name;
  std::string source;
  std::string form;
  std::optional<std::string> rig;
  double preamp_db = 0.0;
  std::vector<Filter> filters;
};
// A parameters file: the object (also with "preamp_db") or the 7-array form.
std::optional<IndexProfile> read_profile(std::string_view text);
// The parameters file of a profile, in the object form read_profile reads:
// "id", "name", "source", "form", "rig", "preampDb", "filters" ([type, Hz,
// dB, Q] each; a number that is not finite as null). Throws as
// nlohmann::json::dump does on text that is not UTF-8.
std::string profile_file_text(const IndexProfile& p);

std::string percent_decode(std::string_view s);
std::variant<std::vector<ParsedEntry>, catalog::Failure> parse_index_md(std::string_view bytes);
std::variant<IndexProfile, catalog::Failure> parse_parametric_eq_txt(std::string_view bytes,
                                                                     const ParsedEntry& entry);
// Base + "/" + revision + "/results/" + link + "/" + last segment + "%20ParametricEQ.txt";
// none for a link holding "..", "?", "#", a backslash or a control character.
std::optional<std::string> profile_url(std::string_view repo_base, std::string_view revision,
                                       std::string_view link);
std::string repository_base(const ServiceEndpoints& e);

CatalogResult read_catalog(std::string_view folder);
void download_index(const std::shared_ptr<OnlineServices>& services, std::string folder,
                    std::function<void(CatalogResult)> done);
void autoeq_profile(const std::shared_ptr<OnlineServices>& services, std::string folder,
                    std::string profile_id, std::function<void(Result<IndexProfile>)> done);

}  // namespace kavro::online::autoeq
