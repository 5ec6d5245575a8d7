#include "platform/shell/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace kavro::shell {
namespace {

using json = nlohmann::ordered_json;

// What a byte needs inside a string: 0 nothing, 'u' the \u00xx form, 'M' the
// start (or a stray part) of a multi-byte sequence, else the letter of its
// two-character escape.
constexpr std::array<char, 256> kByteKind = [] {
  std::array<char, 256> kind{};
  for (int c = 0; c < 0x20; ++c) kind[c] = 'u';
  kind['\b'] = 'b';
  kind['\t'] = 't';
  kind['\n'] = 'n';
  kind['\f'] = 'f';
  kind['\r'] = 'r';
  kind['"'] = '"';
  kind['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) kind[c] = 'M';
  return kind;
}();

// True when none of the eight bytes of `w` is a control character, a quote, a
// backslash or beyond ASCII.
inline bool plain_word(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t slash = w ^ (kOnes * '\\');
  const uint64_t flagged =
      ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w;
  return (flagged & kHigh) == 0;
}

inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `p` (whose first byte is
// beyond ASCII), or 0 when there is none: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t left = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !continuation(p[2])) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !continuation(p[2]) || !continuation(p[3])) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

// Escapes [p, end) into `out`, which has room for six bytes per input byte.
// Returns the end of what was written, or null when the text is not UTF-8.
char* escape_into(char* out, const unsigned char* p, const unsigned char* const end) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (p < end) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!plain_word(w)) break;
      std::memcpy(out, p, 8);
      out += 8;
      p += 8;
    }
    // Byte by byte up to and including the next byte that needs care.
    while (p < end) {
      const unsigned char c = *p;
      const char kind = kByteKind[c];
      if (kind == 0) {
        *out++ = static_cast<char>(c);
        ++p;
        continue;
      }
      if (kind == 'M') {
        const size_t n = utf8_sequence(p, end);
        if (n == 0) return nullptr;
        std::memcpy(out, p, n);
        out += n;
        p += n;
      } else if (kind == 'u') {
        std::memcpy(out, "\\u00", 4);
        out[4] = kHex[c >> 4];
        out[5] = kHex[c & 0xF];
        out += 6;
        ++p;
      } else {
        out[0] = '\\';
        out[1] = kind;
        out += 2;
        ++p;
      }
      break;
    }
  }
  return out;
}

bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

JsonTextWriter::JsonTextWriter(size_t expected_bytes) : chunk_(new char[kChunk]) {
  if (expected_bytes > 0) out_.reserve(expected_bytes);
}

JsonTextWriter::JsonTextWriter(std::string buffer)
    : out_(std::move(buffer)), chunk_(new char[kChunk]) {
  out_.clear();
}

JsonTextWriter::JsonTextWriter(Sink sink) : sink_(std::move(sink)), chunk_(new char[kChunk]) {}

void JsonTextWriter::emit(std::string_view text) {
  if (sink_) {
    if (!text.empty()) sink_(text);
    sunk_ += text.size();
  } else {
    out_.append(text);
  }
}

void JsonTextWriter::flush() {
  emit(std::string_view(chunk_.get(), used_));
  used_ = 0;
}

void JsonTextWriter::raw_long(std::string_view text) {
  flush();
  emit(text);
}

std::string JsonTextWriter::take() {
  flush();
  return std::move(out_);
}

void JsonTextWriter::integer(int64_t n) {
  char* out = room(24);
  used_ += static_cast<size_t>(std::to_chars(out, out + 24, n).ptr - out);
}

void JsonTextWriter::unsigned_integer(uint64_t n) {
  char* out = room(24);
  used_ += static_cast<size_t>(std::to_chars(out, out + 24, n).ptr - out);
}

void JsonTextWriter::number(double x) {
  if (!std::isfinite(x)) {
    null();
    return;
  }
  // nlohmann's own shortest-digits routine, so that every number reads as
  // nlohmann would write it ("2.0", "1e+300", "-0.0").
  char* out = room(64);
  used_ += static_cast<size_t>(nlohmann::detail::to_chars(out, out + 64, x) - out);
}

void JsonTextWriter::string(std::string_view s) {
  if (string_if_utf8(s)) return;
  // Rare: let nlohmann repair the text, so that the replacement characters
  // fall exactly where its own writer puts them.
  raw(json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace));
}

bool JsonTextWriter::string_if_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  if (s.size() <= kStringSlice) {
    char* const start = room(s.size() * 6 + 2);
    start[0] = '"';
    char* out = escape_into(start + 1, p, end);
    if (out == nullptr) return false;
    *out++ = '"';
    used_ += static_cast<size_t>(out - start);
    return true;
  }
  // A long text: checked whole first, then written a slice at a time, each
  // cut before a byte that starts a character.
  if (!is_utf8(s)) return false;
  raw('"');
  while (p < end) {
    size_t n = std::min(kStringSlice, static_cast<size_t>(end - p));
    while (p + n < end && (p[n] & 0xC0) == 0x80) --n;
    char* const start = room(n * 6);
    used_ += static_cast<size_t>(escape_into(start, p, p + n) - start);
    p += n;
  }
  raw('"');
  return true;
}

void JsonTextWriter::value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      null();
      return;
    case json::value_t::boolean:
      boolean(v.get_ref<const json::boolean_t&>());
      return;
    case json::value_t::number_integer:
      integer(v.get_ref<const json::number_integer_t&>());
      return;
    case json::value_t::number_unsigned:
      unsigned_integer(v.get_ref<const json::number_unsigned_t&>());
      return;
    case json::value_t::number_float:
      number(v.get_ref<const json::number_float_t&>());
      return;
    case json::value_t::string:
      string(v.get_ref<const json::string_t&>());
      return;
    case json::value_t::array: {
      const auto& items = v.get_ref<const json::array_t&>();
      raw('[');
      bool first = true;
      for (const json& item : items) {
        if (!first) raw(',');
        first = false;
        value(item);
      }
      raw(']');
      return;
    }
    case json::value_t::object: {
      const auto& members = v.get_ref<const json::object_t&>();
      raw('{');
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) raw(',');
        first = false;
        string(key);
        raw(':');
        value(item);
      }
      raw('}');
      return;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  // Kinds no reply holds; nlohmann writes them its own way.
  raw(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string RawJson::joined() {
  if (!source) return text;
  std::string out(source->size(), '\0');
  out.resize(source->write(out.data(), out.size()));
  return out;
}

json reply_json(ReplyValue value) {
  if (auto* raw = std::get_if<RawJson>(&value)) {
    return raw->source ? json::parse(raw->joined()) : json::parse(raw->text);
  }
  return std::get<json>(std::move(value));
}

std::string json_text(const json& value) {
  JsonTextWriter writer;
  writer.value(value);
  return writer.take();
}

}  // namespace kavro::shell
