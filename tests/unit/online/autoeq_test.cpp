/*
 * Follows headphone profiles from index text to cached result, first through the parsing rules and
 * then against a fake HTTP server. download_index stores the fetched index in a cache folder.
 * autoeq_profile answers from a profile's parameters file if that is usable; otherwise it finds
 * the id in the cached index, fetches the text, checks it and writes the parameters file. An index
 * must therefore be in the folder before an uncached profile is asked for. The server's request
 * count tells a cached answer from a download.
 */
#include "src/online/autoeq.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "src/app/wire/online_json.hpp"
#include "tests/unit/online/online_test_support.hpp"

namespace kavro::online::autoeq {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test_support::await;

namespace fs = std::filesystem;

std::string json_text(const nlohmann::ordered_json& j) { return j.dump(); }

// Picks a name but does not create the folder, so downloads start without a cache folder and a
// test that writes files directly has to create it first. Process id and counter keep the names
// apart between processes and within one.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("kavro-catalog-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }
  fs::path path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OnlineCatalogRules, NumbersNamesAndStrictJson) {
  // The name depends on the id alone. It is pinned because under a changed rule the parameter
  // files already in a cache folder would no longer be found.
  EXPECT_EQ(catalog::params_file_name(""), "params-cbf29ce484222325.json");
  EXPECT_EQ(catalog::params_file_name("abc"), "params-e71fa2190541574b.json");
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The whole text has to be a number: "1,5" and "1 000" give nothing rather than 1, and "1e" is
  // refused for its missing exponent. Digits on one side of the point are enough.
  const Case numbers[] = {{"-6.2", -6.2},
                          {"+5.5", 5.5},
                          {".5", 0.5},
                          {"1.", 1.0},
                          {"1e3", 1000.0},
                          {"1,5", std::nullopt},
                          {"0x10", std::nullopt},
                          {"", std::nullopt},
                          {"1e", std::nullopt},
                          {"1 000", std::nullopt},
                          {"--1", std::nullopt}};
  for (const Case& c : numbers) EXPECT_EQ(catalog::parse_number(c.text), c.value) << c.text;
  // Infinity and NaN are accepted, so a caller that needs a finite value has to test for it. NaN
  // does not even equal itself, so the table above could not check it.
  EXPECT_TRUE(std::isinf(*catalog::parse_number("-Infinity")));
  EXPECT_TRUE(std::isnan(*catalog::parse_number("NaN")));
  EXPECT_TRUE(catalog::parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(catalog::parse_json_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(catalog::parse_json_strict(R"([{"x":1,"x":1}])"));
  EXPECT_EQ(
      catalog::failure_message({catalog::FailureKind::HttpStatus, std::nullopt, std::nullopt}),
      "伺服器傳回錯誤（HTTP 0）");
  EXPECT_EQ(catalog::failure_message({catalog::FailureKind::Other, std::nullopt, std::nullopt}),
            "未知錯誤");
}

TEST(OnlineAutoeqIndex, ReadsTheLinesOfTheGrammar) {
  // A link needs three non-empty parts, the middle one ending in an accepted form; six lines
  // qualify, the repeated Model X among them. On has a form that is not accepted, Two and Four
  // have the wrong number of parts, Empty has an empty part, Star uses another bullet and Tight
  // lacks the space after the dash.
  const std::string index =
      "# Index\n"
      "- [Model X](./Lab/over-ear/Model%20X)\n"
      "\t - [R](./Lab/Rig%207%20in-ear/Bud) by someone\n"
      "- [P](./Lab/earbud/Name%20(v2))\n"
      "- [S](./Src/in-ear/A%2FB%zz%4)\n"
      "- [Plus](Src/in-ear/a+b)\r\n"
      "- [On](./Lab/on-ear/X)\n"
      "- [Two](./Lab/over-ear)\n"
      "- [Four](./a/over-ear/b/c)\n"
      "- [Empty](./Lab//X)\n"
      "* [Star](./Lab/over-ear/S)\n"
      "-[Tight](./Lab/over-ear/T)\n"
      "- [Model X](./Lab/over-ear/Model%20X)";
  auto parsed = parse_index_md(index);
  ASSERT_TRUE(std::holds_alternative<std::vector<ParsedEntry>>(parsed));
  const auto& e = std::get<0>(parsed);
  ASSERT_EQ(e.size(), 6U);
  // The id is the decoded path, while the link stays encoded because profile_url builds the
  // address from it. The name is the path's last part and not the label: the line labelled P gives
  // Name (v2).
  EXPECT_EQ(e[0].id, "Lab/over-ear/Model X");
  EXPECT_EQ(e[0].name, "Model X");
  EXPECT_EQ(e[0].link, "Lab/over-ear/Model%20X");
  EXPECT_FALSE(e[0].rig);
  EXPECT_EQ(e[1].id, "Lab/Rig 7 in-ear/Bud");
  // Text before the form is split off as the rig: "Rig 7 in-ear" gives Rig 7 and in-ear, while the
  // id keeps that part whole.
  EXPECT_EQ(e[1].rig, "Rig 7");
  EXPECT_EQ(e[1].form, "in-ear");
  EXPECT_EQ(e[2].name, "Name (v2)");
  // %2F is decoded after the path is split, so its slash adds no fourth part. %zz and %4 are not
  // valid escapes and stay as they are.
  EXPECT_EQ(e[3].name, "A/B%zz%4");
  EXPECT_EQ(e[4].name, "a+b") << "what follows the last parenthesis is not the link";
  EXPECT_EQ(e[5].id, e[0].id) << "duplicates are kept";

  struct Bad {
    std::string bytes;
    const char* detail;
  };
  const Bad bad[] = {{"", "empty index payload"}, {"# nothing\n", "no parseable entries"}};
  for (const Bad& b : bad) {
    auto r = parse_index_md(b.bytes);
    ASSERT_TRUE(std::holds_alternative<catalog::Failure>(r));
    EXPECT_EQ(std::get<catalog::Failure>(r), catalog::corrupt(b.detail));
  }
  auto non_utf8 = parse_index_md("- [x](./a/in-ear/\xFF)");
  ASSERT_TRUE(std::holds_alternative<catalog::Failure>(non_utf8));
  EXPECT_TRUE(std::get<catalog::Failure>(non_utf8).detail->starts_with("non-utf8: "));
}

TEST(OnlineAutoeqProfile, ParsesParametricEqTextWhateverTheLocale) {
  const ParsedEntry entry{"Lab/over-ear/M", "M", "Lab", "over-ear", "Lab/over-ear/M", std::nullopt};
  // Filter 1 is the one filter line that passes. The others are switched off, of a type not
  // accepted, in the wrong case, followed by extra text or written with a decimal comma.
  const std::string text =
      "Preamp: -6.2 dB\n"
      "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\r\n"
      "Filter 2: OFF PK Fc 200 Hz Gain 1 dB Q 1\n"
      "Filter 3: ON LS Fc 200 Hz Gain 1 dB Q 1\n"
      "Filter 4: on PK Fc 200 Hz Gain 1 dB Q 1\n"
      "Filter 5: ON PK Fc 200 Hz Gain 1 dB Q 1 extra\n"
      "Filter 6: ON PK Fc 1,5 Hz Gain 1 dB Q 1\n";
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string behind the pointer.
  const std::string saved = previous != nullptr ? previous : "C";
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    // A machine without the German locale skips that round. Where it exists, number parsing that
    // followed the locale would stop at the point in 5.5 and accept 1,5.
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    auto r = parse_parametric_eq_txt(text, entry);
    ASSERT_TRUE(std::holds_alternative<IndexProfile>(r)) << locale;
    const auto& p = std::get<IndexProfile>(r);
    EXPECT_DOUBLE_EQ(p.preamp_db, -6.2) << locale;
    ASSERT_EQ(p.filters.size(), 1U) << locale;
    EXPECT_EQ(p.filters[0], Filter("LSC", 105.0, 5.5, 0.7)) << locale;
  }
  std::setlocale(LC_ALL, saved.c_str());

  // The last complete preamp line wins, so -2 replaces -1, while -9 lacks its unit and is ignored.
  // All fifteen filters must come through, so the parser may not shorten a long list.
  std::string fifteen = "Preamp: -1 dB\nPreamp: -2 dB\nPreamp: -9\n";
  for (int i = 1; i <= 15; ++i)
    fifteen += "Filter " + std::to_string(i) + ": ON PK Fc 100 Hz Gain -1 dB Q 1\n";
  auto many = parse_parametric_eq_txt(fifteen, entry);
  ASSERT_TRUE(std::holds_alternative<IndexProfile>(many));
  EXPECT_EQ(std::get<IndexProfile>(many).filters.size(), 15U);
  EXPECT_DOUBLE_EQ(std::get<IndexProfile>(many).preamp_db, -2.0);

  auto none = parse_parametric_eq_txt("Filter 1: OFF PK Fc 1 Hz Gain 1 dB Q 1", entry);
  ASSERT_TRUE(std::holds_alternative<catalog::Failure>(none));
  EXPECT_EQ(catalog::failure_message(std::get<catalog::Failure>(none)), "下載的資料損壞或格式不符");
}

TEST(OnlineAutoeqProfile, LinksFromTheIndexStayBelowTheResults) {
  EXPECT_EQ(profile_url("http://h/o/AutoEq", "rev", "./Lab/over-ear/Model%20X"),
            "http://h/o/AutoEq/rev/results/Lab/over-ear/Model%20X/Model%20X%20ParametricEQ.txt");
  // A part of .. would climb out of the results folder, ? or # would end the path early, and a raw
  // line break does not belong in a request line.
  for (const char* link :
       {"Lab/../../x/y", "Lab/over-ear/a?b", "Lab/over-ear/a#b", "Lab/over-ear/a\nb"}) {
    EXPECT_FALSE(profile_url("http://h", "rev", link)) << link;
  }
}

// Serves the index and two profiles under one fixed revision, and 404 for other targets. The
// handler captures this and reads index and index_status at each request, so a test can change
// them between calls but must not move the object. Both are declared before the server and so
// outlive it.
struct AutoeqFake {
  std::string index =
      "- [Model X](./Lab/over-ear/Model%20X)\n- [Loud](./Lab/over-ear/Loud)\n"
      "- [Bad](./Lab/over-ear/..%2F..)\n";
  int index_status = 200;
  FakeHttpServer server{[this](const FakeRequest& r) {
    const std::string base = "/owner/AutoEq/7ae0f56d53074872b028649617a22bbb4232feb7/results/";
    if (r.target == base + "INDEX.md") return FakeReply{index_status, {}, index};
    if (r.target == base + "Lab/over-ear/Model%20X/Model%20X%20ParametricEQ.txt") {
      return FakeReply{200, {}, "Preamp: -6.2 dB\nFilter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\n"};
    }
    if (r.target == base + "Lab/over-ear/Loud/Loud%20ParametricEQ.txt") {
      return FakeReply{200, {}, "Preamp: 0 dB\nFilter 1: ON PK Fc 100 Hz Gain 40 dB Q 1\n"};
    }
    return FakeReply{404, {}, ""};
  }};
};

TEST(OnlineAutoeq, DownloadsCachesAndServesTheCatalogAndItsProfiles) {
  AutoeqFake fake;
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  TempDir dir;
  EXPECT_EQ(json_text(read_catalog(dir.str())),
            R"({"kind":"notDownloaded","catalog":null,"failure":null})");

  // A CatalogResult carries its own failure, so it is wrapped in a successful Result to fit await.
  // A failed download therefore also arrives as a value, told apart by its kind.
  auto downloaded = await<CatalogResult>([&](auto done) {
    download_index(s, dir.str(),
                   [done](CatalogResult r) { done(Result<CatalogResult>(std::move(r))); });
  });
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->kind, CatalogResult::Kind::Ready);
  EXPECT_EQ(downloaded->entries.size(), 3U);
  const std::string ready = json_text(read_catalog(dir.str()));
  EXPECT_TRUE(ready.starts_with(
      R"({"kind":"ready","catalog":{"schema":2,"generatedFrom":"7ae0f56d53074872b028649617a22bbb4232feb7","count":3,)"))
      << ready;
  struct stat st {};
  ASSERT_EQ(::stat(dir.str().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat((dir.path() / "autoeq-index.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // A failed download leaves the cached index byte for byte.
  const std::string before = slurp(dir.path() / "autoeq-index.md");
  fake.index_status = 404;
  auto failed = await<CatalogResult>([&](auto done) {
    download_index(s, dir.str(),
                   [done](CatalogResult r) { done(Result<CatalogResult>(std::move(r))); });
  });
  EXPECT_EQ(
      json_text(*failed),
      R"({"kind":"failed","catalog":null,"failure":{"kind":"httpStatus","status":404,"detail":null}})");
  EXPECT_EQ(slurp(dir.path() / "autoeq-index.md"), before);

  auto profile = [&](const std::string& id) {
    return await<IndexProfile>([&](auto done) { autoeq_profile(s, dir.str(), id, done); });
  };
  const size_t requests = fake.server.count();
  auto first = profile("Lab/over-ear/Model X");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      json_text(*first),
      R"({"id":"Lab/over-ear/Model X","name":"Model X","source":"Lab","form":"over-ear","rig":null,"preampDb":-6.2,"filters":[["LSC",105.0,5.5,0.7]]})");
  EXPECT_EQ(fake.server.count(), requests + 1);
  // The second answer comes from the parameters file, even without the index.
  fs::remove(dir.path() / "autoeq-index.md");
  auto second = profile("Lab/over-ear/Model X");
  ASSERT_TRUE(second);
  EXPECT_EQ(json_text(*second), json_text(*first));
  EXPECT_EQ(fake.server.count(), requests + 1);
  // Loud has no parameters file and the index was just removed, so there is nothing left to look
  // the id up in.
  auto other = profile("Lab/over-ear/Loud");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "耳機曲線資料尚未下載");
}

TEST(OnlineAutoeq, RefusesProfilesOutsideTheEqualisersRangeAndBadLinks) {
  AutoeqFake fake;
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  TempDir dir;
  // A write returns its failure if there was one, so false means success.
  ASSERT_FALSE(catalog::write_cache_atomic(dir.str(), "autoeq-index.md", fake.index));
  auto profile = [&](const std::string& id) {
    return await<IndexProfile>([&](auto done) { autoeq_profile(s, dir.str(), id, done); });
  };
  auto loud = profile("Lab/over-ear/Loud");
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error(), "耳機曲線的增益超出等化器範圍（±24 dB）");
  // The gain of 40 dB exceeds 24, and a refused profile must leave no file from which a later call
  // could be served.
  EXPECT_FALSE(fs::exists(dir.path() / catalog::params_file_name("Lab/over-ear/Loud")));
  const size_t before = fake.server.count();
  // This is the decoded id of the Bad entry, whose link ends in ..%2F.. and has three parts while
  // encoded. The index therefore lists it, and it is the building of the address that refuses it.
  auto bad = profile("Lab/over-ear/../..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(fake.server.count(), before) << "an unsafe link is never requested";
  auto missing = profile("Lab/over-ear/None");
  EXPECT_EQ(missing.error(), "profile not found: Lab/over-ear/None");
}

TEST(OnlineAutoeq, RebuildsUnreadableOrCollidingParameterFiles) {
  AutoeqFake fake;
  auto s = test_support::services_at(fake.server, test_support::quick_timings());
  TempDir dir;
  ASSERT_FALSE(catalog::write_cache_atomic(dir.str(), "autoeq-index.md", fake.index));
  const std::string id = "Lab/over-ear/Model X";
  const std::string name = catalog::params_file_name(id);
  auto profile = [&] {
    return await<IndexProfile>([&](auto done) { autoeq_profile(s, dir.str(), id, done); });
  };
  // An alias for the preamp and no rig: served as it is.
  ASSERT_FALSE(catalog::write_cache_atomic(
      dir.str(), name,
      R"({"id":"Lab/over-ear/Model X","name":"N","source":"S","form":"over-ear","preamp_db":-1,"filters":[]})"));
  ASSERT_TRUE(profile());
  // N stands in the parameters file alone, while the index says Model X, so this answer can't have
  // been built from the index.
  EXPECT_EQ(profile()->name, "N");
  EXPECT_EQ(fake.server.count(), 0U);
  // The first content is well formed but belongs to another id, as when two ids share a file name;
  // the second repeats a key and the third is not JSON. Each leads to a new download that also
  // replaces the file.
  for (const char* content :
       {R"({"id":"other","name":"N","source":"S","form":"f","preampDb":0,"filters":[]})",
        R"({"id":"Lab/over-ear/Model X","id":"x"})", "not json"}) {
    ASSERT_FALSE(catalog::write_cache_atomic(dir.str(), name, content));
    auto rebuilt = profile();
    ASSERT_TRUE(rebuilt) << content;
    EXPECT_EQ(rebuilt->name, "Model X") << content;
    EXPECT_EQ(read_profile(slurp(dir.path() / name))->name, "Model X") << content;
  }
}

TEST(OnlineCatalogFiles, WritesThroughATemporaryNameAndReportsAFolderInTheWay) {
  TempDir dir;
  fs::create_directories(dir.path());
  std::ofstream(dir.path() / "blocker") << "x";
  auto f = catalog::write_cache_atomic((dir.path() / "blocker").string(), "a.json", "{}");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->detail->starts_with("create cache dir: ")) << *f->detail;
  ASSERT_FALSE(catalog::write_cache_atomic((dir.path() / "sub").string(), "a.json", "{}"));
  // The temporary name replaces the extension, and it must be gone once a.json holds the text.
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "a.tmp"));
  EXPECT_EQ(slurp(dir.path() / "sub" / "a.json"), "{}");
}

}  // namespace
}  // namespace kavro::online::autoeq
