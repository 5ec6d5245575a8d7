/*
 * Tests the album cover lookup, from the pure matching helpers up to whole fetches against a fake
 * HTTP server. A fetch test maps request paths to canned replies, points the services at that
 * server, seeds an in-memory store and runs the lookup to its end. It then compares the JSON a
 * caller would get, what the store holds afterwards and which requests went out. An album with a
 * stored recording id goes through the release lookup to its front image, and one without goes to
 * the iTunes search. Cached rows and the cool-down after a refusal are checked by the requests
 * that do not happen.
 */
#include "src/online/cover.hpp"

#include <gtest/gtest.h>

#include "src/app/wire/online_json.hpp"
#include "tests/unit/online/online_test_support.hpp"

namespace kavro::online::cover {
namespace {

using namespace std::chrono_literals;
using test::fake_json;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test_support::await;
using test_support::MemoryStore;

constexpr const char* kRecording = "0b6a9a27-1111-4222-8333-444455556666";
// Differs from the recording id, so a path built from the wrong one of the two finds no route and
// gets a 404.
constexpr const char* kRelease = "5c5e2b1f-aaaa-4bbb-8ccc-dddddddddddd";

// Turns the callback style of fetch_cover into a blocking call. A failed Result is kept for cases
// such as an unknown album; a lookup that went wrong still arrives as a value, with the status
// "offline".
Result<CoverResult> run_fetch(const std::shared_ptr<OnlineServices>& s,
                              const std::shared_ptr<MemoryStore>& store, int64_t album) {
  return await<CoverResult>([&](CoverDone done) { fetch_cover(s, store, album, std::move(done)); });
}

// ordered_json keeps the keys in the order they were added, so the tests can compare exact text. A
// plain json object would sort them and put "source" before "status".
std::string json_text(const CoverResult& r) {
  nlohmann::ordered_json j = r;
  return j.dump();
}

// The scores themselves stay hidden; each list pins only which result wins.
TEST(OnlineCoverMatch, ScoresAlbumAndArtistAndKeepsTheFirstOfEqualScores) {
  const std::vector<ItunesResult> night_tide = {
      {"Harbor Lights", "Night Tide", "http://a/1/100x100bb.jpg"},
      {"Harbor Lights", "Night Tide (Deluxe)", "http://a/2/100x100bb.jpg"},
      {"Harbor Lights", "Tide", "http://a/3/100x100bb.jpg"},
  };
  // The artist is the same in all three, so only the album name can separate them. The exact name
  // must not lose to the longer one that contains it or to the shorter one it contains.
  auto best = pick_best_itunes_match(night_tide, "Night Tide", std::string("Harbor Lights"));
  ASSERT_TRUE(best);
  EXPECT_EQ(*best->collection_name, "Night Tide");

  // Equal scores: the first in reply order. No artwork: never chosen.
  const std::vector<ItunesResult> ties = {
      {"X", "Other", std::nullopt},
      {"X", "Other", "  "},
      {"Y", "Other", "http://first"},
      {"Z", "Other", "http://second"},
  };
  // With no artist wanted and no album name that fits, the candidates with artwork tie. The null
  // and the blank artwork are passed over, and the earlier of the other two is taken, so even a
  // poor match gives a pick.
  best = pick_best_itunes_match(ties, "Night Tide", std::nullopt);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best->artwork_url100, "http://first");

  // Unicode case and white space: "ÉCLAT" matches "éclat " in full.
  best = pick_best_itunes_match({{"A", "Autre", "http://0"}, {"Ä", "\u00C9CLAT", "http://1"}},
                                "\u00E9clat\u3000", std::string("\u00E4"));
  ASSERT_TRUE(best);
  EXPECT_EQ(*best->artwork_url100, "http://1");
  // The artist counts only when the result's artist holds the wanted one.
  best = pick_best_itunes_match({{"Band", "Z", "http://0"}, {"The Band Live", "Z", "http://1"}},
                                "Q", std::string("Band Live"));
  // "Band" is part of the wanted "Band Live", but containment counts in the other direction only.
  // "The Band Live" holds the whole wanted name and wins from second place.
  EXPECT_EQ(*best->artwork_url100, "http://1");
  EXPECT_FALSE(pick_best_itunes_match({}, "a", std::nullopt));

  // The size is part of the file name, so a larger image is asked for by rewriting it. A URL
  // without that marker comes back unchanged instead of failing.
  EXPECT_EQ(itunes_100_to_600("http://h/x/100x100bb.jpg"), "http://h/x/600x600bb.jpg");
  EXPECT_EQ(itunes_100_to_600("http://h/x/art.jpg"), "http://h/x/art.jpg");
}

// The release id becomes part of a request path, so a value that is not shaped like an id has to
// be turned away here.
TEST(OnlineCoverMatch, ReleaseIdsMustBeIds) {
  using nlohmann::json;
  // The first release is used; the malformed second one does not spoil the answer.
  EXPECT_EQ(parse_release_mbid(json::parse(std::string(R"({"releases":[{"id":")") + kRelease +
                                           R"("},{"id":"x"}]})")),
            kRelease);
  // In turn: an empty list, a number as id, no list at all, a relative path, and an id whose last
  // character is a question mark, which in a URL would begin the query.
  for (const char* doc : {R"({"releases":[]})", R"({"releases":[{"id":7}]})", R"({})",
                          R"({"releases":[{"id":"../../etc"}]})",
                          R"({"releases":[{"id":"5c5e2b1f-aaaa-4bbb-8ccc-ddddddddddd?"}]})"}) {
    EXPECT_FALSE(parse_release_mbid(json::parse(doc))) << doc;
  }
}

// A fake server driven by a table of routes. The table is read when a request arrives, so a test
// can fill it after the server has started, but has to do so before the fetch. The handler holds
// this, so the object must stay where it was built.
struct CoverService {
  // Route -> reply; unrouted paths answer 404.
  std::map<std::string, std::function<FakeReply(const FakeRequest&)>> routes;
  // Declared after routes so that it is destroyed first; the handler must not outlive the table it
  // reads.
  FakeHttpServer server{[this](const FakeRequest& r) {
    auto it = routes.find(r.path());
    if (it == routes.end()) return FakeReply{404, {}, "no"};
    return it->second(r);
  }};
  // Paths in the order the server recorded them, without their queries, so a test can compare the
  // whole trail at once.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path());
    return out;
  }
};

// The recording id decides the way a fetch takes: with it the release is looked up first, without
// it the search is the first request.
std::shared_ptr<MemoryStore> store_with_album(bool identified) {
  auto store = std::make_shared<MemoryStore>();
  // The blanks around the artist have to be trimmed before the search term is built, as the query
  // check in the search test shows.
  store->albums[1] = AlbumTerms{"Night Tide", std::string(" Harbor Lights ")};
  if (identified) store->album_mbids[1] = kRecording;
  return store;
}

TEST(OnlineCover, FindsTheReleaseFrontThroughARedirect) {
  CoverService fake;
  fake.routes[std::string("/ws/2/recording/") + kRecording] = [](const FakeRequest&) {
    return fake_json(std::string(R"({"id":"r","releases":[{"id":")") + kRelease +
                     R"(","title":"Night Tide"}]})");
  };
  // The Location is relative, so the client has to resolve it against the address it just asked.
  fake.routes[std::string("/release/") + kRelease + "/front"] = [](const FakeRequest&) {
    return FakeReply{307, {{"Location", "/img/front.jpg"}}, ""};
  };
  fake.routes["/img/front.jpg"] = [](const FakeRequest&) {
    return FakeReply{200, {{"Content-Type", "image/jpeg"}}, test_support::jpeg_bytes()};
  };
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_album(true);
  auto r = run_fetch(s, store, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), R"({"status":"found","source":"caa"})");
  EXPECT_EQ(store->covers[1].status, "found");
  EXPECT_EQ(store->cover_images[1], test_support::jpeg_bytes());
  const auto seen = fake.server.requests();
  // The recording lookup, the front that redirects and the image it points to: three requests, but
  // only two passes through the gate.
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].query(), "fmt=json&inc=releases");
  // The gate spaces the starts of the two lookups it releases (a redirect is
  // part of its request).
  EXPECT_GE(seen[1].arrived - seen[0].arrived, 60ms);

  // A second fetch answers from the cache without a request.
  auto again = run_fetch(s, store, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(json_text(*again), R"({"status":"found","source":"caa"})");
  EXPECT_EQ(fake.server.count(), 3U);
}

// The exact album name stands second in the reply and must win over its neighbours. Only its
// 600x600bb path is routed, so another pick or the small size would end in a 404.
TEST(OnlineCover, FallsBackToTheItunesSearchAndAsksForTheLargeArtwork) {
  CoverService fake;
  std::string art;
  fake.routes["/search"] = [&fake](const FakeRequest&) {
    // The artwork URLs must lead back to this same server, so its base is put into the reply when
    // the search arrives.
    const std::string base = fake.server.base();
    return fake_json(
        R"({"resultCount":3,"results":[)"
        R"({"artistName":"Harbor Lights","collectionName":"Tide","artworkUrl100":")" +
        base +
        R"(/art/c/100x100bb.jpg"},)"
        R"({"artistName":"Harbor Lights","collectionName":"Night Tide","artworkUrl100":")" +
        base +
        R"(/art/a/100x100bb.jpg"},)"
        R"J({"artistName":"Harbor Lights","collectionName":"Night Tide (Deluxe)","artworkUrl100":")J" +
        base + R"(/art/b/100x100bb.jpg"}]})");
  };
  fake.routes["/art/a/600x600bb.jpg"] = [](const FakeRequest&) {
    // Only the PNG signature is real and the rest is filler. The cover still counts as found, so
    // the bytes are not decoded on the way into the store.
    return FakeReply{
        200, {{"Content-Type", "image/png"}}, std::string("\x89PNG\r\n\x1A\n", 8) + "png"};
  };
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_album(false);
  auto r = run_fetch(s, store, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), R"({"status":"found","source":"itunes"})");
  EXPECT_EQ(store->covers[1].source, "itunes");
  ASSERT_EQ(fake.paths(), (std::vector<std::string>{"/search", "/art/a/600x600bb.jpg"}));
  // The artist comes before the album, and blanks are sent as plus signs.
  EXPECT_EQ(fake.server.requests()[0].query(),
            "term=Harbor+Lights+Night+Tide&entity=album&limit=5");
}

// A definite no is "notfound" in both the reply and the row, while an open question is "offline"
// to the caller and "error" in the row. The difference matters because a "notfound" row answers
// later fetches without a request, so storing one after a failure would hide a cover that exists.
TEST(OnlineCover, TellsNothingFoundFromAFailure) {
  struct Case {
    const char* name;
    std::function<FakeReply(const FakeRequest&)> release_front;
    std::function<FakeReply(const FakeRequest&)> search;
    const char* reply;
    const char* row;
  };
  // The reply has no results key at all, which must count as an empty list and not as a broken
  // answer.
  auto empty_search = [](const FakeRequest&) { return fake_json(R"({"resultCount":0})"); };
  const std::vector<Case> cases = {
      {"404 and nothing on iTunes",
       [](const FakeRequest&) {
         return FakeReply{404, {}, ""};
       },
       empty_search, R"({"status":"notfound"})", "notfound"},
      {"500 and nothing on iTunes",
       [](const FakeRequest&) {
         // The search that follows finds nothing, yet the 500 is not forgotten: the front might
         // exist, so the outcome stays open.
         return FakeReply{500, {}, "x"};
       },
       empty_search, R"({"status":"offline"})", "error"},
      {"a GIF is no image",
       [](const FakeRequest&) {
         return FakeReply{200, {{"Content-Type", "image/gif"}}, "GIF89a......"};
       },
       empty_search, R"({"status":"notfound"})", "notfound"},
      {"Image/JPEG is a failure",
       [](const FakeRequest&) {
         // The bytes are a proper JPEG and only the letter case of the type is different, which is
         // enough to make this a failure.
         return FakeReply{200, {{"Content-Type", "Image/JPEG"}}, test_support::jpeg_bytes()};
       },
       empty_search, R"({"status":"offline"})", "error"},
      {"a search that is not JSON",
       [](const FakeRequest&) {
         return FakeReply{404, {}, ""};
       },
       [](const FakeRequest&) {
         // The front gave a plain 404, so the "offline" here can come only from the search.
         return FakeReply{200, {{"Content-Type", "text/html"}}, "<html>"};
       },
       R"({"status":"offline"})", "error"},
  };
  // Server, services and store are new for each case, so no cached row, cool-down or gate delay
  // carries over.
  for (const Case& c : cases) {
    CoverService fake;
    fake.routes[std::string("/ws/2/recording/") + kRecording] = [](const FakeRequest&) {
      return fake_json(std::string(R"({"releases":[{"id":")") + kRelease + R"("}]})");
    };
    fake.routes[std::string("/release/") + kRelease + "/front"] = c.release_front;
    fake.routes["/search"] = c.search;
    auto s = test_support::services_at(fake.server, test_support::quick_timings());
    auto store = store_with_album(true);
    auto r = run_fetch(s, store, 1);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(json_text(*r), c.reply) << c.name;
    EXPECT_EQ(store->covers[1].status, c.row) << c.name;
    EXPECT_EQ(store->cover_images.count(1), 0U) << c.name;
  }
}

TEST(OnlineCover, SendsNothingWhileLookupsAreOffOrTheCacheAnswers) {
  CoverService fake;
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_album(true);
  store->lookups = false;
  auto off = run_fetch(s, store, 1);
  ASSERT_TRUE(off);
  EXPECT_EQ(json_text(*off), R"({"status":"notfound"})");
  // The answer given while lookups are off must not be stored, or that "notfound" would keep
  // answering after they are turned on again.
  EXPECT_EQ(store->writes, 0) << "no row written";

  store->lookups = true;
  // A "found" row without a source is reported as coming from "itunes".
  store->covers[1] = CoverCacheRow{"found", std::nullopt};
  auto cached = run_fetch(s, store, 1);
  EXPECT_EQ(json_text(*cached), R"({"status":"found","source":"itunes"})");
  store->covers[1] = CoverCacheRow{"notfound", std::nullopt};
  EXPECT_EQ(json_text(*run_fetch(s, store, 1)), R"({"status":"notfound"})");
  EXPECT_EQ(fake.server.count(), 0U);

  // An unknown album is an error Result, unlike a lookup that finds nothing, which is a value with
  // a status.
  auto missing = run_fetch(s, store, 42);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no album with id 42");
}

// Neither album has a recording id, so both fetches depend on the search. The cool-down belongs to
// the shared services object, which is why a refusal for album 1 also stops the search for album
// 2.
TEST(OnlineCover, AnItunesRefusalStartsACooldownThatSkipsLaterSearches) {
  CoverService fake;
  fake.routes["/search"] = [](const FakeRequest&) { return FakeReply{403, {}, "slow down"}; };
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_album(false);
  store->albums[2] = AlbumTerms{"Other", std::nullopt};
  auto first = run_fetch(s, store, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(json_text(*first), R"({"status":"offline"})");
  auto second = run_fetch(s, store, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(json_text(*second), R"({"status":"offline"})");
  EXPECT_EQ(store->covers[2].status, "error");
  EXPECT_EQ(fake.server.count(), 1U) << "no search during the cool-down";

  // A refetch while cooling down: the old image is gone, "error" stored.
  store->covers[1] = CoverCacheRow{"found", std::string("itunes")};
  // An image has to be there first, or the last check could not tell removal from never having had
  // one.
  store->cover_images[1] = "old";
  // A plain fetch would answer from the "found" row set above; a refetch has to pass it over.
  auto refetched =
      await<CoverResult>([&](CoverDone done) { refetch_cover(s, store, 1, std::move(done)); });
  ASSERT_TRUE(refetched);
  EXPECT_EQ(json_text(*refetched), R"({"status":"offline"})");
  EXPECT_EQ(store->covers[1].status, "error");
  EXPECT_EQ(store->cover_images.count(1), 0U);
}

// The three searches are asked for without waiting, so two are still held by the gate when the
// first is refused. The cool-down therefore has to be looked at when a search is released, not
// only when it is asked for.
TEST(OnlineCover, SearchesWaitingBehindARefusedOneAreSkipped) {
  CoverService fake;
  fake.routes["/search"] = [](const FakeRequest&) { return FakeReply{403, {}, "no"}; };
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  std::vector<std::future<Result<std::vector<ItunesResult>>>> waits;
  std::vector<std::shared_ptr<std::promise<Result<std::vector<ItunesResult>>>>> promises;
  for (int i = 0; i < 3; ++i) {
    // The callback owns a share of the promise, so a late answer still has somewhere to go if an
    // assertion ends the test early.
    auto p = std::make_shared<std::promise<Result<std::vector<ItunesResult>>>>();
    waits.push_back(p->get_future());
    itunes_search(s, "t" + std::to_string(i), [p](auto r) { p->set_value(std::move(r)); });
  }
  std::vector<std::string> texts;
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto r = w.get();
    ASSERT_FALSE(r);
    texts.push_back(r.error());
  }
  // The futures keep the order of asking, so the first text belongs to the one search that was
  // sent. It carries the status, its phrase and the reply body.
  EXPECT_EQ(texts[0], "itunes http 403 Forbidden: no");
  EXPECT_EQ(texts[1], "itunes search skipped: rate-limit cooldown");
  EXPECT_EQ(texts[2], "itunes search skipped: rate-limit cooldown");
  EXPECT_EQ(fake.server.count(), 1U);
}

}  // namespace
}  // namespace kavro::online::cover
