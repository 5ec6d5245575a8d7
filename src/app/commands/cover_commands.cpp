// Pictures of albums, playlists and playlist folders: library artwork,
// playlist covers and collages, uploaded covers and built-in cover choices.
// The entity type is parsed before anything else is done, and an uploaded
// image is read from disk before the database is touched.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/app/commands/commands.hpp"
#include "src/library/covers.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app::commands {

namespace {

using library::CoverEntity;
using library::LibraryDb;
using library::UserCoverFlag;
using Db = std::shared_ptr<LibraryDb>;
using DataUrl = std::optional<std::string>;

// Two layers of result: an error means the lookup failed, while an empty optional is a success
// without a picture, so callers must test both.
Result<DataUrl> library_artwork(int64_t album_id, Db db) { return db->artwork_base64(album_id); }

Result<DataUrl> playlist_cover(int64_t playlist_id, Db db) {
  return db->playlist_cover(playlist_id);
}

// When the file cannot be read, the function returns before set_playlist_cover is called, so a bad
// path does not disturb the cover already stored.
Status playlist_set_cover(int64_t playlist_id, std::string path, Db db) {
  auto image = library::read_cover_file(path);
  // The result is cast to an rvalue so that its error can be moved out. Only the error fits the
  // return type here, because Status has no place for the image.
  if (!image) return std::move(image).take_error();
  return db->set_playlist_cover(playlist_id, *image);
}

Status playlist_clear_cover(int64_t playlist_id, Db db) {
  return db->clear_playlist_cover(playlist_id);
}

// Returns a list of strings rather than one optional picture, so a playlist with nothing to show
// can be an empty list instead of an error.
Result<std::vector<std::string>> playlist_collage_art(int64_t playlist_id, Db db) {
  return db->playlist_collage_art(playlist_id);
}

// The id goes to the database only together with the parsed entity type. An unknown type ends the
// call with the parser's own error, before any lookup.
Result<DataUrl> user_cover_get(std::string entity_type, int64_t entity_id, Db db) {
  auto entity = CoverEntity::from_str(entity_type);
  if (!entity) return std::move(entity).take_error();
  return db->user_cover(*entity, entity_id);
}

// There are three points of failure, in order: the type, the file, the database. With an unknown
// type the path is never opened, and with an unreadable file the database is never called, so
// either failure leaves the stored cover as it was.
Status user_cover_set(std::string entity_type, int64_t entity_id, std::string path, Db db) {
  auto entity = CoverEntity::from_str(entity_type);
  if (!entity) return std::move(entity).take_error();
  auto image = library::read_cover_file(path);
  if (!image) return std::move(image).take_error();
  return db->set_user_cover(*entity, entity_id, *image);
}

// Calls a different database operation from user_cover_builtin_clear. Any effect of clearing an
// upload on a built-in choice is therefore decided in LibraryDb, not here.
Status user_cover_clear(std::string entity_type, int64_t entity_id, Db db) {
  auto entity = CoverEntity::from_str(entity_type);
  if (!entity) return std::move(entity).take_error();
  return db->clear_user_cover(*entity, entity_id);
}

// The parameter type limits variant to 0..255. The number is passed on unchanged, and no list of
// existing variants is kept here, so adding one needs no edit in this function.
Status user_cover_builtin_set(std::string entity_type, int64_t entity_id, uint8_t variant, Db db) {
  auto entity = CoverEntity::from_str(entity_type);
  if (!entity) return std::move(entity).take_error();
  return db->set_builtin_cover(*entity, entity_id, variant);
}

Status user_cover_builtin_clear(std::string entity_type, int64_t entity_id, Db db) {
  auto entity = CoverEntity::from_str(entity_type);
  if (!entity) return std::move(entity).take_error();
  return db->clear_builtin_cover(*entity, entity_id);
}

// Takes no entity id: one call returns the flags for a whole entity type, which spares a page from
// asking about its items one by one.
Result<std::vector<UserCoverFlag>> user_cover_flags(std::string entity_type, Db db) {
  auto entity = CoverEntity::from_str(entity_type);
  if (!entity) return std::move(entity).take_error();
  return db->user_cover_flags(*entity);
}

}  // namespace

// Each entry binds a function to its command name and lists where its parameters come from, in the
// function's own order. For user_cover_set that is entityType, entityId, path and then the
// database. The two text arguments there share a type, so swapping them would not show up as a
// type mismatch. The quoted argument names are the ones a page sends, so renaming one breaks its
// callers.
std::span<const CommandDef> cover_commands() {
  // Static because the returned span points into this array, which must outlive the call. It is
  // built once, on the first call.
  static const CommandDef table[] = {
      command<&user_cover_flags>("user_cover_flags", CommandMode::Sync,
                                 Arg<std::string>{"entityType"}, State<LibraryDb>{"db"}),
      command<&user_cover_get>("user_cover_get", CommandMode::Sync, Arg<std::string>{"entityType"},
                               Arg<int64_t>{"entityId"}, State<LibraryDb>{"db"}),
      command<&user_cover_set>("user_cover_set", CommandMode::Sync, Arg<std::string>{"entityType"},
                               Arg<int64_t>{"entityId"}, Arg<std::string>{"path"},
                               State<LibraryDb>{"db"}),
      command<&user_cover_clear>("user_cover_clear", CommandMode::Sync,
                                 Arg<std::string>{"entityType"}, Arg<int64_t>{"entityId"},
                                 State<LibraryDb>{"db"}),
      command<&user_cover_builtin_set>("user_cover_builtin_set", CommandMode::Sync,
                                       Arg<std::string>{"entityType"}, Arg<int64_t>{"entityId"},
                                       Arg<uint8_t>{"variant"}, State<LibraryDb>{"db"}),
      command<&user_cover_builtin_clear>("user_cover_builtin_clear", CommandMode::Sync,
                                         Arg<std::string>{"entityType"}, Arg<int64_t>{"entityId"},
                                         State<LibraryDb>{"db"}),
      command<&playlist_cover>("playlist_cover", CommandMode::Sync, Arg<int64_t>{"playlistId"},
                               State<LibraryDb>{"db"}),
      command<&playlist_collage_art>("playlist_collage_art", CommandMode::Sync,
                                     Arg<int64_t>{"playlistId"}, State<LibraryDb>{"db"}),
      command<&playlist_set_cover>("playlist_set_cover", CommandMode::Sync,
                                   Arg<int64_t>{"playlistId"}, Arg<std::string>{"path"},
                                   State<LibraryDb>{"db"}),
      command<&playlist_clear_cover>("playlist_clear_cover", CommandMode::Sync,
                                     Arg<int64_t>{"playlistId"}, State<LibraryDb>{"db"}),
      command<&library_artwork>("library_artwork", CommandMode::Sync, Arg<int64_t>{"albumId"},
                                State<LibraryDb>{"db"}),
  };
  return table;
}

}  // namespace kavro::app::commands
