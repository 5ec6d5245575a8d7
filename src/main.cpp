// kavro-player: until the command bridge and the window exist, the program
// opens (and, where needed, creates or migrates) the user's library and
// reports what it holds.
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "src/lib/app_paths.hpp"
#include "src/library/library_db.hpp"

namespace {

void print_help() {
  std::printf(
      "Usage: kavro-player [--version] [--help]\n"
      "Opens the music library in $XDG_DATA_HOME/%s.\n",
      kavro::app::kAppIdentifier);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("kavro-player %s\n", KAVRO_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      print_help();
      return 0;
    }
    std::fprintf(stderr, "kavro-player: unknown option %s\n", argv[i]);
    print_help();
    return 2;
  }

  auto dir = kavro::app::app_data_dir();
  if (!dir) {
    std::fprintf(stderr, "no app_data_dir: %s\n", dir.error().c_str());
    return 1;
  }
  const std::string db_path = *dir + "/" + kavro::app::kLibraryDbName;
  auto db = kavro::library::LibraryDb::open(db_path);
  if (!db) {
    std::fprintf(stderr, "%s\n", fmt::format("failed to open library db at {}: {}", db_path, db.error()).c_str());
    return 1;
  }
  auto tracks = (*db)->with_conn([](kavro::library::sqlite::Connection& conn) -> kavro::Result<int64_t> {
    auto stmt = conn.prepare("SELECT COUNT(*) FROM tracks");
    if (!stmt) return std::move(stmt).take_error();
    if (auto st = stmt->step_row(); !st) return std::move(st).take_error();
    return stmt->column<int64_t>(0);
  });
  if (!tracks) {
    std::fprintf(stderr, "[library] %s\n", tracks.error().c_str());
    return 1;
  }
  std::printf("kavro-player %s: library %s holds %lld tracks\n", KAVRO_VERSION, db_path.c_str(),
              static_cast<long long>(*tracks));
  return 0;
}
