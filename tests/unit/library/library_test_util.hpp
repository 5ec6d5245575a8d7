// Helpers shared by the library database tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/library/library_db.hpp"
#include "src/library/sqlite.hpp"

namespace kavro::library::testing {

// A probe that answers nothing: the open sequence needs one, and most tests
// have no audio files to probe.
inline ProbeFn failing_probe() {
  return [](std::string_view) -> Result<engine::FileProbeInfo> { return err("File probe failed"); };
}

// Opens the library or fails the calling test with the error text.
inline std::shared_ptr<LibraryDb> open_db(const std::string& path,
                                          ProbeFn probe = failing_probe()) {
  auto db = LibraryDb::open(path, std::move(probe));
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
  return db.ok() ? *db : nullptr;
}

// A plain connection for building fixtures and looking at files from outside.
inline sqlite::Connection raw_connection(const std::string& path) {
  auto conn = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) ADD_FAILURE() << conn.error();
  return conn.ok() ? std::move(conn).value() : sqlite::Connection{};
}

inline void exec_or_fail(sqlite::Connection& conn, std::string_view sql) {
  auto s = conn.exec(sql);
  ASSERT_TRUE(s.ok()) << s.error() << "\n in: " << sql;
}

// Every row's first column rendered as text ("NULL" for NULL), in order.
inline std::vector<std::string> column_texts(sqlite::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error() << "\n in: " << sql;
    return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << row.error();
      break;
    }
    if (!*row) break;
    switch (stmt->column_type(0)) {
      case sqlite::ColumnType::Null:
        out.emplace_back("NULL");
        break;
      case sqlite::ColumnType::Integer:
        out.push_back(std::to_string(*stmt->column<int64_t>(0)));
        break;
      case sqlite::ColumnType::Real:
        out.push_back(fmt::format("{}", *stmt->column<double>(0)));
        break;
      case sqlite::ColumnType::Text:
        out.push_back(stmt->column<std::string>(0).ok() ? *stmt->column<std::string>(0)
                                                        : "<bad utf-8>");
        break;
      case sqlite::ColumnType::Blob:
        out.push_back(fmt::format("blob:{}", stmt->column<sqlite::Blob>(0)->size()));
        break;
    }
  }
  return out;
}

inline std::vector<std::string> column_texts(LibraryDb& db, std::string_view sql) {
  return db.with_conn([&](sqlite::Connection& c) { return column_texts(c, sql); });
}

// Column names of `table`, in declared order.
inline std::vector<std::string> columns_of(sqlite::Connection& conn, std::string_view table) {
  return column_texts(conn, "SELECT name FROM pragma_table_info('" + std::string(table) + "')");
}

// Names of the files in `dir`, sorted.
inline std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Names in `dir` that contain ".bak-".
inline std::vector<std::string> backups_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& n : dir_entries(dir)) {
    if (n.find(".bak-") != std::string::npos) out.push_back(n);
  }
  return out;
}

}  // namespace kavro::library::testing
