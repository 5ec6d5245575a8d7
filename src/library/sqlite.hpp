// Thin RAII layer over the SQLite C API. No raw handle or manual finalise
// leaks into the library code: a Connection closes itself, a Statement is
// finalised when it leaves scope, a Transaction rolls back unless committed.
//
// Every failure is SQLite's own message for the failing call, without
// prefix; the library passes it through unchanged to its callers.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/common/result.hpp"

// The handles stay opaque here, so SQLite's own header reaches only the few
// files that call it.
struct sqlite3;
struct sqlite3_stmt;

namespace kavro::library::sqlite {

using Blob = std::vector<uint8_t>;

// One bound value of any storage class, for statements whose parameters are
// only known at run time (compiled filters).
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

// Name of a storage class as the column readers report it ("Integer", "Text", ...).
std::string_view column_type_name(ColumnType t);

class Statement;

class Connection {
 public:
  // Opens `path` with sqlite3_open_v2 `flags`; the handle is closed again when
  // the open fails, and the error is SQLite's message.
  static Result<Connection> open(const std::string& path, int flags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs a batch of ';'-separated statements, discarding any rows.
  Status exec(std::string_view sql);

  // Prepares exactly one statement; text after it other than white space and
  // a final ';' is refused so that a second statement is never silently lost.
  Result<Statement> prepare(std::string_view sql);
  // A statement kept in `slot` for reuse: prepared on first use, reset on
  // every later one.
  Result<Statement*> prepare_cached(std::optional<Statement>& slot, std::string_view sql);

  int64_t changes() const;
  int64_t last_insert_rowid() const;

  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;

  // The connection's message for the last failing call, or the generic text
  // of `rc` when there is no connection to ask.
  std::string error_message(int rc) const;
  // How many failures so far said the file is damaged (SQLITE_CORRUPT,
  // SQLITE_NOTADB).
  uint64_t damage_reports() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  int parameter_count() const;

  Status bind_null(int index);
  Status bind_int64(int index, int64_t v);
  Status bind_double(int index, double v);
  Status bind_text(int index, std::string_view v);
  Status bind_blob(int index, std::span<const uint8_t> v);
  Status bind_value(int index, const Value& v);
  // A pointer for an application-defined function, readable there only under
  // `type` (sqlite3_bind_pointer); it must outlive the statement's run.
  Status bind_pointer(int index, void* p, const char* type);

  template <std::integral I>
  Status bind(int index, I v) {
    return bind_int64(index, static_cast<int64_t>(v));
  }
  template <std::floating_point F>
  Status bind(int index, F v) {
    return bind_double(index, static_cast<double>(v));
  }
  Status bind(int index, std::string_view v) { return bind_text(index, v); }
  Status bind(int index, const char* v) { return bind_text(index, v); }
  Status bind(int index, const std::string& v) { return bind_text(index, v); }
  Status bind(int index, const Value& v) { return bind_value(index, v); }
  template <class T>
  Status bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind_null(index);
  }

  // Advances to the next row: true when a row is available, false when the
  // statement has finished.
  Result<bool> step();

  // Steps to the first row; finishing without one is "Query returned no rows".
  Status step_row();

  // Runs the statement to its end, discarding rows, and resets it so it can
  // be bound and run again; returns the number of rows the statement changed.
  Result<int64_t> execute();

  Status reset();

  int column_count() const;
  std::string column_name(int col) const;
  ColumnType column_type(int col) const;

  // Strict column readers: the stored class must be the one asked for
  // (a REAL reader also takes an INTEGER), text must be valid UTF-8, and a
  // NULL is accepted only through std::optional. A mismatch is an error that
  // names the column. T is int64_t, double, std::string, Blob, or
  // std::optional of one of them.
  template <class T>
  Result<T> column(int col) const;

  // Fast readers for bulk reads that have checked column_type() themselves:
  // nothing is checked, the index must be in range, and the text (its bytes
  // as stored, UTF-8 not checked) lasts only until the next step.
  int64_t int64_at(int col) const;
  double double_at(int col) const;
  std::string_view text_at(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc) const;
  Error type_error(int col, ColumnType found) const;
  Status check_index(int col) const;

  Result<int64_t> read_int64(int col) const;
  Result<double> read_double(int col) const;
  Result<std::string> read_text(int col) const;
  Result<Blob> read_blob(int col) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Result<T> Statement::column(int col) const {
  if constexpr (detail::is_optional<T>::value) {
    if (auto s = check_index(col); !s) return std::move(s).take_error();
    if (column_type(col) == ColumnType::Null) return T{};
    auto v = column<typename T::value_type>(col);
    if (!v) return std::move(v).take_error();
    return T{std::move(v).value()};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return read_int64(col);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(col);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(col);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return read_blob(col);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

// "BEGIN DEFERRED" on creation; "COMMIT" through commit(). Whenever the guard
// goes away without a successful commit (an early error return, an exception,
// a failed commit) it issues "ROLLBACK" if the transaction is still open, so
// the next user finds the connection in autocommit mode.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is rolled back and COMMIT's message returned.
  Status commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  void rollback_if_open() noexcept;
  Connection* conn_ = nullptr;
};

}  // namespace kavro::library::sqlite
