// The folders inside one folder, for the page's folder chooser: a browser
// page cannot show the system's picker, so it walks the tree through this.
// Only the names of sub-folders leave the process: no files, no contents.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "src/app/commands/commands.hpp"
#include "src/app/wire/command_json.hpp"

namespace kavro::app::commands {

namespace {

namespace fs = std::filesystem;

// "~" and "~/..." name the home folder; anything else must be absolute.
Result<fs::path> folder_path(const std::string& text) {
  std::string p = text;
  if (p.empty() || p == "~" || p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return err(std::string("the home folder is not known (HOME is not set)"));
    p = p.size() > 1 ? std::string(home) + p.substr(1) : std::string(home);
  }
  if (p.front() != '/') return err(fmt::format("not an absolute path: {}", text));
  fs::path out = fs::path(p).lexically_normal();
  // "/a/b/" normalises to "/a/b/" with an empty last part.
  if (out.has_parent_path() && out.filename().empty() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Case-blind order, so that "apple" and "Banana" sort the way a person reads them.
bool before(const std::string& a, const std::string& b) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
    return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
  });
  const bool more = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), [&](char x, char y) {
    return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
  });
  return less || (!more && a < b);
}

Result<FolderListing> list_folders(const std::string& text) {
  auto path = folder_path(text);
  if (!path) return std::move(path).take_error();
  const fs::path& dir = *path;
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return err(fmt::format("cannot open folder {}: {}", dir.string(), ec.message()));
    return err(fmt::format("no such folder: {}", dir.string()));
  }
  if (!fs::is_directory(st)) return err(fmt::format("not a folder: {}", dir.string()));

  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(fmt::format("cannot read folder {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(fmt::format("cannot read folder {}: {}", dir.string(), ec.message()));
    std::string name = it->path().filename().string();
    // Hidden folders stay out of the way, as in the system's own pickers;
    // a typed path still reaches them.
    if (name.empty() || name.front() == '.') continue;
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !entry_ec) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), before);

  FolderListing listing;
  listing.path = dir.string();
  if (dir != dir.root_path()) listing.parent = dir.parent_path().string();
  listing.folders = std::move(names);
  return listing;
}

Result<FolderListing> folder_list(std::string path, AppHandle app) {
  try {
    return app.runtime().run_blocking([path = std::move(path)] { return list_folders(path); });
  } catch (const std::exception& e) {
    return err(fmt::format("folder listing failed: {}", e.what()));
  }
}

}  // namespace

std::span<const CommandDef> folder_commands() {
  static const CommandDef table[] = {
      command<&folder_list>("folder_list", CommandMode::Async, Arg<std::string>{"path"}, kApp),
  };
  return table;
}

}  // namespace kavro::app::commands
