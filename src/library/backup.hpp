// The copy of the database taken before a migration changes its layout:
// "<db file>.bak-YYYYMMDD-HHMMSS" (UTC) next to the database, "-1", "-2", ...
// after that when the name is taken; only the newest three are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/result.hpp"
#include "src/library/sqlite.hpp"

namespace kavro::library {

inline constexpr size_t kBackupsKept = 3;

// "YYYYMMDD-HHMMSS" of `unix_secs` in UTC.
std::string backup_stamp(int64_t unix_secs);

// True when `file_name` is exactly "<db_file_name>.bak-YYYYMMDD-HHMMSS",
// optionally followed by "-" and decimal digits.
bool is_backup_name(std::string_view file_name, std::string_view db_file_name);

// Writes the backup with "VACUUM INTO ?1", makes it 0600 and prunes older
// backups of the same database. `now_secs` stamps the name.
// Errors: "backup failed: {}", "stat {} failed: {}", "chmod {:o} {} failed: {}".
Status backup_db_before_migration(sqlite::Connection& conn, const std::string& db_path,
                                  int64_t now_secs);
Status backup_db_before_migration(sqlite::Connection& conn, const std::string& db_path);

}  // namespace kavro::library
