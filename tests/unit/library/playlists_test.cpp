// Playlists, folders and smart playlists in the library: the name rule, entry
// order through adds, removals and reorders (also after the cascade left gaps),
// the refusals and their order, and that a refused operation stores nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/library/library_db.hpp"
#include "tests/unit/library/library_test_util.hpp"

namespace kavro::library {
namespace {

using testing::column_texts;
using testing::exec_or_fail;
using Strings = std::vector<std::string>;

// Runs the library's playlist, folder and smart playlist operations against an in-memory database
// that SetUp fills anew for each test with two albums and six tracks, rated 5 down to 0 for ids 1
// to 6. Tests act through LibraryDb and then read the tables back by SQL, so they check what was
// stored and not only what was returned. Direct SQL also creates conditions such as gaps in
// positions or unreadable rules. For refusals, a state() snapshot is taken first and compared
// afterwards, so it must follow the test's own setup.
class Playlists : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LibraryDb::open(":memory:", testing::failing_probe());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // db.
    ASSERT_TRUE(opened.ok()) << opened.error();
    db = *opened;
    exec(
        "INSERT INTO albums (id, title, artist, year) VALUES (1, 'Blue', 'Joni', 1971), "
        "(2, 'Kind', 'Miles', NULL);"
        "INSERT INTO tracks (id, path, mtime, title, album_id, rating, duration) VALUES "
        "(1, '/m/a.flac', 10, 'Alpha', 1, 5, 61.5), (2, '/m/b.flac', 10, 'beta', 1, 4, 0), "
        "(3, '/m/c.flac', 10, 'Gamma', 2, 3, 10), (4, '/m/d.flac', 10, 'delta', 2, 2, 10), "
        "(5, '/m/e.flac', 10, 'Eps', NULL, 1, 10), (6, '/m/f.FLAC', 10, NULL, NULL, 0, 10);");
  }
  void exec(std::string_view sql) {
    db->with_conn([&](sqlite::Connection& c) { exec_or_fail(c, sql); });
  }
  Strings rows(std::string_view sql) { return column_texts(*db, sql); }
  // "track:position" of a playlist's entries in order.
  Strings entries(int64_t id) {
    return rows(fmt::format(
        "SELECT track_id || ':' || position FROM playlist_tracks WHERE playlist_id = {} "
        "ORDER BY position",
        id));
  }
  // Reads the order through the library call, where entries() reads the table itself. For a smart
  // playlist this is the one to use, as its tracks come from the rule. An error is recorded as a
  // failure and gives an empty list.
  std::vector<int64_t> track_ids(int64_t id) {
    auto tracks = db->playlist_tracks(id);
    EXPECT_TRUE(tracks.ok()) << tracks.error();
    std::vector<int64_t> out;
    if (tracks) {
      for (const auto& t : *tracks) out.push_back(t.id);
    }
    return out;
  }
  // Everything the playlist operations write.
  Strings state() {
    // In SQL, joining text to NULL gives NULL, and group_concat over no rows is NULL. Without the
    // ifnull calls an empty entry or folder table would wipe out the whole snapshot, and a
    // playlist without a folder or rule would drop out of it.
    return rows(
        "SELECT (SELECT group_concat(id || ':' || name || ':' || updated_at || ':' || "
        "ifnull(folder_id, '-') || ':' || ifnull(smart_rule, '-'), '|') FROM playlists) || '#' || "
        "ifnull((SELECT group_concat(playlist_id || ':' || track_id || ':' || position || ':' || "
        "added_at, '|') FROM playlist_tracks), '') || '#' || "
        "ifnull((SELECT group_concat(id || ':' || name, '|') FROM playlist_folders), '')");
  }
  // Adds the tracks one call at a time, so they land at positions 0, 1, 2 and so on in the order
  // given. Each call makes another playlist with the same name, so tests must tell them apart by
  // id.
  int64_t ordinary(std::vector<int64_t> tracks) {
    auto p = db->create_playlist("list");
    EXPECT_TRUE(p.ok());
    for (int64_t t : tracks) EXPECT_TRUE(db->add_playlist_track(p->id, t).ok());
    return p->id;
  }
  std::shared_ptr<LibraryDb> db;
};

TEST_F(Playlists, NameRuleForPlaylistsAndFolders) {
  // Each of these characters takes four bytes in UTF-8, so the name is 480 bytes long yet only 120
  // characters. Its acceptance shows that the limit counts characters, not bytes.
  std::string four_byte_120;
  for (int i = 0; i < 120; ++i) four_byte_120 += "\U0001F3B5";
  struct Case {
    std::string name;
    std::string want;  // stored name, or the error text
  };
  // Trimming comes before the length check: 120 letters with two spaces on either side are 124
  // characters as given, and still pass. The spaces trimmed include ones outside ASCII, so a name
  // made only of those counts as empty.
  const Case cases[] = {
      {"  \t Road Trip \u3000\n", "Road Trip"},
      {four_byte_120, four_byte_120},
      {four_byte_120 + "x", "playlist name cannot exceed 120 characters"},
      {std::string(121, 'a'), "playlist name cannot exceed 120 characters"},
      {"  " + std::string(120, 'a') + "  ", std::string(120, 'a')},
      {" \u00A0\u2003 ", "playlist name cannot be empty"},
      {"", "playlist name cannot be empty"},
  };
  for (const auto& c : cases) {
    auto p = db->create_playlist(c.name);
    auto f = db->folder_create(c.name);
    // One comparison covers both outcomes: a name wrongly accepted shows up as a mismatch with the
    // error text, and the other way round.
    EXPECT_EQ(p.ok() ? p->name : p.error(), c.want);
    EXPECT_EQ(f.ok() ? f->name : f.error(), c.want);
    if (p) {
      auto renamed = db->rename_playlist(p->id, c.name);
      EXPECT_EQ(renamed->name, c.want);
      EXPECT_EQ(rows(fmt::format("SELECT name FROM playlists WHERE id = {}", p->id)),
                Strings{c.want});
    }
  }
  const auto before = state();
  EXPECT_EQ(db->rename_playlist(1, " ").error(), "playlist name cannot be empty");
  EXPECT_EQ(db->folder_rename(1, "").error(), "playlist name cannot be empty");
  EXPECT_EQ(state(), before);
}

TEST_F(Playlists, EntriesKeepPlaylistOrderAfterGapsFromTheLibrary) {
  const int64_t id = ordinary({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(entries(id), (Strings{"1:0", "2:1", "3:2", "4:3", "5:4", "6:5"}));
  // Deleting library tracks leaves gaps: positions 0, 2, 4, 5 remain.
  auto removed = db->delete_tracks(std::vector<int64_t>{2, 4});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(entries(id), (Strings{"1:0", "3:2", "5:4", "6:5"}));
  // Removing one track renumbers the whole list, closing the older gaps as well: 3, 5 and 6 stood
  // at 2, 4 and 5 and move to 0, 1 and 2.
  ASSERT_TRUE(db->remove_playlist_track(id, 1).ok());
  EXPECT_EQ(entries(id), (Strings{"3:0", "5:1", "6:2"}));
  // Deleting the library row directly takes the entry with it but renumbers nothing, so position 1
  // stays empty until the reorder below.
  exec("DELETE FROM tracks WHERE id = 5");
  EXPECT_EQ(entries(id), (Strings{"3:0", "6:2"}));
  ASSERT_TRUE(db->reorder_playlist_tracks(id, std::vector<int64_t>{6, 3}).ok());
  EXPECT_EQ(entries(id), (Strings{"6:0", "3:1"}));
  EXPECT_EQ(track_ids(id), (std::vector<int64_t>{6, 3}));
  ASSERT_TRUE(db->add_playlist_track(id, 1).ok());
  EXPECT_EQ(entries(id), (Strings{"6:0", "3:1", "1:2"}));

  // Gaps in every shape the old "lift by an offset" renumbering collided on.
  const int64_t wide = ordinary({1, 3, 6});
  // The entries now stand at 1:4, 3:5 and 6:9, with the first position above zero and a gap before
  // the last. The reorder has to bring them to 0, 1 and 2 in the order asked for.
  exec(fmt::format(
      "UPDATE playlist_tracks SET position = 9 WHERE playlist_id = {} AND track_id = 6;"
      "UPDATE playlist_tracks SET position = 5 WHERE playlist_id = {} AND track_id = 3;"
      "UPDATE playlist_tracks SET position = 4 WHERE playlist_id = {} AND track_id = 1;",
      wide, wide, wide));
  ASSERT_TRUE(db->reorder_playlist_tracks(wide, std::vector<int64_t>{6, 1, 3}).ok());
  EXPECT_EQ(entries(wide), (Strings{"6:0", "1:1", "3:2"}));
  // Positions 0, 1 and 2 become 1, 5 and 9. Once track 6 at position 1 is removed, the entries at
  // 5 and 9 must come back to 0 and 1.
  exec(fmt::format("UPDATE playlist_tracks SET position = position * 4 + 1 WHERE playlist_id = {}",
                   wide));
  ASSERT_TRUE(db->remove_playlist_track(wide, 6).ok());
  EXPECT_EQ(entries(wide), (Strings{"1:0", "3:1"}));
}

TEST_F(Playlists, ManyAtOnceAppendInOrderAndPassOverWhatDoesNotApply) {
  const int64_t id = ordinary({2});
  // 2 is in already, 99 is not in the library, 4 is given twice.
  auto added = db->add_playlist_tracks(id, std::vector<int64_t>{5, 2, 99, 4, 1, 4});
  ASSERT_TRUE(added.ok()) << added.error();
  // The count is of entries really added: 5, 4 and 1 out of six ids given. They keep the order of
  // the request, 4 at its first mention, and follow the entry already at position 0.
  EXPECT_EQ(*added, 3U);
  EXPECT_EQ(entries(id), (Strings{"2:0", "5:1", "4:2", "1:3"}));
  // Track 3 is not in the list and is passed over, so two removals are counted and track 4 moves
  // up from position 2 to 1.
  auto removed = db->remove_playlist_tracks(id, std::vector<int64_t>{5, 3, 1});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 2U);
  EXPECT_EQ(entries(id), (Strings{"2:0", "4:1"}));

  auto smart = db->create_smart_playlist("smart", R"({"matchAll":true})");
  ASSERT_TRUE(smart.ok()) << smart.error();
  const auto before = state();
  // Unsuitable track ids are passed over quietly, but an unsuitable playlist is an error: a smart
  // one takes no entries by hand, and an unknown one is reported as missing.
  EXPECT_EQ(db->add_playlist_tracks(smart->id, std::vector<int64_t>{1}).error(),
            std::string(kSmartPlaylistRefusal));
  EXPECT_EQ(db->remove_playlist_tracks(smart->id, std::vector<int64_t>{1}).error(),
            std::string(kSmartPlaylistRefusal));
  EXPECT_EQ(db->add_playlist_tracks(99, std::vector<int64_t>{1}).error(), "playlist not found");
  EXPECT_EQ(db->remove_playlist_tracks(99, std::vector<int64_t>{1}).error(), "playlist not found");
  // Nothing that applies changes nothing, not even the playlist's time.
  EXPECT_EQ(*db->add_playlist_tracks(id, std::vector<int64_t>{2, 99}), 0U);
  EXPECT_EQ(*db->remove_playlist_tracks(id, std::vector<int64_t>{6}), 0U);
  EXPECT_EQ(state(), before);
}

TEST_F(Playlists, RefusalsComeInOrderAndChangeNothing) {
  const int64_t id = ordinary({1, 2, 3});
  auto smart = db->create_smart_playlist("smart", R"({"matchAll":true})");
  ASSERT_TRUE(smart.ok()) << smart.error();
  const std::string refusal(kSmartPlaylistRefusal);
  struct Case {
    std::string what;
    Status got;
    std::string want;
  };
  // The snapshot has to come before the table below, because the calls run while the table is
  // being built, not in the loop that checks them.
  const auto before = state();
  // Takes a vector by value so that the table can write its id lists in braces, the empty list
  // included.
  auto reorder = [&](int64_t p, std::vector<int64_t> ids) {
    return db->reorder_playlist_tracks(p, ids);
  };
  // Rows with two things wrong fix the order of the checks. Adding track 99 to playlist 99 reports
  // the playlist, adding it to a smart playlist reports the smart refusal, and moving playlist 99
  // to folder 5 reports the folder. The duplicate rows have the right length and only known ids,
  // so neither a length check nor a membership check alone would refuse them.
  const Case cases[] = {
      {"add to missing playlist, missing track", db->add_playlist_track(99, 99),
       "playlist not found"},
      {"add to smart, missing track", db->add_playlist_track(smart->id, 99), refusal},
      {"add missing track", db->add_playlist_track(id, 99), "track not found"},
      {"add twice", db->add_playlist_track(id, 2), "track is already in playlist"},
      {"remove from smart", db->remove_playlist_track(smart->id, 1), refusal},
      {"remove from missing playlist", db->remove_playlist_track(99, 1), "playlist not found"},
      {"remove absent track", db->remove_playlist_track(id, 4), "track is not in playlist"},
      {"reorder missing playlist", reorder(99, {}), "playlist not found"},
      {"reorder smart", reorder(smart->id, {}), refusal},
      {"reorder missing id", reorder(id, {1, 2}),
       "ordered track ids must be an exact playlist permutation"},
      {"reorder extra id", reorder(id, {1, 2, 3, 4}),
       "ordered track ids must be an exact playlist permutation"},
      {"reorder unknown id", reorder(id, {1, 2, 4}),
       "ordered track ids must be an exact playlist permutation"},
      {"reorder duplicate", reorder(id, {1, 1, 3}),
       "ordered track ids must be an exact playlist permutation"},
      {"reorder duplicate 2", reorder(id, {3, 2, 2}),
       "ordered track ids must be an exact playlist permutation"},
      {"move to missing folder", db->playlist_move_to_folder(99, 5), "folder not found"},
      {"move missing playlist", db->playlist_move_to_folder(99, std::nullopt),
       "playlist not found"},
      {"delete missing playlist", db->delete_playlist(99), "playlist not found"},
      {"delete missing folder", db->folder_delete(99), "folder not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.ok() ? "ok" : c.got.error(), c.want) << c.what;
  }
  EXPECT_EQ(db->rename_playlist(99, "x").error(), "playlist not found");
  EXPECT_EQ(db->folder_rename(99, "x").error(), "folder not found");
  EXPECT_EQ(db->playlist_tracks(99).error(), "playlist not found");
  EXPECT_EQ(state(), before);
}

TEST_F(Playlists, UpdatedAtFollowsEntryChangesOnly) {
  const int64_t id = ordinary({1});
  // A time far in the past makes a new write of updated_at visible at once, without waiting for
  // the clock to move on.
  exec("UPDATE playlists SET updated_at = 5");
  // Asking for the order the list already has still counts as an entry change and renews the time.
  ASSERT_TRUE(db->reorder_playlist_tracks(id, std::vector<int64_t>{1}).ok());
  EXPECT_NE(rows("SELECT updated_at FROM playlists"), Strings{"5"});
  auto empty = db->create_playlist("empty");
  exec("UPDATE playlists SET updated_at = 5");
  // For a playlist without entries the empty list is the exact permutation, so this succeeds and
  // renews the time too.
  ASSERT_TRUE(db->reorder_playlist_tracks(empty->id, std::vector<int64_t>{}).ok());
  EXPECT_EQ(rows(fmt::format("SELECT updated_at > 5 FROM playlists WHERE id = {}", empty->id)),
            Strings{"1"});
  auto folder = db->folder_create("F");
  // The time is set back once more, so the 5 expected at the end shows that neither the move into
  // a folder nor the refused add touched it.
  exec("UPDATE playlists SET updated_at = 5");
  ASSERT_TRUE(db->playlist_move_to_folder(id, folder->id).ok());
  EXPECT_EQ(db->add_playlist_track(id, 1).error(), "track is already in playlist");
  EXPECT_EQ(rows(fmt::format("SELECT updated_at FROM playlists WHERE id = {}", id)), Strings{"5"});
}

TEST_F(Playlists, FoldersListByNameAndDeletingOneDetachesItsPlaylists) {
  // beta is created first but expected last, so a listing in order of creation would fail here.
  auto beta = db->folder_create("beta");
  auto upper = db->folder_create("Alpha");
  auto lower = db->folder_create("alpha");
  auto folders = db->folder_list();
  ASSERT_TRUE(folders.ok());
  ASSERT_EQ(folders->size(), 3u);
  EXPECT_EQ((*folders)[0], *upper);
  EXPECT_EQ((*folders)[1], *lower);
  EXPECT_EQ((*folders)[2], *beta);

  const int64_t id = ordinary({1});
  ASSERT_TRUE(db->playlist_move_to_folder(id, beta->id).ok());
  auto smart = db->create_smart_playlist("s", R"({"matchAll":true})");
  ASSERT_TRUE(db->playlist_move_to_folder(smart->id, beta->id).ok());
  // Both an ordinary and a smart playlist are in the folder by now. Deleting it must keep the two
  // playlists and only clear their folder.
  ASSERT_TRUE(db->folder_delete(beta->id).ok());
  auto list = db->playlists();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].folder_id, std::nullopt);
  EXPECT_EQ((*list)[1].folder_id, std::nullopt);
  ASSERT_TRUE(db->playlist_move_to_folder(id, upper->id).ok());
  ASSERT_TRUE(db->playlist_move_to_folder(id, std::nullopt).ok());
  EXPECT_EQ(rows("SELECT ifnull(folder_id, '-') FROM playlists ORDER BY id"), (Strings{"-", "-"}));
}

// Rules that filter alike are counted once in the listing's single pass;
// each still gets its own limit, and a rule differing in one value is not
// taken for another.
TEST_F(Playlists, ListingCountsRulesThatFilterAlikeEachWithItsOwnLimit) {
  // The doubled braces are how fmt writes a literal brace. The extra text goes straight after the
  // matchAll value, so it must bring its own leading comma.
  const auto rule = [](int num, const char* extra) {
    return fmt::format(
        R"({{"matchAll":true{},"nodes":[{{"kind":"condition","field":"rating","op":"greaterThan","num":{}}}]}})",
        extra, num);
  };
  // With ratings 5 down to 0 the counts should be 3, 1, 2, 3 and 5: three tracks lie above 2, the
  // second rule caps those at one, two lie above 3 and five above 0.
  const std::vector<std::string> rules = {rule(2, ""), rule(2, R"(,"limit":1,"sort":"artist")"),
                                          rule(3, ""), rule(2, ""), rule(0, "")};
  std::vector<int64_t> ids;
  for (const auto& r : rules) {
    auto p = db->create_smart_playlist("s", r);
    ASSERT_TRUE(p.ok()) << p.error();
    ids.push_back(p->id);
  }
  auto list = db->playlists();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), rules.size());
  // The listing's count is held against the tracks the playlist really opens with. Matching by
  // index relies on the listing keeping the order of creation.
  for (size_t i = 0; i < rules.size(); ++i) {
    auto tracks = db->playlist_tracks(ids[i]);
    ASSERT_TRUE(tracks.ok()) << tracks.error();
    EXPECT_EQ((*list)[i].track_count, tracks->size()) << rules[i];
  }
  EXPECT_EQ((*list)[0].track_count, 3u);
  EXPECT_EQ((*list)[1].track_count, 1u);
  EXPECT_NE((*list)[2].track_count, (*list)[0].track_count);
}

TEST_F(Playlists, ListingCountsSmartPlaylistsAndSurvivesBrokenRules) {
  const int64_t a = ordinary({1, 2});
  auto high = db->create_smart_playlist(
      " High ",
      R"({"matchAll":true,"nodes":[{"kind":"condition","field":"rating","op":"greaterThan","num":2}]})");
  ASSERT_TRUE(high.ok()) << high.error();
  EXPECT_EQ(high->track_count, 3u);
  EXPECT_EQ(high->name, "High");
  // The rule is stored in a normal form, not as it was typed: the number 2 becomes 2.0 and the
  // default sort is written out.
  EXPECT_EQ(
      *high->smart_rule,
      R"({"matchAll":true,"nodes":[{"kind":"condition","field":"rating","op":"greaterThan","num":2.0}],"sort":"title","sortDesc":false})");
  auto capped = db->create_smart_playlist("Capped", R"({"matchAll":true,"limit":2})");
  auto broken = db->create_smart_playlist("Broken", R"({"matchAll":true})");
  // Written by SQL because creating a playlist checks its rule first. A number stands where
  // matchAll needs a boolean, so the stored rule can no longer be read.
  exec(fmt::format("UPDATE playlists SET smart_rule = '{{\"matchAll\":1}}' WHERE id = {}",
                   broken->id));
  exec("UPDATE playlists SET created_at = 7");  // same second: by id

  auto list = db->playlists();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, a);
  // In order: two stored entries, three tracks rated above 2, six matches capped at two, and zero
  // for the rule that cannot be read. Opening that last playlist gives an error, while the listing
  // merely shows it as empty.
  EXPECT_EQ((*list)[0].track_count, 2u);
  EXPECT_EQ((*list)[1].track_count, 3u);
  EXPECT_EQ((*list)[2].track_count, 2u);
  EXPECT_EQ((*list)[3].track_count, 0u);
  EXPECT_TRUE(db->playlist_tracks(broken->id).error().starts_with("invalid smart rule: "));

  // New matching tracks show without any playlist command.
  exec("INSERT INTO tracks (id, path, mtime, rating) VALUES (7, '/m/g.flac', 1, 5)");
  EXPECT_EQ((*db->playlists())[1].track_count, 4u);

  // A library in which no rule can be counted still lists every playlist.
  exec("ALTER TABLE albums RENAME TO albums_gone");
  list = db->playlists();
  ASSERT_TRUE(list.ok()) << list.error();
  // An ordinary playlist counts its own entries and keeps its 2, while the smart one needs the
  // renamed table and falls back to 0.
  EXPECT_EQ((*list)[0].track_count, 2u);
  EXPECT_EQ((*list)[1].track_count, 0u);
  // Creating or changing a smart playlist that cannot be counted stores nothing.
  const auto before = state();
  // The rule itself is valid, so the failure comes from counting its tracks, and the unchanged
  // state shows that no playlist row was left behind.
  EXPECT_EQ(db->create_smart_playlist("x", R"({"matchAll":true})").error(),
            "no such table: albums");
  EXPECT_EQ(db->set_smart_rule(high->id, R"({"matchAll":false})").error(), "no such table: albums");
  EXPECT_EQ(state(), before);
}

TEST_F(Playlists, SmartPlaylistRulesAreCheckedBeforeAnythingIsStored) {
  const int64_t plain = ordinary({1});
  const auto before = state();
  EXPECT_EQ(db->create_smart_playlist("x", R"({"matchAll":true,"limit":0})").error(),
            "limit must be at least 1");
  // Name and limit are both bad here, and the name is reported first.
  EXPECT_EQ(db->create_smart_playlist(" ", R"({"matchAll":true,"limit":0})").error(),
            "playlist name cannot be empty");
  // The rule is read before the playlist is looked up, so a bad rule for an unknown id reports the
  // rule. The prefix compared is 20 characters long; what follows it is the reader's own detail.
  EXPECT_EQ(db->set_smart_rule(99, "{").error().substr(0, 20), "invalid smart rule: ");
  EXPECT_EQ(db->set_smart_rule(99, R"({"matchAll":true})").error(), "playlist not found");
  EXPECT_EQ(db->set_smart_rule(plain, R"({"matchAll":true})").error(),
            "this playlist is not a smart playlist");
  EXPECT_EQ(db->freeze_smart_playlist(plain, "f").error(), "this playlist is not a smart playlist");
  EXPECT_EQ(db->freeze_smart_playlist(99, "f").error(), "playlist not found");
  // Freezing checks the new name before it looks for the playlist, so an empty name wins over the
  // unknown id.
  EXPECT_EQ(db->freeze_smart_playlist(99, "").error(), "playlist name cannot be empty");
  EXPECT_EQ(db->smart_rule_preview_count(R"({"matchAll":true,"limit":10001})").error(),
            "limit cannot exceed 10000");
  EXPECT_EQ(state(), before);

  EXPECT_EQ(*db->smart_rule_preview_count(R"({"matchAll":true})"), 6u);
  // The longest operand the reader takes is one SQLite still matches.
  const auto longest = db->smart_rule_preview_count(
      R"({"matchAll":true,"nodes":[{"kind":"condition","field":"title","op":"notContains","text":")" +
      std::string(49998, 'q') + R"("}]})");
  ASSERT_TRUE(longest.ok()) << longest.error();
  // No title contains the operand, so the whole library matches. That includes track 6, whose
  // title is NULL, which a plain negated SQL comparison would leave out.
  EXPECT_EQ(*longest, 6u);
  // Tracks marked missing still count, so the preview stays at 6; with a limit of 4 it shows the
  // capped number.
  exec("UPDATE tracks SET missing = 1 WHERE id = 6");
  EXPECT_EQ(*db->smart_rule_preview_count(R"({"matchAll":true})"), 6u);
  EXPECT_EQ(*db->smart_rule_preview_count(R"({"matchAll":true,"limit":4})"), 4u);

  // A stored rule that no longer reads is replaced like any other.
  auto smart = db->create_smart_playlist("s", R"({"matchAll":true})");
  exec(fmt::format("UPDATE playlists SET smart_rule = 'junk' WHERE id = {}", smart->id));
  auto set = db->set_smart_rule(smart->id, R"({"sortDesc":true,"matchAll":true,"limit":3})");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->track_count, 3u);
  // The stored text has its own key order, whatever order the input used, and includes the empty
  // node list and the default sort.
  EXPECT_EQ(*set->smart_rule,
            R"({"matchAll":true,"nodes":[],"limit":3,"sort":"title","sortDesc":true})");
  EXPECT_EQ(set->created_at, smart->created_at);
  auto renamed = db->rename_playlist(smart->id, "renamed");
  EXPECT_EQ(renamed->track_count, 3u);
  EXPECT_EQ(renamed->smart_rule, set->smart_rule);
}

TEST_F(Playlists, FreezingCopiesTheCurrentOrderIntoANewPlaylist) {
  auto folder = db->folder_create("F");
  auto smart = db->create_smart_playlist(
      "by rating", R"({"matchAll":true,"sort":"rating","sortDesc":true,"limit":4})");
  ASSERT_TRUE(db->playlist_move_to_folder(smart->id, folder->id).ok());
  auto frozen = db->freeze_smart_playlist(smart->id, " Frozen ");
  ASSERT_TRUE(frozen.ok()) << frozen.error();
  EXPECT_EQ(frozen->name, "Frozen");
  EXPECT_EQ(frozen->track_count, 4u);
  EXPECT_EQ(frozen->folder_id, folder->id);
  EXPECT_EQ(frozen->smart_rule, std::nullopt);
  // Sorted by rating from the top, the limit of 4 keeps tracks 1 to 4, rated 5, 4, 3 and 2. Their
  // order becomes the stored positions.
  EXPECT_EQ(entries(frozen->id), (Strings{"1:0", "2:1", "3:2", "4:3"}));
  // DISTINCT folds equal results together, so a single "1" means that each entry's added_at equals
  // the new playlist's created_at; one differing entry would add a "0".
  EXPECT_EQ(rows(fmt::format("SELECT DISTINCT added_at = {} FROM playlist_tracks WHERE "
                             "playlist_id = {}",
                             frozen->created_at, frozen->id)),
            Strings{"1"});
  // Library changes move the smart playlist, not the copy.
  exec("UPDATE tracks SET rating = 5 WHERE id = 6");
  // Track 6 now ties with track 1 at rating 5 and comes after it, which pushes track 4 past the
  // limit of 4.
  EXPECT_EQ(track_ids(smart->id), (std::vector<int64_t>{1, 6, 2, 3}));
  EXPECT_EQ(track_ids(frozen->id), (std::vector<int64_t>{1, 2, 3, 4}));

  auto shuffled = db->create_smart_playlist("r", R"({"matchAll":true,"sort":"random"})");
  auto copy = db->freeze_smart_playlist(shuffled->id, "copy");
  // A random order cannot be predicted, so the test checks only that all six tracks were copied
  // and that reading the copy twice gives the same order.
  const auto order = track_ids(copy->id);
  EXPECT_EQ(order.size(), 6u);
  EXPECT_EQ(track_ids(copy->id), order);

  auto none = db->create_smart_playlist(
      "none",
      R"({"matchAll":true,"nodes":[{"kind":"condition","field":"title","op":"is","text":"zzz"}]})");
  ASSERT_TRUE(db->playlist_move_to_folder(none->id, folder->id).ok());
  // A rule that matches nothing freezes into an empty playlist rather than an error, and the
  // folder is still carried over.
  auto empty = db->freeze_smart_playlist(none->id, "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->track_count, 0u);
  EXPECT_EQ(empty->folder_id, folder->id);
  EXPECT_TRUE(entries(empty->id).empty());
}

TEST_F(Playlists, InLastDaysIsMeasuredFromTheMomentOfReading) {
  // Track 1 can match only by when it was played. Track 2 has no added_at, so its addedAt
  // condition has to work from mtime, set exactly one day (86400 seconds) before 1000000.
  exec(
      "UPDATE tracks SET last_played_at = NULL; UPDATE tracks SET last_played_at = 1000000 WHERE "
      "id = 1;"
      "UPDATE tracks SET added_at = NULL, mtime = 1000000 - 86400 WHERE id = 2");
  auto rule = SmartRule::from_json(
      R"({"matchAll":false,"nodes":[{"kind":"condition","field":"lastPlayedAt","op":"inLastDays","num":1},)"
      R"({"kind":"condition","field":"addedAt","op":"inLastDays","num":1}]})");
  ASSERT_TRUE(rule.ok());
  // The moment is passed in instead of taken from the clock, which lets the test stand exactly on
  // the edges of the window.
  auto count_at = [&](int64_t now) {
    return db->with_conn(
        [&](sqlite::Connection& c) { return *LibraryDb::smart_count(c, *rule, now); });
  };
  // The window includes its far edge. At 1000000 it reaches back to 913600, just where track 2
  // lies, so both match; one second later track 2 drops out. Track 1 still matches a full day
  // after it was played and is gone a second later.
  EXPECT_EQ(count_at(1000000), 2u);
  EXPECT_EQ(count_at(1000000 + 1), 1u);
  EXPECT_EQ(count_at(1000000 + 86400), 1u);
  EXPECT_EQ(count_at(1000000 + 86401), 0u);
  // This test creates no playlist, so neither id exists. The lookup then succeeds with no value
  // instead of returning an error, which is why both results can be dereferenced.
  const auto json = db->with_conn([&](sqlite::Connection& c) {
    return std::make_pair(*LibraryDb::smart_rule_json(c, 99), *LibraryDb::smart_rule_json(c, 1));
  });
  EXPECT_EQ(json.first, std::nullopt);
  EXPECT_EQ(json.second, std::nullopt);
}

}  // namespace
}  // namespace kavro::library
