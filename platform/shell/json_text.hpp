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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace kavro::shell {

class JsonTextWriter {
 public:
  // `expected_bytes`: room made up front for the whole text.
  explicit JsonTextWriter(size_t expected_bytes = 0);
  // Writes into `buffer`'s memory (emptied first, its capacity kept), so a
  // caller that writes long texts again and again need not fault in fresh
  // pages each time.
  explicit JsonTextWriter(std::string buffer);
  // Hands the text to `sink` a piece at a time, in order, instead of
  // keeping it (for a caller that stores it in memory of its own); take()
  // then hands over the rest and returns an empty string.
  using Sink = std::function<void(std::string_view)>;
  explicit JsonTextWriter(Sink sink);

  // A whole value.
  void value(const nlohmann::ordered_json& v);

  // Pieces. The caller supplies the structure (brackets, commas, and keys
  // through `string` or, already escaped, through `raw`).
  void raw(std::string_view text) {
    if (text.size() > kChunk / 2) return raw_long(text);
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }
  void raw(char c) {
    *room(1) = c;
    ++used_;
  }
  void string(std::string_view s);
  void integer(int64_t n);
  void unsigned_integer(uint64_t n);
  void number(double x);  // null when not finite
  void boolean(bool b) { raw(b ? std::string_view("true") : std::string_view("false")); }
  void null() { raw(std::string_view("null")); }

  size_t size() const { return (sink_ ? sunk_ : out_.size()) + used_; }
  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  // Text is gathered in a small buffer and appended to `out_` a chunk at a
  // time: the large text is then written once, never cleared first.
  static constexpr size_t kChunk = size_t{64} << 10;
  // The longest string written in one piece: each byte becomes at most six.
  static constexpr size_t kStringSlice = (kChunk - 2) / 6;

  // A pointer to at least `n` (<= kChunk) writable bytes.
  char* room(size_t n) {
    if (kChunk - used_ < n) flush();
    return chunk_.get() + used_;
  }
  void flush();
  void raw_long(std::string_view text);
  // False when `s` is not UTF-8; nothing is written then.
  bool string_if_utf8(std::string_view s);

  void emit(std::string_view text);

  std::string out_;
  Sink sink_;
  size_t sunk_ = 0;  // bytes handed to sink_
  std::unique_ptr<char[]> chunk_;
  size_t used_ = 0;
};

// JSON text already written in the form above (a long list written straight
// from its records), put into a reply as it stands.
struct RawJson {
  RawJson() = default;
  explicit RawJson(std::string written, std::function<void(std::string&&)> recycled = {})
      : text(std::move(written)), recycle(std::move(recycled)) {}

  std::string text;
  // When set, handed the text's buffer back once the reply has been sent (or
  // dropped), so its memory can serve the next reply.
  std::function<void(std::string&&)> recycle;
  // A long text may instead be written as it is sent, from memory of its
  // own: `source` hands it out in order, a buffer at a time, and is let go
  // (with that memory) once the reply has been sent or dropped.
  class Source {
   public:
    virtual ~Source() = default;
    // The whole text's length.
    virtual size_t size() const = 0;
    // Writes the next bytes of the text to `out`, at most `room` and as many
    // as are left up to that; returns how many.
    virtual size_t write(char* out, size_t room) = 0;
  };
  std::shared_ptr<Source> source;

  size_t size() const { return source ? source->size() : text.size(); }
  // The whole text (a source is read to its end).
  std::string joined();
};

// A reply's value: a JSON value, or its text already written.
using ReplyValue = std::variant<nlohmann::ordered_json, RawJson>;

// The value of a reply as a JSON value; text is parsed (for callers inside
// the program and tests that look into a reply).
nlohmann::ordered_json reply_json(ReplyValue value);

// The compact text of `value`, identical to nlohmann's dump with the replace
// error handler.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace kavro::shell
