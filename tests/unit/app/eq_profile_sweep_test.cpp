// Headphone profiles from the two catalogs, applied through "eq_apply": the
// parameters the command hands the engine, run through the engine's
// equaliser, measure within 0.1 dB of the profile's own filters over a sine
// sweep. The reference curve is built from the catalog text's numbers with
// the filters' analog prototypes, independently of the parsers and of the
// equaliser's coefficient code.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "src/online/autoeq.hpp"
#include "src/online/catalog_files.hpp"
#include "src/online/opra.hpp"
#include "tests/unit/app/playback_harness.hpp"
#include "tests/unit/engine/dsp_test_util.hpp"

namespace kavro::app::testing {
namespace {

using engine::test::device;
namespace dsp = kavro::test::dsp;

struct Band {
  int32_t type;
  double freq, gain_db, q;
};

struct Profile {
  double preamp_db = 0;
  std::vector<std::tuple<std::string, double, double, double>> filters;
};

// The parameters a page sends for a profile reply.
std::string params_of(const Profile& p) {
  json filters = json::array();
  for (const auto& [type, f, g, q] : p.filters) filters.push_back(json::array({type, f, g, q}));
  return json{{"preamp_db", p.preamp_db}, {"filters", filters}}.dump();
}

// Applies the profile and returns the parameter text the engine was given.
std::string applied(PlaybackLayer& layer, const std::string& id, const Profile& p) {
  layer.ok("eq_apply", {{"profileId", id}, {"paramsJson", params_of(p)}});
  const auto stored = layer.db().get_eq_prefs();
  EXPECT_TRUE(stored.ok() && stored->profile_params);
  return stored.ok() && stored->profile_params ? *stored->profile_params : std::string();
}

void expect_sweep_matches(const std::string& params, double preamp_db,
                          const std::vector<Band>& bands) {
  constexpr double kFs = 48000;
  auto state = dsp::make_state(kFs);
  ASSERT_EQ(kavro_eq_set_params_json(state.get(), params.c_str()), static_cast<int>(bands.size()))
      << params;
  kavro_eq_set_enabled(state.get(), 1);
  // A third of an octave apart, 20 Hz to 20 kHz.
  for (double f = 20; f <= 20000; f *= std::pow(2.0, 1.0 / 3.0)) {
    double want = preamp_db;
    for (const Band& b : bands) {
      want += dsp::db(std::abs(dsp::analog_eq_response(b.type, b.freq, b.gain_db, b.q, kFs, f)));
    }
    EXPECT_NEAR(dsp::measured_eq_gain_db(*state, f, kFs), want, 0.1) << f << " Hz";
  }
}

TEST(EqProfileSweep, AutoeqProfileMeasuresAsItsFilters) {
  const online::autoeq::ParsedEntry entry{"Lab/over-ear/M", "M",         "Lab", "over-ear",
                                          "Lab/over-ear/M", std::nullopt};
  const std::string text =
      "Preamp: -6.4 dB\n"
      "Filter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\n"
      "Filter 2: ON PK Fc 180 Hz Gain -3.2 dB Q 0.56\n"
      "Filter 3: ON PK Fc 2900 Hz Gain 4.1 dB Q 2.10\n"
      "Filter 4: ON PK Fc 6200 Hz Gain -5.0 dB Q 4.00\n"
      "Filter 5: ON HSC Fc 10000 Hz Gain -2.5 dB Q 0.70\n";
  auto parsed = online::autoeq::parse_parametric_eq_txt(text, entry);
  ASSERT_TRUE(std::holds_alternative<online::autoeq::IndexProfile>(parsed));
  const auto& p = std::get<online::autoeq::IndexProfile>(parsed);

  PlaybackLayer layer({device("dac")});
  const std::string params = applied(layer, "autoeq/Lab/M", {p.preamp_db, p.filters});
  expect_sweep_matches(params, -6.4,
                       {{kKavroEqLowShelf, 105, 5.5, 0.7},
                        {kKavroEqPeaking, 180, -3.2, 0.56},
                        {kKavroEqPeaking, 2900, 4.1, 2.1},
                        {kKavroEqPeaking, 6200, -5.0, 4.0},
                        {kKavroEqHighShelf, 10000, -2.5, 0.7}});
}

TEST(EqProfileSweep, OpraProfileMeasuresAsItsFilters) {
  const std::string database =
      R"({"type":"vendor","id":"v1","data":{"name":"Acme"}})"
      "\n"
      R"({"type":"product","id":"p1","data":{"name":"Phone","subtype":"in-ear","vendor_id":"v1"}})"
      "\n"
      R"({"type":"eq","id":"e1","data":{"author":"a","product_id":"p1","parameters":{"gain_db":-4.5,)"
      R"("bands":[{"type":"low_shelf","frequency":90,"gain_db":4,"q":0.8},)"
      R"({"type":"peak_dip","frequency":1500,"gain_db":-2.5,"q":1.4},)"
      R"({"type":"high_shelf","frequency":7000,"gain_db":3,"q":0.6}]}}})"
      "\n";
  const auto folder =
      std::filesystem::temp_directory_path() / ("kavro-opra-sweep-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ASSERT_FALSE(
      online::catalog::write_cache_atomic(folder.string(), online::opra::kDatabaseFile, database));
  auto p = online::opra::opra_profile(folder.string(), "e1");
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(p) << p.error();

  PlaybackLayer layer({device("dac")});
  const std::string params = applied(layer, "opra::e1", {p->preamp_db, p->filters});
  expect_sweep_matches(params, -4.5,
                       {{kKavroEqLowShelf, 90, 4, 0.8},
                        {kKavroEqPeaking, 1500, -2.5, 1.4},
                        {kKavroEqHighShelf, 7000, 3, 0.6}});
}

}  // namespace
}  // namespace kavro::app::testing
