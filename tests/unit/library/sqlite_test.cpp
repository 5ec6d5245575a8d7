/*
 * Exercises the SQLite wrapper on real in-memory databases: typed column reads, parameter binding,
 * error texts, statement reuse, the run helpers and the transaction guard. Each test gets a new
 * database from memory_db, directly or through the fixture, so no rows carry over between tests.
 * Most outcomes are compared as text, either rendered by show, read with column_texts or taken
 * from the error itself, so a changed message fails a test just like changed behavior. The
 * transaction tests run the guard and the later checks on one shared connection, because an
 * in-memory database can't be seen from another one.
 */
#include "src/library/sqlite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "src/library/bind_all.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library::sqlite {
namespace {

using library::testing::column_texts;
using library::testing::exec_or_fail;

// A ":memory:" database lives and dies with its connection, so every call yields an empty one.
// EXPECT_TRUE is used because the ASSERT macros return without a value and so fit only void
// functions.
Connection memory_db() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Renders any Result as one string, so that readers of different types can share a table with a
// single expected column. The branch is picked at compile time, since the expression for one type
// would not compile for another. A NULL read as an optional gives "ok: none", which keeps it apart
// from a refused read.
template <class T>
std::string show(const Result<T>& r) {
  if (!r) return "error: " + r.error();
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok: " + *r;
  } else if constexpr (std::is_same_v<T, Blob>) {
    // Only the size is shown, so the blob rows of the table check the length and not the bytes.
    return "ok: " + std::to_string(r->size()) + " bytes";
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // The first star unwraps the Result, the second the optional inside it.
    return *r ? "ok: " + **r : "ok: none";
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    return *r ? "ok: " + std::to_string(**r) : "ok: none";
  } else {
    // to_string writes a double with six decimals, so 42 read as a double shows as "42.000000" and
    // can't be mistaken for the integer read "42".
    return "ok: " + std::to_string(*r);
  }
}

TEST(SqliteWrapper, ColumnReadersRefuseOtherStorageClassesAndNameTheColumn) {
  Connection db = memory_db();
  // One row offers every storage class. The bytes C0 AF are an overlong form that UTF-8 forbids,
  // and the CAST relabels them as TEXT without checking them. There are seven columns, 0 to 6, so
  // index 7 is the first one past the end.
  auto stmt = db.prepare(
      "SELECT 42 AS i, 2.5 AS r, 'h\xC3\xA9llo' AS s, x'00ff' AS b, NULL AS n, "
      "CAST(x'C0AF' AS TEXT) AS bad, x'' AS empty");
  ASSERT_TRUE(stmt.ok()) << stmt.error();
  // Column values exist only while the statement stands on a row, so this single step serves all
  // the reads below.
  ASSERT_TRUE(stmt->step_row().ok());
  const Statement& s = *stmt;

  struct Case {
    const char* what;
    std::function<std::string()> read;
    std::string expected;
  };
  // The only conversion accepted is integer to double. SQLite itself would turn 'text' into 0 or
  // 42 into '42' on request, so the wrapper has to compare the storage class first. An optional
  // admits NULL in addition to its own type and nothing else: text is still an error there, not an
  // empty value.
  const Case cases[] = {
      {"integer as integer", [&] { return show(s.column<int64_t>(0)); }, "ok: 42"},
      {"real as integer", [&] { return show(s.column<int64_t>(1)); },
       "error: Invalid column type Real at index: 1, name: r"},
      {"text as integer", [&] { return show(s.column<int64_t>(2)); },
       "error: Invalid column type Text at index: 2, name: s"},
      {"null as required integer", [&] { return show(s.column<int64_t>(4)); },
       "error: Invalid column type Null at index: 4, name: n"},
      {"null as optional integer", [&] { return show(s.column<std::optional<int64_t>>(4)); },
       "ok: none"},
      {"text as optional integer", [&] { return show(s.column<std::optional<int64_t>>(2)); },
       "error: Invalid column type Text at index: 2, name: s"},
      {"integer widened to real", [&] { return show(s.column<double>(0)); }, "ok: 42.000000"},
      {"real as real", [&] { return show(s.column<double>(1)); }, "ok: 2.500000"},
      {"blob as real", [&] { return show(s.column<double>(3)); },
       "error: Invalid column type Blob at index: 3, name: b"},
      {"text as text", [&] { return show(s.column<std::string>(2)); }, "ok: h\xC3\xA9llo"},
      {"integer as text", [&] { return show(s.column<std::string>(0)); },
       "error: Invalid column type Integer at index: 0, name: i"},
      {"ill-formed UTF-8", [&] { return show(s.column<std::string>(5)); },
       "error: Invalid UTF-8 text at index: 5, name: bad"},
      {"ill-formed UTF-8 is not absent",
       [&] { return show(s.column<std::optional<std::string>>(5)); },
       "error: Invalid UTF-8 text at index: 5, name: bad"},
      {"blob as blob", [&] { return show(s.column<Blob>(3)); }, "ok: 2 bytes"},
      {"empty blob", [&] { return show(s.column<Blob>(6)); }, "ok: 0 bytes"},
      {"text as blob", [&] { return show(s.column<Blob>(2)); },
       "error: Invalid column type Text at index: 2, name: s"},
      {"index past the end", [&] { return show(s.column<int64_t>(7)); },
       "error: Invalid column index: 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.what;
}

// Asks SQLite itself for the type and length of what was bound, so a value that silently became
// NULL or changed its class shows up in the text.
TEST(SqliteWrapper, BoundValuesKeepTheirStorageClass) {
  Connection db = memory_db();
  struct Case {
    const char* what;
    std::function<Status(Statement&)> bind;
    std::string expected;  // typeof(?1) and length(?1)
  };
  // The explicit length is needed: built from the bare literal, the string would end at the NUL
  // and hold only "a".
  const std::string with_nul("a\0b", 3);
  // For a number, length() counts the characters of its text form: 4000000000 gives 10 and 0.5
  // gives 3. Empty text and an empty blob must not turn into NULL, which SQLite makes of a null
  // data pointer.
  const Case cases[] = {
      {"int", [](Statement& s) { return s.bind(1, 7); }, "integer 1"},
      {"unsigned", [](Statement& s) { return s.bind(1, uint32_t{4000000000u}); }, "integer 10"},
      {"double", [](Statement& s) { return s.bind(1, 0.5); }, "real 3"},
      {"empty text stays text", [](Statement& s) { return s.bind(1, std::string_view{}); },
       "text 0"},
      {"text with NUL keeps its length", [&](Statement& s) { return s.bind(1, with_nul); },
       "text 1"},  // length() stops at the NUL, the bytes are all there (checked below)
      {"empty blob stays blob", [](Statement& s) { return s.bind_blob(1, {}); }, "blob 0"},
      {"absent optional", [](Statement& s) { return s.bind(1, std::optional<int64_t>{}); },
       "null NULL"},
      {"present optional", [](Statement& s) { return s.bind(1, std::optional<std::string>{"xy"}); },
       "text 2"},
      {"variant null", [](Statement& s) { return s.bind(1, Value{}); }, "null NULL"},
      {"variant blob",
       [](Statement& s) {
         return s.bind(1, Value{Blob{1, 2, 3}});
       },
       "blob 3"},
  };
  for (const auto& c : cases) {
    // Both uses of ?1 are the same parameter, so one bind fills them. length(NULL) is NULL and
    // would make the whole concatenation NULL, hence the coalesce to a word.
    auto stmt = db.prepare("SELECT typeof(?1) || ' ' || coalesce(length(?1), 'NULL')");
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    ASSERT_TRUE(c.bind(*stmt).ok()) << c.what;
    ASSERT_TRUE(stmt->step_row().ok()) << c.what;
    EXPECT_EQ(*stmt->column<std::string>(0), c.expected) << c.what;
  }

  // Reads the text back whole, since length() can't see past the NUL; the string comparison covers
  // all three bytes.
  auto echo = db.prepare("SELECT ?1");
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(echo->bind(1, with_nul).ok());
  ASSERT_TRUE(echo->step_row().ok());
  EXPECT_EQ(*echo->column<std::string>(0), with_nul);
}

TEST(SqliteWrapper, FailuresCarrySqlitesOwnMessage) {
  Connection db = memory_db();
  exec_or_fail(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  exec_or_fail(db, "INSERT INTO t VALUES (1, 'a')");

  auto syntax = db.prepare("SELEC 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error(), "near \"SELEC\": syntax error");

  auto missing = db.exec("DELETE FROM nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no such table: nope");

  auto dup = db.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(dup.ok());
  ASSERT_TRUE(dup->bind(1, 1).ok());
  ASSERT_TRUE(dup->bind(2, "b").ok());
  // The statement compiled without trouble; key 1 is already taken, so the failure comes only when
  // it runs.
  auto r = dup->execute();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: t.k");

  // The statement has two parameters, so 3 is out of range. SQLite refuses any bind on a statement
  // that has been stepped and not reset, so getting the range error also shows that the failed
  // execute left it reset.
  auto range = dup->bind(3, 1);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error(), "column index out of range");

  auto none = db.prepare("SELECT v FROM t WHERE k = 99");
  ASSERT_TRUE(none.ok());
  // For SQLite an empty result is a normal end, not an error, so this message is the wrapper's
  // own.
  auto row = none->step_row();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(), "Query returned no rows");

  // The create flag makes a missing file but not its missing directories.
  auto open = Connection::open("/nonexistent-kavro-dir/sub/x.db",
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error(), "unable to open database file");
}

TEST(SqliteWrapper, PrepareTakesExactlyOneStatement) {
  Connection db = memory_db();
  EXPECT_TRUE(db.prepare("SELECT 1;  \n").ok());
  // SQLite compiles the first statement and hands back the rest of the text, so without a check of
  // that rest the second SELECT would be dropped unnoticed.
  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), "multiple statements provided");
  // Blank text compiles to no statement at all, with no error from SQLite, so the wrapper must
  // report it.
  EXPECT_FALSE(db.prepare("  ").ok());
}

TEST(SqliteWrapper, ExecuteReportsChangedRowsAndLeavesTheStatementReusable) {
  Connection db = memory_db();
  exec_or_fail(db, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  // With 2 bound, the rows 2 and 3 become 12 and 13, two changes; with 13 bound, only 13 matches
  // and becomes 23.
  auto upd = db.prepare("UPDATE t SET v = v + 10 WHERE v >= ?1");
  ASSERT_TRUE(upd.ok());
  ASSERT_TRUE(upd->bind(1, 2).ok());
  auto n = upd->execute();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2);
  // Binding again works only because execute has reset the statement.
  ASSERT_TRUE(upd->bind(1, 13).ok());
  n = upd->execute();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(column_texts(db, "SELECT v FROM t ORDER BY v"),
            (std::vector<std::string>{"1", "12", "23"}));
}

TEST(SqliteWrapper, RunHelpersBindEveryParameterOrNone) {
  Connection db = memory_db();
  exec_or_fail(db, "CREATE TABLE t (a INTEGER, b TEXT)");
  // A value left out would be stored as NULL; one too many would be lost.
  for (const auto& status : {run(db, "INSERT INTO t VALUES (?1, ?2)", 1),
                             run(db, "INSERT INTO t VALUES (?1, ?2)", 1, "x", 2)}) {
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("parameters"), std::string::npos) << status.error();
  }
  // Both refused calls must fail before running, so no row was written.
  EXPECT_TRUE(column_texts(db, "SELECT a FROM t").empty());

  ASSERT_TRUE(run(db, "INSERT INTO t VALUES (?1, ?2)", 1, "x").ok());
  // Values go by parameter number, not by place in the SQL: 1 is ?1 and "y" is ?2, although ?2 is
  // written first.
  auto changed = run_changed(db, "UPDATE t SET b = ?2 WHERE a = ?1", 1, "y");
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_TRUE(*changed);
  // No row has a = 7. That is a success carrying false, not an error.
  changed = run_changed(db, "UPDATE t SET b = ?2 WHERE a = ?1", 7, "z");
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(column_texts(db, "SELECT b FROM t"), (std::vector<std::string>{"y"}));
}

// ---- transactions ----------------------------------------------------------

class SqliteTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = memory_db();
    exec_or_fail(db_, "CREATE TABLE t (v INTEGER)");
  }
  std::vector<std::string> rows() { return column_texts(db_, "SELECT v FROM t ORDER BY v"); }
  Connection db_;
};

TEST_F(SqliteTransaction, CommitKeepsTheWrites) {
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(db_.in_transaction());
    exec_or_fail(db_, "INSERT INTO t VALUES (1)");
    ASSERT_TRUE(tx->commit().ok());
  }
  // The guard's destructor has run by now and must have left the committed insert alone.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(rows(), std::vector<std::string>{"1"});
}

TEST_F(SqliteTransaction, LeavingWithoutCommitRollsBack) {
  // The work sits in a lambda so that its return destroys the guard before the checks run. The
  // returned status is built first, so it still carries the insert's error after the rollback.
  auto work = [&]() -> Status {
    auto tx = Transaction::begin(db_);
    if (!tx) return std::move(tx).take_error();
    if (auto s = db_.exec("INSERT INTO t VALUES (1)"); !s) return s;
    return db_.exec("INSERT INTO nope VALUES (2)");  // fails: the guard must undo the first insert
  };
  auto s = work();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no such table: nope");
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_TRUE(rows().empty());
}

TEST_F(SqliteTransaction, AnExceptionRollsBack) {
  try {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx.ok());
    exec_or_fail(db_, "INSERT INTO t VALUES (1)");
    // Unwinding destroys the guard before the handler is entered.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_TRUE(rows().empty());
}

TEST_F(SqliteTransaction, FailedCommitRollsBackAndReportsTheCommitError) {
  // A deferred foreign key is checked at COMMIT, which then fails and leaves
  // the transaction open: the guard has to end it.
  exec_or_fail(db_, R"sql(
    PRAGMA foreign_keys = ON;
    CREATE TABLE parent (id INTEGER PRIMARY KEY);
    CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);
  )sql");
  auto tx = Transaction::begin(db_);
  ASSERT_TRUE(tx.ok());
  // No parent 99 exists, but the deferred check lets the insert pass until COMMIT. The row in t is
  // there to show that the whole transaction is undone.
  exec_or_fail(db_, "INSERT INTO t VALUES (1); INSERT INTO child VALUES (99)");
  auto s = tx->commit();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "FOREIGN KEY constraint failed");
  // The guard is still in scope here, so commit itself has rolled back, not the destructor.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(column_texts(db_, "SELECT pid FROM child").empty());
}

}  // namespace
}  // namespace kavro::library::sqlite
