/*
 * Snapshots an open database into a timestamped file beside it, then trims the older snapshots.
 * The work runs in a fixed order: find a free name, let SQLite write the copy, tighten its mode,
 * and only then prune, so a failed copy costs none of the earlier backups. The names written and
 * the names recognised must stay in step, because pruning considers nothing that is_backup_name
 * rejects.
 */
#include "src/library/backup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/fs/fs.hpp"
#include "src/common/text.hpp"
#include "src/library/support.hpp"

namespace kavro::library {
namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  // True for an empty view as well, so the callers check the length themselves.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Anything at all at the path (a dangling link included) takes the name.
bool name_taken(const std::string& path) {
  return files::link_status(path).has_value();
}

// Only names that this code writes are ever deleted: a file the user put
// next to the database that merely starts the same way is left alone.
void prune_backups(const fs::path& dir, std::string_view db_file_name) {
  // Pruning is best effort: a directory that cannot be listed ends it silently, and the new backup
  // still counts as a success.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> backups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !is_backup_name(name, db_file_name)) continue;
    backups.push_back(it->path().string());
  }
  if (backups.size() <= kBackupsKept) return;
  // The paths share directory and prefix, and the stamp has fixed-width fields from year down to
  // second, so text order puts older stamps first.
  std::sort(backups.begin(), backups.end());
  // With five backups and three kept, i + 3 < 5 holds for 0 and 1, so the first two go.
  for (size_t i = 0; i + kBackupsKept < backups.size(); ++i) {
    (void)files::remove_file(backups[i]);
  }
}

}  // namespace

std::string backup_stamp(int64_t unix_secs) {
  // Times before 1970 are clamped, giving "19700101-000000".
  const std::time_t t = static_cast<std::time_t>(unix_secs < 0 ? 0 : unix_secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool is_backup_name(std::string_view file_name, std::string_view db_file_name) {
  const std::string prefix = std::string(db_file_name) + ".bak-";
  if (!file_name.starts_with(prefix)) return false;
  std::string_view rest = file_name.substr(prefix.size());
  // YYYYMMDD-HHMMSS
  if (rest.size() < 15 || !all_digits(rest.substr(0, 8)) || rest[8] != '-' ||
      !all_digits(rest.substr(9, 6))) {
    return false;
  }
  rest.remove_prefix(15);
  if (rest.empty()) return true;
  // A lone "-" is refused, while "-1" and "-12" pass.
  return rest.size() >= 2 && rest[0] == '-' && all_digits(rest.substr(1));
}

Status backup_db_before_migration(sqlite::Connection& conn, const std::string& db_path,
                                  int64_t now_secs) {
  const fs::path db(db_path);
  const std::string db_file_name = text::utf8_lossy(db.filename().string());
  const fs::path dir = db.parent_path();
  const std::string base = (dir / (db_file_name + ".bak-" + backup_stamp(now_secs))).string();

  std::string target = base;
  // VACUUM INTO refuses a target that already has content, so a second backup within one second
  // becomes "-1", the next "-2".
  for (int n = 1; name_taken(target); ++n) target = fmt::format("{}-{}", base, n);

  // SQLite cannot run VACUUM inside a transaction, so the connection must have none open here.
  auto stmt = conn.prepare("VACUUM INTO ?1");
  if (!stmt) return err(fmt::format("backup failed: {}", stmt.error()));
  if (auto s = stmt->bind(1, target); !s) return err(fmt::format("backup failed: {}", s.error()));
  if (auto r = stmt->execute(); !r) return err(fmt::format("backup failed: {}", r.error()));

  if (auto s = set_owner_only(target, 0600); !s) return s;
  // A bare file name has an empty parent path, which the directory iterator could not open.
  prune_backups(dir.empty() ? fs::path(".") : dir, db_file_name);
  return {};
}

Status backup_db_before_migration(sqlite::Connection& conn, const std::string& db_path) {
  return backup_db_before_migration(conn, db_path, unix_now_secs());
}

}  // namespace kavro::library
