// Compact JSON text for the bridge, written without nlohmann's per-byte
// serializer. The output is byte for byte what
//   value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
// gives: no spaces, keys in their stored order, the same escapes (\" \\ \b \f
// \n \r \t, \u00xx for the other control characters), text beyond ASCII kept
// as it is, NaN and infinities as null, floating point numbers in nlohmann's
// own shortest form, and a string that is not UTF-8 repaired with U+FFFD the
// way nlohmann repairs it.
//
// JsonTextWriter also lets a caller write a value piece by piece (a long list
// straight from its records) into the same buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavro::shell {

class JsonTextWriter {
 public:
  explicit JsonTextWriter(size_t expected_bytes = 256);

  // A whole value.
  void value(const nlohmann::ordered_json& v);

  // Pieces. The caller supplies the structure (brackets, commas, keys as
  // text already escaped via `raw`).
  void raw(std::string_view text) {
    char* out = room(text.size());
    std::memcpy(out, text.data(), text.size());
    len_ += text.size();
  }
  void raw(char c) {
    *room(1) = c;
    ++len_;
  }
  void string(std::string_view s);
  void integer(int64_t n);
  void unsigned_integer(uint64_t n);
  void number(double x);  // null when not finite
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void null() { raw(std::string_view("null")); }

  size_t size() const { return len_; }
  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  // A pointer to at least `n` writable bytes at the end of the text.
  char* room(size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(size_t n);
  // False when `s` is not UTF-8; nothing is written then.
  bool string_if_utf8(std::string_view s);

  std::string buf_;
  size_t len_ = 0;
};

// The compact text of `value`, identical to nlohmann's dump with the replace
// error handler.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace kavro::shell
