// M3U reading and writing: line ends, the pending EXTINF state, file URLs,
// drive letters and lexical joining to the list's folder, and the written form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/scan/m3u.hpp"

namespace kavro::scan::m3u {
namespace {

using Entries = std::vector<M3uEntry>;
using Lines = std::vector<std::string>;
// Checks M3U text going through parse, and entries going through export_entry and serialize,
// against literal results. Entry literals list path, title and duration in that order, with none
// for an absent value. The writer tests also feed serialize's output back into parse, which ties
// the two directions together: what is written must come back as the same path, title and
// duration.
constexpr auto none = std::nullopt;

TEST(M3uReader, ReadsEntriesAndSetsAsideUnusableLines) {
  struct Case {
    std::string what;
    std::string text;
    // The folder that relative paths are joined to; when it is empty they stay relative, as
    // "a/../b.flac" becoming "b.flac" shows.
    std::string base;
    Entries entries;
    Lines unparseable;
  };
  // An EXTINF applies only to the line right after it: a blank or comment line drops it, a second
  // EXTINF replaces it, and one path uses it up. A duration that can't be read, such as
  // 2147483648, is lost without losing the title. The byte-order mark and "a.flac" are separate
  // literals because a hex escape would otherwise swallow the "a".
  const std::vector<Case> cases = {
      {"bom only", "\xEF\xBB\xBF", "/L", {}, {}},
      {"bom then path", "\xEF\xBB\xBF" "a.flac", "/L", {{"/L/a.flac", none, none}}, {}},
      {"two bytes never a bom", "\xEF\xBB", "/L", {{"/L/\xEF\xBB", none, none}}, {}},
      {"crlf", "#EXTM3U\r\n#EXTINF:12,T\r\n/x/a.flac\r\n", "",
       {{"/x/a.flac", "T", 12}}, {}},
      {"lone cr is one line", "/x/a.flac\r/x/b.flac", "", {{"/x/a.flac\r/x/b.flac", none, none}}, {}},
      {"extinf then blank", "#EXTINF:5,T\n\n/a", "", {{"/a", none, none}}, {}},
      {"extinf then comment", "#EXTINF:5,T\n# note\n/a", "", {{"/a", none, none}}, {}},
      {"lower-case extinf is a comment", "#EXTINF:5,T\n#extinf:6,U\n/a", "", {{"/a", none, none}}, {}},
      {"second extinf wins", "#EXTINF:5,T\n#EXTINF:6,U\n/a\n/b", "",
       {{"/a", "U", 6}, {"/b", none, none}}, {}},
      {"fraction", "#EXTINF:123.4,Song\n/a", "", {{"/a", "Song", none}}, {}},
      {"minus one", "#EXTINF:-1,Song\n/a", "", {{"/a", "Song", -1}}, {}},
      {"plus", "#EXTINF:+42,Song\n/a", "", {{"/a", "Song", 42}}, {}},
      {"empty duration", "#EXTINF:,Song\n/a", "", {{"/a", "Song", none}}, {}},
      {"space in duration", "#EXTINF: 5,Song\n/a", "", {{"/a", "Song", none}}, {}},
      {"past int32", "#EXTINF:2147483648,S\n/a\n#EXTINF:-2147483648,S\n/b", "",
       {{"/a", "S", none}, {"/b", "S", std::numeric_limits<int32_t>::min()}}, {}},
      {"no comma", "#EXTINF:7\n/a", "", {{"/a", none, 7}}, {}},
      {"ends with comma", "#EXTINF:7,\n/a", "", {{"/a", none, 7}}, {}},
      {"commas kept", "#EXTINF:7,A, B, C\n/a", "", {{"/a", "A, B, C", 7}}, {}},
      {"url with empty host", "file:///Music/a%20b.flac", "/L", {{"/Music/a b.flac", none, none}}, {}},
      {"url with host is relative", "file://host/Music/a.flac", "/L",
       {{"/L/host/Music/a.flac", none, none}}, {}},
      {"four slashes drop the host", "file:////host/Music/a.flac", "/L",
       {{"/Music/a.flac", none, none}}, {}},
      {"host without path", "file:////host", "/L", {{"/L/host", none, none}}, {}},
      {"bad escapes stay", "file:///a%2/b%zz%4", "", {{"/a%2/b%zz%4", none, none}}, {}},
      {"escaped bytes not utf-8", "file:///a%FF.flac", "", {{"/a\xEF\xBF\xBD.flac", none, none}}, {}},
      {"escaped backslash", "file:///a%5Cb.flac", "", {{"/a/b.flac", none, none}}, {}},
      {"drive letter", "C:\\Music\\a.flac", "/L", {{"C:/Music/a.flac", none, none}}, {}},
      {"climbing", "../Album/a.flac", "/Music/Lists", {{"/Music/Album/a.flac", none, none}}, {}},
      {"above the root", "../../../../a.flac", "/Music/Lists", {{"/a.flac", none, none}}, {}},
      {"dots and doubled slashes", "/x//./y/../z/", "", {{"/x/z", none, none}}, {}},
      {"relative with no base", "a/../b.flac", "", {{"b.flac", none, none}}, {}},
      {"prefix only", "file:\nfile://\n  file://  ", "/L", {}, {"file:", "file://", "file://"}},
      {"only dots, no base", "#EXTINF:3,T\n..\n/a", "", {{"/a", none, none}}, {".."}},
      {"trimmed unicode space", "\u3000/a.flac\u00A0", "", {{"/a.flac", none, none}}, {}},
  };
  for (const auto& c : cases) {
    const Parsed got = parse(c.text, c.base);
    EXPECT_EQ(got.entries, c.entries) << c.what;
    EXPECT_EQ(got.unparseable, c.unparseable) << c.what;
  }
}

TEST(M3uWriter, WritesHeaderAndOneExtinfPerEntry) {
  EXPECT_EQ(serialize({}), "#EXTM3U\n");
  // A missing title is written as the file name and a missing duration as -1.
  EXPECT_EQ(serialize({{"/a/b/c.flac", none, none}, {"plain", "T, with comma", 5}}),
            "#EXTM3U\n#EXTINF:-1,c.flac\n/a/b/c.flac\n#EXTINF:5,T, with comma\nplain\n");

  struct Case {
    double duration;
    int32_t want;
  };
  // Zero, negative, NaN and infinite lengths all become -1. Others round to the nearest second,
  // with 2.5 going up to 3, and 1e12 is capped at the int32 maximum instead of overflowing.
  const Case cases[] = {{0, -1},   {-3, -1},   {std::nan(""), -1},
                        {std::numeric_limits<double>::infinity(), -1},
                        {2.5, 3},  {2.4, 2},   {215.5, 216},
                        {1e12, std::numeric_limits<int32_t>::max()}};
  for (const auto& c : cases) {
    EXPECT_EQ(export_entry("/m/a.flac", "T", c.duration).duration, c.want) << c.duration;
  }
  EXPECT_EQ(export_entry("/music/a/b.flac", none, 215.5).title, "b.flac");
  // An empty title is kept as it is; only an absent one is replaced by the file name.
  EXPECT_EQ(export_entry("/music/a/b.flac", "", 1).title, "");
  EXPECT_EQ(serialize({export_entry("/music/a/b.flac", none, 215.5)}),
            "#EXTM3U\n#EXTINF:216,b.flac\n/music/a/b.flac\n");
  EXPECT_EQ(unparseable_report("file:"), "(unparseable) file:");

  // What the writer writes reads back as the same entries.
  const Entries entries = {{"/m/x y.flac", "Title, with comma", 12}, {"/m/é.flac", "é", -1}};
  // Every entry here has a title and a duration, since absent ones would come back as the file
  // name and -1. The paths are absolute, so the base folder must not show up in them.
  EXPECT_EQ(parse(serialize(entries), "/elsewhere").entries, entries);
}

// No title or path can break the list's lines: control characters in a
// title become spaces, and a path holding one is written as a file URL that
// reads back as the same path.
TEST(M3uWriter, ControlCharactersNeverBreakALine) {
  const struct {
    const char* what;
    // The title with a NUL is built with an explicit length of 10, or it would end at the NUL. Its
    // DEL is written in octal because a hex escape would take in the "e" after it.
    M3uEntry entry;
    // Each control character becomes one space, so CR LF gives two, while the two-byte U+0085
    // gives one. Where the entry has no title, this is the cleaned file name.
    std::string extinf;  // the title as written
  } cases[] = {
      {"line feed in the title", {"/m/a.flac", "Two\nLines", 3}, "Two Lines"},
      {"CR LF, tab, NUL and DEL",
       {"/m/a.flac", std::string("a\r\nb\tc\0d\177e", 10), 3},
       "a  b c d e"},
      {"C1 next line, other text kept", {"/m/a.flac", "x\xC2\x85y \xC3\xA9", 3}, "x y \xC3\xA9"},
      {"line feed in the path", {"/m/Two\nLines.flac", none, 4}, "Two Lines.flac"},
      {"CR LF, tab and a percent sign in the path", {"/m/a\r\nb\t100%.flac", "T", 5}, "T"},
      {"escape in the path, non-ASCII kept", {"/m/\x1B[0m \xC3\xA9.flac", "T", 6}, "T"},
  };
  // All cases share one list, so a line broken by one entry would also upset the count or the
  // entries after it.
  Entries entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  const std::string text = serialize(entries);
  const Parsed back = parse(text, "/elsewhere");
  EXPECT_TRUE(back.unparseable.empty());
  // Must be fatal, because the loop below indexes the parsed entries by case number.
  ASSERT_EQ(back.entries.size(), std::size(cases)) << text;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(back.entries[i].path, cases[i].entry.path);
    EXPECT_EQ(back.entries[i].title, cases[i].extinf);
    EXPECT_EQ(back.entries[i].duration, cases[i].entry.duration);
  }
  // A path without control characters is written as it is.
  EXPECT_EQ(serialize({{"/m/100% é.flac", "T", 1}}), "#EXTM3U\n#EXTINF:1,T\n/m/100% é.flac\n");
  // The line feed turns the path into a file URL with %0A; without the escape the path would be
  // split over two lines.
  EXPECT_EQ(serialize({{"/m/a\nb.flac", "T", 1}}), "#EXTM3U\n#EXTINF:1,T\nfile:///m/a%0Ab.flac\n");
}

}  // namespace
}  // namespace kavro::scan::m3u
