// The online lookups and their settings through the dispatcher and over the
// bridge, on a database file, against loopback fakes of the services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kavro-engine/src/player.hpp"
#include "src/app/online_setup.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/unit/app/library_command_test_util.hpp"

namespace kavro::app {
namespace {

using namespace std::chrono_literals;
using kavro::test::FakeHttpServer;
using kavro::test::FakeReply;
using kavro::test::FakeRequest;
using testing::LibraryCommandFixture;

// Drops all playback events; the bridge test hands it to the player's `init` and looks only at
// command replies.
class NoEvents final : public engine::EventSink {
 public:
  void position(double, double) override {}
  void playing() override {}
  void paused() override {}
  void ended() override {}
};

// One loopback server answers for all the services, and one album is in the database. The members'
// order matters: `fake` is declared after `image`, so it is destroyed first and its handler, which
// holds `this`, never reads a dead string.
struct OnlineCommands : LibraryCommandFixture {
  int64_t album = 0;
  std::string image = std::string("\xFF\xD8\xFF\xE0", 4) + "online cover";
  FakeHttpServer fake{[this](const FakeRequest& r) {
    if (r.path() == "/search") {
      return kavro::test::fake_json(
          R"({"results":[{"artistName":"Joni","collectionName":"Blue","artworkUrl100":")" +
          fake_base() + R"(/art/b/100x100bb.jpg"}]})");
    }
    // The search result names a 100x100 picture, but only the 600x600 one is served. A lookup that
    // asked for the address as given would get the 404 below, so a found cover also shows that the
    // larger size was requested.
    if (r.path() == "/art/b/600x600bb.jpg")
      return FakeReply{200, {{"Content-Type", "image/jpeg"}}, image};
    if (r.path() == "/ws/2/recording")
      return kavro::test::fake_json(R"({"recordings":[{"id":"x","title":"Blue"}]})");
    return FakeReply{404, {}, ""};
  }};
  // Runs before the members are destroyed, so the services are shut down while the fake they call
  // and the runtime they post to still exist.
  ~OnlineCommands() override { layer.app().state().get<online::OnlineServices>()->shutdown(); }
  std::string fake_base() const { return "http://127.0.0.1:" + std::to_string(fake.port()); }

  explicit OnlineCommands(std::chrono::milliseconds itunes_spacing = 10ms) {
    online::ServiceEndpoints e;
    e.musicbrainz = e.cover_art_archive = e.itunes = e.acoustid = e.lrclib = fake_base();
    online::ServiceTimings t;
    t.gate_spacing = 10ms;
    t.itunes_spacing = itunes_spacing;
    Runtime* rt = &layer.runtime();
    // The services post to this runtime through a raw pointer, so the fixture must outlive
    // anything else that shares them.
    layer.app().state().manage(std::make_shared<online::OnlineServices>(
        e, t, [rt](std::function<void()> f) { rt->post_task(std::move(f)); },
        [rt](std::function<void()> f) { rt->post_blocking(std::move(f)); }));
    layer.app().state().manage(library_lookup_store(db));
    EXPECT_TRUE(layer.dispatcher().add(commands::online_commands()).ok());
    // The id is read on the same connection as the insert. A failed ASSERT_TRUE leaves only the
    // lambda, and `album` then stays 0.
    db->with_conn([this](library::sqlite::Connection& c) {
      ASSERT_TRUE(c.exec("INSERT INTO albums (title, artist) VALUES ('Blue', 'Joni')").ok());
      album = c.last_insert_rowid();
    });
  }
};

TEST(OnlineCommandTable, EveryNameIsSet) {
  size_t t = 0;
  for (auto table : commands::all_command_tables()) {
    // An entry without a name cannot identify itself, so the message gives the table's index.
    for (const CommandDef& def : table) EXPECT_FALSE(def.name.empty()) << "table " << t;
    ++t;
  }
}

TEST_F(OnlineCommands, SettingsRoundTrip) {
  EXPECT_EQ(ok("prefs_get_online_lookups"), json(false));
  EXPECT_EQ(ok("metadata_get_upload_pref"), json(false));
  EXPECT_EQ(ok("metadata_get_client_key"), json(nullptr));
  EXPECT_EQ(ok("prefs_set_online_lookups", {{"enabled", true}}), json(nullptr));
  EXPECT_EQ(ok("prefs_get_online_lookups"), json(true));
  // Reads the row itself, which shows that the setting reached the database as "1" and is not just
  // remembered in memory.
  EXPECT_EQ(
      library::testing::value_of(*db, "SELECT value FROM app_settings WHERE key='online_lookups'"),
      "1");
  EXPECT_EQ(ok("metadata_set_upload_pref", {{"enabled", true}}), json(nullptr));
  EXPECT_EQ(ok("metadata_get_upload_pref"), json(true));
  // The key comes back with its spaces: nothing trims it on the way in or out.
  EXPECT_EQ(ok("metadata_set_client_key", {{"key", " k "}}), json(nullptr));
  EXPECT_EQ(ok("metadata_get_client_key"), json(" k "));
  EXPECT_EQ(ok("metadata_set_client_key", {{"key", ""}}), json(nullptr));
  EXPECT_EQ(ok("metadata_get_client_key"), json(nullptr));
  EXPECT_NE(fails("prefs_set_online_lookups", {{"enabled", "yes"}}).find("invalid type"),
            std::string::npos);
}

TEST_F(OnlineCommands, NothingLeavesWhileLookupsAreOff) {
  EXPECT_EQ(ok("cover_fetch", {{"albumId", album}}).dump(), R"({"status":"notfound"})");
  EXPECT_EQ(ok("metadata_search", {{"title", "Blue"}}), json::array());
  // The album is looked up even while lookups are off, so an unknown id is an error and not
  // "notfound". Only one album was inserted, so `album + 41` matches no row.
  EXPECT_EQ(fails("cover_fetch", {{"albumId", album + 41}}),
            fmt::format("no album with id {}", album + 41));
  EXPECT_EQ(fake.count(), 0U);
}

TEST_F(OnlineCommands, ArtworkLandsInTheCacheAndTheAlbumsCover) {
  ok("prefs_set_online_lookups", {{"enabled", true}});
  EXPECT_EQ(ok("cover_fetch", {{"albumId", album}}).dump(),
            R"({"status":"found","source":"itunes"})");
  EXPECT_EQ(ok("library_artwork", {{"albumId", album}}),
            json(library::to_data_url(std::vector<uint8_t>(image.begin(), image.end()))));
  // The fake's recording has only an id and a title; the fields it leaves out come back as null,
  // and a null artist is accepted in the request.
  EXPECT_EQ(ok("metadata_search", {{"title", "Blue"}, {"artist", nullptr}}).dump(),
            R"([{"mbid":"x","title":"Blue","artist":null,"album":null,"year":null,"score":null}])");
  // A refetch asks again.
  const size_t before = fake.count();
  EXPECT_EQ(ok("cover_refetch", {{"albumId", album}}).dump(),
            R"({"status":"found","source":"itunes"})");
  // Two more requests fit one search and one picture download; an answer from the cache would
  // leave the count at `before`.
  EXPECT_EQ(fake.count(), before + 2);
}

TEST(OnlineCommandsBridge, WaitingLookupsLeaveThePlayerAnswering) {
  // A plain TEST has no fixture, so this one is built by hand. It is declared before the shell and
  // therefore outlives it, which the shared services need.
  struct Slow : OnlineCommands {
    // The searches queue at their gate for minutes.
    Slow() : OnlineCommands(3000ms) {}
    void TestBody() override {}
  } f;
  // Written through the fixture's own dispatcher, but into the database the shell is given too, so
  // it holds for the lookups sent over the bridge.
  f.ok("prefs_set_online_lookups", {{"enabled", true}});
  testing::ShellHarness shell(commands::all_command_tables(), Runtime::Options{4, 8});
  ASSERT_TRUE(shell.app().state().manage(f.db));
  shell.app().state().manage(f.layer.app().state().get<online::OnlineServices>());
  shell.app().state().manage(library_lookup_store(f.db));
  auto player = std::make_shared<engine::ZazevAdaduv>();
  player->set_engine(engine::EngineKind::Engine);
  player->init(std::make_shared<NoEvents>());
  ASSERT_TRUE(shell.app().state().manage(player));
  auto page = shell.page();
  ASSERT_TRUE(page.open());
  // Ids 1000 to 1199 stay clear of the 1 to 21 used for the pauses, so a lookup's reply cannot
  // pass for a pause's.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(page.send_text(
        json({{"id", 1000 + i}, {"cmd", "cover_fetch"}, {"args", {{"albumId", f.album}}}}).dump()));
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> latencies_ms;
  for (int id = 1; id <= 21; ++id) {
    const auto t0 = Clock::now();
    ASSERT_TRUE(page.send_text(
        json({{"id", id}, {"cmd", "player_pause"}, {"args", json::object()}}).dump()));
    // Replies to lookups and messages without an id may come in between; they are read and skipped
    // until this pause is answered.
    for (;;) {
      auto msg = page.read_json();
      ASSERT_TRUE(msg) << "connection ended: " << page.last_error().message() << " "
                       << page.close_reason().reason;
      if (msg->contains("id") && (*msg)["id"] == id) break;
    }
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // With 21 samples the median is index 10, so up to ten slow replies on a busy machine do not
  // fail the test.
  EXPECT_LT(latencies_ms[latencies_ms.size() / 2], 50.0);
  // The lookups are still waiting at the iTunes gate: at most a few left.
  EXPECT_LT(f.fake.count(), 10U);
}

}  // namespace
}  // namespace kavro::app
