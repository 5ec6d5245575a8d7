/*
 * Wraps SQLite connections, statements and transactions in owning objects, and turns SQLite
 * failure codes into error results. A connection prepares statements that borrow its raw handle;
 * callers bind values, step, and read columns while the row is current, and the strict readers
 * check index and storage class before they fetch. Failed SQLite calls get their text from one
 * helper, which also counts damage reports on the handle, so the count is shared by the connection
 * and its statements. A transaction guard works through the connection's batch runner and rolls
 * back unless its commit succeeded.
 */
#include "src/library/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <utility>

#include "src/common/text.hpp"

namespace kavro::library::sqlite {
namespace {

// Decides whether what follows the first statement may be ignored. An empty tail and " ;\n" pass;
// an SQL comment does not, since its dashes are ordinary characters here.
bool only_trailing_space(std::string_view tail) {
  for (char c : tail) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != ';') {
      return false;
    }
  }
  return true;
}

ColumnType to_column_type(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    // SQLITE_NULL has no case of its own and arrives here.
    default:
      return ColumnType::Null;
  }
}

// The key for the damage count in the connection's client data. The number itself is stored in the
// pointer value, so nothing is allocated and no destructor is needed.
constexpr const char* kDamageKey = "kavro.damage_reports";

// Every failure passes through here: a report of damage is counted on the
// connection itself, whichever statement met it.
std::string message_for(sqlite3* db, int rc) {
  // The connection's message belongs to the call that just failed; only
  // without a connection do we fall back to the generic text of the code.
  if (db == nullptr) return sqlite3_errstr(rc);
  // The low byte is the primary code and the higher bits only refine it: SQLITE_CORRUPT_VTAB is
  // 267, and 267 & 0xFF is 11, SQLITE_CORRUPT. Both the returned code and the connection's own are
  // tested this way.
  const int code = sqlite3_extended_errcode(db) & 0xFF;
  if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB || code == SQLITE_CORRUPT ||
      code == SQLITE_NOTADB) {
    // A key that was never set yields a null pointer, which reads as 0, so the first report stores
    // 1.
    const auto n = reinterpret_cast<uintptr_t>(sqlite3_get_clientdata(db, kDamageKey));
    sqlite3_set_clientdata(db, kDamageKey, reinterpret_cast<void*>(n + 1), nullptr);
  }
  return sqlite3_errmsg(db);
}

}  // namespace

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "Null";
}

// ---- Connection ------------------------------------------------------------

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails. The message lives in that
    // handle, so it is copied out before the close.
    std::string msg = message_for(db, rc);
    sqlite3_close_v2(db);
    return err(std::move(msg));
  }
  return Connection(db);
}

// The source is left with a null handle, so its destructor closes nothing and the handle has one
// owner.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-assignment would close the very handle it is meant to keep.
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until a statement that is somehow still alive
  // is finalised, instead of leaking the handle.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec reads up to a terminating zero, which a string_view need not have, hence the
  // copy. The batch stops at its first failing statement; outside a transaction the earlier ones
  // stay in effect.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(error_message(rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return err(error_message(rc));
  }
  // Blank text or a lone comment prepares without an error but gives no statement.
  if (stmt == nullptr) return err("statement is empty");
  // The tail points just past the first statement: for "SELECT 1; SELECT 2" used is 9 and the
  // rest, " SELECT 2", is refused.
  const size_t used = static_cast<size_t>(tail - sql.data());
  if (!only_trailing_space(sql.substr(used))) {
    sqlite3_finalize(stmt);
    return err("multiple statements provided");
  }
  // The statement keeps the raw handle, not the address of this object, so moving the Connection
  // leaves it usable.
  return Statement(db_, stmt);
}

Result<Statement*> Connection::prepare_cached(std::optional<Statement>& slot,
                                              std::string_view sql) {
  // The SQL text is looked at only while the slot is empty, so a slot must stay with one text. A
  // reset keeps the old bindings, so callers must bind again each value that changes. The returned
  // pointer refers into the slot and lasts no longer than its statement.
  if (!slot) {
    auto prepared = prepare(sql);
    if (!prepared) return std::move(prepared).take_error();
    slot.emplace(std::move(prepared).value());
  } else if (auto s = slot->reset(); !s) {
    return std::move(s).take_error();
  }
  return &*slot;
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

uint64_t Connection::damage_reports() const {
  if (db_ == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(sqlite3_get_clientdata(db_, kDamageKey));
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const {
  // SQLite switches autocommit off at BEGIN and on again when the transaction ends, so 0 means one
  // is open.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::string Connection::error_message(int rc) const { return message_for(db_, rc); }

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalised before its pointer is replaced; finalising null does nothing,
    // so a moved-from target is fine.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return err(message_for(db_, rc));
  return {};
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, int64_t v) {
  return check_bind(sqlite3_bind_int64(stmt_, index, v));
}

Status Statement::bind_double(int index, double v) {
  return check_bind(sqlite3_bind_double(stmt_, index, v));
}

Status Statement::bind_text(int index, std::string_view v) {
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* p = v.data() != nullptr ? v.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away afterwards.
  return check_bind(sqlite3_bind_text64(stmt_, index, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const uint8_t> v) {
  // An empty span may carry a null pointer, which would bind NULL; a zero-length zeroblob keeps
  // the value a BLOB.
  if (v.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_pointer(int index, void* p, const char* type) {
  // The null destructor leaves ownership with the caller. SQLite keeps the type pointer without
  // copying it, so pass a string literal.
  return check_bind(sqlite3_bind_pointer(stmt_, index, p, type, nullptr));
}

Status Statement::bind_value(int index, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Status {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return bind_null(index);
        } else if constexpr (std::is_same_v<X, int64_t>) {
          return bind_int64(index, x);
        } else if constexpr (std::is_same_v<X, double>) {
          return bind_double(index, x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return bind_text(index, x);
        } else {
          return bind_blob(index, x);
        }
      },
      v);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // The statement is not reset here; stepping it again after the end would start it over.
  if (rc == SQLITE_DONE) return false;
  return err(message_for(db_, rc));
}

Status Statement::step_row() {
  auto r = step();
  if (!r) return std::move(r).take_error();
  if (!*r) return err("Query returned no rows");
  return {};
}

Result<int64_t> Statement::execute() {
  // Starting from true lets the loop take its first step; it ends at the first false or error.
  Result<bool> r = true;
  while (r.ok() && *r) r = step();
  // The count belongs to the last finished INSERT, UPDATE or DELETE on the connection, so it is
  // read before another can replace it. Other kinds of statement leave the earlier count standing.
  const auto changed = static_cast<int64_t>(sqlite3_changes64(db_));
  // Ready for the next set of bindings, as a loop that reuses the statement
  // expects; the error text was taken above, before reset could touch it.
  sqlite3_reset(stmt_);
  if (!r) return std::move(r).take_error();
  return changed;
}

Status Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return err(message_for(db_, rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  // SQLite returns null for a column out of range or when memory runs out, and a string must not
  // be built from null.
  return name != nullptr ? name : "";
}

int64_t Statement::int64_at(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::double_at(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::text_at(int col) const {
  // The text is fetched before its length because the fetch may convert the value and so change
  // its byte count. NULL gives an empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

ColumnType Statement::column_type(int col) const {
  return to_column_type(sqlite3_column_type(stmt_, col));
}

Status Statement::check_index(int col) const {
  // SQLite leaves a column read outside the row's range undefined, so the strict readers come
  // through here first.
  if (col < 0 || col >= column_count()) return err(fmt::format("Invalid column index: {}", col));
  return {};
}

Error Statement::type_error(int col, ColumnType found) const {
  return err(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(found),
                         col, column_name(col)));
}

Result<int64_t> Statement::read_int64(int col) const {
  if (auto s = check_index(col); !s) return std::move(s).take_error();
  // The class is checked before the value is fetched because SQLite converts silently: the text
  // "12" would otherwise read as the number 12.
  const ColumnType t = column_type(col);
  if (t != ColumnType::Integer) return type_error(col, t);
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<double> Statement::read_double(int col) const {
  if (auto s = check_index(col); !s) return std::move(s).take_error();
  const ColumnType t = column_type(col);
  if (t == ColumnType::Real) return sqlite3_column_double(stmt_, col);
  // Whole numbers land in REAL columns as integers through expressions such
  // as COALESCE(x, 0); widening them loses nothing that matters here.
  if (t == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  return type_error(col, t);
}

Result<std::string> Statement::read_text(int col) const {
  if (auto s = check_index(col); !s) return std::move(s).take_error();
  const ColumnType t = column_type(col);
  if (t != ColumnType::Text) return type_error(col, t);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
  std::string s(p != nullptr ? p : "", p != nullptr ? n : 0);
  if (!text::is_valid_utf8(s)) {
    return err(fmt::format("Invalid UTF-8 text at index: {}, name: {}", col, column_name(col)));
  }
  return s;
}

Result<Blob> Statement::read_blob(int col) const {
  if (auto s = check_index(col); !s) return std::move(s).take_error();
  const ColumnType t = column_type(col);
  if (t != ColumnType::Blob) return type_error(col, t);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
  // A zero-length BLOB comes back as a null pointer and is a valid empty value, not an error.
  if (p == nullptr) return Blob{};
  return Blob(p, p + n);
}

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no lock until the first read or write, so a busy database can show up at a
  // later statement. A BEGIN inside an open transaction fails, so guards cannot be nested on one
  // connection.
  if (auto s = conn.exec("BEGIN DEFERRED"); !s) return std::move(s).take_error();
  // The guard holds the Connection's address, so that object must neither move nor be destroyed
  // before the guard is done.
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback_if_open(); }

void Transaction::rollback_if_open() noexcept {
  if (conn_ == nullptr) return;
  // SQLite ends the transaction by itself after some errors; a ROLLBACK then
  // would only fail with "no transaction is active".
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  // A null pointer marks the guard as finished, so the destructor does nothing after a failed
  // commit has already rolled back.
  conn_ = nullptr;
}

Status Transaction::commit() {
  if (conn_ == nullptr) return err("no transaction is active");
  auto s = conn_->exec("COMMIT");
  if (!s) {
    // Take the message first: the ROLLBACK would overwrite it.
    Error e = std::move(s).take_error();
    // A COMMIT refused as busy leaves the transaction open, so it is ended here rather than left
    // to the next user.
    rollback_if_open();
    return e;
  }
  // Letting go of the connection keeps the destructor from rolling back a transaction that someone
  // begins on it later.
  conn_ = nullptr;
  return {};
}

}  // namespace kavro::library::sqlite
