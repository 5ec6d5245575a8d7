/*
 * Checks how a database with one JSON row per line (products, vendors and EQ rows) becomes a list
 * of entries and, for a single id, a profile with filters. The same kDatabase text is parsed from
 * memory, read from a cache folder by opra_profile, and served by a fake HTTP server to
 * download_database. A profile is built from the cached database at first and then comes from its
 * own parameters file, while read_catalog reports what a download left in the folder. Tests that
 * touch the disk own a Folder, and results are mostly compared as JSON text.
 */
#include "src/online/opra.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/app/wire/online_json.hpp"
#include "tests/unit/online/online_test_support.hpp"

namespace kavro::online::opra {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test_support::await;

namespace fs = std::filesystem;

// The parameter type lets entries, profiles and catalog results convert implicitly through their
// to_json functions. An ordered_json keeps insertion order, so the string comparisons below also
// pin the order of the keys.
std::string json_text(const nlohmann::ordered_json& j) { return j.dump(); }

// Fifteen lines covering the grammar's cases; the comments count the skips.
const std::string kDatabase =
    R"({"type":"product","id":"p1","data":{"name":"Phone One","subtype":"over-ear","vendor_id":"v1"}})"
    "\n"
    R"({"type":"vendor","id":"v1","data":{"name":"Acme"}})"
    "\n"
    R"({"type":"vendor","id":"v2","data":{}})"
    "\n"
    R"(["product","p2",["Phone Two","in-ear","v2"]])"
    "\r\n"
    R"({"type":"eq","id":"e1","data":{"author":"trelvin","details":"d","product_id":"p1","parameters":{"gain_db":-6.5,"bands":[{"type":"peak_dip","frequency":100,"gain_db":-2,"q":1},{"type":"other"},{"type":"low_shelf","frequency":80,"gain_db":3}]}}})"
    "\n"
    R"({"type":"eq","id":"e2","data":{"author":"x","product_id":"p2","parameters":{"bands":[{"type":"high_shelf","frequency":9000,"gain_db":1,"q":0.7}]}}})"
    "\n"
    R"({"type":"eq","id":"e3","data":{"product_id":"missing","parameters":{"bands":[{"type":"peak_dip"}]}}})"
    "\n"
    R"({"type":"eq","id":"e4","data":{"parameters":{"bands":[{"type":"PEAK_DIP"}]}}})"
    "\n"
    R"({"type":"eq","id":7,"data":{}})"
    "\n"
    R"({"type":"eq","id":"e5","data":{}} {"type":"eq","id":"e6","data":{}})"
    "\n"
    R"({"type":"eq","id":"e7","data":{"details":null}})"
    "\n"
    R"({"type":"EQ","id":"e8","data":{}})"
    "\n"
    "   \n"
    R"({"type":"eq","id":"e1","data":{"author":"second","parameters":{"bands":[{"type":"peak_dip"}]}}})"
    "\n"
    R"({"type":"eq","id":"loud","data":{"parameters":{"gain_db":30,"bands":[{"type":"peak_dip","frequency":1,"gain_db":1,"q":1}]}}})";

// Entries keep the order of their rows: e1, e2, e3, the second e1 and loud. The row loud is listed
// although its gain of 30 dB is refused later, when its profile is built.
TEST(OnlineOpraParse, JoinsRowsAndCountsTheSkippedLines) {
  auto parsed = parse_opra_jsonl(kDatabase);
  // The streamed message is evaluated only when the assertion fails, so std::get on the Failure
  // alternative cannot throw for a good parse.
  ASSERT_TRUE(std::holds_alternative<Parsed>(parsed)) << *std::get<catalog::Failure>(parsed).detail;
  const auto& e = std::get<Parsed>(parsed).entries;
  ASSERT_EQ(e.size(), 5U);
  // The vendor field carries the vendor's id, v1, and not its name Acme.
  EXPECT_EQ(
      json_text(e[0]),
      R"({"id":"e1","name":"Phone One","source":"trelvin","details":"d","form":"over-ear","vendor":"v1","isTrelvin":true})")
      << "the vendor row came after the product";
  // Product p2 comes from the array form of a row and names vendor v2, whose row has empty data.
  // The id is then left out instead of being shown without a name.
  EXPECT_EQ(e[1].vendor, "") << "a vendor without a name";
  EXPECT_EQ(e[1].form, "in-ear");
  // No row describes the product "missing", so its id serves as the name and the product's other
  // fields stay empty.
  EXPECT_EQ(
      json_text(e[2]),
      R"({"id":"e3","name":"missing","source":"","details":"","form":"","vendor":"","isTrelvin":false})");
  // Row e4 takes no place in the list, since its only band type is in upper case and matches
  // nothing. That puts the second e1 at index 3.
  EXPECT_EQ(e[3].source, "second") << "two rows with one id: both kept";

  struct Bad {
    std::string bytes;
    std::string detail;
  };
  // Blank lines are not counted as skipped, so the second input gives no number while the third
  // counts all three of its lines. In the last one the byte order mark is not stripped, which
  // spoils an otherwise good row.
  const Bad bad[] = {
      {"", "empty payload"},
      {"\n  \n", "no usable EQ entries"},
      {"x\n{\"type\":\"eq\"}\n[1,2,3,4]", "no usable EQ entries (3 skipped lines)"},
      {"\xEF\xBB\xBF"
       R"({"type":"eq","id":"a","data":{"parameters":{"bands":[{"type":"peak_dip"}]}}})",
       "no usable EQ entries (1 skipped lines)"},
  };
  for (const Bad& b : bad) {
    auto r = parse_opra_jsonl(b.bytes);
    ASSERT_TRUE(std::holds_alternative<catalog::Failure>(r)) << b.detail;
    EXPECT_EQ(std::get<catalog::Failure>(r), catalog::corrupt(b.detail));
  }
}

// The lookup returns the raw row before any product is joined or band converted, so it can succeed
// for an id that the parsed list leaves out.
TEST(OnlineOpraParse, FindsTheFirstRowOfAnId) {
  auto first = find_eq_row(kDatabase, "e1");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the pair's template arguments.
  ASSERT_TRUE((std::holds_alternative<std::pair<std::string, RawEqData>>(first)));
  EXPECT_EQ(std::get<0>(first).second.author, "trelvin");
  // e4 is found here although parsing drops it: the lookup does not judge band types. opra_profile
  // reports the same row as damaged data.
  auto unusable = find_eq_row(kDatabase, "e4");
  ASSERT_TRUE((std::holds_alternative<std::pair<std::string, RawEqData>>(unusable)));
  // In e7 "details" is present but null, which makes the row invalid. Leaving the key out is
  // allowed, as e3 shows.
  auto invalid = find_eq_row(kDatabase, "e7");
  ASSERT_TRUE(std::holds_alternative<catalog::Failure>(invalid));
  EXPECT_EQ(std::get<catalog::Failure>(invalid).kind, catalog::FailureKind::Corrupt);
  auto missing = find_eq_row(kDatabase, "none");
  EXPECT_EQ(std::get<catalog::Failure>(missing), catalog::other("profile not found: none"));
}

// A scratch path of its own for one test, deleted at both ends of its life. The folder is not
// created here, so the first write into it has to do that.
class Folder {
 public:
  // The process id separates test processes running at the same time, and the counter separates
  // several Folder objects within one process.
  Folder()
      : path_(fs::temp_directory_path() /
              ("kavro-opra-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    // Clears what an earlier process with the same id may have left; remove_all accepts a path
    // that does not exist.
    fs::remove_all(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }
  fs::path path() const { return path_; }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

TEST(OnlineOpraProfile, BuildsCachesAndServesProfiles) {
  Folder dir;
  // A successful write returns a value that tests false, hence ASSERT_FALSE.
  ASSERT_FALSE(catalog::write_cache_atomic(dir.str(), kDatabaseFile, kDatabase));
  auto p = opra_profile(dir.str(), "e1");
  ASSERT_TRUE(p) << p.error();
  // Of e1's three bands, "other" is dropped, peak_dip becomes PK and low_shelf becomes LSC. The
  // shelf has no q in its row, so its last number is 0.0.
  EXPECT_EQ(
      json_text(*p),
      R"({"id":"e1","name":"Phone One","source":"trelvin","details":"d","form":"over-ear","vendor":"v1","isTrelvin":true,"preampDb":-6.5,"filters":[["PK",100.0,-2.0,1.0],["LSC",80.0,3.0,0.0]]})");
  // From the parameters file now, with the database gone.
  fs::remove(dir.path() / kDatabaseFile);
  auto again = opra_profile(dir.str(), "e1");
  ASSERT_TRUE(again);
  EXPECT_EQ(json_text(*again), json_text(*p));
  // No profile was built for e2 so far, so it has no parameters file to fall back on and needs the
  // missing database.
  EXPECT_EQ(opra_profile(dir.str(), "e2").error(), "耳機曲線資料尚未下載");

  ASSERT_FALSE(catalog::write_cache_atomic(dir.str(), kDatabaseFile, kDatabase));
  // Three different failures with the database back in place: a row without a usable band, an id
  // without a row, and a preamp gain of 30 dB outside the ±24 dB range.
  EXPECT_EQ(opra_profile(dir.str(), "e4").error(), "下載的資料損壞或格式不符");
  EXPECT_EQ(opra_profile(dir.str(), "nope").error(), "profile not found: nope");
  EXPECT_EQ(opra_profile(dir.str(), "loud").error(), "耳機曲線的增益超出等化器範圍（±24 dB）");
  // A parameters file missing a key is rebuilt from the database.
  ASSERT_FALSE(
      catalog::write_cache_atomic(dir.str(), catalog::params_file_name("e2"), R"({"id":"e2"})"));
  auto rebuilt = opra_profile(dir.str(), "e2");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->entry.name, "Phone Two");
}

TEST(OnlineOpraCatalog, DownloadsWithinItsSizeCapAndKeepsTheCacheOnFailure) {
  constexpr size_t kCap = kMaxDatabaseBytes;
  // The server's handler reads this by reference. It changes only between downloads, each of which
  // is awaited before the next begins.
  std::string mode = "good";
  FakeHttpServer server([&](const FakeRequest&) {
    FakeReply r;
    if (mode == "good") {
      r.body = kDatabase;
    } else if (mode == "404") {
      r.status = 404;
    } else if (mode == "announced") {
      // The header alone announces 67108865 bytes, one more than the cap.
      r.headers = {{"Content-Length", std::to_string(kCap + 1)}};
      r.hold_after_head = true;
    } else if (mode == "chunked") {
      // A chunked reply carries no Content-Length, so the excess byte can be noticed only by
      // counting what arrives.
      r.chunked_bytes = kCap + 1;
    } else if (mode == "exact") {
      r.generated_bytes = kCap;
    } else if (mode == "stall") {
      r.stall_before_head = 10s;
    } else {
      r.body = "{}\n";
    }
    return r;
  });
  ServiceTimings timings = test_support::quick_timings();
  timings.opra_timeout = 60s;  // 64 MiB over a loaded loopback takes a while
  auto s = test_support::services_at(server, timings);
  // A second set of services with the short limits, for the stalled server. The 10 s stall would
  // fit into the 60 s allowed to s and never run into its timeout.
  auto quick = test_support::services_at(server, test_support::quick_timings());
  Folder dir;
  // Turns the callback interface into a blocking call. A failed download is itself a
  // CatalogResult, so the Result passed to done holds a value in either case and the dereference
  // is valid.
  auto download_with = [&](const std::shared_ptr<OnlineServices>& services) {
    return *await<CatalogResult>([&](auto done) {
      download_database(services, dir.str(),
                        [done](CatalogResult r) { done(Result<CatalogResult>(std::move(r))); });
    });
  };
  auto download = [&] {
    return *await<CatalogResult>([&](auto done) {
      download_database(s, dir.str(),
                        [done](CatalogResult r) { done(Result<CatalogResult>(std::move(r))); });
    });
  };
  EXPECT_EQ(json_text(read_catalog(dir.str())),
            R"({"kind":"notDownloaded","catalog":null,"failure":null})");
  const CatalogResult good = download();
  ASSERT_EQ(good.kind, CatalogResult::Kind::Ready);
  EXPECT_EQ(good.entries.size(), 5U);
  const CatalogResult cached = read_catalog(dir.str());
  ASSERT_EQ(cached.kind, CatalogResult::Kind::Ready);
  EXPECT_NEAR(static_cast<double>(cached.fetched_at), static_cast<double>(good.fetched_at), 2.0);
  // Only the start of the text is compared, because the time that follows differs from run to run.
  EXPECT_TRUE(json_text(cached).starts_with(
      R"({"kind":"ready","catalog":{"count":5,"fetchedAtUnixSecs":)"));

  const std::string too_large =
      R"({"kind":"failed","catalog":null,"failure":{"kind":"other","status":null,"detail":"下載內容超過大小上限（67108864 bytes）"}})";
  struct Case {
    const char* mode;
    std::string reply;
  };
  // The J delimiter is needed where the detail ends in a parenthesis followed by a quote, which
  // would close a plain raw string early. The mode "nothing usable" matches no branch of the
  // handler and so gets the "{}" body.
  const std::vector<Case> cases = {
      {"404",
       R"({"kind":"failed","catalog":null,"failure":{"kind":"httpStatus","status":404,"detail":null}})"},
      {"announced", too_large},
      {"chunked", too_large},
      {"nothing usable",
       R"J({"kind":"failed","catalog":null,"failure":{"kind":"corrupt","status":null,"detail":"no usable EQ entries (1 skipped lines)"}})J"},
      // Exactly the cap is accepted by the download (and then fails to parse).
      {"exact",
       R"J({"kind":"failed","catalog":null,"failure":{"kind":"corrupt","status":null,"detail":"no usable EQ entries (1 skipped lines)"}})J"},
  };
  // Keeps the bytes of the good download. Each failing case must leave the cached database exactly
  // like this, including those where a whole body arrived and only parsing failed.
  std::ifstream in(dir.path() / kDatabaseFile, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  for (const Case& c : cases) {
    mode = c.mode;
    EXPECT_EQ(json_text(download()), c.reply) << c.mode;
    std::ifstream now(dir.path() / kDatabaseFile, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), {}), before) << c.mode;
  }
  // A server that never answers within the (here shortened) limit: offline.
  mode = "stall";
  EXPECT_EQ(
      json_text(download_with(quick)),
      R"({"kind":"failed","catalog":null,"failure":{"kind":"offline","status":null,"detail":null}})");
}

}  // namespace
}  // namespace kavro::online::opra
