// Pictures: data URLs, image kinds, the upload rule, album artwork, playlist
// covers and collages, user covers, built-in choices and their flags.
#include "src/library/covers.hpp"
#include "src/app/wire/library_json.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/test_support.hpp"
#include "tests/unit/library/library_test_util.hpp"
#include "tests/unit/library/picture_test_util.hpp"
#include "tests/unit/library/track_test_util.hpp"

namespace kavro::library {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs a shell command and collects its standard output. A command that cannot start and one that
// prints nothing both give an empty string, and the exit status is dropped, so callers must check
// the text.
std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(DataUrl, Rfc4648VectorsAndAgreementWithCoreutils) {
  // The lengths 0 to 6 go through each padding case twice: one leftover byte gives two equals
  // signs, two give one, and a multiple of three gives none.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : vectors) {
    EXPECT_EQ(to_data_url(bytes_of(in)), "data:image/jpeg;base64," + std::string(out)) << in;
  }

  // Every byte value, several lengths, against the base64 tool.
  kavro::test::TempDir dir;
  Bytes all;
  for (int round = 0; round < 3; ++round) {
    // 7 is odd, so b * 7 modulo 256 takes each byte value once per round. The round number shifts
    // the sequence, so the three rounds differ.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>((b * 7 + round) & 0xFF));
  }
  all.push_back(0x01);  // 769 bytes: a one-byte tail
  const std::string file = dir.file("blob.bin");
  kavro::test::write_file(file, std::string(all.begin(), all.end()));
  // The option -w0 turns off line wrapping; by default the tool breaks its output into lines of 76
  // characters, which a data URL does not have.
  const std::string expected = run_output("base64 -w0 '" + file + "'");
  // Stops here if the tool is unavailable, so that the cause is plain and not buried in a long
  // text mismatch.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(to_data_url(all), "data:image/jpeg;base64," + expected);
}

TEST(ImageKind, DecidedByTheFirstBytesOnly) {
  struct Case {
    Bytes bytes;
    bool png, jpeg;
    std::string_view mime;
  };
  // The eight-byte PNG signature. All of it is needed: the case with its first seven bytes is not
  // taken for PNG.
  const Bytes sig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const Case cases[] = {
      {sig, true, false, "image/png"},
      {Bytes(sig.begin(), sig.begin() + 7), false, false, "image/jpeg"},  // 7 bytes: not PNG
      {{0xFF, 0xD8, 0xFF}, false, true, "image/jpeg"},
      {{0xFF, 0xD8}, false, false, "image/jpeg"},
      {bytes_of("GIF89a...."), false, false, "image/jpeg"},
      {bytes_of("RIFF\x10\0\0\0WEBPVP8 "), false, false, "image/jpeg"},
      {{}, false, false, "image/jpeg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_png(c.bytes), c.png);
    EXPECT_EQ(is_jpeg(c.bytes), c.jpeg);
    // The type in the URL is image/png for the PNG signature and image/jpeg for everything else,
    // even GIF data or no bytes at all. The label is therefore no proof that the picture is a
    // JPEG.
    EXPECT_TRUE(to_data_url(c.bytes).starts_with("data:" + std::string(c.mime) + ";base64,"));
  }
}

TEST(CoverUploadRule, SizeFirstThenKind) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string_view error;  // empty: accepted
  };
  // Breaks both rules at once, being one byte too long and of the wrong kind. The size message
  // expected for it proves that the size is checked before the kind.
  Bytes gif_too_big = bytes_of("GIF89a");
  gif_too_big.resize(kMaxCoverBytes + 1);
  // The limit itself is accepted and one byte more is refused. For the kind, three bytes FF D8 FF
  // are enough for JPEG, while two are not.
  const Case cases[] = {
      {"jpeg at the limit", jpeg_bytes("", kMaxCoverBytes), ""},
      {"jpeg one byte over", jpeg_bytes("", kMaxCoverBytes + 1),
       "cover image exceeds the 5MB limit"},
      {"gif over the limit", gif_too_big, "cover image exceeds the 5MB limit"},
      {"png", png_bytes(""), ""},
      {"three jpeg bytes", {0xFF, 0xD8, 0xFF}, ""},
      {"two jpeg bytes", {0xFF, 0xD8}, "cover image must be PNG or JPEG"},
      {"gif", bytes_of("GIF89a\x01\x00"), "cover image must be PNG or JPEG"},
      {"webp", bytes_of("RIFF\x10\0\0\0WEBPVP8 "), "cover image must be PNG or JPEG"},
      {"empty", {}, "cover image must be PNG or JPEG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = check_cover_upload(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      // Must hold before the error text is read. An ASSERT ends the whole test, so later cases do
      // not run after a failure here.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST(CoverEntityText, ExactTextsOnly) {
  // Each text must survive the trip to an entity and back, because the same words are part of the
  // stored keys.
  for (std::string_view ok : {"album", "playlist", "playlist_folder"}) {
    auto e = CoverEntity::from_str(ok);
    ASSERT_TRUE(e.ok()) << ok;
    EXPECT_EQ(e->as_str(), ok);
  }
  // Case, spaces and the choice of dash or underscore all matter, and the refused text is repeated
  // unchanged in the error.
  for (std::string_view bad : {"Album", "album ", "", "playlist-folder", "folder"}) {
    auto e = CoverEntity::from_str(bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error(), "unknown cover entity type: " + std::string(bad));
  }
  EXPECT_EQ(CoverEntity(CoverEntity::Kind::Album).blob_key(12), "cover:album:12");
  // The two kinds of key differ in their prefix, so an upload and a built-in choice for one entity
  // do not collide. A negative id keeps its sign.
  EXPECT_EQ(CoverEntity(CoverEntity::Kind::PlaylistFolder).builtin_key(-3),
            "cover_builtin:playlist_folder:-3");
}

TEST(EntityIdKeys, ExactPrefixAndSignedDecimal) {
  struct Case {
    std::string_view key;
    std::optional<int64_t> id;
  };
  // One sign and leading zeros are accepted, so "+7" and "007" both give 7. The full signed 64-bit
  // range is valid, and one step beyond either end gives no id instead of wrapping round. Spaces,
  // a second sign or trailing letters make the whole key invalid.
  const Case cases[] = {
      {"cover:playlist:7", 7},
      {"cover:playlist:+7", 7},
      {"cover:playlist:-7", -7},
      {"cover:playlist:007", 7},
      {"cover:playlist:9223372036854775807", INT64_MAX},
      {"cover:playlist:-9223372036854775808", INT64_MIN},
      {"cover:playlist:9223372036854775808", std::nullopt},
      {"cover:playlist:-9223372036854775809", std::nullopt},
      {"cover:playlist:", std::nullopt},
      {"cover:playlist:+", std::nullopt},
      {"cover:playlist:-", std::nullopt},
      {"cover:playlist: 7", std::nullopt},
      {"cover:playlist:7 ", std::nullopt},
      {"cover:playlist:7a", std::nullopt},
      {"cover:playlist:++7", std::nullopt},
      {"COVER:PLAYLIST:7", std::nullopt},
      {"cover:playlist_folder:7", std::nullopt},
      {"cover:playlistX7", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_entity_id(c.key, "cover:playlist:"), c.id) << c.key;
  }
}

// Gives each test a fresh database in its own directory. The aliases below reuse it under several
// suite names, so test reports stay grouped by subject. The directory is declared first because
// members are destroyed in reverse order, which lets go of the database before its files are
// removed.
struct CoverFixture : ::testing::Test {
  kavro::test::TempDir dir;
  std::shared_ptr<LibraryDb> db = open_db(dir.file("library.db"));

  // Stores an online cover for an album; despite the name, the status can be replaced to make a
  // row that does not count as found. A failed ASSERT in here leaves just this helper, and the
  // calling test goes on.
  void cache_found(int64_t album, const Bytes& image, std::string_view status = "found") {
    ASSERT_TRUE(db->cover_cache_put(album, status, std::span<const uint8_t>(image), "caa").ok());
  }
};

using AlbumArtwork = CoverFixture;

TEST_F(AlbumArtwork, EmbeddedPictureWinsOverAFoundOnlineCover) {
  const int64_t both = add_album(*db, "Both");
  set_embedded_art(*db, both, png_bytes("embedded"));
  cache_found(both, jpeg_bytes("online"));

  const int64_t empty_embedded = add_album(*db, "Empty embedded");
  // An embedded picture of zero bytes counts as absent, so the lookup falls through to the online
  // cover.
  set_embedded_art(*db, empty_embedded, {});
  cache_found(empty_embedded, jpeg_bytes("online"));

  const int64_t only_error = add_album(*db, "Error row");
  // The row does hold image bytes, but its status is not "found", so they must not be used.
  cache_found(only_error, jpeg_bytes("ignored"), "error");

  const int64_t gif = add_album(*db, "Gif");
  // Embedded art is not held to the upload rule: GIF data is passed on, labelled as JPEG. The six
  // bytes of "GIF89a" become the eight characters R0lGODlh without padding.
  set_embedded_art(*db, gif, bytes_of("GIF89a"));

  const int64_t nothing = add_album(*db, "Nothing");

  struct Case {
    int64_t album;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {both, to_data_url(png_bytes("embedded"))},
      {empty_embedded, to_data_url(jpeg_bytes("online"))},
      {only_error, std::nullopt},
      {gif, "data:image/jpeg;base64,R0lGODlh"},
      {nothing, std::nullopt},
      {nothing + 100, std::nullopt},
  };
  // No artwork and an unknown album, here the id nothing + 100, are both successful lookups with
  // an empty result. An error is kept for a lookup that fails.
  for (const auto& c : cases) {
    auto url = db->artwork_base64(c.album);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, c.url) << "album " << c.album;
  }
}

using Collage = CoverFixture;

TEST_F(Collage, FirstFourDistinctAlbumsWithArtworkInPlaylistOrder) {
  // The album name is placed in the image bytes, so each album has its own data URL and the result
  // shows which albums were chosen.
  auto album_with_art = [&](std::string_view name) {
    const int64_t id = add_album(*db, name);
    set_embedded_art(*db, id, jpeg_bytes(name));
    return id;
  };
  const int64_t p = album_with_art("P");
  const int64_t q = album_with_art("Q");
  const int64_t r = add_album(*db, "R");  // no artwork
  const int64_t s = add_album(*db, "S");
  cache_found(s, jpeg_bytes("S"));  // online artwork counts too
  const int64_t t = album_with_art("T");
  const int64_t u = album_with_art("U");

  const int64_t playlist = add_playlist(*db, "Mix");
  // Traced in order: P is taken, its repeat skipped, Q taken, the track without an album and R
  // without artwork passed over, then S and T taken. That makes four, so U is left out. Skipped
  // entries do not use up a place.
  const std::optional<int64_t> order[] = {p, p, q, std::nullopt, r, s, t, u};
  std::vector<int64_t> tracks;
  for (size_t i = 0; i < std::size(order); ++i) {
    tracks.push_back(add_track(*db, "/m/" + std::to_string(i) + ".flac", order[i]));
  }
  // Entries are written last first, so that position, not row order, decides.
  for (size_t i = std::size(order); i-- > 0;) {
    // Positions run from 10 to 31 in steps of 3, so the query may not assume that they start at
    // zero or have no gaps.
    add_entry(*db, playlist, tracks[i], 10 + static_cast<int64_t>(i) * 3);
  }
  auto art = db->playlist_collage_art(playlist);
  ASSERT_TRUE(art.ok()) << art.error();
  const std::vector<std::string> expected = {
      to_data_url(jpeg_bytes("P")), to_data_url(jpeg_bytes("Q")), to_data_url(jpeg_bytes("S")),
      to_data_url(jpeg_bytes("T"))};
  EXPECT_EQ(*art, expected);

  const int64_t single = add_playlist(*db, "One album");
  // Twenty tracks of one album give one picture: the list is not filled up to four with repeats.
  for (int i = 0; i < 20; ++i) {
    add_entry(*db, single, add_track(*db, "/one/" + std::to_string(i) + ".flac", q), i);
  }
  auto one = db->playlist_collage_art(single);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, std::vector<std::string>{to_data_url(jpeg_bytes("Q"))});

  const int64_t empty = add_playlist(*db, "Empty");
  // A playlist without entries and an id that does not exist both give an empty list, not an
  // error.
  for (int64_t id : {empty, empty + 1000}) {
    auto none = db->playlist_collage_art(id);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
}

using PlaylistCover = CoverFixture;

TEST_F(PlaylistCover, SetReadAndClear) {
  const int64_t playlist = add_playlist(*db, "P");
  auto none = db->playlist_cover(playlist);
  ASSERT_TRUE(none.ok());
  // The star unwraps the successful result, and what is tested is the optional inside it: the read
  // worked, but there is no cover.
  EXPECT_FALSE(*none);

  ASSERT_TRUE(db->set_playlist_cover(playlist, png_bytes("cover")).ok());
  auto url = db->playlist_cover(playlist);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, to_data_url(png_bytes("cover")));
  // The table has a single playlist at this point, so the query needs no WHERE clause.
  EXPECT_EQ(value_of(*db, "SELECT updated_at FROM playlists"), "1");

  // A refused image leaves the stored one.
  auto gif = db->set_playlist_cover(playlist, bytes_of("GIF89a"));
  ASSERT_FALSE(gif.ok());
  EXPECT_EQ(gif.error(), "cover image must be PNG or JPEG");
  EXPECT_EQ(*db->playlist_cover(playlist), to_data_url(png_bytes("cover")));

  ASSERT_TRUE(db->clear_playlist_cover(playlist).ok());
  EXPECT_FALSE(*db->playlist_cover(playlist));
  // Clearing a playlist that has no cover succeeds as well, so callers need not look first.
  ASSERT_TRUE(db->clear_playlist_cover(playlist).ok());

  // An unknown playlist: no picture to read, "playlist not found" to write,
  // but only once the image has passed its checks.
  EXPECT_FALSE(*db->playlist_cover(playlist + 1));
  // Both calls run while the list is built, before the first check. The image is a valid JPEG, so
  // the unknown id is the sole reason for refusal.
  for (auto status : {db->set_playlist_cover(playlist + 1, jpeg_bytes("x")),
                      db->clear_playlist_cover(playlist + 1)}) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "playlist not found");
  }
  auto refused_first = db->set_playlist_cover(playlist + 1, {});
  EXPECT_EQ(refused_first.error(), "cover image must be PNG or JPEG");

  // An empty stored cover reads as none.
  insert_row(*db, "UPDATE playlists SET cover = X'' WHERE id = ?1", playlist);
  EXPECT_FALSE(*db->playlist_cover(playlist));
}

using UserCovers = CoverFixture;

TEST_F(UserCovers, UploadsAndBuiltInChoicesAreIndependentPerEntity) {
  // Kind converts to CoverEntity implicitly, which is why later calls can pass a bare Kind.
  const CoverEntity album = CoverEntity::Kind::Album;
  const CoverEntity folder = CoverEntity::Kind::PlaylistFolder;
  // The entity need not exist.
  ASSERT_TRUE(db->set_user_cover(album, 12, jpeg_bytes("a")).ok());
  // A second upload for the same entity replaces the first: the key list below has one album row,
  // and the picture read back is the PNG.
  ASSERT_TRUE(db->set_user_cover(album, 12, png_bytes("b")).ok());
  ASSERT_TRUE(db->set_user_cover(folder, 12, jpeg_bytes("f")).ok());
  EXPECT_EQ(column_texts(*db, "SELECT key FROM app_blobs ORDER BY key"),
            (std::vector<std::string>{"cover:album:12", "cover:playlist_folder:12"}));
  EXPECT_EQ(*db->user_cover(album, 12), to_data_url(png_bytes("b")));
  EXPECT_EQ(*db->user_cover(folder, 12), to_data_url(jpeg_bytes("f")));
  // Id 12 has uploads as an album and as a folder. The same number under a third kind must find
  // neither of them.
  EXPECT_FALSE(*db->user_cover(CoverEntity::Kind::Playlist, 12));

  ASSERT_TRUE(db->set_builtin_cover(album, 12, 4).ok());
  EXPECT_EQ(value_of(*db, "SELECT value FROM app_settings WHERE key = 'cover_builtin:album:12'"),
            "4");
  // The nearest values outside 1 to 5, and the largest that the type can hold.
  for (uint8_t bad : {uint8_t{0}, uint8_t{6}, uint8_t{255}}) {
    auto s = db->set_builtin_cover(album, 12, bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "built-in cover variant must be 1..=5, got " + std::to_string(bad));
  }
  // The refused variants must leave the earlier choice of 4 in place.
  EXPECT_EQ(value_of(*db, "SELECT value FROM app_settings WHERE key = 'cover_builtin:album:12'"),
            "4");

  // Removes the album's upload, and the second call shows that removing nothing is fine. The
  // folder with the same id keeps its picture.
  ASSERT_TRUE(db->clear_user_cover(album, 12).ok());
  ASSERT_TRUE(db->clear_user_cover(album, 12).ok());
  EXPECT_FALSE(*db->user_cover(album, 12));
  EXPECT_EQ(*db->user_cover(folder, 12), to_data_url(jpeg_bytes("f")));
  auto flags = db->user_cover_flags(album);
  ASSERT_TRUE(flags.ok());
  // The id is still listed because the built-in choice outlives the upload: no uploaded picture,
  // variant 4.
  EXPECT_EQ(*flags, (std::vector<UserCoverFlag>{{12, false, 4}}));
  ASSERT_TRUE(db->clear_builtin_cover(album, 12).ok());
  ASSERT_TRUE(db->clear_builtin_cover(album, 12).ok());
  // Once both the upload and the choice are gone, the id drops out of the list altogether.
  EXPECT_TRUE(db->user_cover_flags(album)->empty());
}

TEST_F(UserCovers, FlagsMergeByIdSortAndKeepToTheirKind) {
  const CoverEntity playlist = CoverEntity::Kind::Playlist;
  // Id 7 gets both an upload and a variant and must come out as one entry, not two. Id 4 has just
  // a variant.
  ASSERT_TRUE(db->set_user_cover(playlist, 7, jpeg_bytes("7")).ok());
  ASSERT_TRUE(db->set_builtin_cover(playlist, 7, 3).ok());
  ASSERT_TRUE(db->set_builtin_cover(playlist, 4, 2).ok());
  // Keys of other kinds, or that only LIKE would match, stay out.
  ASSERT_TRUE(db->set_user_cover(CoverEntity::Kind::PlaylistFolder, 1, jpeg_bytes("f")).ok());
  ASSERT_TRUE(db->set_builtin_cover(CoverEntity::Kind::PlaylistFolder, 2, 5).ok());
  ASSERT_TRUE(db->set_builtin_cover(CoverEntity::Kind::Album, 3, 1).ok());
  // SQLite's LIKE ignores ASCII case by default, so a prefix search alone would let this key in.
  // The next row has the right prefix, but its tail is not a number.
  insert_row(*db, "INSERT INTO app_blobs (key, value) VALUES ('COVER:PLAYLIST:9', X'FFD8FF')");
  insert_row(*db, "INSERT INTO app_blobs (key, value) VALUES ('cover:playlist:x', X'FFD8FF')");
  // A stored value that is not a variant still lists its id, without one.
  insert_row(*db,
             "INSERT INTO app_settings (key, value) VALUES ('cover_builtin:playlist:-2', '9')");
  // The value 9 above is a number outside 1 to 5, while this one is no number at all. Both must
  // end as null and not make the whole listing fail.
  insert_row(*db,
             "INSERT INTO app_settings (key, value) VALUES ('cover_builtin:playlist:11', 'x')");

  auto flags = db->user_cover_flags(playlist);
  ASSERT_TRUE(flags.ok()) << flags.error();
  nlohmann::ordered_json j = *flags;
  // Each entry holds the id, whether there is an upload, and the variant or null. Ids sort as
  // numbers: as text, "11" would come before "4".
  EXPECT_EQ(j.dump(), "[[-2,false,null],[4,false,2],[7,true,3],[11,false,null]]");

  auto folders = db->user_cover_flags(CoverEntity::Kind::PlaylistFolder);
  ASSERT_TRUE(folders.ok());
  // Read from the folder side, the same tables give just ids 1 and 2, so the separation of kinds
  // works in both directions.
  EXPECT_EQ(nlohmann::ordered_json(*folders).dump(), "[[1,true,null],[2,false,5]]");
}

TEST(CoverFileRead, RegularFilesUpToTheCapOnly) {
  kavro::test::TempDir dir;
  const std::string exact = dir.file("exact.jpg");
  const std::string over = dir.file("over.jpg");
  {
    // The block limits the life of these two large buffers, which are not needed after the files
    // are written.
    const Bytes a = jpeg_bytes("", kMaxCoverBytes);
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before it is read below.
    std::ofstream(exact, std::ios::binary).write(reinterpret_cast<const char*>(a.data()), a.size());
    const Bytes b = jpeg_bytes("", kMaxCoverBytes + 1);
    std::ofstream(over, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  auto read = read_cover_file(exact);
  ASSERT_TRUE(read.ok()) << read.error();
  // A file of exactly the maximum size is returned whole, so the limit is inclusive, as it is for
  // uploads.
  EXPECT_EQ(read->size(), kMaxCoverBytes);
  EXPECT_EQ(read_cover_file(over).error(), "cover image exceeds the 5MB limit");

  const std::string fifo = dir.file("pipe");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. A reader
  // that simply opened and read the path would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link-to-zero");
  // /dev/zero never reaches an end of file. The link checks that the kind is judged on the target,
  // since the link has an ordinary name in an ordinary directory.
  std::filesystem::create_symlink("/dev/zero", link);
  struct Case {
    std::string path;
    std::string error;
  };
  // Pipes and devices share one fixed message, while a directory and a missing file carry the
  // system's error text. Each message names the path as it was given, so the link case shows the
  // link and not its target.
  const Case cases[] = {
      {fifo, "failed to read " + fifo + ": not a regular file"},
      {"/dev/zero", "failed to read /dev/zero: not a regular file"},
      {link, "failed to read " + link + ": not a regular file"},
      {dir.path().string(), "failed to read " + dir.path().string() + ": Is a directory"},
      {dir.file("absent.jpg"),
       "failed to read " + dir.file("absent.jpg") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = read_cover_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace kavro::library
