/*
 * Turns a database of equaliser profiles, one JSON record per line, into a list of entries and
 * into the filters of a chosen profile. download_database fetches the file and caches it once it
 * parses; read_catalog builds the same list from that copy. opra_profile looks for the profile's
 * own small file first and otherwise picks the row out of the cached database, so without either
 * it fails. Records are accepted as objects or as arrays, and the list is built from the lines
 * that read.
 */
#include "src/online/opra.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/fs.hpp"
#include "src/online/text_fold.hpp"

namespace kavro::online::opra {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The fields of a record read from an object by key or from an array by
// position; a missing one is null here (its default). None: not a record.
std::optional<std::vector<const json*>> fields_of(const json& v,
                                                  std::initializer_list<const char*> names) {
  // The pointers reach into v, so they hold only while v lives. A null pointer means the field is
  // absent; a JSON null is present, and take_text and take_number refuse it.
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_object()) {
    size_t i = 0;
    for (const char* name : names) {
      const auto it = v.find(name);
      if (it != v.end()) out[i] = &*it;
      ++i;
    }
    return out;
  }
  if (v.is_array()) {
    // An array may be shorter than the names, leaving the last fields at their defaults, but not
    // longer: ["Acme"] reads as a vendor row's data, ["Acme", 1] does not.
    if (v.size() > names.size()) return std::nullopt;
    for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return std::nullopt;
}

// True for an absent field, which leaves the default in place; false is kept for a value of the
// wrong type.
bool take_text(const json* v, std::string& into) {
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  into = v->get<std::string>();
  return true;
}

bool take_number(const json* v, double& into) {
  if (v == nullptr) return true;
  if (!v->is_number()) return false;
  into = v->get<double>();
  return true;
}

// The array form takes its positions from the name order here, so the names must not be reordered.
// One bad band makes the whole record unreadable, but a band of unknown type is kept and sorted
// out later.
std::optional<RawEqData> read_eq(const json& data) {
  auto f = fields_of(data, {"author", "details", "parameters", "product_id"});
  if (!f) return std::nullopt;
  RawEqData eq;
  if (!take_text((*f)[0], eq.author) || !take_text((*f)[1], eq.details) ||
      !take_text((*f)[3], eq.product_id)) {
    return std::nullopt;
  }
  if ((*f)[2] != nullptr) {
    auto p = fields_of(*(*f)[2], {"gain_db", "bands"});
    if (!p || !take_number((*p)[0], eq.gain_db)) return std::nullopt;
    if ((*p)[1] != nullptr) {
      if (!(*p)[1]->is_array()) return std::nullopt;
      for (const json& b : *(*p)[1]) {
        auto bf = fields_of(b, {"type", "frequency", "gain_db", "q"});
        RawBand band;
        if (!bf || !take_text((*bf)[0], band.type) || !take_number((*bf)[1], band.frequency) ||
            !take_number((*bf)[2], band.gain_db) || !take_number((*bf)[3], band.q)) {
          return std::nullopt;
        }
        eq.bands.push_back(std::move(band));
      }
    }
  }
  return eq;
}

// NOLINTNEXTLINE(bugprone-exception-escape): built only from parsed values
struct Row {
  std::string type;
  std::string id;
  json data;
};

std::optional<Row> read_row(std::string_view line) {
  // The JSON reader would pass over a byte-order mark; the format has none.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = catalog::parse_json_strict(line);
  if (!doc) return std::nullopt;
  auto f = fields_of(*doc, {"type", "id", "data"});
  if (!f || (*f)[0] == nullptr || (*f)[1] == nullptr || (*f)[2] == nullptr) return std::nullopt;
  Row r;
  if (!take_text((*f)[0], r.type) || !take_text((*f)[1], r.id)) return std::nullopt;
  // A copy, because f points into doc and doc ends with this function.
  r.data = *(*f)[2];
  return r;
}

// Hands f one trimmed line at a time until f returns false. Blank lines are not passed on, so they
// do not count as skipped. The views point into bytes.
template <class F>
void for_each_line(std::string_view bytes, F&& f) {
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ws(line);
    if (line.empty()) continue;
    if (!f(line)) return;
  }
}

// These are the types filters_of can translate, and the two lists must agree: a type accepted here
// alone could list a profile that opra_profile then refuses for having no filters.
bool usable_band(const std::string& type) {
  return type == "peak_dip" || type == "high_shelf" || type == "low_shelf";
}

// An eq row whose product is unknown is still listed, with the product id as its name and with
// form and vendor left at their defaults.
OpraEntry entry_for(const std::string& id, const RawEqData& eq,
                    const std::unordered_map<std::string, Product>& products) {
  OpraEntry e;
  e.id = id;
  e.source = eq.author;
  e.details = eq.details;
  e.is_trelvin = eq.author == kFlaggedAuthor;
  if (const auto it = products.find(eq.product_id); it != products.end()) {
    e.name = it->second.name;
    e.form = it->second.subtype;
    e.vendor = it->second.vendor;
  } else {
    e.name = eq.product_id;
  }
  return e;
}

ojson number_or_null(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

uint64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// The whole-file reader's tables as the lines fill them.
struct Tables {
  size_t skipped = 0;
  // Kept in file order, duplicate ids included, while the two maps below keep the last row for an
  // id.
  std::vector<std::pair<std::string, RawEqData>> eqs;
  std::unordered_map<std::string, std::string> vendors;
  std::unordered_map<std::string, Product> products;

  // False when the line counts as skipped.
  bool take(std::string_view line) {
    auto row = read_row(line);
    if (!row) return false;
    if (row->type == "eq") return take_eq(*row);
    if (row->type == "vendor") return take_vendor(*row);
    if (row->type == "product") return take_product(*row);
    // A row of another type is passed over without being counted as skipped.
    return true;
  }

  bool take_eq(Row& row) {
    auto eq = read_eq(row.data);
    if (!eq) return false;
    eqs.emplace_back(std::move(row.id), std::move(*eq));
    return true;
  }

  bool take_vendor(Row& row) {
    auto f = fields_of(row.data, {"name"});
    std::string name;
    if (!f || !take_text((*f)[0], name)) return false;
    vendors[row.id] = std::move(name);
    return true;
  }

  bool take_product(Row& row) {
    auto f = fields_of(row.data, {"name", "subtype", "vendor_id"});
    Product p;
    std::string vendor_id;
    if (!f || !take_text((*f)[0], p.name) || !take_text((*f)[1], p.subtype) ||
        !take_text((*f)[2], vendor_id)) {
      return false;
    }
    // The vendor's name as known now: a vendor row further down does not change it.
    const auto v = vendors.find(vendor_id);
    p.vendor = v != vendors.end() ? v->second : vendor_id;
    products[row.id] = std::move(p);
    return true;
  }
};

// Keeps the order of the bands and drops types without a code: peak_dip, an unknown type and
// high_shelf give PK and HSC.
std::vector<Filter> filters_of(const std::vector<RawBand>& bands) {
  std::vector<Filter> out;
  for (const RawBand& b : bands) {
    const char* type = b.type == "peak_dip"     ? "PK"
                       : b.type == "low_shelf"  ? "LSC"
                       : b.type == "high_shelf" ? "HSC"
                                                : nullptr;
    if (type != nullptr) out.emplace_back(type, b.frequency, b.gain_db, b.q);
  }
  return out;
}

}  // namespace

// Reads all lines into tables first and builds entries afterwards, so an eq row finds its product
// even when the product row comes later. Bad lines are counted, not fatal; a database with no
// usable entry is a failure, and a count above zero goes into its message.
std::variant<Parsed, catalog::Failure> parse_opra_jsonl(std::string_view bytes) {
  if (bytes.empty()) return catalog::corrupt("empty payload");
  if (auto problem = catalog::utf8_problem(bytes)) return catalog::corrupt("non-utf8: " + *problem);
  Tables t;
  for_each_line(bytes, [&](std::string_view line) {
    if (!t.take(line)) ++t.skipped;
    return true;
  });
  Parsed out;
  for (const auto& [id, eq] : t.eqs) {
    // none_of is true for an empty list, so a record without bands is left out along with one that
    // has unknown types only.
    if (std::none_of(eq.bands.begin(), eq.bands.end(),
                     [](const RawBand& b) { return usable_band(b.type); })) {
      continue;
    }
    out.entries.push_back(entry_for(id, eq, t.products));
  }
  out.products = std::move(t.products);
  if (out.entries.empty()) {
    return catalog::corrupt(t.skipped > 0
                                ? fmt::format("no usable EQ entries ({} skipped lines)", t.skipped)
                                : std::string("no usable EQ entries"));
  }
  return out;
}

// Stops at the first eq row with this id. If that row's data does not read, the answer is a
// corrupt failure and later rows are not tried; having no such row is a separate not-found
// failure.
std::variant<std::pair<std::string, RawEqData>, catalog::Failure> find_eq_row(
    std::string_view bytes, std::string_view id) {
  if (auto problem = catalog::utf8_problem(bytes)) return catalog::corrupt("non-utf8: " + *problem);
  std::optional<std::variant<std::pair<std::string, RawEqData>, catalog::Failure>> found;
  for_each_line(bytes, [&](std::string_view line) {
    auto row = read_row(line);
    if (!row || row->type != "eq" || row->id != id) return true;
    auto eq = read_eq(row->data);
    if (!eq) {
      found = catalog::corrupt("eq row: the equaliser record does not read");
    } else {
      found = std::make_pair(row->id, std::move(*eq));
    }
    return false;
  });
  if (found) return std::move(*found);
  return catalog::other(fmt::format("profile not found: {}", id));
}

// The keys here are the ones read_profile requires, so the two must change together. A filter is
// written as an array by position, such as ["PK",1000.0,-3.5,1.4].
std::string profile_file_text(const OpraProfile& p) {
  const OpraEntry& e = p.entry;
  ojson j = ojson::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["source"] = e.source;
  j["details"] = e.details;
  j["form"] = e.form;
  j["vendor"] = e.vendor;
  j["isTrelvin"] = e.is_trelvin;
  j["preampDb"] = number_or_null(p.preamp_db);
  ojson filters = ojson::array();
  for (const auto& [type, f, g, q] : p.filters) {
    filters.push_back(
        ojson::array({type, number_or_null(f), number_or_null(g), number_or_null(q)}));
  }
  j["filters"] = std::move(filters);
  return j.dump();
}

// Stricter than the database readers: all nine fields must be there with the right type, or the
// file is unreadable and opra_profile builds the profile again. Extra keys in an object are
// ignored.
std::optional<OpraProfile> read_profile(std::string_view text) {
  const auto doc = catalog::parse_json_strict(text);
  if (!doc) return std::nullopt;
  // The order carries meaning: places 0 to 5 are the texts matched with the pointer list below, 6
  // is the flag, 7 the preamp and 8 the filters. The array form uses the same places.
  static const char* const kKeys[] = {"id",     "name",      "source",   "details", "form",
                                      "vendor", "isTrelvin", "preampDb", "filters"};
  std::vector<const json*> v(9, nullptr);
  if (doc->is_object()) {
    for (size_t i = 0; i < 9; ++i) {
      const auto it = doc->find(kKeys[i]);
      if (it == doc->end()) return std::nullopt;
      v[i] = &*it;
    }
  } else if (doc->is_array() && doc->size() == 9) {
    for (size_t i = 0; i < 9; ++i) v[i] = &(*doc)[i];
  } else {
    return std::nullopt;
  }
  OpraProfile p;
  std::string* texts[] = {&p.entry.id,      &p.entry.name, &p.entry.source,
                          &p.entry.details, &p.entry.form, &p.entry.vendor};
  for (size_t i = 0; i < 6; ++i) {
    if (!v[i]->is_string()) return std::nullopt;
    *texts[i] = v[i]->get<std::string>();
  }
  if (!v[6]->is_boolean() || !v[7]->is_number() || !v[8]->is_array()) return std::nullopt;
  p.entry.is_trelvin = v[6]->get<bool>();
  p.preamp_db = v[7]->get<double>();
  for (const json& f : *v[8]) {
    if (!f.is_array() || f.size() != 4 || !f[0].is_string() || !f[1].is_number() ||
        !f[2].is_number() || !f[3].is_number()) {
      return std::nullopt;
    }
    p.filters.emplace_back(f[0].get<std::string>(), f[1].get<double>(), f[2].get<double>(),
                           f[3].get<double>());
  }
  return p;
}

CatalogResult read_catalog(std::string_view folder) {
  auto cached = catalog::read_cached(folder, kDatabaseFile);
  if (!cached)
    return CatalogResult{CatalogResult::Kind::Failed, {}, 0, catalog::other(cached.error())};
  // Having no cached file is not a failure; it gives a default-built result.
  if (!*cached) return CatalogResult{};
  auto parsed = parse_opra_jsonl(**cached);
  if (auto* f = std::get_if<catalog::Failure>(&parsed))
    return CatalogResult{CatalogResult::Kind::Failed, {}, 0, *f};
  uint64_t mtime = 0;
  if (auto st = files::status(fmt::format("{}/{}", folder, kDatabaseFile)); st && st->mtime > 0) {
    mtime = static_cast<uint64_t>(st->mtime);
  }
  return CatalogResult{CatalogResult::Kind::Ready, std::move(std::get<Parsed>(parsed).entries),
                       mtime, std::nullopt};
}

void download_database(const std::shared_ptr<OnlineServices>& services, std::string folder,
                       std::function<void(CatalogResult)> done) {
  catalog::FetchLimits limits;
  limits.max_bytes = kMaxDatabaseBytes;
  limits.timeout = services->timings().opra_timeout;
  catalog::fetch(
      services, services->endpoints().opra_database, limits,
      [folder = std::move(folder),
       done = std::move(done)](std::variant<std::string, catalog::Failure> got) {
        if (auto* f = std::get_if<catalog::Failure>(&got)) {
          catalog::Failure failure = *f;
          // The client's cap reads as the size limit's own text.
          if (failure.kind == catalog::FailureKind::Other && failure.detail &&
              failure.detail->starts_with("response larger than")) {
            failure.detail = fmt::format("下載內容超過大小上限（{} bytes）", kMaxDatabaseBytes);
          }
          return done(CatalogResult{CatalogResult::Kind::Failed, {}, 0, failure});
        }
        const std::string& body = std::get<std::string>(got);
        // Parsed before it is written, so a reply that does not read leaves the stored database as
        // it was.
        auto parsed = parse_opra_jsonl(body);
        if (auto* f = std::get_if<catalog::Failure>(&parsed)) {
          return done(CatalogResult{CatalogResult::Kind::Failed, {}, 0, *f});
        }
        if (auto f = catalog::write_cache_atomic(folder, kDatabaseFile, body)) {
          return done(CatalogResult{CatalogResult::Kind::Failed, {}, 0, *f});
        }
        done(CatalogResult{CatalogResult::Kind::Ready, std::move(std::get<Parsed>(parsed).entries),
                           unix_now(), std::nullopt});
      });
}

namespace {

// The profile of the parameters file, when it holds this id.
std::optional<OpraProfile> cached_profile(std::string_view folder, const std::string& params,
                                          const std::string& profile_id) {
  auto cached = catalog::read_cached(folder, params);
  // A read error counts as no cached file, since the profile can still be built from the database.
  if (!cached || !*cached) return std::nullopt;
  auto p = read_profile(**cached);
  if (!p) {
    log_line(fmt::format("[opra] cached params for {} unreadable, re-parsing", profile_id));
    return std::nullopt;
  }
  // The file name is derived from the id, so the id inside decides whether the file is the right
  // one. On a mismatch opra_profile builds the profile anew and writes it under the same name.
  if (p->entry.id != profile_id) {
    log_line(
        fmt::format("[opra] cache key collision: {} holds != {} - re-parsing", params, profile_id));
    return std::nullopt;
  }
  return p;
}

}  // namespace

Result<OpraProfile> opra_profile(std::string_view folder, const std::string& profile_id) {
  const std::string params = catalog::params_file_name(profile_id);
  if (auto cached = cached_profile(folder, params, profile_id)) return std::move(*cached);
  auto db = catalog::read_cached(folder, kDatabaseFile);
  if (!db) return std::move(db).take_error();
  if (!*db) return err("耳機曲線資料尚未下載");
  auto row = find_eq_row(**db, profile_id);
  if (auto* f = std::get_if<catalog::Failure>(&row)) return err(catalog::failure_message(*f));
  // The row gives the raw bands; the full parse is needed for the products, which supply name,
  // form and vendor. With the row search first, an unknown id fails before the full parse.
  auto parsed = parse_opra_jsonl(**db);
  if (auto* f = std::get_if<catalog::Failure>(&parsed)) return err(catalog::failure_message(*f));
  const auto& [id, eq] = std::get<0>(row);
  OpraProfile p;
  p.entry = entry_for(id, eq, std::get<Parsed>(parsed).products);
  p.preamp_db = eq.gain_db;
  p.filters = filters_of(eq.bands);
  if (p.filters.empty())
    return err(catalog::failure_message(catalog::corrupt("no usable filters")));
  // Checked before the write below, so a profile that fails the range check is not cached.
  if (Status in_range = catalog::check_eq_range(p.preamp_db, p.filters); !in_range) {
    return std::move(in_range).take_error();
  }
  // Failing to cache is logged and nothing more: the caller still gets the profile, and a later
  // call can build it again.
  if (auto f = catalog::write_cache_atomic(folder, params, profile_file_text(p))) {
    log_line(fmt::format("[opra] could not cache params for {}: {}", profile_id,
                         f->detail.value_or("")));
  }
  return p;
}

}  // namespace kavro::online::opra
