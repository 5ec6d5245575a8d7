// The integrity list, the analysis of one library file and the stored report
// of one file. Each hands its work to one task of the blocking pool: the
// analysis decodes up to a minute of audio, and the list and the detail read
// the database and look at files.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "src/app/commands/commands.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/analysis/integrity.hpp"
#include "src/scan/walk.hpp"

namespace kavro::app::commands {

namespace {

using library::LibraryDb;
using library::PathMatch;
namespace integrity = scan::integrity;

Result<json> library_integrity_all(AppHandle app, std::shared_ptr<LibraryDb> db) {
  return on_blocking_pool(app, "integrity list task failed: {}", [db]() -> Result<json> {
    auto rows = db->integrity_all();
    if (!rows) return std::move(rows).take_error();
    json out = json::array();
    for (const auto& row : *rows) {
      json item = json::object();
      item["path"] = row.path;
      item["verdict"] = integrity::verdict_name(row.verdict);
      item["codes"] = row.codes;
      item["analyzedAt"] = row.analyzed_at;
      out.push_back(std::move(item));
    }
    return out;
  });
}

Result<json> library_integrity_analyze(std::string path, AppHandle app,
                                       std::shared_ptr<LibraryDb> db) {
  return on_blocking_pool(
      app, "integrity analysis task failed: {}", [path = std::move(path), db]() -> Result<json> {
        const std::vector<std::string> paths{path};
        auto matches = db->track_ids_for_paths(paths);
        if (!matches) return std::move(matches).take_error();
        if (matches->empty() || matches->front().kind != PathMatch::Kind::Exact) {
          return err(fmt::format("not an imported track: {}", path));
        }
        if (auto s = regular_file_only(path, "analyse"); !s) return std::move(s).take_error();
        const auto measured = scan::file_meta(path);
        auto report = integrity::analyze_file(path);
        if (!report) return std::move(report).take_error();
        // The report describes the file as it was read; a file replaced in the
        // meantime is not stored under that report.
        auto stored = db->upsert_integrity_if_unchanged(path, *report, measured);
        if (!stored) return std::move(stored).take_error();
        if (!*stored) return err(fmt::format("the file changed while it was analysed: {}", path));
        return integrity::to_json(*report);
      });
}

Result<json> library_integrity_detail(std::string path, AppHandle app,
                                      std::shared_ptr<LibraryDb> db) {
  return on_blocking_pool(app, "integrity detail task failed: {}",
                          [path = std::move(path), db]() -> Result<json> {
                            auto report = db->integrity_detail(path);
                            if (!report) return std::move(report).take_error();
                            if (!*report) return json(nullptr);
                            return integrity::to_json(**report);
                          });
}

}  // namespace

std::span<const CommandDef> integrity_commands() {
  static const CommandDef table[] = {
      with_reply(command<&library_integrity_all>("library_integrity_all", CommandMode::Async, kApp,
                                                 State<LibraryDb>{"db"}),
                 "IntegrityRow[]"),
      with_reply(command<&library_integrity_analyze>("library_integrity_analyze",
                                                     CommandMode::Async, Arg<std::string>{"path"},
                                                     kApp, State<LibraryDb>{"db"}),
                 "IntegrityReport"),
      with_reply(command<&library_integrity_detail>("library_integrity_detail", CommandMode::Async,
                                                    Arg<std::string>{"path"}, kApp,
                                                    State<LibraryDb>{"db"}),
                 "IntegrityReport | null"),
  };
  return table;
}

}  // namespace kavro::app::commands
