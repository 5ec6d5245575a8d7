// The DSP preferences, the render-mode policy with its notices, the
// equaliser commands and the status snapshot's derived values: the settings
// table written first, bad values refused without changing anything, and
// everything read back after a restart.
#include <gtest/gtest.h>

#include "src/app/playback/render_policy.hpp"
#include "src/app/playback/status.hpp"
#include "tests/unit/app/playback_harness.hpp"

namespace kavro::app::testing {
namespace {

using engine::test::device;
using kavro::test::fixture;

// Sends no rate from the page; the tests here look at modes and settings, not at the device's
// clock.
json load_args(const std::string& path) { return {{"path", path}, {"fileSr", nullptr}}; }

// An empty field means that nothing was ever stored, which differs from a stored value that
// happens to equal the default.
struct Settings {
  std::optional<std::string> multich, crossfeed, lfe, tracking;
};

// Reads the table itself and not the preference objects, so a test can tell what was written from
// what is only held in memory.
Settings stored(library::LibraryDb& db) {
  return {*db.get_multich_out(), *db.get_crossfeed_mode(), *db.get_lfe_downmix_gain(),
          *db.get_spatial_head_tracking()};
}

TEST(DspPreferences, UnknownValuesAreRefusedAndChangeNothing) {
  PlaybackLayer p({device("dac")});
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Values are compared as exact text: "Spatial" fails on its capital letter, and "-6.0" fails
  // although it equals the accepted "-6" as a number. An empty mode is quoted as it came, which
  // leaves two spaces in the message. The last case fails earlier, when the arguments are read:
  // "off" is the form kept in the table, but the command takes a boolean.
  const Case cases[] = {
      {"player_set_multich_out", {{"mode", "Spatial"}},
       R"(unknown multichannel output mode: Spatial (expected "downmix", "binaural" or "spatial"))"},
      {"player_set_multich_out", {{"mode", ""}},
       R"(unknown multichannel output mode:  (expected "downmix", "binaural" or "spatial"))"},
      {"player_set_crossfeed_mode", {{"value", "Mild"}},
       R"(unknown crossfeed mode: Mild (expected "off", "mild", "medium" or "strong"))"},
      {"player_set_lfe_downmix_gain", {{"value", "-12"}},
       R"(unknown LFE downmix gain: -12 (expected "off", "0", "-3", "-6" or "-10"))"},
      {"player_set_lfe_downmix_gain", {{"value", "-6.0"}},
       R"(unknown LFE downmix gain: -6.0 (expected "off", "0", "-3", "-6" or "-10"))"},
      {"player_set_spatial_head_tracking", {{"enabled", "off"}},
       "invalid args `enabled` for command `player_set_spatial_head_tracking`: invalid type: string \"off\", "
       "expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = p.call(c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    const Settings s = stored(p.db());
    // After a refusal the table must still be empty, while the commands below answer with the
    // defaults: downmix, off, -6 and tracking on. Storing a default in place of the bad value
    // would fail here.
    EXPECT_FALSE(s.multich || s.crossfeed || s.lfe || s.tracking) << "nothing stored";
    EXPECT_EQ(p.ok("player_multich_out"), "downmix");
    EXPECT_EQ(p.ok("player_crossfeed_mode"), "off");
    EXPECT_EQ(p.ok("player_lfe_downmix_gain"), "-6");
    EXPECT_EQ(p.ok("player_spatial_head_tracking"), true);
  }
}

TEST(DspPreferences, AreStoredFirstAndSurviveARestart) {
  PlaybackLayer p({device("dac")});
  // Each of the four values differs from its default, so a setting that was dropped on the way
  // can't pass by luck.
  p.ok("player_set_multich_out", {{"mode", "binaural"}});
  p.ok("player_set_crossfeed_mode", {{"value", "strong"}});
  p.ok("player_set_lfe_downmix_gain", {{"value", "-10"}});
  EXPECT_EQ(p.ok("player_set_spatial_head_tracking", {{"enabled", false}}), nullptr);
  const Settings s = stored(p.db());
  EXPECT_EQ(s.multich, "binaural");
  EXPECT_EQ(s.crossfeed, "strong");
  EXPECT_EQ(s.lfe, "-10");
  // The boolean goes into the table as text: false becomes "off".
  EXPECT_EQ(s.tracking, "off");
  EXPECT_EQ(p.ok("player_multich_out"), "binaural");
  EXPECT_EQ(p.ok("player_crossfeed_mode"), "strong");
  EXPECT_EQ(p.ok("player_lfe_downmix_gain"), "-10");
  EXPECT_EQ(p.ok("player_spatial_head_tracking"), false);

  // Stands in for the restart: new preference objects are built from a second connection, so they
  // can know only what reached the file.
  auto reopened = library::LibraryDb::open(p.db_path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(MultichPrefs::from_db(**reopened)->mode(), kMultichBinaural);
  // The stored texts come back as positions in their lists, counted from 0. For crossfeed, off,
  // mild, medium, strong makes "strong" 3; for the LFE gain, off, 0, -3, -6, -10 makes "-10" 4.
  EXPECT_EQ(CrossfeedPrefs::from_db(**reopened)->mode(), 3);
  EXPECT_EQ(LfePrefs::from_db(**reopened)->index(), 4);
  EXPECT_FALSE(HeadTrackingPrefs::from_db(**reopened)->enabled());
}

TEST(DspPreferences, ADatabaseFailureLeavesMemoryAndEngineAlone) {
  PlaybackLayer p({device("dac")});
  // With a file loaded there is an engine to change, so a command that pushed its value before
  // storing it would be caught by the last check of this test.
  p.ok("player_load", load_args(fixture("pcm16_44k.wav")));
  // Without the table every settings write fails, while the connection itself stays usable.
  ASSERT_TRUE(p.db().with_conn([](library::sqlite::Connection& c) { return c.exec("DROP TABLE app_settings"); }).ok());
  // Each of the five calls asks for something other than the current value, so a change made in
  // memory before the failed write would show in the answers below.
  EXPECT_FALSE(p.call("player_set_crossfeed_mode", {{"value", "mild"}}).ok());
  EXPECT_FALSE(p.call("player_set_lfe_downmix_gain", {{"value", "off"}}).ok());
  EXPECT_FALSE(p.call("player_set_multich_out", {{"mode", "spatial"}}).ok());
  EXPECT_FALSE(p.call("player_set_spatial_head_tracking", {{"enabled", false}}).ok());
  EXPECT_FALSE(p.call("eq_set_enabled", {{"enabled", true}}).ok());
  // These answers come from memory, which is why they still work with the table gone.
  EXPECT_EQ(p.ok("player_crossfeed_mode"), "off");
  EXPECT_EQ(p.ok("player_lfe_downmix_gain"), "-6");
  EXPECT_EQ(p.ok("player_multich_out"), "downmix");
  EXPECT_EQ(p.ok("player_spatial_head_tracking"), true);
  EXPECT_EQ(p.ok("eq_state")["enabled"], false);
  // Asks the player directly, since the command above reports only the preference.
  EXPECT_EQ(p.player().crossfeed_mode(), 0u);
}

// Covers both ways a setting reaches the engine: it is kept until a load creates one, and it is
// passed on at once when a file is already loaded.
TEST(DspPreferences, ReachTheLoadedEngineAndTheNextOne) {
  PlaybackLayer p({device("dac")});
  p.ok("player_set_crossfeed_mode", {{"value", "medium"}});
  p.ok("player_load", load_args(fixture("pcm16_44k.wav")));
  EXPECT_EQ(p.status()["crossfeedMode"], 2) << "pushed into the new engine";
  p.ok("player_set_crossfeed_mode", {{"value", "mild"}});
  EXPECT_EQ(p.status()["crossfeedMode"], 1) << "and into the loaded one";
}

// The renderMode numbers seen here are 0 for direct, 1 for spatial, 2 for binaural and 3 for
// downmix. A null notice means that the preferred mode was taken.
TEST(RenderPolicy, AMultichannelFileOnAStereoDeviceTakesThePreferredFold) {
  PlaybackLayer p({device("dac")});
  p.ok("player_set_multich_out", {{"mode", "spatial"}});
  p.ok("player_load", load_args(fixture("flac_51.flac")));
  json s = p.status();
  EXPECT_EQ(s["renderMode"], 1);
  EXPECT_EQ(s["renderModeNotice"], nullptr);

  // The file stays loaded from here on, so the new mode has to take effect without another load.
  p.ok("player_set_multich_out", {{"mode", "binaural"}});
  s = p.status();
  EXPECT_EQ(s["renderMode"], 2);
  EXPECT_EQ(s["renderModeNotice"], nullptr);

  p.ok("player_set_multich_out", {{"mode", "downmix"}});
  EXPECT_EQ(p.status()["renderMode"], 3);
  EXPECT_EQ(p.status()["renderModeNotice"], nullptr) << "the preferred mode was taken";

  // A stereo file goes direct and leaves the notice as it was.
  p.ok("player_set_multich_out", {{"mode", "spatial"}});
  const json before = p.status()["renderModeNotice"];
  p.ok("player_load", load_args(fixture("pcm16_44k.wav")));
  s = p.status();
  EXPECT_EQ(s["renderMode"], 0);
  EXPECT_EQ(s["renderModeNotice"], before);
}

TEST(RenderPolicy, ADeviceWithEnoughChannelsTakesTheFileDirect) {
  // Eight channels are enough for this file, so the spatial preference set below has nothing to
  // fold and the mode is 0.
  PlaybackLayer p({device("dac8", hw::SampleKind::S32, 8)});
  p.ok("player_set_multich_out", {{"mode", "spatial"}});
  p.ok("player_load", load_args(fixture("flac_51.flac")));
  const json s = p.status();
  EXPECT_EQ(s["renderMode"], 0);
  EXPECT_EQ(s["renderModeNotice"], nullptr);
}

// Checks the notice rule alone, without a player: the next text follows from the preference, the
// outcome of applying it and the text shown before.
TEST(RenderPolicy, NoticeRules) {
  using playback::RenderModeOutcome;
  struct Case {
    uint8_t preference;
    RenderModeOutcome outcome;
    std::optional<std::string> expected;
  };
  // A text that no rule produces, so that a kept notice (this text) can be told from a cleared one
  // (nullopt).
  const std::optional<std::string> prev = "earlier";
  // The first case has both the wanted mode and its fallback refused, and only the first reason,
  // T1, is shown. In the next refusals the name comes from the number beside the reason and not
  // from the preference: with downmix preferred, 3 reads "Downmix" but 0 reads "Direct". Taking
  // spatial or binaural clears the notice. Going direct, or an outcome with nothing in it, keeps
  // the earlier one.
  const Case cases[] = {
      {kMultichSpatial, {"T1", std::pair<uint32_t, std::string>{2, "T2"}, 2, false},
       "Spatial 不可用（T1）— 降級也被引擎拒絕，實際模式請看狀態列後綴"},
      {kMultichSpatial, {std::nullopt, std::nullopt, 1, true}, std::nullopt},
      {kMultichBinaural, {std::nullopt, std::pair<uint32_t, std::string>{2, "T"}, 3, false},
       "這次沒有用 Binaural：T。實際輸出模式請看狀態列後綴"},
      {kMultichDownmix, {std::nullopt, std::pair<uint32_t, std::string>{3, "T"}, 3, false},
       "這次沒有用 Downmix：T。實際輸出模式請看狀態列後綴"},
      {kMultichDownmix, {std::nullopt, std::pair<uint32_t, std::string>{0, "T"}, 0, false},
       "這次沒有用 Direct：T。實際輸出模式請看狀態列後綴"},
      {kMultichBinaural, {std::nullopt, std::nullopt, 2, true}, std::nullopt},
      {kMultichDownmix, {std::nullopt, std::nullopt, 0, true}, prev},
      {kMultichSpatial, {}, prev},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(playback::next_notice(c.preference, c.outcome, prev), c.expected);
  }
}

TEST(Equaliser, AppliesAtMostTenFiltersAndStoresTheProfileWithNothingLoaded) {
  PlaybackLayer p({device("dac")});
  json filters = json::array();
  // Fourteen filters, four more than the limit of ten.
  for (int i = 0; i < 14; ++i) filters.push_back(json::array({"PK", 100.0 * (i + 1), -1.5, 1.0}));
  const std::string params = json{{"preamp_db", -3.0}, {"filters", filters}}.dump();

  json r = p.ok("eq_apply", {{"profileId", "autoeq/oratory1990/HD 600"}, {"paramsJson", params}});
  // "requested" counts what the page sent, while "applied" counts what reached an engine, which is
  // none before a load.
  EXPECT_EQ(r, (json{{"appliedNow", false}, {"requested", 14}, {"applied", 0}})) << "stored only";
  // Choosing a profile doesn't switch the equaliser on; that takes eq_set_enabled.
  EXPECT_EQ(p.ok("eq_state"), (json{{"enabled", false}, {"profileId", "autoeq/oratory1990/HD 600"}}));
  const auto saved = p.db().get_eq_prefs();
  ASSERT_TRUE(saved.ok() && saved->profile_params);
  // The list is cut to ten before it is stored, so a later load can't bring back the other four.
  EXPECT_EQ(json::parse(*saved->profile_params)["filters"].size(), 10u);

  p.ok("eq_set_enabled", {{"enabled", true}});
  p.ok("player_load", load_args(fixture("pcm16_44k.wav")));
  json s = p.status();
  EXPECT_EQ(s["eqActive"], true) << "the next load sends the stored profile";
  // The name is what follows the second slash of the profile id.
  EXPECT_EQ(s["eqProfileName"], "HD 600");

  r = p.ok("eq_apply", {{"profileId", "opra::7"}, {"paramsJson", params}});
  // Now an engine is loaded and the equaliser is on, so the same parameters count at once: 14
  // asked for, 10 in use.
  EXPECT_EQ(r, (json{{"appliedNow", true}, {"requested", 14}, {"applied", 10}}));

  auto reopened = library::LibraryDb::open(p.db_path());
  ASSERT_TRUE(reopened.ok());
  auto again = EqPrefs::from_db(**reopened);
  EXPECT_TRUE(again->enabled());
  EXPECT_EQ(again->profile_id(), "opra::7");
}

TEST(Equaliser, MalformedParametersChangeNothing) {
  PlaybackLayer p({device("dac")});
  // An empty filter list is valid. It gives the test a known profile that the bad calls must leave
  // in place.
  p.ok("eq_apply", {{"profileId", "first"}, {"paramsJson", R"({"preamp_db":0,"filters":[]})"}});
  // In order: JSON of the wrong shape, JSON that is cut off, a filter whose second value is 0, and
  // a filter type that isn't known.
  for (const std::string bad : {"[]", "{", R"({"preamp_db":0,"filters":[["PK",0,1,1]]})",
                                R"({"preamp_db":0,"filters":[["XX",100,1,1]]})"}) {
    SCOPED_TRACE(bad);
    auto r = p.call("eq_apply", {{"profileId", "second"}, {"paramsJson", bad}});
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    // The profile id is checked in memory and in the table, because a late failure could leave one
    // of them changed.
    EXPECT_EQ(p.ok("eq_state")["profileId"], "first");
    EXPECT_EQ(*p.db().get_eq_prefs()->profile_id, "first");
  }
}

TEST(PlaybackStatus, HasEveryKeyInOrderWithNothingLoaded) {
  PlaybackLayer p({device("dac")});
  const json s = p.status();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The order is compared as well as the names, so a key added to the snapshot has to be placed
  // here at the same position.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "deviceSr", "fileSr", "srKnown", "bitPerfect", "exclusive", "srMatched", "hogAcquired",
                      "selectedOutputUid", "hogDeniedReason", "srMismatchReason", "deviceVolume", "deviceBitDepth",
                      "underruns", "deviceGeneration", "eqActive", "eqProfileName", "renderMode", "renderModeNotice",
                      "fileFormatId", "headTracking", "isDsd", "dsdLabel", "dopCarrierHz", "renderPath",
                      "actualChannels", "crossfeedMode", "loadedPath", "loadedTrack", "virtualFallback"}));
  EXPECT_EQ(s["deviceSr"], 44100.0);
  // 0 stands for "no known file rate"; with it srKnown is false and no mismatch reason is given.
  EXPECT_EQ(s["fileSr"], 0);
  EXPECT_EQ(s["srKnown"], false);
  EXPECT_EQ(s["srMismatchReason"], nullptr);
  EXPECT_EQ(s["bitPerfect"], true);
  EXPECT_EQ(s["deviceBitDepth"], 32);
  EXPECT_EQ(s["headTracking"], -1);
  EXPECT_EQ(s["renderPath"], "none");
  // The page's rate counts while nothing is loaded.
  const json with_rate = p.status(44100.4);
  // Rates match within half a hertz. Against the device's 44100, 44100.4 is 0.4 off and matches,
  // while 44100.6 is 0.6 off and doesn't.
  EXPECT_EQ(with_rate["srMatched"], true);
  EXPECT_EQ(p.status(44100.6)["srMatched"], false);
  // Zero and negative rates from the page are treated as if none had been sent.
  for (double unusable : {0.0, -44100.0}) {
    const json bad = p.status(unusable);
    EXPECT_EQ(bad["fileSr"], 0);
    EXPECT_EQ(bad["srKnown"], false);
  }
}

TEST(PlaybackStatus, ProfileNamesLoseTheirFirstTwoParts) {
  // Only the first two parts go, so a later slash stays in the name: "a/b/c/d" gives "c/d". An id
  // without slashes is returned whole, and one with nothing after its second slash has no name.
  EXPECT_EQ(playback::eq_profile_name(std::string("a/b/c")), "c");
  EXPECT_EQ(playback::eq_profile_name(std::string("a/b/c/d")), "c/d");
  EXPECT_EQ(playback::eq_profile_name(std::string("abc")), "abc");
  EXPECT_EQ(playback::eq_profile_name(std::string("a/b/")), std::nullopt);
  EXPECT_EQ(playback::eq_profile_name(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kavro::app::testing
