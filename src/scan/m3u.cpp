/*
 * Converts playlist text into entries and back. parse() goes line by line, holding the latest
 * EXTINF data until the next line either takes it or discards it, and sends path lines through URL
 * decoding, slash conversion, joining to the base and normalisation. serialize() writes the
 * reverse form and picks a plain path or a file URL for each entry; export_entry() prepares
 * entries for it. Nothing is kept between calls.
 */
#include "src/scan/m3u.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/common/text.hpp"
#include "src/scan/tag_values.hpp"

namespace kavro::scan::m3u {
namespace {

struct Pending {
  std::optional<std::string> title;
  std::optional<int32_t> duration;
};

// A decimal int32 with an optional sign and nothing else.
std::optional<int32_t> parse_duration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
    // Stopping here keeps the int64 from overflowing on long digit strings. The limit is one above
    // the int32 maximum so that "-2147483648" gets through; the same digits without the minus are
    // refused by the range check below.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Percent escapes become bytes; a "%" without two hex digits after it stays.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so "%4" at the end of the text is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Decoded bytes are not scanned again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The path of a "file:" URL: the host (after two slashes) dropped, escapes
// decoded, bytes read as UTF-8.
std::string url_path(std::string_view piece) {
  std::string_view rest = piece;
  rest.remove_prefix(rest.starts_with("file://") ? 7 : 5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
      rest.remove_prefix(slash);
    }
  }
  // Decoding comes first because one character may be spread over several escapes: "%C3%A9" is
  // valid UTF-8 only once both bytes are joined.
  return text::utf8_lossy(percent_decode(rest));
}

// A letter and a colon are enough, so "C:x" counts as absolute as well as "C:/x". Backslashes must
// already be slashes here, which parse() sees to.
bool is_absolute(std::string_view p) {
  if (p.starts_with('/')) return true;
  const auto c0 = static_cast<unsigned char>(p.size() >= 2 ? p[0] : 0);
  return p.size() >= 2 && ((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z')) && p[1] == ':';
}

// Works on the text alone: "/a/./b//../c" becomes "/a/c". A ".." with nothing left to remove is
// dropped, so "../x" becomes "x". The result is empty when no part remains and there is no leading
// slash, as for "."; parse() treats that as a line without a path.
std::string normalise(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

Parsed parse(std::string_view text, std::string_view base) {
  // A byte order mark left in place would hide the "#" of the first line, and "#EXTM3U" would be
  // taken for a path.
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Parsed out;
  // Describes only the line right after an EXTINF line. A blank line or another "#" line clears
  // it, and a second EXTINF replaces it.
  std::optional<Pending> pending;
  size_t start = 0;
  for (;;) {
    const size_t lf = text.find('\n', start);
    std::string_view piece =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = trim_ws(piece);

    if (piece.empty()) {
      pending.reset();
    } else if (piece.starts_with('#')) {
      if (piece.starts_with("#EXTINF:")) {
        const std::string_view rest = piece.substr(8);
        const size_t comma = rest.find(',');
        Pending p;
        // Without a comma, substr() takes the whole rest as the duration. "#EXTINF:123,Song" gives
        // 123 and "Song"; "#EXTINF:12.5,Song" keeps the title but has no duration, since "." is
        // not a digit.
        p.duration = parse_duration(rest.substr(0, comma));
        if (comma != std::string_view::npos && comma + 1 < rest.size()) {
          p.title = std::string(rest.substr(comma + 1));
        }
        pending = std::move(p);
      } else {
        pending.reset();
      }
    } else {
      std::string path = piece.starts_with("file:") ? url_path(piece) : std::string(piece);
      for (char& ch : path) {
        if (ch == '\\') ch = '/';
      }
      // Trimmed a second time because decoding may have produced blanks at the ends.
      std::string trimmed(trim_ws(path));
      std::string normalised;
      if (!trimmed.empty()) {
        // With base "/m/lists", "../a.flac" becomes "/m/lists/../a.flac", which normalise() turns
        // into "/m/a.flac".
        if (!is_absolute(trimmed) && !base.empty()) trimmed = fmt::format("{}/{}", base, trimmed);
        normalised = normalise(trimmed);
      }
      if (normalised.empty()) {
        out.unparseable.emplace_back(piece);
      } else {
        M3uEntry e{std::move(normalised), std::nullopt, std::nullopt};
        if (pending) {
          e.title = std::move(pending->title);
          e.duration = pending->duration;
        }
        out.entries.push_back(std::move(e));
      }
      // Cleared even after a line that was set aside, so its title cannot end up on the next path.
      pending.reset();
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

bool is_c0_or_del(unsigned char ch) { return ch < 0x20 || ch == 0x7F; }

// The EXTINF text with every control character (C0, DEL and the C1 range
// U+0080..U+009F) turned into a space: a line break in a title would
// otherwise end the line and make the rest a path line.
void append_display_text(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (is_c0_or_del(ch)) {
      out += ' ';
    } else if (ch == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      // In UTF-8 these characters take two bytes, so the second is skipped and U+0085 becomes one
      // space. Other characters led by 0xC2, such as U+00A9, are copied.
      ++i;
    } else {
      out += text[i];
    }
  }
}

// Whether the path holds a control character: written as it is, a line
// break would end its line (and a CR before it would be dropped).
bool needs_url(std::string_view path) {
  return std::any_of(path.begin(), path.end(),
                     [](char ch) { return is_c0_or_del(static_cast<unsigned char>(ch)); });
}

// A "file://" URL of the path: every byte but the unreserved characters
// and "/" percent-escaped, which the reader decodes back byte for byte.
void append_file_url(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "file://";
  for (const char c : path) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex. A line
    // feed, 0x0A, is written as "%0A".
    const auto ch = static_cast<unsigned char>(c);
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                       ch == '~' || ch == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
}

}  // namespace

std::string serialize(const std::vector<M3uEntry>& entries) {
  std::string out = "#EXTM3U\n";
  for (const auto& e : entries) {
    out += fmt::format("#EXTINF:{},", e.duration.value_or(-1));
    append_display_text(out, e.title ? std::string_view(*e.title) : file_name(e.path));
    out += '\n';
    if (needs_url(e.path)) {
      append_file_url(out, e.path);
    } else {
      out += e.path;
    }
    out += '\n';
  }
  return out;
}

M3uEntry export_entry(std::string_view path, const std::optional<std::string>& title,
                      double duration) {
  M3uEntry e;
  e.path = std::string(path);
  e.title = title ? *title : std::string(file_name(path));
  e.duration = -1;
  // Refuses NaN, infinities, zero and negatives, which keep -1. A positive length under half a
  // second passes and rounds to 0.
  if (std::isfinite(duration) && duration > 0.0) {
    const double r = std::round(duration);
    // The bound is tested before the cast because converting a double that does not fit an int32
    // is undefined.
    e.duration = r >= 2147483647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(r);
  }
  return e;
}

std::string unparseable_report(std::string_view line) {
  return fmt::format("(unparseable) {}", line);
}

}  // namespace kavro::scan::m3u
