#include "src/library/format_id_backfill.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using testing::column_texts;
using testing::exec_or_fail;
using testing::open_db;
using Strings = std::vector<std::string>;

// A probe that answers from a table of paths and records every call.
struct FakeProbe {
  std::map<std::string, std::string> answers;  // path -> format id; absent: the probe fails
  Strings calls;

  ProbeFn fn() {
    return [this](std::string_view path) -> Result<engine::FileProbeInfo> {
      calls.emplace_back(path);
      auto it = answers.find(std::string(path));
      if (it == answers.end()) return err("File probe failed");
      engine::FileProbeInfo info;
      info.format_id = it->second;
      return info;
    };
  }
};

// Lines of standard error written while `f` runs that carry the backfill's tag.
template <class F>
Strings backfill_log_lines(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  Strings lines;
  size_t start = 0;
  while (start < err_text.size()) {
    size_t end = err_text.find('\n', start);
    if (end == std::string::npos) end = err_text.size();
    std::string line = err_text.substr(start, end - start);
    if (line.starts_with("[tol-wall1b backfill]")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string log_line(int pending, int written, int unresolved, int skipped) {
  return "[tol-wall1b backfill] format_id: pending=" + std::to_string(pending) +
         " written=" + std::to_string(written) + " unresolved=" + std::to_string(unresolved) +
         " skipped_missing_or_unknown_ext=" + std::to_string(skipped);
}

class LibraryDbFormatIdBackfill : public ::testing::Test {
 protected:
  void SetUp() override { db_path_ = dir_.file("lib.db"); }

  std::string music(const std::string& name) { return (dir_.path() / name).string(); }

  // Adds one track row per path through a plain open, without a format id
  // unless one is given.
  void add_tracks(const std::vector<std::pair<std::string, const char*>>& rows) {
    auto db = open_db(db_path_);
    ASSERT_TRUE(db);
    db->with_conn([&](sqlite::Connection& c) {
      for (const auto& [path, format] : rows) {
        auto stmt = c.prepare("INSERT INTO tracks (path, mtime, format_id) VALUES (?1, 0, ?2)");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind(1, path).ok());
        ASSERT_TRUE(stmt->bind(2, format ? std::optional<std::string>(format) : std::nullopt).ok());
        ASSERT_TRUE(stmt->execute().ok());
      }
    });
  }

  // Opens with `probe` and returns the backfill's log lines.
  Strings open_with(FakeProbe& probe) {
    return backfill_log_lines([&] { ASSERT_TRUE(open_db(db_path_, probe.fn())); });
  }

  std::map<std::string, std::string> format_ids() {
    auto db = open_db(db_path_);  // rows are all settled or unprobeable by now
    std::map<std::string, std::string> out;
    for (const auto& row :
         column_texts(*db, "SELECT path || '=' || ifnull(format_id, 'NULL') FROM tracks")) {
      const size_t eq = row.rfind('=');
      out[row.substr(0, eq)] = row.substr(eq + 1);
    }
    return out;
  }

  kavro::test::TempDir dir_;
  std::string db_path_;
};

TEST_F(LibraryDbFormatIdBackfill, ProbesOnlyExistingMp4FamilyFilesWhateverTheirCase) {
  for (const char* name : {"a.M4A", "b.Mov", "c.flac", "noext", ".m4a", "d.caf"}) {
    kavro::test::write_file(music(name), "audio");
  }
  add_tracks({{music("a.M4A"), nullptr},
              {music("b.Mov"), nullptr},
              {music("c.flac"), nullptr},
              {music("noext"), nullptr},
              {music(".m4a"), nullptr},
              {music("gone.m4a"), nullptr},
              {music("d.caf"), "lpcm"}});

  FakeProbe probe;
  probe.answers = {{music("a.M4A"), "alac"}, {music("b.Mov"), "aac "}};
  EXPECT_EQ(open_with(probe), Strings{log_line(6, 2, 0, 4)});
  EXPECT_EQ(probe.calls, (Strings{music("a.M4A"), music("b.Mov")}));

  const auto ids = format_ids();
  EXPECT_EQ(ids.at(music("a.M4A")), "alac");
  EXPECT_EQ(ids.at(music("b.Mov")), "aac ");
  EXPECT_EQ(ids.at(music("d.caf")), "lpcm");
  for (const char* name : {"c.flac", "noext", ".m4a", "gone.m4a"}) {
    EXPECT_EQ(ids.at(music(name)), "NULL") << name;
  }

  // The skipped rows stay pending, so every open reports them again.
  FakeProbe again;
  EXPECT_EQ(open_with(again), Strings{log_line(4, 0, 0, 4)});
  EXPECT_TRUE(again.calls.empty());
}

TEST_F(LibraryDbFormatIdBackfill, PathWithNulIsSkippedNotCutShort) {
  kavro::test::write_file(music("a.m4a"), "audio");
  const std::string with_nul = music("a.m4a") + std::string(1, '\0') + "/b.m4a";
  add_tracks({{with_nul, nullptr}});
  FakeProbe probe;
  probe.answers = {{music("a.m4a"), "alac"}, {with_nul, "alac"}};
  EXPECT_EQ(open_with(probe), Strings{log_line(1, 0, 0, 1)});
  EXPECT_TRUE(probe.calls.empty());
}

TEST_F(LibraryDbFormatIdBackfill, NothingPendingLogsNothing) {
  FakeProbe probe;
  { ASSERT_TRUE(open_db(db_path_)); }
  EXPECT_EQ(open_with(probe), Strings{});  // no tracks at all

  kavro::test::write_file(music("a.m4a"), "audio");
  add_tracks({{music("a.m4a"), "alac"}});
  EXPECT_EQ(open_with(probe), Strings{});  // every track already known
  EXPECT_TRUE(probe.calls.empty());
}

// The check at every open must not read every row of a large library: the
// rows still without a format id have an index of their own.
TEST_F(LibraryDbFormatIdBackfill, PendingRowsAreFoundThroughTheirOwnIndex) {
  auto db = open_db(db_path_);
  ASSERT_TRUE(db);
  for (const char* query : {"SELECT COUNT(*) FROM tracks WHERE format_id IS NULL",
                            "SELECT id FROM tracks WHERE format_id IS NULL"}) {
    std::string plan;
    db->with_conn([&](sqlite::Connection& c) {
      auto stmt = c.prepare(std::string("EXPLAIN QUERY PLAN ") + query);
      ASSERT_TRUE(stmt.ok()) << stmt.error();
      for (;;) {
        auto row = stmt->step();
        ASSERT_TRUE(row.ok());
        if (!*row) break;
        plan += stmt->column<std::string>(3).value() + "\n";
      }
    });
    EXPECT_NE(plan.find("INDEX idx_tracks_format_id_pending"), std::string::npos)
        << query << ": " << plan;
  }
}

TEST_F(LibraryDbFormatIdBackfill, FailedProbeIsNotRepeatedUntilTheFileChanges) {
  const std::string bad = music("bad.m4a");
  kavro::test::write_file(bad, "not really mp4");
  add_tracks({{bad, nullptr}});

  FakeProbe failing;
  EXPECT_EQ(open_with(failing), Strings{log_line(1, 0, 1, 0)});
  EXPECT_EQ(failing.calls, Strings{bad});

  // Same file: still unresolved and still NULL, but not probed again.
  EXPECT_EQ(open_with(failing), Strings{log_line(1, 0, 1, 0)});
  EXPECT_EQ(failing.calls, Strings{bad});
  EXPECT_EQ(format_ids().at(bad), "NULL");

  // The file is rewritten: it is probed again, and this time it answers.
  kavro::test::write_file(bad, "now a longer and proper mp4");
  FakeProbe working;
  working.answers = {{bad, "aac "}};
  EXPECT_EQ(open_with(working), Strings{log_line(1, 1, 0, 0)});
  EXPECT_EQ(working.calls, Strings{bad});
  EXPECT_EQ(format_ids().at(bad), "aac ");

  auto db = open_db(db_path_);
  EXPECT_EQ(column_texts(*db, "SELECT count(*) FROM format_id_backfill_tried"), Strings{"0"});
}

TEST_F(LibraryDbFormatIdBackfill, RememberedFailureFollowsTheTrackNotThePath) {
  const std::string first = music("first.m4a");
  const std::string second = music("second.m4a");
  kavro::test::write_file(first, "same bytes");
  kavro::test::write_file(second, "same bytes");
  add_tracks({{first, nullptr}});
  FakeProbe failing;
  (void)open_with(failing);
  ASSERT_EQ(failing.calls, Strings{first});

  // The track moves to another file of the same size: that file is new to
  // the probe.
  {
    auto db = open_db(db_path_, failing.fn());
    db->with_conn([&](sqlite::Connection& c) {
      auto stmt = c.prepare("UPDATE tracks SET path = ?1");
      ASSERT_TRUE(stmt->bind(1, second).ok());
      ASSERT_TRUE(stmt->execute().ok());
    });
  }
  (void)open_with(failing);
  EXPECT_EQ(failing.calls, (Strings{first, second}));

  // A deleted track takes its memory with it.
  auto db = open_db(db_path_);
  db->with_conn([](sqlite::Connection& c) { exec_or_fail(c, "DELETE FROM tracks"); });
  EXPECT_EQ(column_texts(*db, "SELECT count(*) FROM format_id_backfill_tried"), Strings{"0"});
}

TEST_F(LibraryDbFormatIdBackfill, EngineProbeNamesTheCodecsOfRealFiles) {
  struct File {
    const char* fixture;
    const char* stored_as;
    const char* codec;
  };
  const File files[] = {{"alac.m4a", "Alac.M4A", "alac"},
                        {"aac.m4a", "aac.m4a", "aac "},
                        {"eac3_51.mp4", "surround.MP4", "ec-3"}};
  std::vector<std::pair<std::string, const char*>> rows;
  for (const auto& f : files) {
    const std::string copy = music(f.stored_as);
    std::filesystem::copy_file(kavro::test::fixture(f.fixture), copy);
    rows.emplace_back(copy, nullptr);
  }
  add_tracks(rows);
  {
    auto db = LibraryDb::open(db_path_);  // the engine's own probe
    ASSERT_TRUE(db.ok()) << db.error();
  }
  const auto ids = format_ids();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(ids.at(rows[i].first), files[i].codec) << files[i].fixture;
  }
}

}  // namespace
}  // namespace kavro::library
