// The services' gates as one process sees them: artwork, lyrics and the
// catalogs at once against one fake, with the real spacing. Lookups share
// one gate, so their starts are a second apart whichever service asked;
// catalog downloads never queue behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "src/online/autoeq.hpp"
#include "src/online/cover.hpp"
#include "src/online/lyrics.hpp"
#include "src/online/opra.hpp"
#include "tests/unit/online/online_test_support.hpp"

namespace kavro::online {
namespace {

using namespace std::chrono_literals;
using test::fake_json;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test_support::MemoryStore;

constexpr const char* kRecording = "0b6a9a27-1111-4222-8333-444455556666";
constexpr const char* kRelease = "5c5e2b1f-aaaa-4bbb-8ccc-dddddddddddd";

// Goes by the end of the path alone, whatever base the service puts in front. Requests that do not
// match are counted as gated.
bool is_catalog(const std::string& path) {
  return path.ends_with("/INDEX.md") || path.ends_with("/database_v1.jsonl");
}

// Five jobs start together and make six requests. The four lookups need three gaps of a second, so
// the last starts about 3 s after the first, while both catalogs must arrive at once.
TEST(OnlineGates, LookupsOfEveryServiceShareOneSpacingAndCatalogsPassFree) {
  const std::string recording_path = std::string("/ws/2/recording/") + kRecording;
  const std::string front_path = std::string("/release/") + kRelease + "/front";
  // The handler refers to the two path strings, so they are declared before the server and outlive
  // it.
  FakeHttpServer server([&](const FakeRequest& r) {
    if (r.path() == recording_path) {
      return fake_json(std::string(R"({"id":"r","releases":[{"id":")") + kRelease + R"("}]})");
    }
    if (r.path() == front_path) {
      return FakeReply{200, {{"Content-Type", "image/jpeg"}}, test_support::jpeg_bytes()};
    }
    // Plain lyrics without synced ones are a sufficient answer, so each track costs a single
    // request.
    if (r.path() == "/api/get") return fake_json(R"({"syncedLyrics":null,"plainLyrics":"la"})");
    // An almost empty body will do: only the arrival counts, and the jobs' results are dropped.
    if (is_catalog(r.path())) return FakeReply{200, {{"Content-Type", "text/plain"}}, "\n"};
    return FakeReply{404, {}, ""};
  });
  ServiceTimings timings;  // the real spacing of one second
  timings.lookup_timeout = 5s;
  timings.opra_timeout = 5s;
  timings.autoeq_timeout = 5s;
  auto services = test_support::services_at(server, timings);
  auto store = std::make_shared<MemoryStore>();
  store->albums[1] = AlbumTerms{"Night Tide", std::string("Harbor Lights")};
  store->album_mbids[1] = kRecording;
  store->tracks[7] = TrackTerms{"/music/a.flac", std::string("One"), std::string("Band"),
                                std::string("Album"), 120.0};
  store->tracks[8] = TrackTerms{"/music/b.flac", std::string("Two"), std::string("Band"),
                                std::string("Album"), 130.0};
  // The process id keeps test processes that run side by side out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("kavro-gates-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  // Finds no lyrics in the audio file, so both lookups have to ask the server.
  const lyrics::EmbeddedReader no_embedded = [](const std::string&) {
    return std::optional<lyrics::EmbeddedText>();
  };
  std::vector<std::future<void>> finished;
  // The callback accepts whatever arguments it is given, so one helper fits the different result
  // types of the five jobs. It signals only that a job has ended, not how.
  const auto track = [&finished](auto start) {
    auto p = std::make_shared<std::promise<void>>();
    finished.push_back(p->get_future());
    start([p](auto&&...) { p->set_value(); });
  };
  const auto started = std::chrono::steady_clock::now();
  track([&](auto done) { cover::fetch_cover(services, store, 1, done); });
  track([&](auto done) { lyrics::lookup(services, store, no_embedded, 7, done); });
  track([&](auto done) { lyrics::lookup(services, store, no_embedded, 8, done); });
  track([&](auto done) { autoeq::download_index(services, folder.string(), done); });
  track([&](auto done) { opra::download_database(services, folder.string(), done); });
  // All jobs must have ended before their folder is removed and the request list is read.
  for (auto& f : finished) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  std::filesystem::remove_all(folder);

  std::vector<std::chrono::steady_clock::time_point> gated;
  int catalogs = 0;
  std::string seen;
  for (const FakeRequest& r : server.requests()) {
    seen += r.path() + " ";
    if (is_catalog(r.path())) {
      ++catalogs;
      // 700 ms lies below the spacing of one second, so a catalog queued behind even one lookup
      // would miss it.
      EXPECT_LT(r.arrived - started, 700ms) << r.path() << " waited behind the lookups' gate";
    } else {
      gated.push_back(r.arrived);
    }
  }
  EXPECT_EQ(catalogs, 2);
  // The cover's recording and front image, and one lyrics request per track.
  ASSERT_EQ(gated.size(), 4U) << seen;
  // The jobs race for the gate, so which service gets which turn is not fixed; only the gaps are
  // checked.
  std::sort(gated.begin(), gated.end());
  EXPECT_LT(gated[0] - started, 700ms) << "the first lookup goes at once";
  // The 50 ms of slack are there because arrival is measured at the server: a slow connection for
  // one request shortens the gap to the next.
  for (size_t i = 1; i < gated.size(); ++i) EXPECT_GE(gated[i] - gated[i - 1], 950ms) << i;
}

}  // namespace
}  // namespace kavro::online
