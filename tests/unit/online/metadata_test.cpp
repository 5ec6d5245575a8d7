/*
 * Checks how tracks are identified and how recordings are searched by text, using a fake HTTP
 * server in place of AcoustID and MusicBrainz. Identification takes a fingerprint, sends it to
 * AcoustID for a recording id, then asks MusicBrainz for that recording's fields, and leaves a
 * cache row under the track's path. The parsing rules are tested alone first, then whole lookups
 * with their replies, rows and request text. The last test compares real fingerprints with those
 * of an external tool and is skipped where the tools are not installed.
 */
#include "src/online/metadata.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "src/app/wire/online_json.hpp"
#include "src/online/fingerprint.hpp"
#include "tests/unit/online/online_test_support.hpp"

namespace kavro::online::metadata {
namespace {

using namespace std::chrono_literals;
using test::fake_json;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test_support::await;
using test_support::MemoryStore;

// Has the shape of a UUID because a recording id without that form, such as the "../x" used
// further down, ends the lookup as a failure.
constexpr const char* kA = "aaaaaaaa-1111-4222-8333-444455556666";
constexpr const char* kB = "bbbbbbbb-1111-4222-8333-444455556666";

template <class T>
std::string json_text(const T& v) {
  nlohmann::ordered_json j = v;
  return j.dump();
}

TEST(OnlineMetadataRules, ChoosesTheBestAcoustidResultLaterTiesWinning) {
  // Three outcomes are told apart: a chosen id with its score, a valid reply without a match
  // (chosen empty, error false), and a reply that cannot be used (error true).
  struct Case {
    std::string body;
    std::optional<std::pair<std::string, double>> chosen;
    bool error = false;
  };
  // In the first case the 0.9 result has no recordings and is passed over, so 0.5 wins with its
  // first recording, "A". A reply without a status is an error even if its result list is well
  // formed, whereas an "ok" without results is just no match.
  const std::vector<Case> cases = {
      {R"({"status":"ok","results":[{"score":0.9,"recordings":[]},{"score":0.5,"recordings":[{"id":"A"},{"id":"B"}]}]})",
       std::make_pair(std::string("A"), 0.5)},
      {R"({"status":"ok","results":[{"score":0.8,"recordings":[{"id":"A"}]},{"score":0.8,"recordings":[{"id":"B"}]}]})",
       std::make_pair(std::string("B"), 0.8)},
      {R"({"status":"ok"})", std::nullopt},
      {R"({"status":"error","error":{"message":"invalid API key"}})", std::nullopt, true},
      {R"({"results":[]})", std::nullopt, true},
      {"<html>", std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto r = choose_acoustid_result(c.body);
    ASSERT_EQ(!r, c.error) << c.body;
    if (r) {
      EXPECT_EQ(*r, c.chosen) << c.body;
    }
  }
}

TEST(OnlineMetadataRules, MusicbrainzFieldsAndSearchHits) {
  const auto doc =
      nlohmann::json::parse(R"({"title":"T","artist-credit":[{"name":"A"},{},{"name":"B"}],
      "releases":[{"title":"Y","date":"1999-05-01","release-group":{"title":"X"}}]})");
  // The credit without a name is skipped, not joined as an empty part, and the release group's
  // title is preferred to the release's own.
  const MusicBrainzFields f = parse_musicbrainz_fields(doc);
  EXPECT_EQ(f.title, "T");
  EXPECT_EQ(f.artist, "A, B");
  EXPECT_EQ(f.album, "X");
  EXPECT_EQ(f.year, 1999);
  // Without a release group the album falls back to the release title. "199" is too short to give
  // a year.
  const auto no_group = parse_musicbrainz_fields(
      nlohmann::json::parse(R"({"releases":[{"title":"Y","date":"199"}]})"));
  EXPECT_EQ(no_group.album, "Y");
  EXPECT_FALSE(no_group.year);
  // The year comes from the first four characters read as a signed number, so "-044" gives -44.
  EXPECT_EQ(
      parse_musicbrainz_fields(nlohmann::json::parse(R"({"releases":[{"date":"-044-01"}]})")).year,
      -44);

  // Four recordings go in and three hits come out, since one without an id is dropped. A score may
  // be a number or numeric text, but the fractional 95.5 becomes null.
  const auto hits = parse_search_hits(nlohmann::json::parse(R"({"recordings":[
      {"title":"no id"},
      {"id":"1","score":"95","releases":[]},
      {"id":"2","score":95.5},
      {"id":"3","score":100,"title":"T","releases":[{"title":"R","date":"2001"}]}]})"));
  ASSERT_EQ(hits.size(), 3U);
  EXPECT_EQ(json_text(hits[0]),
            R"({"mbid":"1","title":null,"artist":null,"album":null,"year":null,"score":95})");
  EXPECT_EQ(json_text(hits[1]),
            R"({"mbid":"2","title":null,"artist":null,"album":null,"year":null,"score":null})");
  EXPECT_EQ(json_text(hits[2]),
            R"({"mbid":"3","title":"T","artist":null,"album":"R","year":2001,"score":100})");
  // A "recordings" value that is not a list gives no hits instead of an error.
  EXPECT_TRUE(parse_search_hits(nlohmann::json::parse(R"({"recordings":{}})")).empty());

  // The input is a, backslash, quote, b. Both special characters gain a backslash, so neither can
  // end the quoted phrase early.
  EXPECT_EQ(escape_lucene_phrase(R"(a\"b)"), R"(a\\\"b)");
}

TEST(OnlineMetadataRules, CachedMatchesNeedAnIdAndAScore) {
  // A cached match needs a textual id as well as a score; without either, the row's JSON is
  // refused.
  EXPECT_TRUE(read_match(R"({"mbid":"x","score":0.5})"));
  EXPECT_FALSE(read_match(R"({"mbid":"x"})"));
  EXPECT_FALSE(read_match(R"({"mbid":1,"score":0.5})"));
  // JSON has no NaN, so such a score is written as null.
  MetadataMatch m{"x", std::nan(""), "t", std::nullopt, std::nullopt, 2001};
  EXPECT_EQ(
      json_text(m),
      R"({"mbid":"x","score":null,"title":"t","artist":null,"album":null,"year":2001,"trackNo":null})");
}

// Both steps succeed by default, so a test overrides just the one that should fail. As the
// server's handler holds this and looks the functions up at request time, they can be replaced
// after construction, but the object has to stay where it is.
struct IdentifyFake {
  std::function<FakeReply(const FakeRequest&)> acoustid = [](const FakeRequest&) {
    return fake_json(
        std::string(R"({"status":"ok","results":[{"id":"r","score":0.93,"recordings":[{"id":")") +
        kA + R"("}]}]})");
  };
  std::function<FakeReply(const FakeRequest&)> recording = [](const FakeRequest&) {
    return fake_json(
        R"({"title":"Tone","artist-credit":[{"name":"Gen"}],"releases":[{"title":"Y","date":"1999-05-01","release-group":{"title":"X"}}]})");
  };
  FakeHttpServer server{[this](const FakeRequest& r) {
    if (r.path() == "/v2/lookup") return acoustid(r);
    // Matches by prefix because the recording id is part of the path.
    if (r.path().starts_with("/ws/2/recording")) return recording(r);
    return FakeReply{500, {}, ""};
  }};
};

// Spares the tests a real audio file. The 42 seconds differ from the 10 in the stored track, so
// the request body reveals which of the two was sent.
Fingerprinter fixed_fingerprint() {
  return [](const std::string&) {
    return Result<FingerprintResult>(FingerprintResult{"AQAA-_x", 42});
  };
}

// Gives the same answer whatever variable is asked for; an empty optional stands for an unset one.
EnvReader env_with(std::optional<std::string> key) {
  return [key](const char*) { return key; };
}

// The track has no title, artist or album, so a match can come only from the fingerprint. The
// blanks around the key are deliberate: they must reach the request unchanged.
std::shared_ptr<MemoryStore> store_with_track() {
  auto store = std::make_shared<MemoryStore>();
  store->tracks[3] = TrackTerms{"/m/t.wav", std::nullopt, std::nullopt, std::nullopt, 10};
  store->key = std::string(" key ");
  return store;
}

Result<MetadataLookupResult> run_lookup(const std::shared_ptr<OnlineServices>& s,
                                        const std::shared_ptr<MemoryStore>& store,
                                        EnvReader env = env_with(std::nullopt),
                                        Fingerprinter fp = fixed_fingerprint()) {
  return await<MetadataLookupResult>(
      [&](LookupDone done) { lookup(s, store, fp, env, 3, std::move(done)); });
}

TEST(OnlineIdentify, FingerprintThenAcoustidThenMusicbrainz) {
  IdentifyFake fake;
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto store = store_with_track();
  auto r = run_lookup(s, store);
  ASSERT_TRUE(r) << r.error();
  // The id and the score come from AcoustID, the title, artist, album and year from MusicBrainz.
  EXPECT_EQ(
      json_text(*r),
      std::string(R"({"status":"found","mbid":")") + kA +
          R"(","score":0.93,"title":"Tone","artist":"Gen","album":"X","year":1999,"trackNo":null})");
  const auto seen = fake.server.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  // The key as stored (spaces included), the fields in their order.
  EXPECT_EQ(seen[0].body, "client=+key+&duration=42&fingerprint=AQAA-_x&meta=recordings");
  EXPECT_EQ(seen[1].query(), "fmt=json&inc=artists+releases+release-groups");
  // The two requests go to different services but are still spaced; 60 ms leaves slack under the
  // 100 ms set in quick_timings.
  EXPECT_GE(seen[1].arrived - seen[0].arrived, 60ms);
  EXPECT_EQ(store->metadata["/m/t.wav"].status, "found");
  EXPECT_EQ(store->metadata["/m/t.wav"].mbid, kA);

  // Cached now: answered with lookups and key gone.
  store->upload = false;
  store->key.reset();
  auto cached = run_lookup(s, store);
  EXPECT_EQ(json_text(*cached), json_text(*r));
  EXPECT_EQ(fake.server.count(), 2U);
}

TEST(OnlineIdentify, OutcomesAndTheRowsTheyLeave) {
  struct Case {
    const char* name;
    std::function<FakeReply(const FakeRequest&)> acoustid;
    std::function<FakeReply(const FakeRequest&)> recording;
    const char* reply;
    const char* row;
    // Holds the id when AcoustID had already answered and the MusicBrainz step failed, so the row
    // keeps the half that succeeded.
    std::optional<std::string> row_mbid;
  };
  // Used only for its default handlers, which capture nothing and can be copied freely; its own
  // server receives no requests.
  IdentifyFake defaults;
  const std::vector<Case> cases = {
      {"acoustid says error",
       [](const FakeRequest&) {
         return fake_json(R"({"status":"error","error":{"message":"invalid API key"}})");
       },
       defaults.recording, R"({"status":"offline"})", "error", std::nullopt},
      {"a 400 with a good body still counts",
       [](const FakeRequest&) { return fake_json(R"({"status":"ok"})", 400); }, defaults.recording,
       R"({"status":"notfound"})", "notfound", std::nullopt},
      {"no title", defaults.acoustid,
       [](const FakeRequest&) { return fake_json(R"({"releases":[]})"); },
       R"({"status":"offline"})", "error", std::string(kA)},
      {"musicbrainz 503", defaults.acoustid,
       [](const FakeRequest&) {
         return FakeReply{503, {}, "busy"};
       },
       R"({"status":"offline"})", "error", std::string(kA)},
      {"a recording id that is no id",
       [](const FakeRequest&) {
         return fake_json(
             R"({"status":"ok","results":[{"score":1,"recordings":[{"id":"../x"}]}]})");
       },
       defaults.recording, R"({"status":"offline"})", "error", std::nullopt},
  };
  for (const Case& c : cases) {
    IdentifyFake fake;
    fake.acoustid = c.acoustid;
    fake.recording = c.recording;
    auto s = test_support::services_at(fake.server, test_support::quick_timings());
    auto store = store_with_track();
    auto r = run_lookup(s, store);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // The client's "offline" corresponds to "error" in the row, while "notfound" is the same word
    // in both.
    EXPECT_EQ(json_text(*r), c.reply) << c.name;
    EXPECT_EQ(store->metadata["/m/t.wav"].status, c.row) << c.name;
    EXPECT_EQ(store->metadata["/m/t.wav"].mbid, c.row_mbid) << c.name;
  }
}

TEST(OnlineIdentify, NothingIsSentWithoutPermissionOrKey) {
  IdentifyFake fake;
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  auto off = store_with_track();
  off->upload = false;
  off->key.reset();
  // Permission and key are both missing, and the answer is "disabled", so permission is checked
  // first. This outcome writes no row.
  EXPECT_EQ(json_text(*run_lookup(s, off)), R"({"status":"disabled"})");
  EXPECT_EQ(off->writes, 0);

  auto blank = store_with_track();
  blank->key = std::string("   ");
  EXPECT_EQ(json_text(*run_lookup(s, blank)),
            R"({"status":"unavailable","kind":"missingClientKey"})");
  // Unlike the disabled case, a missing key does leave an error row.
  EXPECT_EQ(blank->metadata["/m/t.wav"].status, "error");
  EXPECT_EQ(fake.server.count(), 0U);

  // A blank stored key falls back to the environment's.
  auto from_env = store_with_track();
  from_env->key = std::string(" ");
  ASSERT_TRUE(run_lookup(s, from_env, env_with(std::string("envkey"))));
  // The earlier lookups sent nothing, so both requests belong to this one: AcoustID, then
  // MusicBrainz.
  ASSERT_EQ(fake.server.count(), 2U);
  EXPECT_TRUE(fake.server.requests()[0].body.starts_with("client=envkey&"));

  auto unreadable = store_with_track();
  Fingerprinter failing = [](const std::string&) {
    return Result<FingerprintResult>(err("open failed: x"));
  };
  EXPECT_EQ(json_text(*run_lookup(s, unreadable, env_with(std::nullopt), failing)),
            R"({"status":"unavailable","kind":"fingerprint"})");
}

TEST(OnlineSearch, BuildsTheQueryAndSendsNothingWhileOff) {
  // The handler captures this by reference, so assigning a new value further down changes the
  // following replies.
  std::string body = R"({"recordings":[{"id":"1","title":"T"}]})";
  FakeHttpServer server([&](const FakeRequest& r) {
    // The 300 characters are more than the error message quotes; it stops after 200.
    if (r.query().find("fail") != std::string::npos)
      return FakeReply{503, {}, std::string(300, 'z')};
    return fake_json(body);
  });
  auto s = test_support::services_at(server, test_support::quick_timings());
  MemoryStore store;
  auto search = [&](std::string title, std::optional<std::string> artist) {
    return await<std::vector<MetadataSearchHit>>(
        [&](SearchDone done) { search_text(s, store, title, artist, std::move(done)); });
  };
  // A blank artist is left out of the query altogether.
  auto hits = search("T", std::string("  "));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1U);
  EXPECT_EQ(server.requests().back().query(), "query=recording%3A%22T%22&fmt=json&limit=8");
  // The title is escaped for the phrase first and percent-encoded afterwards, which gives three
  // %5C before the %22. A non-blank artist keeps its surrounding spaces.
  ASSERT_TRUE(search("a\\\"b", std::string(" X ")));
  EXPECT_EQ(server.requests().back().query(),
            "query=recording%3A%22a%5C%5C%5C%22b%22+AND+artist%3A%22+X+%22&fmt=json&limit=8");
  auto failed = search("fail", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "musicbrainz search http 503 Service Unavailable: " + std::string(200, 'z'));
  body = R"({"recordings":"none"})";
  EXPECT_TRUE(search("x", std::nullopt)->empty());

  store.lookups = false;
  const size_t before = server.count();
  const auto start = Clock::now();
  auto off = search("T", std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->empty());
  // The previous search has only just gone out, so waiting for the 100 ms gate would normally
  // exceed this limit.
  EXPECT_LT(Clock::now() - start, 50ms) << "no wait at the gate";
  EXPECT_EQ(server.count(), before);
}

// fpcalc (Chromaprint's own tool) is the reference for the fingerprint: a
// mono file at the fingerprinter's own rate, and a CD-rate stereo one that
// our decoder must down-mix and resample exactly as fpcalc's does.
TEST(OnlineFingerprint, MatchesFpcalc) {
  if (std::system("command -v fpcalc >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") !=
      0) {  // NOLINT
    GTEST_SKIP() << "fpcalc or sox missing";
  }
  struct Case {
    const char* name;
    const char* format;  // sox output options
    const char* synth;   // sox effects
  };
  const Case cases[] = {
      {"mono-11025", "-r 11025 -c 1 -b 16", "synth 10 sine 440 sine 880 remix - vol 0.5"},
      {"stereo-44100", "-r 44100 -c 2 -b 16",
       "synth 12 sine 220-1760 square 300-90 tremolo 3 60 vol 0.4"},
  };
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kavro-fp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = (dir / (std::string(c.name) + ".wav")).string();
    const std::string make =
        std::string("sox -n ") + c.format + " " + wav + " " + c.synth + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);  // NOLINT(concurrency-mt-unsafe)
    std::string reference;
    std::string duration;
    {
      FILE* p = ::popen(("fpcalc " + wav).c_str(), "r");
      ASSERT_NE(p, nullptr);
      // The fingerprint arrives as one long line. If it did not fit, fgets would split it and only
      // the first piece would carry the prefix, leaving the reference cut short.
      char line[65536];
      while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // 12 and 9 are the lengths of the two prefixes, so just the values remain.
        if (l.starts_with("FINGERPRINT=")) reference = l.substr(12);
        if (l.starts_with("DURATION=")) duration = l.substr(9);
      }
      ::pclose(p);
    }
    auto ours = fingerprint_file(wav);
    ASSERT_TRUE(ours) << ours.error();
    // popen succeeds as soon as the shell starts, so a failing fpcalc shows up here as an empty
    // reference.
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(ours->fingerprint, reference);
    EXPECT_EQ(std::to_string(ours->duration), duration);
    // The fingerprint uses the URL-safe base64 alphabet without padding, so it needs no escaping
    // in the form body.
    EXPECT_EQ(ours->fingerprint.find_first_of("=+/"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavro::online::metadata
