/*
 * Turns a Markdown index and plain-text equalizer files from the network into typed entries and
 * profiles, and keeps both on disk. download_index fetches the index, parses it and stores the raw
 * text, which read_catalog reads back without the network. autoeq_profile answers from a profile's
 * own cache file if it can; otherwise it looks the id up in the stored index, downloads the text,
 * checks its range and caches it as JSON. An uncached profile therefore needs the index on disk
 * first.
 */
#include "src/online/autoeq.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/text.hpp"
#include "src/online/text_fold.hpp"

namespace kavro::online::autoeq {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// JSON has no NaN or infinity, so these become null, which read_profile refuses where it needs a
// number.
ojson number_or_null(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

// Returns -1 for a character that is no hex digit; percent_decode uses this to tell an escape from
// a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A run of white space counts as one separator, and blank input gives an empty list. The views
// point into the bytes of s, which must outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    s = trim_ws(s);
    if (s.empty()) return out;
    // A token ends at the next Unicode white space.
    size_t end = 0;
    while (end < s.size()) {
      const std::string_view rest = s.substr(end);
      // If trimming moves the start of the rest, white space begins here. s was trimmed above, so
      // this cannot happen at its first byte: end is at least 1 and the outer loop advances.
      if (trim_ws(rest).data() != rest.data()) break;
      ++end;
    }
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// All or nothing: one malformed element makes the whole list none, so a damaged file does not pass
// as a shorter profile. An empty array is a valid list.
std::optional<std::vector<Filter>> read_filters(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<Filter> out;
  for (const json& f : v) {
    // The size test has to come first, because operator[] on a const json array does not check
    // bounds.
    if (!f.is_array() || f.size() != 4 || !f[0].is_string() || !f[1].is_number() ||
        !f[2].is_number() || !f[3].is_number()) {
      return std::nullopt;
    }
    out.emplace_back(f[0].get<std::string>(), f[1].get<double>(), f[2].get<double>(),
                     f[3].get<double>());
  }
  return out;
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::string profile_file_text(const IndexProfile& p) {
  ojson j = ojson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["source"] = p.source;
  j["form"] = p.form;
  j["rig"] = p.rig ? ojson(*p.rig) : ojson(nullptr);
  j["preampDb"] = number_or_null(p.preamp_db);
  ojson filters = ojson::array();
  for (const auto& [type, f, g, q] : p.filters) {
    filters.push_back(
        ojson::array({type, number_or_null(f), number_or_null(g), number_or_null(q)}));
  }
  j["filters"] = std::move(filters);
  return j.dump();
}

// Gives none for whatever fits neither layout, so autoeq_profile can treat an unreadable file like
// an absent one and download again.
std::optional<IndexProfile> read_profile(std::string_view text) {
  const auto doc = catalog::parse_json_strict(text);
  if (!doc) return std::nullopt;
  IndexProfile p;
  if (doc->is_array()) {
    const json& a = *doc;
    // The array form goes by position: id, name, source, form, rig or null, preamp, filters.
    if (a.size() != 7 || !a[0].is_string() || !a[1].is_string() || !a[2].is_string() ||
        !a[3].is_string() || !(a[4].is_string() || a[4].is_null()) || !a[5].is_number()) {
      return std::nullopt;
    }
    auto filters = read_filters(a[6]);
    if (!filters) return std::nullopt;
    p = IndexProfile{
        a[0].get<std::string>(),
        a[1].get<std::string>(),
        a[2].get<std::string>(),
        a[3].get<std::string>(),
        a[4].is_null() ? std::nullopt : std::optional<std::string>(a[4].get<std::string>()),
        a[5].get<double>(),
        std::move(*filters)};
    return p;
  }
  if (!doc->is_object()) return std::nullopt;
  const json& o = *doc;
  auto id = text_member(o, "id");
  auto name = text_member(o, "name");
  auto source = text_member(o, "source");
  auto form = text_member(o, "form");
  if (!id || !name || !source || !form) return std::nullopt;
  // rig may be absent or null, and both mean none; a value of another type refuses the file.
  if (const auto rig = o.find("rig"); rig != o.end() && !rig->is_null()) {
    if (!rig->is_string()) return std::nullopt;
    p.rig = rig->get<std::string>();
  }
  const bool camel = o.contains("preampDb");
  const bool snake = o.contains("preamp_db");
  // Equal flags mean that both spellings are present or neither is. Exactly one is required, so
  // the value is not ambiguous and at() below finds its key.
  if (camel == snake) return std::nullopt;
  const json& preamp = o.at(camel ? "preampDb" : "preamp_db");
  if (!preamp.is_number()) return std::nullopt;
  const auto filters = o.find("filters");
  if (filters == o.end()) return std::nullopt;
  auto list = read_filters(*filters);
  if (!list) return std::nullopt;
  p.id = std::move(*id);
  p.name = std::move(*name);
  p.source = std::move(*source);
  p.form = std::move(*form);
  p.preamp_db = preamp.get<double>();
  p.filters = std::move(*list);
  return p;
}

std::string percent_decode(std::string_view s) {
  std::string bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits; otherwise the sign is copied as it stands, so "100%" and
    // "%zz" come out unchanged. Decoding is a single pass: "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  // Escapes can spell bytes that are not UTF-8, such as %FF, and profile_file_text throws on
  // those. The repair waits until the end because one character may span several escapes, as in
  // %E9%9F%B3.
  return text::utf8_lossy(bytes);
}

namespace {

// Calls `f` with every line (split at "\n"), the last one included.
template <class F>
void each_line(std::string_view bytes, F&& f) {
  size_t start = 0;
  // With <= a text that ends in a newline still gives a last, empty line, and an empty text gives
  // one empty line. A carriage return stays at the end of its line.
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    f(bytes.substr(start, end - start));
    start = end + 1;
  }
}

// Empty parts are kept: "a//b" gives three, the middle one empty. index_entry needs this to refuse
// a link with an empty segment.
std::vector<std::string_view> split_slashes(std::string_view link) {
  std::vector<std::string_view> parts;
  size_t p = 0;
  while (true) {
    const size_t slash = link.find('/', p);
    if (slash == std::string_view::npos) {
      parts.push_back(link.substr(p));
      return parts;
    }
    parts.push_back(link.substr(p, slash - p));
    p = slash + 1;
  }
}

// The link of an index line "- [label](link)", or none.
std::optional<std::string_view> index_link(std::string_view line) {
  const std::string_view lead = trim_ws(line);
  if (lead.empty()) return std::nullopt;
  line = line.substr(static_cast<size_t>(lead.data() - line.data()));
  if (!line.starts_with("- [")) return std::nullopt;
  std::string_view rest = line.substr(3);
  const size_t open = rest.find("](");
  if (open == std::string_view::npos) return std::nullopt;
  rest = rest.substr(open + 2);
  // Searches from the end, so that a link with parentheses of its own, such as "a/in-ear/X (v2)",
  // is not cut short.
  const size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view link = rest.substr(0, close);
  if (link.size() >= 2 && link.starts_with("./")) link.remove_prefix(2);
  return link;
}

// The link is split before it is decoded, so an escaped slash (%2F) in a name adds no segment.
// "src/Rig%20A%20over-ear/Model%201" gives source "src", form "over-ear" (the word after the last
// blank), rig "Rig A", name "Model 1" and id "src/Rig A over-ear/Model 1".
std::optional<ParsedEntry> index_entry(std::string_view line) {
  const auto link = index_link(line);
  if (!link) return std::nullopt;
  const auto parts = split_slashes(*link);
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
    return std::nullopt;
  }
  std::string source = percent_decode(parts[0]);
  std::string middle = percent_decode(parts[1]);
  std::string name = percent_decode(parts[2]);
  const size_t blank = middle.rfind(' ');
  std::string form = blank == std::string::npos ? middle : middle.substr(blank + 1);
  if (form != "in-ear" && form != "earbud" && form != "over-ear") return std::nullopt;
  std::optional<std::string> rig;
  if (blank != std::string::npos) {
    const std::string_view r = trim_ws(std::string_view(middle).substr(0, blank));
    if (!r.empty()) rig = std::string(r);
  }
  // The id is decoded text, and autoeq_profile looks entries up by it. The link stays
  // percent-encoded, because profile_url puts it into the address as it is.
  std::string id = source + "/" + middle + "/" + name;
  return ParsedEntry{std::move(id),   std::move(name),    std::move(source),
                     std::move(form), std::string(*link), std::move(rig)};
}

// "Preamp: -6.2 dB" loses its seven-character prefix and then the unit, which leaves "-6.2". A
// line without the unit is not taken as a preamp.
std::optional<double> preamp_of(std::string_view line) {
  if (!line.starts_with("Preamp:")) return std::nullopt;
  const std::string_view v = trim_ws(line.substr(7));
  if (v.size() <= 1 || !v.ends_with("dB")) return std::nullopt;
  return catalog::parse_number(trim_ws(v.substr(0, v.size() - 2)));
}

// Takes exactly ten tokens after the colon: "Filter 1: ON PK Fc 105 Hz Gain -2.5 dB Q 0.7" gives
// PK, 105, -2.5 and 0.7. A filter that is not ON, or of another type, gives none, and the caller
// passes over it.
std::optional<Filter> filter_of(std::string_view line) {
  if (!line.starts_with("Filter")) return std::nullopt;
  const size_t colon = line.find(':', 6);
  if (colon == std::string_view::npos) return std::nullopt;
  const auto t = split_ws(line.substr(colon + 1));
  if (t.size() != 10 || t[0] != "ON" || t[2] != "Fc" || t[4] != "Hz" || t[5] != "Gain" ||
      t[7] != "dB" || t[8] != "Q") {
    return std::nullopt;
  }
  if (t[1] != "PK" && t[1] != "LSC" && t[1] != "HSC") return std::nullopt;
  const auto f = catalog::parse_number(t[3]);
  const auto g = catalog::parse_number(t[6]);
  const auto q = catalog::parse_number(t[9]);
  if (!f || !g || !q) return std::nullopt;
  return Filter(std::string(t[1]), *f, *g, *q);
}

}  // namespace

std::variant<std::vector<ParsedEntry>, catalog::Failure> parse_index_md(std::string_view bytes) {
  if (bytes.empty()) return catalog::corrupt("empty index payload");
  // One bad byte refuses the whole index, whereas a line that is no entry is merely passed over.
  if (auto problem = catalog::utf8_problem(bytes)) return catalog::corrupt("non-utf8: " + *problem);
  std::vector<ParsedEntry> out;
  each_line(bytes, [&](std::string_view line) {
    if (auto entry = index_entry(line)) out.push_back(std::move(*entry));
  });
  if (out.empty()) return catalog::corrupt("no parseable entries");
  return out;
}

std::variant<IndexProfile, catalog::Failure> parse_parametric_eq_txt(std::string_view bytes,
                                                                     const ParsedEntry& entry) {
  if (auto problem = catalog::utf8_problem(bytes)) return catalog::corrupt("non-utf8: " + *problem);
  // The identity comes from the index entry, not from the file. The preamp stays 0.0 without a
  // Preamp line, and the last such line wins if there are several.
  IndexProfile p{entry.id, entry.name, entry.source, entry.form, entry.rig, 0.0, {}};
  each_line(bytes, [&](std::string_view raw) {
    const std::string_view line = trim_ws(raw);
    if (auto preamp = preamp_of(line)) {
      p.preamp_db = *preamp;
    } else if (auto filter = filter_of(line)) {
      p.filters.push_back(std::move(*filter));
    }
  });
  if (p.filters.empty()) return catalog::corrupt("no usable filters");
  return p;
}

std::optional<std::string> profile_url(std::string_view repo_base, std::string_view revision,
                                       std::string_view link) {
  if (link.size() >= 2 && link.starts_with("./")) link.remove_prefix(2);
  // The link comes from a downloaded file: it may only name a file below
  // the results folder.
  if (link.find("..") != std::string_view::npos) return std::nullopt;
  for (const char c : link) {
    // Where char is signed, bytes from 0x80 up would be negative and so fall below 0x20; the cast
    // keeps links with non-ASCII letters from being refused.
    const auto u = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == '\\' || u < 0x20 || u == 0x7F) return std::nullopt;
  }
  const size_t slash = link.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? link : link.substr(slash + 1);
  // The last segment serves as folder and as file name: "src/over-ear/M" ends in
  // "/results/src/over-ear/M/M%20ParametricEQ.txt".
  return fmt::format("{}/{}/results/{}/{}%20ParametricEQ.txt", repo_base, revision, link, last);
}

std::string repository_base(const ServiceEndpoints& e) {
  return fmt::format("{}/{}/AutoEq", e.autoeq_files, e.autoeq_owner);
}

// Having no stored file is a normal state and gives the default kind, NotDownloaded; a file that
// cannot be read or parsed gives Failed.
CatalogResult read_catalog(std::string_view folder) {
  auto cached = catalog::read_cached(folder, kIndexFile);
  if (!cached)
    return CatalogResult{CatalogResult::Kind::Failed, {}, catalog::other(cached.error())};
  if (!*cached) return CatalogResult{};
  auto parsed = parse_index_md(**cached);
  if (auto* f = std::get_if<catalog::Failure>(&parsed)) {
    return CatalogResult{CatalogResult::Kind::Failed, {}, *f};
  }
  return CatalogResult{CatalogResult::Kind::Ready, std::move(std::get<0>(parsed)), std::nullopt};
}

namespace {

catalog::FetchLimits autoeq_limits(const ServiceTimings& t) {
  catalog::FetchLimits l;
  l.max_bytes = kLookupMaxBytes;
  l.timeout = t.autoeq_timeout;
  l.low_speed_bytes = 1;
  l.low_speed_time = t.autoeq_stall;
  return l;
}

}  // namespace

void download_index(const std::shared_ptr<OnlineServices>& services, std::string folder,
                    std::function<void(CatalogResult)> done) {
  const std::string url = fmt::format("{}/{}/results/INDEX.md",
                                      repository_base(services->endpoints()), kPinnedRevision);
  catalog::fetch(services, url, autoeq_limits(services->timings()),
                 [folder = std::move(folder),
                  done = std::move(done)](std::variant<std::string, catalog::Failure> got) {
                   if (auto* f = std::get_if<catalog::Failure>(&got)) {
                     return done(CatalogResult{CatalogResult::Kind::Failed, {}, *f});
                   }
                   const std::string& body = std::get<std::string>(got);
                   // Parsing comes before the write, so a body that does not parse leaves the
                   // stored index as it was. A failed write gives Failed even though the entries
                   // were parsed, as autoeq_profile finds them only through the stored file.
                   auto parsed = parse_index_md(body);
                   if (auto* f = std::get_if<catalog::Failure>(&parsed)) {
                     return done(CatalogResult{CatalogResult::Kind::Failed, {}, *f});
                   }
                   if (auto f = catalog::write_cache_atomic(folder, kIndexFile, body)) {
                     return done(CatalogResult{CatalogResult::Kind::Failed, {}, *f});
                   }
                   done(CatalogResult{CatalogResult::Kind::Ready, std::move(std::get<0>(parsed)),
                                      std::nullopt});
                 });
}

// done runs before this function returns when the answer is on disk or an early check fails, and
// otherwise from the fetch callback. The index is not downloaded here, only read.
void autoeq_profile(const std::shared_ptr<OnlineServices>& services, std::string folder,
                    std::string profile_id, std::function<void(Result<IndexProfile>)> done) {
  const std::string params = catalog::params_file_name(profile_id);
  // An error while reading the cache counts as a miss.
  if (auto cached = catalog::read_cached(folder, params); cached && *cached) {
    if (auto p = read_profile(**cached)) {
      // The file name holds only a hash of the id, so the id inside is compared too. On a mismatch
      // the file is ignored, and a successful download then overwrites it.
      if (p->id == profile_id) return done(std::move(*p));
      log_line(fmt::format("[autoeq] cache key collision: {} holds {}, wanted {} - re-fetching",
                           params, p->id, profile_id));
    } else {
      log_line(fmt::format("[autoeq] cached params for {} unreadable, re-fetching", profile_id));
    }
  }
  auto index = catalog::read_cached(folder, kIndexFile);
  if (!index) return done(std::move(index).take_error());
  if (!*index) return done(err("耳機曲線資料尚未下載"));
  auto parsed = parse_index_md(**index);
  if (auto* f = std::get_if<catalog::Failure>(&parsed))
    return done(err(catalog::failure_message(*f)));
  const auto& entries = std::get<0>(parsed);
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const ParsedEntry& e) { return e.id == profile_id; });
  if (it == entries.end()) return done(err(fmt::format("profile not found: {}", profile_id)));
  // Copied because the entries belong to a local variable, while the callback may run after this
  // function has returned.
  const ParsedEntry entry = *it;
  auto url = profile_url(repository_base(services->endpoints()), kPinnedRevision, entry.link);
  if (!url) return done(err(catalog::failure_message(catalog::corrupt("unsafe profile link"))));
  catalog::fetch(services, *url, autoeq_limits(services->timings()),
                 [folder = std::move(folder), entry, params,
                  done = std::move(done)](std::variant<std::string, catalog::Failure> got) {
                   if (auto* f = std::get_if<catalog::Failure>(&got)) {
                     return done(err(catalog::failure_message(*f)));
                   }
                   auto profile = parse_parametric_eq_txt(std::get<std::string>(got), entry);
                   if (auto* f = std::get_if<catalog::Failure>(&profile)) {
                     return done(err(catalog::failure_message(*f)));
                   }
                   IndexProfile& p = std::get<IndexProfile>(profile);
                   // Comes before the write, so a profile out of range is reported and not cached.
                   // It also stops "inf" and "nan", which parse_number accepts.
                   if (Status in_range = catalog::check_eq_range(p.preamp_db, p.filters);
                       !in_range) {
                     return done(std::move(in_range).take_error());
                   }
                   // A failed write is only logged: the profile is still delivered, and a later
                   // request downloads it again.
                   if (auto f = catalog::write_cache_atomic(folder, params, profile_file_text(p))) {
                     log_line(fmt::format("[autoeq] could not cache params for {}: {}", entry.id,
                                          f->detail.value_or("")));
                   }
                   done(std::move(p));
                 });
}

}  // namespace kavro::online::autoeq
