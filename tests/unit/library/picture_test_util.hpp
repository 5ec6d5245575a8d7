// Small library fixtures for the tests of edits, caches and pictures: albums,
// tracks and playlists written straight into the tables, and tiny images.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/library/bind_all.hpp"
#include "src/library/library_db.hpp"

namespace kavro::library::testing {

// Writes library fixtures by raw SQL and builds byte strings that start like image files. The row
// helpers pass their values to insert_row, which prepares the statement, binds in order, runs it
// and returns the connection's last rowid. Those ids link the rows: an album's id goes into
// add_track, and playlist and track ids into add_entry. Failures are recorded as test failures
// rather than thrown, and the id is 0 when the statement cannot be prepared.
inline int64_t insert_row(LibraryDb& db, std::string_view sql, const auto&... values) {
  return db.with_conn([&](sqlite::Connection& c) -> int64_t {
    auto stmt = c.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error());
    if (!stmt) return 0;
    auto bound = sqlite::bind_all(*stmt, values...);
    EXPECT_TRUE(bound.ok()) << bound.error();
    auto done = stmt->execute();
    EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error());
    return c.last_insert_rowid();
  });
}

inline int64_t add_album(LibraryDb& db, std::string_view title,
                         std::optional<std::string> artist = std::nullopt) {
  return insert_row(db, "INSERT INTO albums (title, artist) VALUES (?1, ?2)", title, artist);
}

inline int64_t add_track(LibraryDb& db, std::string_view path, std::optional<int64_t> album_id,
                         int64_t mtime = 1000, int64_t size = 100) {
  return insert_row(db,
                    "INSERT INTO tracks (path, mtime, size, title, album_id, duration) "
                    "VALUES (?1, ?2, ?3, 'T', ?4, 2.5)",
                    path, mtime, size, album_id);
}

inline int64_t add_playlist(LibraryDb& db, std::string_view name) {
  return insert_row(db, "INSERT INTO playlists (name, created_at, updated_at) VALUES (?1, 1, 1)",
                    name);
}

inline void add_entry(LibraryDb& db, int64_t playlist_id, int64_t track_id, int64_t position) {
  insert_row(db,
             "INSERT INTO playlist_tracks (playlist_id, track_id, position, added_at) "
             "VALUES (?1, ?2, ?3, 1)",
             playlist_id, track_id, position);
}

inline void set_embedded_art(LibraryDb& db, int64_t album_id, const std::vector<uint8_t>& bytes) {
  db.with_conn([&](sqlite::Connection& c) {
    auto stmt = c.prepare("INSERT OR REPLACE INTO artwork (album_id, blob) VALUES (?1, ?2)");
    // ASSERT leaves only this lambda, which must therefore return void; the calling test records
    // the failure but runs on.
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, album_id).ok());
    ASSERT_TRUE(stmt->bind_blob(2, bytes).ok());
    ASSERT_TRUE(stmt->execute().ok());
  });
}

// A JPEG start followed by `tag`, so that each picture is told apart.
inline std::vector<uint8_t> jpeg_bytes(std::string_view tag, size_t total = 0) {
  std::vector<uint8_t> b;
  b.reserve(std::max(total, 4 + tag.size()));
  for (const uint8_t x : {0xFF, 0xD8, 0xFF, 0xE0}) b.push_back(x);
  for (const char ch : tag) b.push_back(static_cast<uint8_t>(ch));
  // The total is a minimum, not an exact size: tag "ab" gives 6 bytes, padded to 10 for total 10
  // but left at 6 for total 3.
  if (b.size() < total) b.resize(total, 0x20);
  return b;
}

// The tag follows the eight leading bytes with no padding, so tag "ab" gives 10 bytes.
inline std::vector<uint8_t> png_bytes(std::string_view tag) {
  std::vector<uint8_t> b;
  b.reserve(8 + tag.size());
  for (const uint8_t x : {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}) b.push_back(x);
  for (const char ch : tag) b.push_back(static_cast<uint8_t>(ch));
  return b;
}

}  // namespace kavro::library::testing
