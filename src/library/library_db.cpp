#include "src/library/library_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/fs/fs.hpp"
#include "src/common/log.hpp"
#include "src/library/backup.hpp"
#include "src/library/schema.hpp"

namespace kavro::library {
namespace fs = std::filesystem;
using sqlite::Connection;

namespace {

bool uri_names_memory(std::string_view uri) {
  std::string_view rest = uri.substr(5);  // after "file:"
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // An empty file name is SQLite's private temporary database.
  if (rest.empty() || rest == ":memory:") return true;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param == "mode=memory") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Steps 1 and 2: the directory and the database file exist and are owner-only.
Status prepare_files(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(fmt::format("mkdir failed: {}", ec.message()));
    if (auto s = set_owner_only(parent.string(), 0700); !s) return s;
  }
  if (!files::create_private_file(path)) {
    return err(fmt::format("create {} failed: {}", path, files::errno_text(errno)));
  }
  return set_owner_only(path, 0600);
}

// Before anything is written, make sure the file is a sound SQLite database.
// Reading the schema is enough to turn away a file that is no database at
// all. When the open is about to change an existing file (switching it to
// WAL, adding tables) the whole file is checked first, so that a damaged
// database is reported instead of being written on.
Status refuse_damaged_file(Connection& conn, const std::string& path) {
  std::set<std::string> objects;
  {
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      if (auto name = stmt->column<std::string>(0)) objects.insert(std::move(name).value());
    }
  }
  std::string journal_mode;
  {
    auto stmt = conn.prepare("PRAGMA journal_mode");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->step_row(); !s) return s;
    if (auto mode = stmt->column<std::string>(0)) journal_mode = std::move(mode).value();
  }
  bool complete = journal_mode == "wal";
  for (auto name : kSchemaTables) complete = complete && objects.count(std::string(name)) > 0;
  for (auto name : kSchemaIndexes) complete = complete && objects.count(std::string(name)) > 0;

  const auto st = files::status(path);
  const bool has_content = st && st->size > 0;
  if (complete || !has_content) return {};

  auto stmt = conn.prepare("PRAGMA quick_check");
  if (!stmt) return std::move(stmt).take_error();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto verdict = stmt->column<std::string>(0);
    if (!verdict || *verdict != "ok") return err(sqlite3_errstr(SQLITE_CORRUPT));
  }
  return {};
}

// The WAL is copied back into the database once it holds about 4 MB,
// whatever the page size: SQLite's default counts pages (1000 of them, 4 MB
// at its default page size but 64 MB at the library's), and a WAL left to
// grow that far makes whichever later write crosses the mark, a player's
// play count as well, pay for copying all of it.
Status size_checkpoints(Connection& conn) {
  constexpr int64_t kCheckpointBytes = int64_t{4} << 20;
  auto stmt = conn.prepare("PRAGMA page_size");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->step_row(); !s) return s;
  auto page = stmt->column<int64_t>(0);
  if (!page) return std::move(page).take_error();
  const int64_t pages = std::max<int64_t>(1, kCheckpointBytes / std::max<int64_t>(1, *page));
  return conn.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", pages));
}

// Step 5: the WAL companions, when present, are owner-only too.
Status narrow_wal_files(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path + suffix;
    if (!files::status(companion) && errno == ENOENT) continue;
    if (auto s = set_owner_only(companion, 0600); !s) return s;
  }
  return {};
}

}  // namespace

bool is_in_memory_db_path(std::string_view path) {
  if (path.empty() || path == ":memory:") return true;
  return path.starts_with("file:") && uri_names_memory(path);
}

Result<std::shared_ptr<LibraryDb>> LibraryDb::open(const std::string& path, ProbeFn probe) {
  // An in-memory database has no directory or files of its own: nothing to
  // create, narrow or back up, and the name is no path to touch.
  const bool on_disk = !is_in_memory_db_path(path);

  if (on_disk) {
    if (auto s = prepare_files(path); !s) return std::move(s).take_error();
  }
  auto conn = open_library_connection(path);
  if (!conn) return std::move(conn).take_error();
  if (on_disk) {
    if (auto s = refuse_damaged_file(*conn, path); !s) return std::move(s).take_error();
  }
  if (auto s = conn->exec(kSchemaBatch); !s) return std::move(s).take_error();
  if (auto s = size_checkpoints(*conn); !s) return std::move(s).take_error();
  if (on_disk) {
    if (auto s = narrow_wal_files(path); !s) return std::move(s).take_error();
  }

  auto would_change = migrations_would_change(*conn);
  if (!would_change) return std::move(would_change).take_error();
  if (*would_change && on_disk) {
    if (auto s = backup_db_before_migration(*conn, path); !s) return std::move(s).take_error();
  }
  if (auto s = run_column_migrations(*conn); !s) return std::move(s).take_error();
  if (auto s = backfill_track_format_ids(*conn, probe); !s) return std::move(s).take_error();

  return std::shared_ptr<LibraryDb>(new LibraryDb(std::move(conn).value(), on_disk ? path : ""));
}

sqlite::Connection* LibraryDb::reader() {
  if (reader_) return &*reader_;
  if (path_.empty() || reader_failed_) return nullptr;
  auto conn = sqlite::Connection::open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (conn && sqlite3_busy_timeout(conn->handle(), 5000) == SQLITE_OK) {
    sqlite3_extended_result_codes(conn->handle(), 1);
    reader_ = std::move(conn).value();
    return &*reader_;
  }
  // Passes are then read in one part, as before.
  reader_failed_ = true;
  log_line(
      "[library] a second connection to the library could not be opened; lists are read on one "
      "thread");
  return nullptr;
}

LibraryDb::Hold::Hold(LibraryDb& db) : db_(db) {
  if (db.holder_.load() == std::this_thread::get_id()) {
    log_line("[library] the database lock was taken again by the thread holding it");
    std::abort();
  }
  db.mutex_.lock();
  db.holder_.store(std::this_thread::get_id());
}

LibraryDb::Hold::~Hold() {
  // Whatever ended the operation, the next holder gets the connection back
  // in autocommit mode.
  if (db_.conn_.in_transaction()) (void)db_.conn_.exec("ROLLBACK");
  const uint64_t reports = db_.conn_.damage_reports();
  const bool new_damage = reports > db_.damage_seen_;
  if (new_damage) {
    db_.damage_seen_ = reports;
    if (!db_.damaged_.exchange(true)) {
      // Writing on would spread the damage (SQLite's own repairs of free
      // lists and indexes write into pages it can no longer trust).
      log_line("[library] the library database is damaged; it is read only from now on");
      (void)db_.conn_.exec("PRAGMA query_only = ON");
    }
  }
  db_.holder_.store(std::thread::id{});
  db_.mutex_.unlock();
  if (new_damage) {
    std::function<void()> notify;
    {
      std::lock_guard lock(db_.notify_mutex_);
      notify = db_.on_damage_;
    }
    if (notify) notify();
  }
}

void LibraryDb::on_damage(std::function<void()> notify) {
  std::lock_guard lock(notify_mutex_);
  on_damage_ = std::move(notify);
}

}  // namespace kavro::library
