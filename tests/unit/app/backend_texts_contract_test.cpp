// The page shows the back end's fixed-language texts in the listener's
// language by matching them against contract/backend-texts.json. These tests
// hold the back end to that file: every such text it words (the render-mode
// notices, the catalogs' failures, the curve checks) matches an entry, so a
// text reworded on this side fails here instead of reaching the page as is.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/playback/render_policy.hpp"
#include "src/app/preferences.hpp"
#include "src/online/catalog_files.hpp"
#include "src/online/opra.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::app {
namespace {

using nlohmann::json;

// Checks that texts produced by the back end match patterns built from the shared JSON table.
// load_table turns each table text into an Entry whose regex accepts anything where a placeholder
// stands, and entry_for looks a text up among them. The test provokes notices and failures,
// gathers their texts in a fixed order, looks each one up, and then checks by index that some land
// on the intended entry.
struct Entry {
  std::string text;
  std::regex pattern;
};

// "Spatial 不可用（{reason}）…" -> ^Spatial 不可用（(.*?)）…$, byte for byte.
std::regex compile(const std::string& text) {
  // A name must start with a letter, so "{1}" is no placeholder and is matched literally.
  static const std::regex placeholder(R"(\{[A-Za-z][A-Za-z0-9_]*\})");
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string source = "^";
  // Placeholders are searched in the raw text, because escaping would alter their braces. For "a
  // {b}." the match is at 2 with length 3: "a " is copied, the group is added, last becomes 5, and
  // the tail "." is escaped, giving ^a ([\s\S]*?)\.$ as the pattern.
  auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const auto pos = static_cast<size_t>(it->position());
    // In the replacement, $& stands for the matched character, so each special one gets a
    // backslash in front.
    source += std::regex_replace(text.substr(last, pos - last), special, R"(\$&)");
    // [\s\S] also accepts line breaks, which a plain dot would not.
    source += "([\\s\\S]*?)";
    last = pos + static_cast<size_t>(it->length());
  }
  source += std::regex_replace(text.substr(last), special, R"(\$&)") + "$";
  return std::regex(source);
}

std::vector<Entry> load_table() {
  std::ifstream in(std::string(KAVRO_SOURCE_ROOT) + "/contract/backend-texts.json");
  EXPECT_TRUE(in.good()) << "contract/backend-texts.json is missing";
  std::vector<Entry> out;
  const json doc = json::parse(in);
  // at() throws when a key is missing, so a malformed table fails the test instead of yielding
  // fewer entries.
  for (const auto& e : doc.at("texts")) {
    const std::string text = e.at("text").get<std::string>();
    out.push_back({text, compile(text)});
  }
  return out;
}

// The first match in file order wins, so a text that fits two entries is reported as the earlier
// one.
std::optional<std::string> entry_for(const std::vector<Entry>& table, const std::string& text) {
  for (const auto& e : table) {
    if (std::regex_match(text, e.pattern)) return e.text;
  }
  return std::nullopt;
}

TEST(BackendTexts, EveryFixedLanguageTextMatchesAnEntryOfThePagesTable) {
  const auto table = load_table();
  ASSERT_FALSE(table.empty());
  using playback::RenderModeOutcome;
  using Refusal = std::pair<uint32_t, std::string>;
  // The order of these rows matters, since the checks at the end index into texts: the six notices
  // take 0 to 5, the four catalog failures 6 to 9, the range error 10 and the profile error 11.
  const std::pair<uint8_t, RenderModeOutcome> notices[] = {
      {kMultichSpatial,
       {"no head tracker", Refusal{playback::kModeSpatial, "no head tracker"},
        playback::kModeBinaural, true}},
      {kMultichSpatial,
       {"mixer failed", Refusal{playback::kModeBinaural, "busy"}, playback::kModeDownmix, true}},
      {kMultichSpatial,
       {"mixer failed", Refusal{playback::kModeDownmix, "busy"}, playback::kModeDownmix, false}},
      {kMultichBinaural,
       {std::nullopt, Refusal{playback::kModeBinaural, "channel mismatch"}, playback::kModeDownmix,
        true}},
      {kMultichBinaural,
       {std::nullopt, Refusal{playback::kModeDownmix, "busy"}, playback::kModeDownmix, false}},
      {kMultichDownmix,
       {std::nullopt, Refusal{playback::kModeDirect, "busy"}, playback::kModeDirect, false}},
  };
  std::vector<std::string> texts;
  for (const auto& [preference, outcome] : notices) {
    const auto notice = playback::next_notice(preference, outcome, std::nullopt);
    ASSERT_TRUE(notice.has_value());
    texts.push_back(*notice);
  }
  using online::catalog::FailureKind;
  for (const online::catalog::Failure& f :
       {online::catalog::Failure{FailureKind::Offline, std::nullopt, std::nullopt},
        online::catalog::Failure{FailureKind::HttpStatus, 503, std::nullopt},
        online::catalog::Failure{FailureKind::Corrupt, std::nullopt, std::string("bad line")},
        online::catalog::Failure{FailureKind::Other, std::nullopt, std::nullopt}}) {
    texts.push_back(online::catalog::failure_message(f));
  }
  auto range = online::catalog::check_eq_range(30.0, {});
  ASSERT_FALSE(range.ok());
  texts.push_back(range.error());
  // The directory holds no catalog, so the lookup has to fail and supply its error text.
  test::TempDir empty;
  auto profile = online::opra::opra_profile(empty.path().string(), "vendor::product::author");
  ASSERT_FALSE(profile.ok());
  texts.push_back(profile.error());

  std::vector<std::string> unmatched;
  std::vector<std::string> used;
  for (const auto& text : texts) {
    if (auto e = entry_for(table, text)) {
      used.push_back(*e);
    } else {
      // Misses are collected instead of stopping at the first, so one run lists all texts that
      // need an entry.
      unmatched.push_back(text);
    }
  }
  EXPECT_EQ(unmatched, std::vector<std::string>{});
  // A notice of one kind never reads as another.
  EXPECT_EQ(entry_for(table, texts[0]), "Spatial 不可用（{reason}）— 已改用 {mode}");
  EXPECT_EQ(entry_for(table, texts[2]),
            "Spatial 不可用（{reason}）— 降級也被引擎拒絕，實際模式請看狀態列後綴");
  EXPECT_EQ(entry_for(table, texts[3]), "這次沒有用 {mode}：{reason}。已改用 {fallback}");
  EXPECT_EQ(entry_for(table, texts[4]), "這次沒有用 {mode}：{reason}。實際輸出模式請看狀態列後綴");
  // An unrelated text must match nothing; this catches a pattern so loose that the checks above
  // would prove little.
  EXPECT_FALSE(entry_for(table, "track not found"));
}

}  // namespace
}  // namespace kavro::app
