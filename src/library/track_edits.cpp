// The user's own edits of the library: removing tracks, and correcting a
// track's title, artist and album. Neither touches the audio files, and
// neither leaves an album without tracks behind.
#include <set>

#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"

namespace kavro::library {
namespace {

using sqlite::bind_all;
using sqlite::Connection;

// COUNT(*) yields one row even when nothing matches, so an unknown album id gives 0 and not a
// missing row.
Result<int64_t> count_album_tracks(Connection& c, int64_t album_id) {
  auto stmt = c.prepare("SELECT COUNT(*) FROM tracks WHERE album_id = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, album_id); !s) return std::move(s).take_error();
  if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
  return stmt->column<int64_t>(0);
}

// The schema's cascades take the album's artwork and cover-cache rows along.
Status drop_album_if_empty(Connection& c, int64_t album_id) {
  // Call this after the track has been deleted or moved, inside the same transaction; any earlier,
  // the count would still include that track and the album would stay.
  auto count = count_album_tracks(c, album_id);
  if (!count) return std::move(count).take_error();
  if (*count != 0) return {};
  auto stmt = c.prepare("DELETE FROM albums WHERE id = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind(1, album_id); !s) return s;
  if (auto r = stmt->execute(); !r) return std::move(r).take_error();
  return {};
}

// The SQL must use ?1 for the track id and ?2 for the new text, because bind_all passes them in
// that order. An id that matches no row still counts as success, so the caller has to know that
// the track exists.
Status update_track_text(Connection& c, std::string_view sql, int64_t id,
                         const std::string& value) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(*stmt, id, value); !s) return s;
  if (auto r = stmt->execute(); !r) return std::move(r).take_error();
  return {};
}

// The album named exactly (title, artist), created without a year when absent.
Result<int64_t> find_or_create_album(Connection& c, const std::string& title,
                                     const std::optional<std::string>& artist) {
  // IS treats two NULLs as equal where = would not, so an album without an artist is found again
  // instead of being inserted a second time.
  auto find = c.prepare("SELECT id FROM albums WHERE title IS ?1 AND artist IS ?2");
  if (!find) return std::move(find).take_error();
  if (auto s = bind_all(*find, title, artist); !s) return std::move(s).take_error();
  auto row = find->step();
  if (!row) return std::move(row).take_error();
  if (*row) return find->column<int64_t>(0);

  auto insert = c.prepare("INSERT INTO albums (title, artist, year) VALUES (?1, ?2, NULL)");
  if (!insert) return std::move(insert).take_error();
  if (auto s = bind_all(*insert, title, artist); !s) return std::move(s).take_error();
  if (auto r = insert->execute(); !r) return std::move(r).take_error();
  // Read directly after the insert, since another insert on this connection would replace the
  // value.
  return c.last_insert_rowid();
}

}  // namespace

// Works in three passes within one transaction: note the albums, delete the tracks, then drop the
// albums left empty. Unknown ids are skipped, and the result counts deleted rows and not ids: {5,
// 5, 9} with no track 9 gives 1.
Result<uint64_t> LibraryDb::delete_tracks(std::span<const int64_t> ids) {
  if (ids.empty()) return uint64_t{0};
  return with_conn([&](Connection& c) -> Result<uint64_t> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();

    // A set, so an album that loses ten tracks is checked once. It has to be filled before the
    // deletes, because the link to the album goes away with the track row.
    std::set<int64_t> albums;
    {
      auto stmt = c.prepare("SELECT album_id FROM tracks WHERE id = ?1");
      if (!stmt) return std::move(stmt).take_error();
      for (const int64_t id : ids) {
        if (auto s = stmt->bind(1, id); !s) return std::move(s).take_error();
        auto row = stmt->step();
        if (!row) return std::move(row).take_error();
        if (*row) {
          auto album = stmt->column<std::optional<int64_t>>(0);
          if (!album) return std::move(album).take_error();
          if (*album) albums.insert(**album);
        }
        // SQLite refuses to bind to a statement that has been stepped and not reset, so this
        // readies it for the next id.
        if (auto s = stmt->reset(); !s) return std::move(s).take_error();
      }
    }

    uint64_t deleted = 0;
    {
      auto stmt = c.prepare("DELETE FROM tracks WHERE id = ?1");
      if (!stmt) return std::move(stmt).take_error();
      for (const int64_t id : ids) {
        if (auto s = stmt->bind(1, id); !s) return std::move(s).take_error();
        auto changed = stmt->execute();
        if (!changed) return std::move(changed).take_error();
        deleted += static_cast<uint64_t>(*changed);
      }
    }

    for (const int64_t album : albums) {
      if (auto s = drop_album_if_empty(c, album); !s) return std::move(s).take_error();
    }
    if (auto s = tx->commit(); !s) return std::move(s).take_error();
    return deleted;
  });
}

// Applies the given fields and returns the album the track ends up in. An absent field is left
// alone, while a present one is stored as given, even when empty. If a track in album 4, "Blue",
// is given the album title "Red" and that album has id 9, the track moves there, 9 is returned,
// and album 4 goes if no other track is in it.
Result<std::optional<int64_t>> LibraryDb::apply_metadata(
    int64_t track_id, const std::optional<std::string>& title,
    const std::optional<std::string>& artist, const std::optional<std::string>& album_title) {
  using AlbumId = std::optional<int64_t>;
  return with_conn([&](Connection& c) -> Result<AlbumId> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();

    AlbumId old_album;
    // Kept from before the updates, as the album lookup falls back on it when no new artist is
    // given.
    std::optional<std::string> stored_artist;
    {
      auto stmt = c.prepare("SELECT album_id, artist FROM tracks WHERE id = ?1");
      if (!stmt) return std::move(stmt).take_error();
      if (auto s = stmt->bind(1, track_id); !s) return std::move(s).take_error();
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      // Checked before the updates, since an UPDATE that matches no row would not report the
      // unknown id.
      if (!*row) return err("track not found");
      auto album = stmt->column<std::optional<int64_t>>(0);
      if (!album) return std::move(album).take_error();
      auto a = stmt->column<std::optional<std::string>>(1);
      if (!a) return std::move(a).take_error();
      old_album = *album;
      stored_artist = std::move(a).value();
    }

    if (title) {
      if (auto s =
              update_track_text(c, "UPDATE tracks SET title = ?2 WHERE id = ?1", track_id, *title);
          !s) {
        return std::move(s).take_error();
      }
    }
    if (artist) {
      if (auto s = update_track_text(c, "UPDATE tracks SET artist = ?2 WHERE id = ?1", track_id,
                                     *artist);
          !s) {
        return std::move(s).take_error();
      }
    }

    AlbumId result = old_album;
    if (album_title) {
      bool stays = false;
      if (old_album) {
        auto stmt = c.prepare("SELECT title FROM albums WHERE id = ?1");
        if (!stmt) return std::move(stmt).take_error();
        if (auto s = stmt->bind(1, *old_album); !s) return std::move(s).take_error();
        auto row = stmt->step();
        if (!row) return std::move(row).take_error();
        if (*row) {
          auto current = stmt->column<std::string>(0);
          if (!current) return std::move(current).take_error();
          // The same title keeps the track where it is; a new artist alone
          // never moves it to another album.
          stays = *current == *album_title;
        }
      }
      if (!stays) {
        // The album-artist tag is not consulted: the user names the artist.
        const std::optional<std::string>& album_artist = artist ? artist : stored_artist;
        // With a stored artist of "Band" and only the album title "Live" given, this looks for
        // ("Live", "Band"). A track without an artist looks for an album whose artist is NULL.
        auto new_album = find_or_create_album(c, *album_title, album_artist);
        if (!new_album) return std::move(new_album).take_error();
        auto stmt = c.prepare("UPDATE tracks SET album_id = ?2 WHERE id = ?1");
        if (!stmt) return std::move(stmt).take_error();
        if (auto s = bind_all(*stmt, track_id, *new_album); !s) return std::move(s).take_error();
        if (auto r = stmt->execute(); !r) return std::move(r).take_error();
        // The track has already been moved, so the count no longer includes it. Equal ids are left
        // out because the track still belongs to that album.
        if (old_album && *old_album != *new_album) {
          if (auto s = drop_album_if_empty(c, *old_album); !s) return std::move(s).take_error();
        }
        result = *new_album;
      }
    }

    if (auto s = tx->commit(); !s) return std::move(s).take_error();
    return result;
  });
}

}  // namespace kavro::library
