/*
 * Holds the shared parts of the online catalogs: an HTTP fetch that sorts its outcome into a body
 * or a Failure, a file cache that is read whole and replaced by rename, and strict readers for
 * JSON, decimal numbers and UTF-8. Bad input and failed I/O come back as values: a Failure, an
 * error or none. read_cached and write_cache_atomic meet only on disk, through the same folder and
 * name.
 */
#include "src/online/catalog_files.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/fs/private_files.hpp"
#include "src/common/text.hpp"

namespace kavro::online::catalog {

namespace {

using json = nlohmann::json;

// The largest file a catalog cache holds (the OPRA database's cap).
constexpr size_t kMaxCachedBytes = (size_t{64} << 20) + 1;

// Builds the value like nlohmann's own DOM reader, refusing duplicate keys.
// NOLINTNEXTLINE(bugprone-exception-escape): a failed parse is a value here
class StrictSax : public nlohmann::json_sax<json> {
 public:
  json result;
  bool duplicate = false;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t& v) override { return put(json::binary(v)); }
  bool start_object(std::size_t) override {
    // An open object or array waits on stack_ until its end. For {"a":[1]} the 1 joins the array,
    // end_array puts the array under "a", and end_object makes the object the result.
    stack_.push_back({json::object(), {}});
    return true;
  }
  bool key(string_t& k) override {
    // Earlier members are already in the value, so a repeat within this object is found; a nested
    // object may reuse the key. Returning false stops the parse.
    if (stack_.back().value.contains(k)) {
      duplicate = true;
      return false;
    }
    stack_.back().key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    stack_.push_back({json::array(), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Open {
    json value;
    std::string key;
  };
  bool put(json v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().value.is_object()) {
      stack_.back().value[stack_.back().key] = std::move(v);
    } else {
      stack_.back().value.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    // The container has to leave the stack before put runs, or it would be stored into itself
    // instead of its parent.
    json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }
  std::vector<Open> stack_;
};

bool ieq(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }

size_t skip_digits(std::string_view s, size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// Digits with an optional point (a digit on one side at least), then an
// optional exponent; checked by hand because from_chars alone would take
// forms this grammar refuses.
bool decimal_grammar(std::string_view body) {
  size_t i = skip_digits(body, 0);
  size_t digits = i;
  if (i < body.size() && body[i] == '.') {
    const size_t after = skip_digits(body, i + 1);
    // "5." and ".5" count one digit each and pass; "." counts none and is refused.
    digits += after - (i + 1);
    i = after;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const size_t after = skip_digits(body, i);
    if (after == i) return false;
    i = after;
  }
  return i == body.size();
}

}  // namespace

// Only Other shows its detail; the text for Corrupt is fixed, so the detail does not reach the
// reader.
std::string failure_message(const Failure& f) {
  switch (f.kind) {
    case FailureKind::Offline:
      return "無法連線，請檢查網路後再試";
    case FailureKind::HttpStatus:
      return fmt::format("伺服器傳回錯誤（HTTP {}）", f.status.value_or(0));
    case FailureKind::Corrupt:
      return "下載的資料損壞或格式不符";
    case FailureKind::Other:
      return f.detail.value_or("未知錯誤");
  }
  return "未知錯誤";
}

Status check_eq_range(double preamp_db,
                      const std::vector<std::tuple<std::string, double, double, double>>& filters) {
  // The preamp and the gains are limited in both directions, while frequency and Q need only be
  // finite. With no filters the preamp alone decides.
  auto fits = [](double db) { return std::isfinite(db) && std::fabs(db) <= kMaxGainDb; };
  bool ok = fits(preamp_db);
  for (const auto& f : filters) {
    ok = ok && fits(std::get<2>(f)) && std::isfinite(std::get<1>(f)) &&
         std::isfinite(std::get<3>(f));
  }
  if (!ok) return err("耳機曲線的增益超出等化器範圍（±24 dB）");
  return {};
}

void fetch(const std::shared_ptr<OnlineServices>& services, std::string url, FetchLimits limits,
           std::function<void(std::variant<std::string, Failure>)> done) {
  HttpRequest r;
  r.url = std::move(url);
  r.max_bytes = limits.max_bytes;
  r.timeout = limits.timeout;
  r.low_speed_bytes = limits.low_speed_bytes;
  r.low_speed_time = limits.low_speed_time;
  services->send_ungated(std::move(r), [done = std::move(done)](Result<HttpOutcome> o) {
    if (!o) return done(other(o.error()));
    if (auto* f = std::get_if<TransportFailure>(&*o)) {
      // A timeout counts as offline only if no response head arrived. After that the server was
      // reached, and the transport's own text is reported instead.
      const bool offline = f->kind == TransportKind::Connect ||
                           (f->kind == TransportKind::Timeout && !f->head_received);
      if (offline) return done(Failure{FailureKind::Offline, std::nullopt, std::nullopt});
      return done(other(f->text));
    }
    auto& resp = std::get<HttpResponse>(*o);
    if (resp.status < 200 || resp.status > 299) {
      return done(
          Failure{FailureKind::HttpStatus, static_cast<uint16_t>(resp.status), std::nullopt});
    }
    done(std::move(resp.body));
  });
}

// Gives the bytes, none if there is no such file, or an error. An empty file is present and gives
// an empty string, not none.
Result<std::optional<std::string>> read_cached(std::string_view folder, std::string_view name) {
  const std::string path = fmt::format("{}/{}", folder, name);
  if (!files::link_status(path)) {
    // Saved at once, as later calls may change errno. ENOENT also covers a missing folder.
    const int e = errno;
    if (e == ENOENT) return std::optional<std::string>();
    return err(files::errno_text(e));
  }
  files::FileBytes bytes = files::read_regular_file(path, kMaxCachedBytes);
  if (bytes.failure) {
    switch (*bytes.failure) {
      case files::ReadFailure::System:
        return err(bytes.error);
      case files::ReadFailure::NotRegular:
        return err("not a regular file");
      case files::ReadFailure::TooLarge:
        return err("file too large");
    }
  }
  return std::optional<std::string>(std::string(bytes.bytes.begin(), bytes.bytes.end()));
}

std::optional<Failure> write_cache_atomic(std::string_view folder, std::string_view name,
                                          std::string_view bytes) {
  if (Status made = files::make_private_dirs(folder); !made) {
    return other(fmt::format("create cache dir: {}", made.error()));
  }
  const std::string target = fmt::format("{}/{}", folder, name);
  const size_t dot = name.rfind('.');
  // The temporary file shares the target's folder because a rename replaces a file in one step
  // only within one file system. "params-x.json" is written through "params-x.tmp", so names that
  // differ only in extension share one temporary file.
  const std::string tmp =
      fmt::format("{}/{}.tmp", folder, dot == std::string_view::npos ? name : name.substr(0, dot));
  files::UniqueFd fd = files::create_private_for_write(tmp);
  if (!fd) return other(fmt::format("open tmp: {}", files::errno_text(errno)));
  if (Status written = files::write_all(fd, bytes); !written) {
    fd.reset();
    (void)files::remove_file(tmp);
    return other(fmt::format("write: {}", written.error()));
  }
  (void)files::sync_file(fd);
  // The result of the sync is ignored, so a failed sync does not fail the write. The file is
  // complete and closed before the rename gives it the final name.
  fd.reset();
  if (Status moved = files::rename_file(tmp, target); !moved) {
    (void)files::remove_file(tmp);
    return other(fmt::format("rename: {}", moved.error()));
  }
  return std::nullopt;
}

// A 64-bit FNV-1a hash, since ids may hold slashes and cannot serve as file names. Changing it
// would orphan the files already cached. Two ids can share a name, so a reader has to compare the
// id inside.
std::string params_file_name(std::string_view id) {
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : id) {
    // Without the cast, bytes above 0x7F would be sign-extended where char is signed and give
    // another name.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return fmt::format("params-{:016x}.json", hash);
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  StrictSax sax;
  // The last argument refuses text after the value. A syntax error goes to StrictSax::parse_error
  // and comes back as false, not as an exception.
  const bool ok = json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok || sax.duplicate) return std::nullopt;
  return std::move(sax.result);
}

std::optional<double> parse_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // from_chars takes no leading plus, so the sign is removed by hand. Only one is: "+-5" leaves
  // "-5", which decimal_grammar refuses.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Infinity and NaN pass in any letter case, so a caller that needs finite numbers must check for
  // them, as check_eq_range does.
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!decimal_grammar(body)) return std::nullopt;
  double v = 0;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large: infinity; too small: zero (the sign kept), as strtod would.
    const bool huge = body.find_first_of("123456789") < body.find_first_of("eE");
    v = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<std::string> utf8_problem(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::nullopt;
  // Steps over whole characters to the first bad one: for "ab" followed by the byte 0xFF the index
  // is 2.
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const size_t len = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
    // A len of 0 marks a byte that cannot start a character. The lead bits give only a length, so
    // is_valid_utf8 still judges the sequence; one cut off by the end is reported at its first
    // byte.
    if (len == 0 || i + len > bytes.size() || !text::is_valid_utf8(bytes.substr(i, len))) break;
    i += len;
  }
  return fmt::format("invalid utf-8 sequence from index {}", i);
}

}  // namespace kavro::online::catalog
