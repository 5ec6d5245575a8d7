/*
 * Runs the lyrics rules directly, then drives whole lookups against a fake HTTP server and an
 * in-memory store, comparing the JSON text a client would receive. A lookup uses text embedded in
 * the audio file or a cached row if it can; otherwise it asks for an exact match, then searches
 * with the cleaned title and the stored one. The tests seed the store and the fake's handlers
 * first, block until the answer arrives, then inspect the recorded requests and the row left
 * behind. Rows are keyed by the track's path, not its id.
 */
#include "src/online/lyrics.hpp"

#include <gtest/gtest.h>

#include "src/app/wire/online_json.hpp"
#include "src/scan/embedded_lyrics.hpp"
#include "tests/unit/online/online_test_support.hpp"

namespace kavro::online::lyrics {
namespace {

using namespace std::chrono_literals;
using test::fake_json;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test_support::await;
using test_support::MemoryStore;

// Goes through the wire conversion with an ordered JSON type, so the comparisons also pin the
// order of the keys.
std::string json_text(const LyricsResult& r) {
  nlohmann::ordered_json j = r;
  return j.dump();
}

TEST(OnlineLyricsRules, CleanedTitles) {
  struct Case {
    const char* title;
    const char* cleaned;
  };
  // A suffix is cut only at a tight '-' or '_', so the spaced and bracketed Atmos forms stay
  // whole. The suffix must also be a whole word: "Song-atmosphere" survives, while
  // "Song-atmos-upmix" loses both parts.
  const Case cases[] = {
      {"Band-Song Name_Atmos", "Song Name"},
      {"Song-Atmos Mix 2", "Song"},
      {"Song_upmix2", "Song"},
      {"Song Name - Atmos Mix", "Song Name - Atmos Mix"},
      {"Song (Atmos Mix)", "Song (Atmos Mix)"},
      {"Atmosphere", "Atmosphere"},
      {"Song-atmosphere", "Song-atmosphere"},
      {"_Song_", "Song"},
      {"Band - Song", "Band - Song"},
      {"Song-atmos-upmix", "Song"},
  };
  // The artist is passed with blanks around it, yet "Band-" is still removed from the first title,
  // so it has to be trimmed before the comparison.
  for (const Case& c : cases)
    EXPECT_EQ(cleaned_lrclib_title(c.title, " Band "), c.cleaned) << c.title;
}

TEST(OnlineLyricsRules, DurationsAndTheBestSearchHit) {
  EXPECT_EQ(whole_seconds(184.5), 185U);
  EXPECT_EQ(whole_seconds(184.4), 184U);
  // Negative and NaN lengths become 0, and 1e12 is clamped to the largest 32-bit unsigned value
  // instead of wrapping.
  EXPECT_EQ(whole_seconds(-3), 0U);
  EXPECT_EQ(whole_seconds(std::nan("")), 0U);
  EXPECT_EQ(whole_seconds(1e12), 4294967295U);

  const std::vector<LrclibSearchResult> by_duration = {
      {200.0, false, "[00:01.00] a", std::nullopt},
      {185.0, false, "[00:01.00] b", std::nullopt},
  };
  // 184.6 rounds to 185, so the distances are 15 and 0 and the second entry wins.
  EXPECT_EQ(pick_best_search_result(by_duration, whole_seconds(184.6)), 1U);
  EXPECT_EQ(pick_best_search_result(by_duration, std::nullopt), 0U) << "no duration: first";
  // The first entry matches the duration exactly but has plain text only; synced text outranks
  // closeness, so the entry 815 seconds away is picked. Blank strings count as no lyrics.
  const std::vector<LrclibSearchResult> synced_first = {
      {184.0, false, std::nullopt, "plain only"},
      {999.0, true, "[00:01.00] x", std::nullopt},
      {std::nullopt, false, " ", " "},
  };
  EXPECT_EQ(pick_best_search_result(synced_first, 184U), 1U);
  EXPECT_FALSE(pick_best_search_result({{1.0, false, " ", std::nullopt}}, 1U));
}

TEST(OnlineLyricsRules, TimedTextIsSynced) {
  // The time tag may follow leading whitespace on any line, not just the first. Minutes need two
  // digits, so "[0:12.30]" fails, while the fraction is optional, as in "[10:02]".
  EXPECT_TRUE(scan::looks_synced("intro\n  [00:12.30] line"));
  EXPECT_FALSE(scan::looks_synced("[Chorus]\nla la"));
  EXPECT_FALSE(scan::looks_synced("[0:12.30] line"));
  EXPECT_TRUE(scan::looks_synced("x\r\n\t[10:02] y"));
}

// By default the exact match misses and the search finds nothing, so a test replaces just the step
// it is about. The server's handler captures this and reads the functions at request time, so they
// can be assigned after construction, but the object must not be moved or copied. The server is
// declared last and therefore destroyed before the functions it calls.
struct LrclibFake {
  std::function<FakeReply(const FakeRequest&)> get = [](const FakeRequest&) {
    return FakeReply{404, {}, "{}"};
  };
  std::function<FakeReply(const FakeRequest&)> search = [](const FakeRequest&) {
    return fake_json("[]");
  };
  FakeHttpServer server{[this](const FakeRequest& r) {
    if (r.path() == "/api/get") return get(r);
    if (r.path() == "/api/search") return search(r);
    return FakeReply{500, {}, ""};
  }};
};

// The stored title carries both the artist prefix and an Atmos suffix, so cleaning turns it into
// "Song" and a lookup has two different search candidates.
std::shared_ptr<MemoryStore> store_with_track(double duration = 184.6) {
  auto store = std::make_shared<MemoryStore>();
  store->tracks[7] = TrackTerms{"/music/a.flac", std::string("Band-Song_Atmos"),
                                std::string("Band"), std::string("Album & Co"), duration};
  return store;
}

EmbeddedReader no_embedded() {
  return [](const std::string&) { return std::optional<EmbeddedText>(); };
}

// The default id is the track that store_with_track adds.
Result<LyricsResult> run_lookup(const std::shared_ptr<OnlineServices>& s,
                                const std::shared_ptr<MemoryStore>& store,
                                EmbeddedReader reader = no_embedded(), int64_t id = 7) {
  return await<LyricsResult>(
      [&](LyricsDone done) { lookup(s, store, reader, id, std::move(done)); });
}

TEST(OnlineLyrics, ExactMatchAnswersAndIsCached) {
  LrclibFake fake;
  fake.get = [](const FakeRequest&) {
    return fake_json(R"({"syncedLyrics":"[00:01.00] hi","plainLyrics":"  "})");
  };
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_track();
  auto r = run_lookup(s, store);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r),
            R"({"status":"found","synced":"[00:01.00] hi","plain":null,"source":"lrclib"})");
  ASSERT_EQ(fake.server.count(), 1U);
  // The exact match sends the stored title uncleaned, and 184.6 seconds goes out as 185.
  EXPECT_EQ(fake.server.requests()[0].query(),
            "artist_name=Band&track_name=Band-Song_Atmos&album_name=Album+%26+Co&duration=185");
  // Answered from the cache now.
  auto again = run_lookup(s, store);
  EXPECT_EQ(json_text(*again), json_text(*r));
  EXPECT_EQ(fake.server.count(), 1U);
}

TEST(OnlineLyrics, AnInstrumentalIsNotFoundWithoutASearch) {
  LrclibFake fake;
  fake.get = [](const FakeRequest&) {
    // A successful reply with no text settles the matter, unlike a 404, which leads on to the
    // search.
    return fake_json(R"({"syncedLyrics":null,"plainLyrics":null})");
  };
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_track(0);
  auto r = run_lookup(s, store);
  ASSERT_TRUE(r);
  EXPECT_EQ(json_text(*r), R"({"status":"notfound"})");
  // The stored status differs from the "notfound" sent to the client; a row with the plain word is
  // not accepted as an answer later.
  EXPECT_EQ(store->lyrics["/music/a.flac"].status, "notfound-v2");
  ASSERT_EQ(fake.server.count(), 1U);
  EXPECT_TRUE(fake.server.requests()[0].query().ends_with("duration=0"));
}

TEST(OnlineLyrics, SearchesTheCleanedTitleThenTheStoredOne) {
  LrclibFake fake;
  fake.search = [](const FakeRequest& r) {
    if (r.query().find("track_name=Song&") != std::string::npos) return fake_json("[]");
    // Against the wanted 185 seconds the entries are 15 and 0 away, so the second wins. It also
    // shows that a missing "instrumental" is accepted and that the text is trimmed.
    return fake_json(R"([{"duration":200,"instrumental":false,"syncedLyrics":"[00:01.00] far"},
                         {"duration":185,"syncedLyrics":" [00:01.00] near ","plainLyrics":"near"}])");
  };
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_track();
  auto r = run_lookup(s, store);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r),
            R"({"status":"found","synced":"[00:01.00] near","plain":"near","source":"lrclib"})");
  const auto seen = fake.server.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[1].query(), "track_name=Song&artist_name=Band");
  EXPECT_EQ(seen[2].query(), "track_name=Band-Song_Atmos&artist_name=Band");
  // The bound sits below the 100 ms gate spacing of quick_timings, which leaves room for jitter in
  // arrival times.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].arrived - seen[i - 1].arrived, 60ms);
}

TEST(OnlineLyrics, AFailedSearchIsOfflineAndStopsTheCandidates) {
  struct Case {
    const char* name;
    std::function<FakeReply(const FakeRequest&)> search;
  };
  const std::vector<Case> cases = {
      {"500",
       [](const FakeRequest&) {
         return FakeReply{500, {}, "x"};
       }},
      {"404 is an error here",
       [](const FakeRequest&) {
         return FakeReply{404, {}, "x"};
       }},
      {"instrumental not a boolean",
       [](const FakeRequest&) {
         // One field of the wrong type fails the whole reply, although the entry has usable plain
         // text.
         return fake_json(R"([{"instrumental":"no","plainLyrics":"x"}])");
       }},
      {"not JSON",
       [](const FakeRequest&) {
         return FakeReply{200, {}, "\xFF\xFE not json"};
       }},
  };
  for (const Case& c : cases) {
    LrclibFake fake;
    fake.search = c.search;
    auto s = test_support::services_at(fake.server, test_support::quick_timings());
    auto store = store_with_track();
    auto r = run_lookup(s, store);
    // A network failure is still a successful Result; it shows in the status, as "offline" to the
    // client and "error" in the cached row.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(json_text(*r), R"({"status":"offline"})") << c.name;
    EXPECT_EQ(store->lyrics["/music/a.flac"].status, "error") << c.name;
    // The two requests are the exact match and the first search.
    EXPECT_EQ(fake.server.count(), 2U) << c.name << ": the second candidate is not searched";
  }
}

TEST(OnlineLyrics, EmbeddedLyricsComeFirstAndNeedNoNetwork) {
  LrclibFake fake;
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_track();
  store->lookups = false;
  EmbeddedReader reader = [](const std::string&) {
    return std::optional<EmbeddedText>(EmbeddedText{"[00:12.30] tagged", true});
  };
  auto r = run_lookup(s, store, reader);
  ASSERT_TRUE(r);
  EXPECT_EQ(json_text(*r),
            R"({"status":"found","synced":"[00:12.30] tagged","plain":null,"source":"embedded"})");
  EXPECT_EQ(store->lyrics["/music/a.flac"].source, "embedded");

  // Lookups off, nothing embedded: unavailable, nothing sent or written.
  auto bare = store_with_track();
  bare->lookups = false;
  auto off = run_lookup(s, bare);
  EXPECT_EQ(json_text(*off), R"({"status":"unavailable","kind":"onlineLookupsDisabled"})");
  // No artist: unavailable even with lookups on.
  auto anonymous = store_with_track();
  anonymous->tracks[7].artist = std::string("  ");
  EXPECT_EQ(json_text(*run_lookup(s, anonymous)),
            R"({"status":"unavailable","kind":"missingMetadata"})");
  // An unavailable answer leaves no row, so nothing cached stands in the way once the setting or
  // the tags change.
  EXPECT_EQ(bare->writes + anonymous->writes, 0);
  EXPECT_EQ(fake.server.count(), 0U);

  // Lookups are off in this store, yet the unknown id is what gets reported, so the track is
  // checked before the setting.
  auto missing = run_lookup(s, bare, no_embedded(), 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no track with id 99");
}

TEST(OnlineLyrics, CachedRowsAnswerByTheirStatus) {
  LrclibFake fake;
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_track();
  // With lookups off, a row that is not accepted shows up as "unavailable" instead of starting a
  // request.
  store->lookups = false;
  // A found row without a source is reported as coming from lrclib.
  store->lyrics["/music/a.flac"] = LyricsCacheRow{"found", std::nullopt, "p", std::nullopt};
  EXPECT_EQ(json_text(*run_lookup(s, store)),
            R"({"status":"found","synced":null,"plain":"p","source":"lrclib"})");
  store->lyrics["/music/a.flac"] = LyricsCacheRow{"notfound-v2", {}, {}, {}};
  EXPECT_EQ(json_text(*run_lookup(s, store)), R"({"status":"notfound"})");
  // The older "notfound" never answers: the lookup runs again.
  store->lyrics["/music/a.flac"] = LyricsCacheRow{"notfound", {}, {}, {}};
  EXPECT_EQ(json_text(*run_lookup(s, store)),
            R"({"status":"unavailable","kind":"onlineLookupsDisabled"})");
}

}  // namespace
}  // namespace kavro::online::lyrics
