// A command layer with the library and cover commands over a real database
// file, and a digest of everything those commands can change.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/app/commands/commands.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"
#include "tests/unit/library/library_test_util.hpp"
#include "tests/unit/library/picture_test_util.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::app::testing {

inline std::vector<std::span<const CommandDef>> library_tables() {
  return {commands::library_commands(), commands::cover_commands()};
}

// Every row the library and cover commands write, as one text.
inline std::string library_digest(library::LibraryDb& db) {
  std::string out;
  // Each statement folds one table into a single text, and the ordered inner SELECT keeps equal
  // tables giving equal text. COALESCE matters because joining NULL with || gives NULL, and
  // group_concat skips NULL, so a row without an artist would drop out of the digest. Blobs count
  // by length and first eight bytes. Playlists add updated_at, so even a touched timestamp shows.
  for (std::string_view sql : {
           "SELECT group_concat(id || ':' || path || ':' || COALESCE(title, '-') || ':' || "
           "COALESCE(artist, '-') || ':' || COALESCE(album_id, '-') || ':' || rating || ':' || "
           "favorite, '|') FROM (SELECT * FROM tracks ORDER BY id)",
           "SELECT group_concat(id || ':' || title || ':' || COALESCE(artist, '-') || ':' || "
           "COALESCE(display_title_override, '-'), '|') FROM (SELECT * FROM albums ORDER BY id)",
           "SELECT group_concat(key || ':' || length(value) || ':' || hex(substr(value, 1, 8)), "
           "'|') FROM (SELECT * FROM app_blobs ORDER BY key)",
           "SELECT group_concat(key || '=' || value, '|') FROM "
           "(SELECT * FROM app_settings WHERE key LIKE 'cover%' ORDER BY key)",
           "SELECT group_concat(id || ':' || COALESCE(length(cover), '-') || ':' || updated_at, "
           "'|') "
           "FROM (SELECT * FROM playlists ORDER BY id)",
           "SELECT group_concat(playlist_id || ':' || track_id || ':' || position, '|') FROM "
           "(SELECT * FROM playlist_tracks ORDER BY playlist_id, position)",
       }) {
    // An aggregate without GROUP BY yields one row, so the front is the whole answer to the
    // statement.
    const auto rows = library::testing::column_texts(db, sql);
    out += rows.empty() ? "<none>" : rows.front();
    out += '\n';
  }
  return out;
}

struct LibraryCommandFixture : ::testing::Test {
  kavro::test::TempDir dir;
  // Members are built in this order, since the database file needs the directory; at the end the
  // layer and the database go before the directory does.
  std::shared_ptr<library::LibraryDb> db = library::testing::open_db(dir.file("library.db"));
  CommandLayer layer{library_tables()};

  // The database has to be registered before the first call, or the commands reply that their
  // state is not managed.
  LibraryCommandFixture() { layer.app().state().manage(db); }

  // Arguments go through JSON text, as they do from a page, so that integers
  // arrive with the signedness the parser gives them.
  static json as_sent(const json& args) { return json::parse(args.dump()); }

  // A refusal is recorded as a failure without ending the test; the caller then gets a null value.
  json ok(const std::string& name, const json& args = json::object()) {
    auto reply = layer.call(name, as_sent(args));
    EXPECT_TRUE(reply.ok()) << name << ": " << (reply.ok() ? "" : reply.error());
    return reply.ok() ? *reply : json();
  }

  // An unexpected success returns an empty text, so a comparison with the expected message fails
  // too.
  std::string fails(const std::string& name, const json& args = json::object()) {
    auto reply = layer.call(name, as_sent(args));
    EXPECT_FALSE(reply.ok()) << name << " replied " << (reply.ok() ? reply->dump() : "");
    return reply.ok() ? "" : reply.error();
  }

  std::string write_image(std::string_view name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir.file(name);
    kavro::test::write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
};

}  // namespace kavro::app::testing
