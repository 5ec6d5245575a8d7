// Smart rules against an independent interpreter: random small libraries
// with awkward values (absent and blank artists, LIKE wildcards and quotes in
// titles, accented letters, mixed-case extensions, absent dates) and random
// rules, evaluated once by the library's SQL and once by the plain rules
// below, which follow the field, operator and order tables directly. Both
// must select the same tracks in the same order and count the same number;
// a rule the interpreter finds invalid must be refused with the same text.
//
// KAVRO_SMART_ORACLE_SEEDS=N runs N seeds instead of the fixed few.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/library/library_db.hpp"
#include "src/library/smart_counts.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using Json = nlohmann::ordered_json;
using Text = std::optional<std::string>;

// An albums row as the interpreter sees it. display goes to the display_title_override column and,
// when set, replaces the title.
struct OAlbum {
  int64_t id;
  std::string title;
  Text artist;
  std::optional<int64_t> year;
  Text display;
};

// A tracks row. The optional members are written as NULL when absent; an absent added falls back
// to mtime wherever it is read.
struct OTrack {
  int64_t id;
  std::string path;
  Text title, artist, genre, composer;
  std::optional<int64_t> album;
  int64_t rating, favorite, play_count, sr, bits, ch, missing, mtime;
  std::optional<int64_t> last_played, added;
  double duration;
};

// ---- the interpreter -------------------------------------------------------

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// Folds A to Z only and works byte by byte, as SQLite's LIKE and NOCASE do by default. The bytes
// of É pass unchanged, so "Élan" and "élan" stay different.
std::string ascii_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}
// SQLite's TRIM: spaces only.
std::string trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}
// Unicode White_Space, as far as the generator uses it.
std::string trim_white(std::string s) {
  // Strings and not chars, because the last two take several bytes in UTF-8.
  const std::vector<std::string> ws = {" ", "\t", "\n", "\u00A0", "\u3000"};
  bool changed = true;
  // Removing one kind can uncover another, so passes repeat until one removes nothing; " \t "
  // needs this to become empty.
  while (changed) {
    changed = false;
    for (const auto& w : ws) {
      if (s.starts_with(w)) s.erase(0, w.size()), changed = true;
      if (s.size() >= w.size() && s.ends_with(w)) s.erase(s.size() - w.size()), changed = true;
    }
  }
  return s;
}
// Lower case for the few letters beyond ASCII the generator uses.
std::string unicode_lower(std::string s) {
  s = ascii_fold(s);
  const std::pair<std::string, std::string> map[] = {{"É", "é"}, {"Ä", "ä"}, {"Ü", "ü"}};
  for (const auto& [up, low] : map) {
    // The search resumes at the replaced spot, and it ends because the lower-case letter never
    // contains the upper-case one.
    for (size_t at = s.find(up); at != std::string::npos; at = s.find(up, at)) s.replace(at, up.size(), low);
  }
  return s;
}

// The order of SQLite's NOCASE: folded bytes first, then the shorter string, so "Blue" comes
// before "blue note".
int nocase_cmp(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, the bytes of É would be negative and sort before every ASCII letter;
    // SQLite compares them as unsigned.
    const auto x = static_cast<unsigned char>(fold(a[i]));
    const auto y = static_cast<unsigned char>(fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The library in memory, plus the values a rule reads that are not plain columns. It is the source
// for both sides: store() writes it to the database and the interpreter reads it directly.
struct Oracle {
  std::vector<OAlbum> albums;
  std::vector<OTrack> tracks;

  // Points into albums, so the result holds only while that vector is unchanged. Null for a track
  // without an album.
  const OAlbum* album_of(const OTrack& t) const {
    if (!t.album) return nullptr;
    for (const auto& a : albums) {
      if (a.id == *t.album) return &a;
    }
    return nullptr;
  }
  Text artist(const OTrack& t) const {
    // A missing artist or one of spaces only falls back to the album's, which is returned as it
    // is, even blank or absent. A lone tab is not blank here, so it stays the track's artist.
    if (t.artist && !trim_spaces(*t.artist).empty()) return t.artist;
    const OAlbum* a = album_of(t);
    return a ? a->artist : std::nullopt;
  }
  Text album_title(const OTrack& t) const {
    const OAlbum* a = album_of(t);
    if (!a) return std::nullopt;
    return a->display ? a->display : Text(a->title);
  }
  // Expects a name from kText; any other would be answered with the composer.
  Text text_of(const std::string& field, const OTrack& t) const {
    if (field == "title") return t.title;
    if (field == "artist") return artist(t);
    if (field == "album") return album_title(t);
    if (field == "albumArtist") return album_of(t) ? album_of(t)->artist : std::nullopt;
    if (field == "genre") return t.genre;
    return t.composer;
  }
  std::optional<double> number_of(const std::string& field, const OTrack& t) const {
    // Absent both when there is no album and when the album has no year. The other numbers always
    // exist.
    if (field == "year") return album_of(t) && album_of(t)->year ? std::optional<double>(*album_of(t)->year) : std::nullopt;
    if (field == "rating") return t.rating;
    if (field == "playCount") return t.play_count;
    if (field == "sampleRate") return t.sr;
    if (field == "bitDepth") return t.bits;
    if (field == "channels") return t.ch;
    return t.duration;
  }
};

// These lists choose the branch in accepts, condition_error, matches and make_condition, so a new
// field belongs in kAllFields and in the list for its kind.
const std::vector<std::string> kText = {"title", "artist", "album", "albumArtist", "genre", "composer"};
const std::vector<std::string> kNumber = {"year", "rating", "playCount", "sampleRate", "bitDepth", "channels", "duration"};
const std::vector<std::string> kAllFields = {"title", "artist", "album", "albumArtist", "genre", "composer", "year",
                                             "rating", "favorite", "playCount", "lastPlayedAt", "addedAt", "sampleRate",
                                             "bitDepth", "channels", "format", "duration", "fileMissing"};
const std::vector<std::string> kOps = {"contains", "notContains", "is", "isNot", "greaterThan",
                                       "lessThan", "between", "inLastDays", "isEmpty", "isNotEmpty"};
// "random" has no branch in sort_cmp; the test checks it by membership instead.
const std::vector<std::string> kSorts = {"title", "artist", "album", "year", "rating", "playCount",
                                         "lastPlayedAt", "addedAt", "duration", "random"};

bool in(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The table of which operator goes with which field. The generator uses it to build mostly valid
// conditions, and condition_error uses it to predict refusals.
bool accepts(const std::string& field, const std::string& op) {
  if (in(kText, field)) return in({"contains", "notContains", "is", "isNot", "isEmpty", "isNotEmpty"}, op);
  if (in(kNumber, field)) return in({"is", "isNot", "greaterThan", "lessThan", "between"}, op);
  if (field == "favorite" || field == "fileMissing") return op == "is";
  if (field == "lastPlayedAt") return in({"inLastDays", "isEmpty", "isNotEmpty"}, op);
  if (field == "addedAt") return op == "inLastDays";
  return op == "is" || op == "isNot";  // format
}

// Turns the JSON spelling into the one used in refusal texts: "notContains" becomes "NotContains".
std::string cap(std::string s) {
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Huge operands are clamped before the
// cast, because converting a double beyond int64_t is undefined; 1e300 becomes the largest
// integer.
int64_t round_sat(double v) {
  const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  if (r >= 9.3e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.3e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// The refusal text a condition earns, if any.
std::optional<std::string> condition_error(const Json& c) {
  const std::string field = c["field"], op = c["op"];
  // Comes before the operand checks, so a wrong operator that also lacks its value is reported as
  // a wrong operator.
  if (!accepts(field, op)) return fmt::format("operator {} cannot be used with field {}", cap(op), cap(field));
  auto num = [&](const char* key, const char* label) -> std::optional<std::string> {
    if (!c.contains(key)) return fmt::format("{} needs a {} value", cap(op), label);
    return std::nullopt;
  };
  if ((in(kText, field) && op != "isEmpty" && op != "isNotEmpty") || field == "format") {
    // Text made only of white space counts as missing, because nothing is left to search for.
    if (!c.contains("text") || trim_white(c["text"]).empty()) return cap(op) + " needs a text value";
    return std::nullopt;
  }
  if (in(kNumber, field)) {
    if (op == "between") {
      // With both bounds missing, the lower one is reported.
      if (auto e = num("num", "lower")) return e;
      return num("num2", "upper");
    }
    return num("num", "number");
  }
  if (field == "favorite" || field == "fileMissing") return num("num", "0/1");
  if (op == "inLastDays") {
    if (auto e = num("num", "days")) return e;
    const double d = c["num"];
    // The lower limit looks at the raw number and the upper one at the rounded number. So 0.99 is
    // refused though it would round to 1, while 36500.4 passes as 36500 and 36500.5 is refused as
    // 36501.
    if (d < 1) return std::string("in-the-last-N-days needs at least 1 day");
    if (round_sat(d) > 36500) return std::string("in-the-last-N-days cannot exceed 36500 days");
  }
  return std::nullopt;
}

// Expects a condition that condition_error accepts, since the operands are read without checking
// that they exist.
bool matches(const Oracle& o, const Json& c, const OTrack& t, int64_t now) {
  const std::string field = c["field"], op = c["op"];
  if (in(kText, field)) {
    // Absent text reads as empty, so a track without a title matches isEmpty and also notContains
    // and isNot.
    const std::string v = o.text_of(field, t).value_or("");
    if (op == "isEmpty") return trim_spaces(v).empty();
    if (op == "isNotEmpty") return !trim_spaces(v).empty();
    // Only the operand is trimmed, not the stored value: a title "  padded  " contains "padded"
    // but is not equal to it.
    const std::string needle = ascii_fold(trim_white(c["text"]));
    const std::string hay = ascii_fold(v);
    if (op == "contains") return hay.find(needle) != std::string::npos;
    if (op == "notContains") return hay.find(needle) == std::string::npos;
    if (op == "is") return hay == needle;
    return hay != needle;
  }
  if (in(kNumber, field)) {
    const auto v = o.number_of(field, t);
    if (!v) return false;  // only the year can be absent, and then nothing matches
    auto operand = [&](const char* key) {
      const double d = c[key];
      // A duration keeps its fraction, the other fields round first: rating is 2.5 asks for 3.
      return field == "duration" ? d : static_cast<double>(round_sat(d));
    };
    // Integer columns compare as integers; the operand is already whole.
    if (op == "is") return *v == operand("num");
    if (op == "isNot") return *v != operand("num");
    if (op == "greaterThan") return *v > operand("num");
    if (op == "lessThan") return *v < operand("num");
    const double a = operand("num"), b = operand("num2");
    // The bounds may come in either order and both are included: 5 and 2 select 2 to 5.
    return std::min(a, b) <= *v && *v <= std::max(a, b);
  }
  if (field == "favorite" || field == "fileMissing") {
    // Anything but zero means yes, so 0.2 and -3 ask for 1, while -0.0 asks for 0.
    const int64_t want = c["num"].get<double>() != 0 ? 1 : 0;
    return (field == "favorite" ? t.favorite : t.missing) == want;
  }
  if (field == "lastPlayedAt" || field == "addedAt") {
    const std::optional<int64_t> v = field == "lastPlayedAt" ? t.last_played : std::optional(t.added.value_or(t.mtime));
    if (op == "isEmpty") return !v;
    if (op == "isNotEmpty") return v.has_value();
    // The edge of the window is included, and a track never played falls outside it. 1.5 days
    // round to 2, which reaches back 172800 seconds. Dates after now also match, as there is no
    // upper bound.
    return v && *v >= now - round_sat(c["num"]) * 86400;
  }
  // format: the folded path ends with "." and the lower-cased extension.
  std::string ext = trim_white(c["text"]);
  while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  // The operand is lowered beyond ASCII but the path is not, so "ÉÄ" finds a file ending in .éä
  // and misses one ending in .ÉÄ.
  const std::string tail = ascii_fold("." + unicode_lower(ext));
  // The dot is part of the tail, so the folder flac.d does not count, nor does a name that merely
  // ends in the same letters.
  const bool ends = ascii_fold(t.path).ends_with(tail);
  return op == "is" ? ends : !ends;
}

bool rule_matches(const Oracle& o, const Json& rule, const OTrack& t, int64_t now) {
  const bool all = rule["matchAll"];
  // A rule without conditions selects the whole library, even with matchAll false, where the
  // return after the loop would give false.
  if (rule["nodes"].empty()) return true;
  for (const auto& node : rule["nodes"]) {
    bool hit;
    if (node["kind"] == "group") {
      const bool gall = node["matchAll"];
      // Starts at true for "all" and false for "any", so the first condition decides the result so
      // far.
      hit = gall;
      for (const auto& c : node["conditions"]) {
        const bool m = matches(o, c, t, now);
        hit = gall ? (hit && m) : (hit || m);
      }
    } else {
      hit = matches(o, node, t, now);
    }
    if (all && !hit) return false;
    if (!all && hit) return true;
  }
  // Reached when no node settled it: under "all" each of them hit, under "any" none did.
  return all;
}

// Negative: a before b.
int sort_cmp(const Oracle& o, const std::string& sort, bool desc, const OTrack& a, const OTrack& b) {
  auto with_nulls = [&](auto va, auto vb, auto cmp) {
    // An absent value goes last in both directions, because only the comparison of two present
    // values is turned round by desc.
    if (va.has_value() != vb.has_value()) return va.has_value() ? -1 : 1;
    if (!va) return 0;
    const int r = cmp(*va, *vb);
    return desc ? -r : r;
  };
  auto num_cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  int r = 0;
  if (sort == "title") r = with_nulls(a.title, b.title, nocase_cmp);
  if (sort == "artist") r = with_nulls(o.artist(a), o.artist(b), nocase_cmp);
  if (sort == "album") r = with_nulls(o.album_title(a), o.album_title(b), nocase_cmp);
  if (sort == "year") r = with_nulls(o.number_of("year", a), o.number_of("year", b), num_cmp);
  auto plain = [&](auto x, auto y) { return desc ? -num_cmp(x, y) : num_cmp(x, y); };
  if (sort == "rating") r = plain(a.rating, b.rating);
  if (sort == "playCount") r = plain(a.play_count, b.play_count);
  if (sort == "lastPlayedAt") r = with_nulls(a.last_played, b.last_played, num_cmp);
  // Uses the same fallback to mtime as the addedAt condition.
  if (sort == "addedAt") r = plain(a.added.value_or(a.mtime), b.added.value_or(b.mtime));
  if (sort == "duration") r = plain(a.duration, b.duration);
  if (r != 0) return r;
  // Ties go by ascending id even when desc is set. This leaves no two tracks equal, so there is
  // only one right order to compare with.
  return num_cmp(a.id, b.id);
}

// ---- generators ------------------------------------------------------------

struct Gen {
  // All random choices come from this one engine, in sequence. Adding or dropping a draw anywhere
  // changes what follows for that seed, both tracks and rules.
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  // Gives 0 to n - 1, so n must be at least 1.
  int upto(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(int percent) { return upto(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[static_cast<size_t>(upto(static_cast<int>(v.size())))]; }
};

// Pairs that differ only in ASCII case or only in É and é, the LIKE wildcards, quotes, a backslash
// and outer white space: the spots where SQL matching and plain comparison could part ways.
const std::vector<std::string> kWords = {
    "Rock", "rock", "ROCK", "Jazz", "50% off", "a_c", "abc", "back\\slash", "it's", "say \"hi\"",
    "Élan", "élan", "Straße", "  padded  ", "\tTab", "x", "Blue", "blue note", "%", "_", "ÄÜ"};
const std::vector<std::string> kExts = {"flac", "FLAC", "Flac", "mp3", "MP3", "dsf", "DSF", "wav",
                                        "m4a", "ÉÄ", "éä"};

Oracle make_library(Gen& g) {
  Oracle o;
  // From 1 to 12 albums with ids counting from 1, so the album id drawn for a track below always
  // exists.
  const int albums = 1 + g.upto(12);
  for (int i = 1; i <= albums; ++i) {
    OAlbum a{i, g.pick(kWords), std::nullopt, std::nullopt, std::nullopt};
    if (g.chance(70)) a.artist = g.pick(kWords);
    if (g.chance(70)) a.year = 1950 + g.upto(80);
    if (g.chance(20)) a.display = g.pick(kWords);
    o.albums.push_back(a);
  }
  // The first two give way to the album's artist; the tab does not.
  const std::vector<std::string> blank_artists = {"", "   ", "\t"};
  const int tracks = 30 + g.upto(171);
  for (int i = 1; i <= tracks; ++i) {
    OTrack t{};
    t.id = i;
    const std::string dir = g.chance(20) ? "/m/flac.d/" : (g.chance(30) ? "/m/Ünï/" : "/m/");
    // The number keeps paths distinct when the same word and extension are drawn again.
    t.path = fmt::format("{}{} {}.{}", dir, g.pick(kWords), i, g.pick(kExts));
    if (g.chance(85)) t.title = g.pick(kWords);
    // Half the tracks get a word, three in ten a blank artist and two in ten none.
    const int a = g.upto(10);
    if (a < 5) t.artist = g.pick(kWords);
    else if (a < 8) t.artist = g.pick(blank_artists);
    if (g.chance(60)) t.genre = g.pick(kWords);
    if (g.chance(40)) t.composer = g.pick(kWords);
    if (g.chance(85)) t.album = 1 + g.upto(albums);
    t.rating = g.upto(6);
    t.favorite = g.upto(2);
    t.play_count = g.upto(5);
    t.sr = g.pick(std::vector<int64_t>{0, 44100, 48000, 96000});
    t.bits = g.pick(std::vector<int64_t>{0, 16, 24});
    t.ch = g.upto(7);
    t.missing = g.chance(15) ? 1 : 0;
    t.mtime = 1'000'000 + g.upto(100) * 86'400;
    // Lands on a whole-day mark or one second to either side, so the edge of inLastDays gets
    // tested by the second.
    if (g.chance(60)) t.last_played = 1'000'000 + g.upto(100) * 86'400 + g.upto(3) - 1;
    if (g.chance(60)) t.added = 1'000'000 + g.upto(100) * 86'400;
    // Quarters are exact in binary, so testing a duration for equality is meaningful.
    t.duration = g.upto(600) + g.pick(std::vector<double>{0.0, 0.5, 0.25, 0.75});
    o.tracks.push_back(t);
  }
  return o;
}

// Doubles single quotes, so it's becomes 'it''s'. A backslash needs no care, as SQLite literals
// have no backslash escapes.
std::string sql_text(const Text& t) {
  if (!t) return "NULL";
  std::string out = "'";
  for (char c : *t) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}
template <class T>
std::string sql_opt(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "NULL";
}

void store(LibraryDb& db, const Oracle& o) {
  // Clears the previous seed's library. Tracks go first because they refer to albums.
  std::string sql = "DELETE FROM tracks; DELETE FROM albums;";
  for (const auto& a : o.albums) {
    sql += fmt::format("INSERT INTO albums (id, title, artist, year, display_title_override) VALUES ({}, {}, {}, {}, {});",
                       a.id, sql_text(a.title), sql_text(a.artist), sql_opt(a.year), sql_text(a.display));
  }
  for (const auto& t : o.tracks) {
    // Seventeen significant digits are enough to read back exactly the same double.
    sql += fmt::format(
        "INSERT INTO tracks (id, path, mtime, title, artist, album_id, duration, sr, bits, ch, rating, favorite, "
        "play_count, last_played_at, added_at, genre, composer, missing) VALUES "
        "({}, {}, {}, {}, {}, {}, {:.17g}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});",
        t.id, sql_text(t.path), t.mtime, sql_text(t.title), sql_text(t.artist), sql_opt(t.album), t.duration, t.sr,
        t.bits, t.ch, t.rating, t.favorite, t.play_count, sql_opt(t.last_played), sql_opt(t.added),
        sql_text(t.genre), sql_text(t.composer), t.missing);
  }
  db.with_conn([&](sqlite::Connection& c) { testing::exec_or_fail(c, sql); });
}

// Bends a stored value into a search text that is close to it; three times in seven it is left
// alone.
std::string mutate(Gen& g, std::string s) {
  switch (g.upto(7)) {
    case 0:
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    case 1:
      // Outer white space that a rule has to trim away, including a wide space beyond ASCII.
      s = "  " + s + "\u3000";
      break;
    case 2:
      // Cut inside the text, but never through a multi-byte letter.
      if (s.size() > 2 && std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; })) {
        // Drops the first and last character, so "Blue" becomes "lu": still contained in the value
        // but no longer equal to it.
        s = s.substr(1, s.size() - 2);
      }
      break;
    case 3:
      // These have to be taken literally; an unescaped % would match far too much.
      s += g.pick(std::vector<std::string>{"%", "_", "\\", "'"});
      break;
    default:
      break;
  }
  return s;
}

Json make_condition(Gen& g, const Oracle& o, int64_t now) {
  Json c;
  std::string field = g.pick(kAllFields);
  std::string op;
  // One time in twenty the operator is drawn without regard to the field, which usually earns a
  // refusal.
  if (g.chance(5)) {
    op = g.pick(kOps);
  } else {
    // Ends because every field accepts at least one operator.
    do op = g.pick(kOps); while (!accepts(field, op));
  }
  c["field"] = field;
  c["op"] = op;
  // Operands are taken from a real track of this library, so that conditions often match
  // something.
  const OTrack& t = g.pick(o.tracks);
  // The chances below 100 leave an operand out now and then, to reach the "needs a value"
  // refusals.
  if (in(kText, field) && g.chance(95)) {
    const Text v = o.text_of(field, t);
    c["text"] = mutate(g, v && g.chance(80) ? *v : g.pick(kWords));
    if (g.chance(3)) c["text"] = " \t ";
  } else if (field == "format" && g.chance(95)) {
    std::string ext = g.pick(kExts);
    c["text"] = g.pick(std::vector<std::string>{ext, "." + ext, " ..." + ext + " "});
  } else if (in(kNumber, field) && g.chance(97)) {
    const double base = o.number_of(field, t).value_or(2000);
    // Offsets around the rounding point: from a rating of 3, 3.49 goes back to 3 and 3.5 goes up
    // to 4. The huge ones test the clamping.
    const double off = g.pick(std::vector<double>{0, 0.5, -0.5, 1, -1, 0.49, 1e300, -1e300});
    c["num"] = base + off;
    // Built from base and not from num, so the second bound is often below the first.
    if (op == "between" && g.chance(95)) c["num2"] = base + g.pick(std::vector<double>{-3, 3, 0.5, 100});
  } else if ((field == "favorite" || field == "fileMissing") && g.chance(97)) {
    c["num"] = g.pick(std::vector<double>{0, 1, 0.2, -0.0, -3});
  } else if (op == "inLastDays" && g.chance(97)) {
    c["num"] = g.pick(std::vector<double>{0.5, 0.99, 1, 1.4, 1.5, 7, 30.5, 99, 36500.4, 36500.5, 1e9});
  }
  (void)now;
  return c;
}

Json make_rule(Gen& g, const Oracle& o, int64_t now) {
  Json rule;
  rule["matchAll"] = g.chance(50);
  Json nodes = Json::array();
  // Zero to eight nodes, so the rule without conditions comes up too.
  const int n = g.upto(9);
  for (int i = 0; i < n; ++i) {
    if (g.chance(25)) {
      Json group;
      group["kind"] = "group";
      group["matchAll"] = g.chance(50);
      Json conds = Json::array();
      // At least one condition, so an empty group is never generated.
      const int k = 1 + g.upto(4);
      for (int j = 0; j < k; ++j) conds.push_back(make_condition(g, o, now));
      group["conditions"] = conds;
      nodes.push_back(group);
    } else {
      Json c = make_condition(g, o, now);
      Json node;
      node["kind"] = "condition";
      node.update(c);
      nodes.push_back(node);
    }
  }
  rule["nodes"] = nodes;
  if (g.chance(30)) rule["limit"] = 1 + g.upto(40);
  rule["sort"] = g.pick(kSorts);
  rule["sortDesc"] = g.chance(50);
  return rule;
}

// Finds the first refusal in document order, going into groups as they come. The library has to
// report that same one when a rule has several faults.
std::optional<std::string> rule_error(const Json& rule) {
  for (const auto& node : rule["nodes"]) {
    if (node["kind"] == "group") {
      for (const auto& c : node["conditions"]) {
        if (auto e = condition_error(c)) return e;
      }
    } else if (auto e = condition_error(node)) {
      return e;
    }
  }
  return std::nullopt;
}

TEST(SmartRuleOracle, SqlAndTheInterpreterAgree) {
  int seeds = 6;
  // Text that is not a number gives 0 from atoi and so runs one seed.
  if (const char* env = std::getenv("KAVRO_SMART_ORACLE_SEEDS")) seeds = std::max(1, std::atoi(env));
  auto opened = LibraryDb::open(":memory:", testing::failing_probe());
  ASSERT_TRUE(opened.ok());
  LibraryDb& db = **opened;
  // Day 60 of the 100 days the generator spreads dates over, so tracks lie on both sides of now.
  const int64_t now = 1'000'000 + 60 * 86'400;
  int checked = 0, refused = 0;
  for (int seed = 1; seed <= seeds; ++seed) {
    Gen g(static_cast<uint64_t>(seed) * 7919);
    const Oracle o = make_library(g);
    store(db, o);
    // Every accepted rule of this library and how many tracks it matches
    // without its limit: what the listing's single scans must count.
    std::vector<SmartRule> accepted;
    // Runs parallel to accepted: totals[i] belongs to accepted[i].
    std::vector<int64_t> totals;
    for (int i = 0; i < 500; ++i) {
      const Json rule_json = make_rule(g, o, now);
      const std::string text = rule_json.dump();
      SCOPED_TRACE(fmt::format("seed {} rule {}: {}", seed, i, text));
      const auto want_error = rule_error(rule_json);
      // The library parses the dumped text while the interpreter walks the JSON tree, so the
      // parser is under test as well.
      auto rule = SmartRule::from_json(text);
      if (want_error) {
        ASSERT_FALSE(rule.ok());
        ASSERT_EQ(rule.error(), *want_error);
        ++refused;
        continue;
      }
      ASSERT_TRUE(rule.ok()) << rule.error();
      // Pointers into o.tracks, which stays unchanged for the whole seed.
      std::vector<const OTrack*> want;
      for (const auto& t : o.tracks) {
        if (rule_matches(o, rule_json, t, now)) want.push_back(&t);
      }
      const std::string sort = rule_json["sort"];
      const bool desc = rule_json["sortDesc"];
      std::stable_sort(want.begin(), want.end(), [&](const OTrack* a, const OTrack* b) {
        return sort_cmp(o, sort, desc, *a, *b) < 0;
      });
      const size_t total = want.size();
      accepted.push_back(*rule);
      totals.push_back(static_cast<int64_t>(total));
      size_t expected_size = total;
      // The limit caps the track list and the number from smart_count alike: 50 matches with a
      // limit of 40 must give 40 from both.
      if (rule_json.contains("limit")) expected_size = std::min<size_t>(total, rule_json["limit"].get<size_t>());
      auto got = db.with_conn([&](sqlite::Connection& c) {
        return std::make_pair(LibraryDb::smart_tracks(c, *rule, now), LibraryDb::smart_count(c, *rule, now));
      });
      ASSERT_TRUE(got.first.ok()) << got.first.error();
      ASSERT_TRUE(got.second.ok()) << got.second.error();
      EXPECT_EQ(*got.second, expected_size);
      std::vector<int64_t> got_ids, want_ids;
      for (const auto& t : *got.first) got_ids.push_back(t.id);
      if (sort == "random") {
        ASSERT_EQ(got_ids.size(), expected_size);
        // A random order with a limit may return any of the matches, so only the number of tracks
        // and their membership can be checked.
        for (const auto* t : want) want_ids.push_back(t->id);
        std::sort(got_ids.begin(), got_ids.end());
        for (int64_t id : got_ids) EXPECT_TRUE(std::binary_search(want_ids.begin(), want_ids.end(), id) ||
                                               std::find(want_ids.begin(), want_ids.end(), id) != want_ids.end());
      } else {
        // The limit cuts after sorting, so the first tracks in order are the ones kept.
        for (size_t k = 0; k < expected_size; ++k) want_ids.push_back(want[k]->id);
        ASSERT_EQ(got_ids, want_ids);
      }
      ++checked;
    }
    SCOPED_TRACE(fmt::format("seed {}: all rules in one scan", seed));
    auto scans = db.with_conn([&](sqlite::Connection& c) {
      return std::make_pair(count_rules_natively(c, accepted, now), count_rules_in_sql(c, accepted, now));
    });
    // The stored numbers are plain integers where the schema wants them, so the C++ count has no
    // reason to give up here.
    ASSERT_TRUE(scans.first.has_value());
    ASSERT_TRUE(scans.second.has_value());
    // The batch counts ignore each rule's limit, unlike smart_count above.
    EXPECT_EQ(*scans.first, totals);
    EXPECT_EQ(*scans.second, totals);
  }
  // The generator must exercise both sides, not only refusals.
  EXPECT_GT(checked, seeds * 300);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kavro::library
