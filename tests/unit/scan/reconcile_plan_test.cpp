// Reconcile planning: which files are imported, re-read, moved, flagged
// missing or restored, and above all that a moved or renamed file keeps its
// track.
#include "src/scan/reconcile_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::watch {
namespace {

using Kind = WatchAction::Kind;

// One action as a line, so that a failing case shows the whole plan.
std::string line(const WatchAction& a) {
  switch (a.kind) {
    case Kind::Import: return "import " + a.path;
    case Kind::Update: return "update " + a.path + " #" + std::to_string(a.id);
    case Kind::Relocate:
      return "relocate " + a.path + " -> " + a.new_path + " #" + std::to_string(a.id);
    case Kind::MarkMissing: return "missing " + a.path + " #" + std::to_string(a.id);
    case Kind::Restore: return "restore " + a.path + " #" + std::to_string(a.id);
  }
  // Reached only by a kind outside the enumerators above. No expected plan contains "?", so such
  // an action fails its case.
  return "?";
}

// Keeps the plan's own order, so the comparisons below check the sequence of the actions as well
// as their content.
std::vector<std::string> plan_lines(const std::vector<SeenFile>& seen,
                                    const std::vector<KnownTrack>& known) {
  std::vector<std::string> out;
  for (const WatchAction& a : plan_reconcile(seen, known)) out.push_back(line(a));
  return out;
}

struct Case {
  const char* what;
  // Written as path, mtime, size.
  std::vector<SeenFile> seen;
  // Written as path, id, mtime, size, and whether the track is already flagged missing. An mtime
  // or size of 0 stands for unknown.
  std::vector<KnownTrack> known;
  // Compared in exact order. Names sort by byte value and not by locale: "B" (0x42) comes before
  // "a" (0x61), and a name starting with 0xC3 comes last.
  std::vector<std::string> plan;
};

// A file and a track on the same path are compared by mtime and size: equal values give nothing,
// or a restore if the track was flagged missing, and a difference gives an update. The rest is
// paired in two passes, first by the key of mtime and size, then by file name. A file left without
// a track is imported, and a track left without a file is marked missing unless it already was.
TEST(ReconcilePlan, DecidesEachCaseByIdentity) {
  // The name pass also wants agreeing sizes: /n/a.flac with mtime 99 takes the track of size 100
  // when its own size is 100, but not when it is 200. In the last row /n/k.flac shares the key 3,
  // 3 with track #4 and moves in pass 1, while /n/name.flac has mtime 77 against 50 and moves in
  // pass 2 on its name and size 4. That is why #4 is printed before #5, although #5 stands first
  // among the tracks.
  const std::vector<Case> cases = {
      {"unchanged file: nothing", {{"/m/a.flac", 10, 100}}, {{"/m/a.flac", 1, 10, 100, false}}, {}},
      {"missing track seen unchanged: restored",
       {{"/m/a.flac", 10, 100}},
       {{"/m/a.flac", 1, 10, 100, true}},
       {"restore /m/a.flac #1"}},
      {"missing track seen with another size: updated, not restored",
       {{"/m/a.flac", 10, 101}},
       {{"/m/a.flac", 1, 10, 100, true}},
       {"update /m/a.flac #1"}},
      {"another mtime: updated", {{"/m/a.flac", 11, 100}}, {{"/m/a.flac", 1, 10, 100, false}},
       {"update /m/a.flac #1"}},
      {"renamed in its folder: pass 1",
       {{"/m/b.flac", 10, 100}},
       {{"/m/a.flac", 1, 10, 100, false}},
       {"relocate /m/a.flac -> /m/b.flac #1"}},
      {"moved and rewritten, same size: pass 2",
       {{"/n/a.flac", 99, 100}},
       {{"/m/a.flac", 1, 10, 100, false}},
       {"relocate /m/a.flac -> /n/a.flac #1"}},
      {"moved and re-encoded: import and missing",
       {{"/n/a.flac", 99, 200}},
       {{"/m/a.flac", 1, 10, 100, false}},
       {"import /n/a.flac", "missing /m/a.flac #1"}},
      {"a copy kept next to a move: the file with the track's name wins",
       {{"/n/a.flac", 10, 100}, {"/n/copy.flac", 10, 100}},
       {{"/m/a.flac", 1, 10, 100, false}},
       {"relocate /m/a.flac -> /n/a.flac #1", "import /n/copy.flac"}},
      {"two tracks and two files on one key: paired by unique names",
       {{"/n/y.flac", 10, 100}, {"/n/x.flac", 10, 100}},
       {{"/m/x.flac", 1, 10, 100, false}, {"/m/y.flac", 2, 10, 100, false}},
       {"relocate /m/x.flac -> /n/x.flac #1", "relocate /m/y.flac -> /n/y.flac #2"}},
      {"duplicate names on one side: nothing is paired by name",
       {{"/n/1/a.flac", 20, 100}, {"/n/2/a.flac", 30, 100}},
       {{"/m/a.flac", 1, 10, 100, false}},
       {"import /n/1/a.flac", "import /n/2/a.flac", "missing /m/a.flac #1"}},
      {"a track of unknown mtime pairs by name only",
       {{"/n/a.flac", 10, 100}, {"/n/b.flac", 5, 100}},
       {{"/m/b.flac", 1, 0, 100, false}},
       {"relocate /m/b.flac -> /n/b.flac #1", "import /n/a.flac"}},
      {"a track of unknown size pairs by name with any written file",
       {{"/n/a.flac", 10, 555}},
       {{"/m/a.flac", 1, 10, 0, false}},
       {"relocate /m/a.flac -> /n/a.flac #1"}},
      {"an empty file being copied never takes a vanished track",
       {{"/n/01 Intro.flac", 50, 0}},
       {{"/m/01 Intro.flac", 1, 10, 100, false}},
       {"import /n/01 Intro.flac", "missing /m/01 Intro.flac #1"}},
      {"a half-written file never takes a vanished track",
       {{"/n/01 Intro.flac", 50, 40}},
       {{"/m/01 Intro.flac", 1, 10, 100, false}},
       {"import /n/01 Intro.flac", "missing /m/01 Intro.flac #1"}},
      {"a missing track can still move; an unpaired missing one stays quiet",
       {{"/n/a.flac", 10, 100}},
       {{"/m/a.flac", 1, 10, 100, true}, {"/m/gone.flac", 2, 10, 300, true}},
       {"relocate /m/a.flac -> /n/a.flac #1"}},
      {"no tracks: every file imported in byte order",
       {{"/m/b.flac", 1, 1}, {"/m/B.flac", 1, 2}, {"/m/\xc3\xa9.flac", 1, 3}, {"/m/a.flac", 1, 4}},
       {},
       {"import /m/B.flac", "import /m/a.flac", "import /m/b.flac", "import /m/\xc3\xa9.flac"}},
      {"no files: every present track missing in byte order",
       {},
       {{"/m/b.flac", 2, 1, 1, false}, {"/m/a.flac", 1, 1, 1, false}, {"/m/c.flac", 3, 1, 1, true}},
       {"missing /m/a.flac #1", "missing /m/b.flac #2"}},
      {"both empty: empty plan", {}, {}, {}},
      {"output order: restores, updates, relocations by key then name, imports, missings",
       {{"/m/r.flac", 1, 1},
        {"/m/u.flac", 2, 9},
        {"/n/k.flac", 3, 3},
        {"/n/name.flac", 77, 4},
        {"/m/new.flac", 5, 5}},
       {{"/m/gone.flac", 6, 6, 6, false},
        {"/m/name.flac", 5, 50, 4, false},
        {"/m/old.flac", 4, 3, 3, false},
        {"/m/u.flac", 2, 2, 2, false},
        {"/m/r.flac", 1, 1, 1, true}},
       {"restore /m/r.flac #1", "update /m/u.flac #2", "relocate /m/old.flac -> /n/k.flac #4",
        "relocate /m/name.flac -> /n/name.flac #5", "import /m/new.flac",
        "missing /m/gone.flac #6"}},
  };
  for (const Case& c : cases) {
    // A non-fatal check, so one failing row does not hide the rows after it.
    EXPECT_EQ(plan_lines(c.seen, c.known), c.plan) << c.what;
  }
}

// The tracks here have mtime 0 and size 0, which leaves the name as the one way to pair them.
TEST(ReconcilePlan, PathsWithoutANameStayOutOfTheNamePass) {
  // A trailing "/" is ignored; ".." has no name.
  EXPECT_EQ(plan_lines({{"/n/a.flac", 9, 100}}, {{"/m/a.flac/", 1, 0, 0, false}}),
            (std::vector<std::string>{"relocate /m/a.flac/ -> /n/a.flac #1"}));
  // Both paths end in the same "..", so they would pair if it counted as a name.
  EXPECT_EQ(plan_lines({{"/n/..", 9, 100}}, {{"/m/..", 1, 0, 0, false}}),
            (std::vector<std::string>{"import /n/..", "missing /m/.. #1"}));
}

TEST(ReconcilePlan, UpdatesAndRestoresKeepTheOrderOfTheTracks) {
  // Both files differ from their tracks, 5 against 1, so both are updates. The tracks list b
  // before a, and the plan follows them, not the files and not the byte order used for imports and
  // missings.
  EXPECT_EQ(plan_lines({{"/m/a", 5, 5}, {"/m/b", 5, 5}},
                       {{"/m/b", 2, 1, 1, false}, {"/m/a", 1, 1, 1, false}}),
            (std::vector<std::string>{"update /m/b #2", "update /m/a #1"}));
}

}  // namespace
}  // namespace kavro::watch
