// The bridge's JSON writer against nlohmann's own dump with the replace error
// handler, which it must match byte for byte: random strings of every escape
// class and of broken UTF-8, numbers of every kind, and random nested values.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/bridge_server.hpp"
#include "platform/shell/json_text.hpp"

namespace kavro::shell {
namespace {

using json = nlohmann::ordered_json;

std::string reference(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    out += ' ';
  }
  return out;
}

// Compares one value; reports at most a few mismatches in full.
class Differ {
 public:
  void check(const json& v) {
    ++checked_;
    const std::string want = reference(v);
    const std::string got = json_text(v);
    if (got == want) return;
    if (++failures_ <= 5) {
      ADD_FAILURE() << "value bytes: " << hex(want) << "\nnlohmann: " << want << "\nwriter:   " << got;
    }
  }
  ~Differ() { EXPECT_EQ(failures_, 0) << "of " << checked_ << " values"; }

 private:
  size_t checked_ = 0;
  size_t failures_ = 0;
};

void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strings built from pieces of every class the writer treats apart.
class Strings {
 public:
  explicit Strings(uint64_t seed) : rng_(seed) {}

  std::string make(bool allow_invalid) {
    std::string s;
    const int pieces = static_cast<int>(pick(12));
    for (int i = 0; i < pieces; ++i) piece(s, allow_invalid);
    return s;
  }

  std::string random_bytes() {
    std::string s(pick(24), '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  uint64_t pick(uint64_t n) { return rng_() % n; }

 private:
  void piece(std::string& s, bool allow_invalid) {
    static const char* const kInvalid[] = {
        "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xc2", "\xdf", "\xe0\x80\x80", "\xe0\x9f\xbf",
        "\xe0\xa0", "\xed\xa0\x80", "\xed\xbf\xbf", "\xef\xbf", "\xf0\x80\x80\x80",
        "\xf0\x8f\xbf\xbf", "\xf0\x90\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8", "\xfe",
        "\xff", "\xe2\x82", "\xe2\x28\xa1", "\xf0\x28\x8c\xbc", "\xc3\x28",
    };
    static const uint32_t kEdges[] = {0x7F,   0x80,   0x7FF,  0x800,   0xD7FF,  0xE000,
                                      0xFFFD, 0xFFFF, 0x10000, 0x10FFFF, 0x2028, 0x2029};
    switch (pick(allow_invalid ? 8 : 7)) {
      case 0:
      case 1: {  // a run of plain ASCII, long enough to cross word boundaries
        const size_t n = pick(40);
        for (size_t i = 0; i < n; ++i) s += static_cast<char>(0x20 + pick(0x5F));
        break;
      }
      case 2:  // a control character, a quote, a backslash, DEL or a slash
        s += static_cast<char>(pick(0x20));
        break;
      case 3:
        s += "\"\\/\x7f"[pick(4)];
        break;
      case 4: {  // any code point outside the surrogates
        uint32_t cp = static_cast<uint32_t>(pick(0x110000));
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        append_utf8(s, cp);
        break;
      }
      case 5:
        append_utf8(s, kEdges[pick(std::size(kEdges))]);
        break;
      case 6:  // a code point in each encoded length
        append_utf8(s, static_cast<uint32_t>(0x80 + pick(0x780)));
        append_utf8(s, static_cast<uint32_t>(0x3000 + pick(0x100)));
        append_utf8(s, static_cast<uint32_t>(0x1F300 + pick(0x100)));
        break;
      default:
        s += kInvalid[pick(std::size(kInvalid))];
        break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(BridgeJsonText, StringsMatchNlohmannForEveryEscapeAndBrokenUtf8) {
  Differ differ;
  // Each escape alone, and every single byte.
  for (int c = 0; c < 256; ++c) {
    differ.check(json(std::string(1, static_cast<char>(c))));
    differ.check(json("ab" + std::string(1, static_cast<char>(c)) + "cdefghijkl"));
  }
  // A special byte at every position of a run, so the word-wise scan meets it
  // at every offset.
  for (size_t at = 0; at < 40; ++at) {
    for (const char* special : {"\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9", "\xc3", "\xff"}) {
      std::string s(40, 'x');
      s.insert(at, special);
      differ.check(json(s));
    }
  }
  Strings strings(20240611);
  // Long texts, written in slices: characters of every length straddle the
  // cuts, and a broken byte sits near the end of one of them.
  for (int i = 0; i < 60; ++i) {
    std::string s;
    while (s.size() < 30'000 + static_cast<size_t>(i) * 997) s += strings.make(i % 3 == 0);
    differ.check(json(s));
    for (const char* piece : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5", "\n"}) {
      std::string t(10'900 + static_cast<size_t>(i), 'a');
      for (int k = 0; k < 4000; ++k) t += piece;
      differ.check(json(t));
    }
  }
  for (int i = 0; i < 200'000; ++i) {
    differ.check(json(strings.make(i % 2 == 0)));
    differ.check(json(strings.random_bytes()));
  }
}

TEST(BridgeJsonText, NumbersMatchNlohmann) {
  Differ differ;
  std::mt19937_64 rng(7);
  // Every kind of double: random bit patterns (subnormals, NaNs and
  // infinities among them), short decimals, whole numbers, and edges.
  for (int i = 0; i < 2'000'000; ++i) differ.check(json(std::bit_cast<double>(rng())));
  for (int i = 0; i < 200'000; ++i) {
    const auto n = static_cast<int64_t>(rng() % 2'000'001) - 1'000'000;
    differ.check(json(static_cast<double>(n) / 10.0));
    differ.check(json(static_cast<double>(n) / 1000.0));
    differ.check(json(static_cast<double>(n) * 1e15));
    differ.check(json(static_cast<double>(n)));
  }
  for (const double x :
       {0.0, -0.0, 1.0, -1.0, 0.1, 1e-5, 1e-4, 1e15, 1e16, 1e17, 1e21, 1e22, 1e300, 2.5e-308,
        std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(), std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::epsilon(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    differ.check(json(x));
  }
  // Integers, signed and unsigned, across the whole range.
  for (int i = 0; i < 200'000; ++i) {
    const uint64_t bits = rng() >> (rng() % 64);
    differ.check(json(bits));
    differ.check(json(static_cast<int64_t>(bits)));
    differ.check(json(-static_cast<int64_t>(bits >> 1)));
  }
  for (const int64_t n : {int64_t{0}, int64_t{-1}, int64_t{9}, int64_t{10}, int64_t{-10},
                          std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    differ.check(json(n));
  }
  differ.check(json(std::numeric_limits<uint64_t>::max()));
}

json random_value(std::mt19937_64& rng, Strings& strings, int depth) {
  const uint64_t kind = rng() % (depth > 4 ? 7 : 9);
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<int64_t>(rng()) >> (rng() % 64);
    case 3:
      return rng() >> (rng() % 64);
    case 4:
      return rng() % 4 == 0 ? std::bit_cast<double>(rng())
                            : static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000) / 8;
    case 5:
    case 6:
      return strings.make(rng() % 8 == 0);
    case 7: {
      json a = json::array();
      const uint64_t n = rng() % 6;
      for (uint64_t i = 0; i < n; ++i) a.push_back(random_value(rng, strings, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      const uint64_t n = rng() % 6;
      for (uint64_t i = 0; i < n; ++i) {
        o[strings.make(rng() % 8 == 0)] = random_value(rng, strings, depth + 1);
      }
      return o;
    }
  }
}

TEST(BridgeJsonText, NestedValuesMatchNlohmann) {
  Differ differ;
  differ.check(json::object());
  differ.check(json::array());
  differ.check(json::array({json::object(), json::array(), nullptr}));
  differ.check(json::binary({1, 2, 3}, 7));
  std::mt19937_64 rng(99);
  Strings strings(5);
  for (int i = 0; i < 20'000; ++i) differ.check(random_value(rng, strings, 0));
}

TEST(BridgeJsonText, TheBridgeWritesTheSameTextAndPiecesJoinUp) {
  const json reply = {{"id", 3}, {"ok", true}, {"value", {{"t\xff", {1.5, -2, "\n"}}}}};
  EXPECT_EQ(bridge_json_text(reply), reference(reply));

  // Written piece by piece into one buffer that has to grow many times.
  JsonTextWriter w(1);
  w.raw('[');
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) w.raw(',');
    w.raw(R"({"n":)");
    w.integer(-i);
    w.raw(R"(,"u":)");
    w.unsigned_integer(static_cast<uint64_t>(i) << 40);
    w.raw(R"(,"x":)");
    w.number(i % 3 == 0 ? NAN : i / 4.0);
    w.raw(R"(,"s":)");
    w.string(i % 7 == 0 ? std::string("bad \xc3") : "row " + std::to_string(i));
    w.raw(R"(,"b":)");
    w.boolean(i % 2 == 0);
    w.raw(R"(,"z":)");
    w.null();
    w.raw('}');
  }
  w.raw(']');
  json expected = json::array();
  for (int i = 0; i < 1000; ++i) {
    expected.push_back({{"n", -i},
                        {"u", static_cast<uint64_t>(i) << 40},
                        {"x", i % 3 == 0 ? NAN : i / 4.0},
                        {"s", i % 7 == 0 ? std::string("bad \xc3") : "row " + std::to_string(i)},
                        {"b", i % 2 == 0},
                        {"z", nullptr}});
  }
  const size_t size = w.size();
  const std::string text = w.take();
  EXPECT_EQ(text.size(), size);
  EXPECT_EQ(text, reference(expected));
}

TEST(BridgeJsonText, AWriterWithASinkHandsOverTheSameTextInOrder) {
  // Long pieces pass the gathering buffer by; short ones fill it many times.
  const std::string long_text(100'000, 'a');
  const std::string long_string = "\"quoted\" " + std::string(70'000, 'z') + "\n";
  const auto write = [&](JsonTextWriter& w) {
    w.raw('[');
    for (int i = 0; i < 5000; ++i) {
      w.string("row " + std::to_string(i));
      w.raw(',');
    }
    w.string(long_string);
    w.raw(',');
    w.raw(long_text);
    w.raw(']');
  };
  JsonTextWriter kept;
  write(kept);
  std::string handed;
  size_t pieces = 0;
  JsonTextWriter sunk([&](std::string_view piece) {
    handed.append(piece);
    ++pieces;
  });
  write(sunk);
  const size_t size = sunk.size();
  EXPECT_EQ(sunk.take(), "");
  const std::string expected = kept.take();
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(handed, expected);
  EXPECT_GT(pieces, 2u);
}

}  // namespace
}  // namespace kavro::shell
