// Playlists, playlist folders, smart playlists and M3U files. Each list
// command calls one database operation and replies its result or its error
// text unchanged; names, rules and entry order are the database's to check.
// The M3U import makes an ordinary playlist of the entries the library
// already holds, and reports every entry it could not use.

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/fs.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/track_rows_text.hpp"
#include "src/app/wire/command_json.hpp"
#include "src/common/text.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/m3u.hpp"

namespace kavro::app::commands {

namespace {

using library::LibraryDb;
using library::PlaylistFolderRow;
using library::PlaylistRow;
using Db = std::shared_ptr<LibraryDb>;

// The handlers below take the shared pointer by value, so the database stays alive for the whole
// call whatever happens to the other owners.
Result<std::vector<PlaylistRow>> playlist_list(Db db) { return db->playlists(); }

// Replies finished JSON text instead of typed rows. The return type therefore doesn't tell what
// the reply holds, and the command table has to name its shape with with_reply.
Result<RawJson> playlist_tracks(int64_t playlist_id, Db db) {
  auto rows = db->playlist_tracks(playlist_id);
  if (!rows) return std::move(rows).take_error();
  return track_rows_text(*rows);
}

Result<PlaylistRow> playlist_create(std::string name, Db db) { return db->create_playlist(name); }

// The rule travels as raw text and is not parsed here, so a malformed one can only come back as
// the database's own error.
Result<PlaylistRow> playlist_create_smart(std::string name, std::string rule_json, Db db) {
  return db->create_smart_playlist(name, rule_json);
}

Result<PlaylistRow> playlist_set_smart_rule(int64_t playlist_id, std::string rule_json, Db db) {
  return db->set_smart_rule(playlist_id, rule_json);
}

Result<PlaylistRow> playlist_freeze_smart(int64_t playlist_id, std::string name, Db db) {
  return db->freeze_smart_playlist(playlist_id, name);
}

Result<PlaylistRow> playlist_rename(int64_t playlist_id, std::string name, Db db) {
  return db->rename_playlist(playlist_id, name);
}

Status playlist_delete(int64_t playlist_id, Db db) { return db->delete_playlist(playlist_id); }

Status playlist_add_track(int64_t playlist_id, int64_t track_id, Db db) {
  return db->add_playlist_track(playlist_id, track_id);
}

Status playlist_remove_track(int64_t playlist_id, int64_t track_id, Db db) {
  return db->remove_playlist_track(playlist_id, track_id);
}

// Unlike the single-track command, which replies only success or failure, the bulk forms hand back
// the count the database returns.
Result<uint32_t> playlist_add_tracks(int64_t playlist_id, std::vector<int64_t> track_ids, Db db) {
  return db->add_playlist_tracks(playlist_id, track_ids);
}

Result<uint32_t> playlist_remove_tracks(int64_t playlist_id, std::vector<int64_t> track_ids,
                                        Db db) {
  return db->remove_playlist_tracks(playlist_id, track_ids);
}

Status playlist_reorder(int64_t playlist_id, std::vector<int64_t> ordered_track_ids, Db db) {
  return db->reorder_playlist_tracks(playlist_id, ordered_track_ids);
}

// An empty folder_id is passed on as it is, not turned into a number such as 0, so the database
// can tell "no folder given" from a real id.
Status playlist_move_to_folder(int64_t playlist_id, std::optional<int64_t> folder_id, Db db) {
  return db->playlist_move_to_folder(playlist_id, folder_id);
}

Result<std::vector<PlaylistFolderRow>> playlist_folder_list(Db db) { return db->folder_list(); }

Result<PlaylistFolderRow> playlist_folder_create(std::string name, Db db) {
  return db->folder_create(name);
}

Result<PlaylistFolderRow> playlist_folder_rename(int64_t folder_id, std::string name, Db db) {
  return db->folder_rename(folder_id, name);
}

Status playlist_folder_delete(int64_t folder_id, Db db) { return db->folder_delete(folder_id); }

// Needs no playlist id: the count depends on the rule text and the library alone, so a rule can be
// tried before any playlist holds it.
Result<uint32_t> smart_rule_preview_count(std::string rule_json, Db db) {
  return db->smart_rule_preview_count(rule_json);
}

// ---- M3U -------------------------------------------------------------------

// The whole file, or the system's description of why it cannot be read. A
// FIFO or a device would never end (or never open), so only regular files
// are read.
Result<std::string> read_whole_file(const std::string& path) {
  // Far beyond any real playlist; a bound keeps a huge file from filling memory.
  constexpr size_t kMaxPlaylistBytes = size_t{256} << 20;
  // The limit works out at 268,435,456 bytes. It is handed to the reader, so an oversized file
  // comes back as TooLarge and not as a shortened text.
  files::FileBytes read = files::read_regular_file(path, kMaxPlaylistBytes);
  if (read.failure) {
    // The first two kinds get fixed wording here. Only System takes its text from read.error.
    switch (*read.failure) {
      case files::ReadFailure::NotRegular: return err("not a regular file");
      case files::ReadFailure::TooLarge: return err("file too large");
      case files::ReadFailure::System: return err(read.error);
    }
  }
  // Building from the iterator pair keeps the exact length, zero bytes included. An empty file
  // gives an empty string, which is a success and not an error.
  return std::string(read.bytes.begin(), read.bytes.end());
}

// Written beside the target and renamed over it: a failed export leaves an
// older file whole.
Status write_whole_file(const std::string& path, std::string_view bytes) {
  return files::replace_file(path, bytes);
}

// The list's file stem when it makes a valid name, else a name stamped with
// the time of the import.
std::string imported_playlist_name(const std::string& path) {
  const std::filesystem::path p(path);
  std::string stem = "Imported playlist";
  // A path that ends in a separator has no file name, and then the default stem stays. For
  // "/lists/Road Trip.m3u8" the stem is "Road Trip": the directory and the last extension are
  // dropped.
  if (p.has_filename()) {
    std::string s = p.stem().string();
    // File names on disk need not be valid UTF-8. Such a stem is passed over, and the default name
    // goes to the check below instead.
    if (text::is_valid_utf8(s)) stem = std::move(s);
  }
  // The value returned by the validator is used, not the stem itself, so whatever form it settles
  // on is the one stored.
  if (auto name = library::validated_playlist_name(stem)) return std::move(*name);
  // Reached only when the validator refuses the stem. At 1700000000 seconds the name becomes
  // "Imported playlist 1700000000"; the fixed ending "now" covers a clock that yields no value.
  auto now = seconds_since_epoch(std::chrono::system_clock::now());
  return now ? fmt::format("Imported playlist {}", *now) : "Imported playlist now";
}

// Sorts every path into one outcome. paths and matches run in parallel, but added is shorter: it
// has one flag for each matched entry, in file order, so it needs its own index. Take A exact, B
// not found, C a unique base name and D the same track as A: added is {true, true, false}, which
// counts A and C, lists B as not found and D as a duplicate.
M3uImportResult import_report(const scan::m3u::Parsed& list, std::span<const std::string> paths,
                              std::span<const library::PathMatch> matches,
                              const std::vector<bool>& added) {
  M3uImportResult out;
  size_t next_added = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    switch (matches[i].kind) {
      case library::PathMatch::Kind::Exact:
      case library::PathMatch::Kind::UniqueBasename:
        // The index moves only in this branch. These two kinds must stay the same as those
        // import_m3u collects into wanted; if one place accepted another kind, every later flag
        // would be read for the wrong entry, or past the end.
        if (added[next_added++]) {
          ++out.added;
        } else {
          out.duplicate.push_back(paths[i]);
        }
        break;
      case library::PathMatch::Kind::AmbiguousBasename:
        out.ambiguous_basename.push_back(paths[i]);
        break;
      case library::PathMatch::Kind::NotFound:
        out.not_found.push_back(paths[i]);
        break;
    }
  }
  // Lines the parser could not turn into an entry never reached the database, so they are added
  // from the parsed list and not from the matches.
  for (const auto& line : list.unparseable) {
    out.unparseable.push_back(scan::m3u::unparseable_report(line));
  }
  return out;
}

// The whole import runs as one task of the blocking pool, so that a list of
// tens of thousands of entries never holds up the synchronous commands, and
// its tracks go in with one transaction.
Result<M3uImportResult> import_m3u(const std::string& path, LibraryDb& db) {
  // Reading comes before any change to the database, so a file that cannot be read leaves no
  // playlist behind.
  auto bytes = read_whole_file(path);
  if (!bytes) return err(fmt::format("Could not read playlist file {}: {}", path, bytes.error()));
  // Playlist files come in many encodings. The lossy conversion makes the text valid UTF-8 for the
  // parser, and for the report that quotes its lines, instead of refusing the whole file over one
  // bad byte.
  const std::string text = text::utf8_lossy(*bytes);
  // The directory of the list file goes to the parser as the base. A bare file name such as
  // "mix.m3u" has no parent path, so the base is then empty.
  const std::string base = std::filesystem::path(path).parent_path().string();
  const scan::m3u::Parsed list = scan::m3u::parse(text, base);

  auto playlist = db.create_playlist(imported_playlist_name(path));
  if (!playlist) return std::move(playlist).take_error();

  // A plain list of paths in entry order, looked up in one call. The order matters: import_report
  // pairs paths[i] with matches[i].
  std::vector<std::string> paths;
  paths.reserve(list.entries.size());
  for (const auto& e : list.entries) paths.push_back(e.path);
  auto matches = db.track_ids_for_paths(paths);
  if (!matches) return std::move(matches).take_error();

  // Entries that name a track, in file order; each is appended unless the
  // same track came earlier.
  std::vector<int64_t> wanted;
  // Ambiguous and missing entries are left out here, so wanted can be shorter than paths. Repeats
  // stay in, because the append has to answer for each of them.
  for (const library::PathMatch& m : *matches) {
    if (m.kind == library::PathMatch::Kind::Exact ||
        m.kind == library::PathMatch::Kind::UniqueBasename) {
      wanted.push_back(m.track_id);
    }
  }
  // The reply holds one flag for each id in wanted, in the same order: true if the track was
  // appended, false if it was a repeat.
  auto added = db.append_playlist_tracks(playlist->id, wanted);
  if (!added) return std::move(added).take_error();
  M3uImportResult out = import_report(list, paths, *matches, *added);
  const bool nothing_reported = out.duplicate.empty() && out.ambiguous_basename.empty() &&
                                out.not_found.empty() && out.unparseable.empty();
  // An import that added nothing but has something to report, such as three entries all not found,
  // drops its new playlist and replies id 0. A list with no entries and no bad lines has nothing
  // to report, so its empty playlist is kept and its id returned.
  if (out.added > 0 || nothing_reported) {
    out.playlist_id = playlist->id;
  } else {
    (void)db.delete_playlist(playlist->id);
    out.playlist_id = 0;
    out.added = 0;
  }
  return out;
}

// The task owns the path and its own share of the database pointer. import_m3u takes plain
// references, and these captures are what keep them valid while it runs.
Result<M3uImportResult> playlist_import_m3u(std::string path, AppHandle app, Db db) {
  return on_blocking_pool(app, "import task failed: {}",
                          [path = std::move(path), db] { return import_m3u(path, *db); });
}

// Replies the number of entries written. The tracks are read first, so a failed read never touches
// the target file; a playlist without tracks still writes a file and replies 0.
Result<uint64_t> playlist_export_m3u(int64_t playlist_id, std::string path, Db db) {
  auto tracks = db->playlist_tracks(playlist_id);
  if (!tracks) return std::move(tracks).take_error();
  std::vector<scan::m3u::M3uEntry> entries;
  entries.reserve(tracks->size());
  for (const auto& t : *tracks) {
    entries.push_back(scan::m3u::export_entry(t.path, t.title, t.duration));
  }
  // The failure is wrapped with the path, as on import, so that the message tells which file was
  // meant.
  if (auto s = write_whole_file(path, scan::m3u::serialize(entries)); !s) {
    return err(fmt::format("Could not write playlist file {}: {}", path, s.error()));
  }
  return static_cast<uint64_t>(entries.size());
}

}  // namespace

// The span points into a static table, so it stays valid after the call returns.
std::span<const CommandDef> playlist_commands() {
  using Id = int64_t;
  using Text = std::string;
  // Built once, on the first call. In each row the descriptors after the mode follow the handler's
  // parameters in order, and the quoted names are the argument keys callers use, so a changed
  // signature means a changed row. Import is the only Async entry and the only one that takes
  // kApp, which it needs to reach the blocking pool.
  static const CommandDef table[] = {
      command<&playlist_list>("playlist_list", CommandMode::Sync, State<LibraryDb>{"db"}),
      with_reply(command<&playlist_tracks>("playlist_tracks", CommandMode::Sync, Arg<Id>{"playlistId"},
                                           State<LibraryDb>{"db"}),
                 "TrackRow[]"),
      command<&playlist_create>("playlist_create", CommandMode::Sync, Arg<Text>{"name"},
                                State<LibraryDb>{"db"}),
      command<&playlist_create_smart>("playlist_create_smart", CommandMode::Sync,
                                      Arg<Text>{"name"}, Arg<Text>{"ruleJson"},
                                      State<LibraryDb>{"db"}),
      command<&playlist_set_smart_rule>("playlist_set_smart_rule", CommandMode::Sync,
                                        Arg<Id>{"playlistId"}, Arg<Text>{"ruleJson"},
                                        State<LibraryDb>{"db"}),
      command<&playlist_freeze_smart>("playlist_freeze_smart", CommandMode::Sync,
                                      Arg<Id>{"playlistId"}, Arg<Text>{"name"},
                                      State<LibraryDb>{"db"}),
      command<&playlist_rename>("playlist_rename", CommandMode::Sync, Arg<Id>{"playlistId"},
                                Arg<Text>{"name"}, State<LibraryDb>{"db"}),
      command<&playlist_delete>("playlist_delete", CommandMode::Sync, Arg<Id>{"playlistId"},
                                State<LibraryDb>{"db"}),
      command<&playlist_add_track>("playlist_add_track", CommandMode::Sync, Arg<Id>{"playlistId"},
                                   Arg<Id>{"trackId"}, State<LibraryDb>{"db"}),
      command<&playlist_remove_track>("playlist_remove_track", CommandMode::Sync,
                                      Arg<Id>{"playlistId"}, Arg<Id>{"trackId"},
                                      State<LibraryDb>{"db"}),
      command<&playlist_add_tracks>("playlist_add_tracks", CommandMode::Sync, Arg<Id>{"playlistId"},
                                    Arg<std::vector<Id>>{"trackIds"}, State<LibraryDb>{"db"}),
      command<&playlist_remove_tracks>("playlist_remove_tracks", CommandMode::Sync,
                                       Arg<Id>{"playlistId"}, Arg<std::vector<Id>>{"trackIds"},
                                       State<LibraryDb>{"db"}),
      command<&playlist_reorder>("playlist_reorder", CommandMode::Sync, Arg<Id>{"playlistId"},
                                 Arg<std::vector<Id>>{"orderedTrackIds"}, State<LibraryDb>{"db"}),
      command<&playlist_move_to_folder>("playlist_move_to_folder", CommandMode::Sync,
                                        Arg<Id>{"playlistId"}, Arg<std::optional<Id>>{"folderId"},
                                        State<LibraryDb>{"db"}),
      command<&playlist_folder_list>("playlist_folder_list", CommandMode::Sync,
                                     State<LibraryDb>{"db"}),
      command<&playlist_folder_create>("playlist_folder_create", CommandMode::Sync,
                                       Arg<Text>{"name"}, State<LibraryDb>{"db"}),
      command<&playlist_folder_rename>("playlist_folder_rename", CommandMode::Sync,
                                       Arg<Id>{"folderId"}, Arg<Text>{"name"},
                                       State<LibraryDb>{"db"}),
      command<&playlist_folder_delete>("playlist_folder_delete", CommandMode::Sync,
                                       Arg<Id>{"folderId"}, State<LibraryDb>{"db"}),
      command<&smart_rule_preview_count>("smart_rule_preview_count", CommandMode::Sync,
                                         Arg<Text>{"ruleJson"}, State<LibraryDb>{"db"}),
      command<&playlist_import_m3u>("playlist_import_m3u", CommandMode::Async, Arg<Text>{"path"},
                                    kApp, State<LibraryDb>{"db"}),
      command<&playlist_export_m3u>("playlist_export_m3u", CommandMode::Sync,
                                    Arg<Id>{"playlistId"}, Arg<Text>{"path"},
                                    State<LibraryDb>{"db"}),
  };
  return table;
}

}  // namespace kavro::app::commands
