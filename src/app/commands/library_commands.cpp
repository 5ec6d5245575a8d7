// The library's contents and the user's edits of tracks and albums. Each
// command takes its arguments, calls one database operation and replies its
// result or its error text unchanged; the lists need nothing more than the
// default page size.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/app/commands/commands.hpp"
#include "src/app/track_rows_text.hpp"
#include "src/library/library_db.hpp"

namespace kavro::app::commands {

namespace {

using library::AlbumRow;
using library::AlbumSearchInfo;
using library::ArtistRow;
using library::LibraryDb;
using library::TrackRow;
using Db = std::shared_ptr<LibraryDb>;

// Stands in for a missing limit in library_recent_tracks only. library_all_tracks has no default
// limit and returns everything from its offset on.
constexpr uint32_t kDefaultRecentLimit = 100;

Result<std::vector<AlbumRow>> library_albums(Db db) { return db->albums(); }

// Track lists go out as text written straight from the rows.
Result<RawJson> track_list(Result<std::vector<TrackRow>> rows) {
  // The database result comes in whole, so callers can pass their query straight in and leave the
  // failure to this one place. A failed query replies its own error and no rows are written.
  if (!rows) return std::move(rows).take_error();
  return track_rows_text(*rows);
}

// Without arguments the whole list. "offset" and "limit" cut a slice of the
// same list, so a page can show its first screen before the rest arrives.
Result<RawJson> library_all_tracks(std::optional<uint32_t> offset, std::optional<uint32_t> limit,
                                   Db db) {
  // A missing offset starts at 0, while a missing limit stays missing and means no end. A limit of
  // 0 is therefore not the same as none. With offset 200 and no limit, the call asks for
  // everything after the first 200 tracks.
  return all_tracks_text(*db, offset.value_or(0),
                         limit ? std::optional<uint64_t>(*limit) : std::nullopt);
}

Result<std::vector<ArtistRow>> library_artists(Db db) { return db->artists(); }

// An album's tracks go through track_list, so they have the same text form as the recent tracks
// and a failed query is replied in the same way.
Result<RawJson> library_tracks(int64_t album_id, Db db) {
  return track_list(db->tracks_for_album(album_id));
}

Result<RawJson> library_recent_tracks(std::optional<uint32_t> limit, Db db) {
  // Only a missing limit is replaced by 100; a number that was sent, 0 included, goes on
  // unchanged.
  return track_list(db->recent_tracks(limit.value_or(kDefaultRecentLimit)));
}

// The reply keeps two cases apart: an error when the query failed, and an empty optional when it
// ran but has no path to give. Callers have to handle both.
Result<std::optional<std::string>> library_track_path(int64_t track_id, Db db) {
  return db->track_path(track_id);
}

// The whole list of ids goes down in a single database call, so whether the deletion is all or
// nothing is decided there and not by a loop here.
Result<uint64_t> library_delete_tracks(std::vector<int64_t> track_ids, Db db) {
  return db->delete_tracks(track_ids);
}

// The rating is not limited to a range here. Whatever whole number the page sends reaches the
// database operation, and its result is what the page gets back.
Result<int64_t> track_set_rating(int64_t track_id, int64_t rating, Db db) {
  return db->set_rating(track_id, rating);
}

Result<bool> track_set_favorite(int64_t track_id, bool favorite, Db db) {
  return db->set_favorite(track_id, favorite);
}

// Each text is optional on its own. An absent title, artist or album title is handed on as absent
// and not turned into an empty text, so the database operation can tell the two apart.
Result<std::optional<int64_t>> track_apply_metadata(int64_t track_id,
                                                    std::optional<std::string> title,
                                                    std::optional<std::string> artist,
                                                    std::optional<std::string> album_title, Db db) {
  return db->apply_metadata(track_id, title, artist, album_title);
}

// As with the track path, an empty optional is a successful reply without data, distinct from a
// failed query.
Result<std::optional<AlbumSearchInfo>> album_search_info(int64_t album_id, Db db) {
  return db->album_search_info(album_id);
}

// A missing title is passed on as missing, distinct from an empty one. The reply is an album row
// and not a bare success, so the page can take the album's new state from it without asking for
// the list again.
Result<AlbumRow> album_set_display_title(int64_t album_id, std::optional<std::string> title,
                                         Db db) {
  return db->album_set_display_title(album_id, title);
}

}  // namespace

std::span<const CommandDef> library_commands() {
  using Text = std::optional<std::string>;
  // Arguments are listed in the order of the function's parameters, with the database last. The
  // commands that return RawJson are wrapped in with_reply, because that type says nothing about
  // the rows inside; the name given there has to follow the row format if it changes.
  static const CommandDef table[] = {
      command<&library_albums>("library_albums", CommandMode::Sync, State<LibraryDb>{"db"}),
      with_reply(command<&library_all_tracks>("library_all_tracks", CommandMode::Sync,
                                              Arg<std::optional<uint32_t>>{"offset"},
                                              Arg<std::optional<uint32_t>>{"limit"},
                                              State<LibraryDb>{"db"}),
                 "TrackRow[]"),
      command<&library_artists>("library_artists", CommandMode::Sync, State<LibraryDb>{"db"}),
      with_reply(command<&library_tracks>("library_tracks", CommandMode::Sync,
                                          Arg<int64_t>{"albumId"}, State<LibraryDb>{"db"}),
                 "TrackRow[]"),
      with_reply(command<&library_recent_tracks>("library_recent_tracks", CommandMode::Sync,
                                                 Arg<std::optional<uint32_t>>{"limit"},
                                                 State<LibraryDb>{"db"}),
                 "TrackRow[]"),
      command<&library_track_path>("library_track_path", CommandMode::Sync, Arg<int64_t>{"trackId"},
                                   State<LibraryDb>{"db"}),
      command<&library_delete_tracks>("library_delete_tracks", CommandMode::Sync,
                                      Arg<std::vector<int64_t>>{"trackIds"},
                                      State<LibraryDb>{"db"}),
      command<&track_set_rating>("track_set_rating", CommandMode::Sync, Arg<int64_t>{"trackId"},
                                 Arg<int64_t>{"rating"}, State<LibraryDb>{"db"}),
      command<&track_set_favorite>("track_set_favorite", CommandMode::Sync, Arg<int64_t>{"trackId"},
                                   Arg<bool>{"favorite"}, State<LibraryDb>{"db"}),
      command<&track_apply_metadata>(
          "track_apply_metadata", CommandMode::Sync, Arg<int64_t>{"trackId"}, Arg<Text>{"title"},
          Arg<Text>{"artist"}, Arg<Text>{"albumTitle"}, State<LibraryDb>{"db"}),
      command<&album_search_info>("album_search_info", CommandMode::Sync, Arg<int64_t>{"albumId"},
                                  State<LibraryDb>{"db"}),
      command<&album_set_display_title>("album_set_display_title", CommandMode::Sync,
                                        Arg<int64_t>{"albumId"}, Arg<Text>{"title"},
                                        State<LibraryDb>{"db"}),
  };
  // The caller gets a view and not a copy. It stays valid after the return because the table has
  // static storage.
  return table;
}

}  // namespace kavro::app::commands
