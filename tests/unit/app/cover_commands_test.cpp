// The cover and artwork commands through the dispatcher and over the bridge,
// on a database file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "tests/unit/app/library_command_test_util.hpp"

namespace kavro::app {
namespace {

using namespace library::testing;
using library::to_data_url;
using testing::library_digest;
using testing::LibraryCommandFixture;

using CoverCommands = LibraryCommandFixture;

// Drives the cover and artwork commands against a real database file and compares each reply,
// error text and stored result exactly. The fixture tests call commands by name with JSON
// arguments and also look into the database, so a reply and its effect are checked together. Steps
// within a test build on one another: covers set early are listed, replaced and cleared later. The
// last test sends commands through a page's channel instead and compares the whole reply as text.
TEST_F(CoverCommands, UploadChooseListAndClearUserCovers) {
  const std::string jpeg = write_image("c.jpg", jpeg_bytes("cover"));
  const std::string exact = write_image("exact.jpg", jpeg_bytes("", library::kMaxCoverBytes));
  const json folder7 = {{"entityType", "playlist_folder"}, {"entityId", 7}};
  // Takes the arguments by value, so folder7 itself stays without a path or variant and can be
  // reused by every call below.
  auto with = [](json args, const char* key, json value) {
    args[key] = std::move(value);
    return args;
  };

  EXPECT_EQ(ok("user_cover_flags", {{"entityType", "playlist_folder"}}), json::array());
  EXPECT_EQ(ok("user_cover_get", folder7), json(nullptr));
  EXPECT_EQ(ok("user_cover_set", with(folder7, "path", jpeg)), json(nullptr));
  EXPECT_EQ(ok("user_cover_get", folder7), json(to_data_url(jpeg_bytes("cover"))));
  // The built-in variant is kept beside the uploaded picture and does not replace it: the listing
  // below shows both for folder 7.
  EXPECT_EQ(ok("user_cover_builtin_set", with(folder7, "variant", 5)), json(nullptr));
  EXPECT_EQ(ok("user_cover_builtin_set",
               {{"entityType", "playlist_folder"}, {"entityId", 3}, {"variant", 1}}),
            json(nullptr));
  // Each row is id, whether a picture was uploaded, and the built-in variant. Folder 7 was written
  // first, yet 3 comes first, so the rows are ordered by id. Folder 3 has a variant but no upload,
  // hence false.
  EXPECT_EQ(ok("user_cover_flags", {{"entityType", "playlist_folder"}}).dump(),
            "[[3,false,1],[7,true,5]]");
  EXPECT_EQ(ok("user_cover_flags", {{"entityType", "playlist"}}), json::array());

  // A file of exactly the limit is read and stored whole.
  EXPECT_EQ(ok("user_cover_set", with(folder7, "path", exact)), json(nullptr));
  // The query names no row, so it relies on folder 7's picture being the one blob stored: the
  // second upload must replace the first, not add to it.
  EXPECT_EQ(value_of(*db, "SELECT length(value) FROM app_blobs"),
            std::to_string(library::kMaxCoverBytes));

  // Clearing is repeatable: the second call finds nothing and still answers null. The upload and
  // the variant are cleared separately, and folder 7 leaves the listing only once both are gone.
  EXPECT_EQ(ok("user_cover_clear", folder7), json(nullptr));
  EXPECT_EQ(ok("user_cover_clear", folder7), json(nullptr));
  EXPECT_EQ(ok("user_cover_builtin_clear", folder7), json(nullptr));
  EXPECT_EQ(ok("user_cover_builtin_clear", folder7), json(nullptr));
  EXPECT_EQ(ok("user_cover_flags", {{"entityType", "playlist_folder"}}).dump(), "[[3,false,1]]");
  EXPECT_EQ(ok("user_cover_get", folder7), json(nullptr));
}

TEST_F(CoverCommands, TheEntityTypeIsReadBeforeTheFile) {
  // The file is absent in this call and the next, so the error tells which check came first.
  // "Album" fails on its type, as the match is case-sensitive; "album" gets as far as the file.
  EXPECT_EQ(fails("user_cover_set",
                  {{"entityType", "Album"}, {"entityId", 1}, {"path", dir.file("absent.jpg")}}),
            "unknown cover entity type: Album");
  EXPECT_EQ(fails("user_cover_set",
                  {{"entityType", "album"}, {"entityId", 1}, {"path", dir.file("absent.jpg")}}),
            "failed to read " + dir.file("absent.jpg") + ": No such file or directory");
  EXPECT_EQ(fails("playlist_set_cover", {{"playlistId", 1}, {"path", dir.path().string()}}),
            "failed to read " + dir.path().string() + ": Is a directory");
}

// A FIFO or a device named as the picture would block the dispatcher or feed
// it without end; both are refused at once.
TEST_F(CoverCommands, SpecialFilesAreRefusedWithoutBeingRead) {
  const std::string fifo = dir.file("pipe.jpg");
  // Nobody ever writes to this FIFO, so a plain open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int64_t playlist = add_playlist(*db, "P");
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
    // The digest is taken anew for each path, so a refusal that still changed the library is
    // pinned to the path that caused it.
    const std::string before = library_digest(*db);
    EXPECT_EQ(fails("playlist_set_cover", {{"playlistId", playlist}, {"path", path}}),
              "failed to read " + path + ": not a regular file");
    EXPECT_EQ(fails("user_cover_set",
                    {{"entityType", "playlist"}, {"entityId", playlist}, {"path", path}}),
              "failed to read " + path + ": not a regular file");
    EXPECT_EQ(library_digest(*db), before);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(CoverCommands, PlaylistCoversAndCollage) {
  const int64_t playlist = add_playlist(*db, "P");
  EXPECT_EQ(ok("playlist_cover", {{"playlistId", playlist}}), json(nullptr));
  // An id that no playlist has is answered like a playlist without a cover: null, not an error.
  EXPECT_EQ(ok("playlist_cover", {{"playlistId", playlist + 5}}), json(nullptr));
  EXPECT_EQ(ok("playlist_collage_art", {{"playlistId", playlist}}), json::array());

  const std::string png = write_image("c.png", png_bytes("mine"));
  EXPECT_EQ(ok("playlist_set_cover", {{"playlistId", playlist}, {"path", png}}), json(nullptr));
  EXPECT_EQ(ok("playlist_cover", {{"playlistId", playlist}}), json(to_data_url(png_bytes("mine"))));
  EXPECT_EQ(ok("playlist_clear_cover", {{"playlistId", playlist}}), json(nullptr));
  EXPECT_EQ(ok("playlist_cover", {{"playlistId", playlist}}), json(nullptr));

  const int64_t album = add_album(*db, "A");
  set_embedded_art(*db, album, jpeg_bytes("art"));
  const int64_t bare = add_album(*db, "B");
  // Track 0 belongs to the album without art and tracks 1 to 4 to the one with art. The collage
  // holds one picture: the bare album adds none, and four tracks of one album count once.
  for (int i = 0; i < 5; ++i) {
    add_entry(*db, playlist, add_track(*db, "/m/" + std::to_string(i), i == 0 ? bare : album), i);
  }
  EXPECT_EQ(ok("playlist_collage_art", {{"playlistId", playlist}}),
            json::array({to_data_url(jpeg_bytes("art"))}));
  EXPECT_EQ(ok("library_artwork", {{"albumId", album}}), json(to_data_url(jpeg_bytes("art"))));
  EXPECT_EQ(ok("library_artwork", {{"albumId", bare}}), json(nullptr));

  // An uploaded album cover is not the album's artwork.
  ASSERT_TRUE(db->set_user_cover(library::CoverEntity::Kind::Album, bare, png_bytes("u")).ok());
  EXPECT_EQ(ok("library_artwork", {{"albumId", bare}}), json(nullptr));
}

TEST(CoverCommandsOverTheBridge, RepliesReachThePage) {
  kavro::test::TempDir dir;
  auto db = open_db(dir.file("library.db"));
  ASSERT_TRUE(db);
  const int64_t album = add_album(*db, "A", "Band");
  const int64_t track = add_track(*db, "/m/t.flac", album);
  // Three bytes encode to exactly four base64 characters without padding: FF D8 FF gives /9j/, the
  // end of the data URL expected below.
  set_embedded_art(*db, album, {0xFF, 0xD8, 0xFF});
  ASSERT_TRUE(db->set_builtin_cover(library::CoverEntity::Kind::Album, album, 2).ok());

  testing::ShellHarness shell(testing::library_tables());
  // The commands take the database from the application's state, so it is handed over before the
  // page sends its first call.
  shell.app().state().manage(db);
  auto page = shell.page();
  ASSERT_TRUE(page.open());

  auto art = page.call(1, "library_artwork", {{"albumId", album}});
  ASSERT_TRUE(art);
  EXPECT_EQ(art->dump(), R"({"id":1,"ok":true,"value":"data:image/jpeg;base64,/9j/"})");

  auto flags = page.call(2, "user_cover_flags", {{"entityType", "album"}});
  ASSERT_TRUE(flags);
  // Doubled braces are fmt's escape for single ones; only the lone {} takes the album's id. The
  // album has embedded art but no upload, so its flag is false.
  EXPECT_EQ(flags->dump(), fmt::format(R"({{"id":2,"ok":true,"value":[[{},false,2]]}})", album));

  auto rated = page.call(3, "track_set_rating", {{"trackId", track}, {"rating", 5}});
  ASSERT_TRUE(rated);
  EXPECT_EQ(rated->dump(), R"({"id":3,"ok":true,"value":5})");

  auto refused = page.call(4, "track_set_rating", {{"trackId", track}, {"rating", 6}});
  ASSERT_TRUE(refused);
  // A refused call keeps the id of its request and carries "error" in place of "value".
  EXPECT_EQ(refused->dump(), R"({"id":4,"ok":false,"error":"rating must be between 0 and 5"})");

  auto info = page.call(5, "album_search_info", {{"albumId", album}});
  ASSERT_TRUE(info);
  // "title" before "artist" is not alphabetical, so this text also requires the reply to keep the
  // order in which its keys were inserted.
  EXPECT_EQ(info->dump(), R"({"id":5,"ok":true,"value":{"title":"A","artist":"Band"}})");
}

}  // namespace
}  // namespace kavro::app
