/*
 * Checks how integrity findings become a verdict, a headline and JSON, using hand-made values and
 * no audio. Findings come from the factory functions, which fix severity and wording;
 * apply_verdict then derives the verdict and headline of the report from that list. The JSON tests
 * write such a report and read it back, then alter the JSON in one place at a time to see what the
 * reader refuses. Texts are compared literally, so a change of wording, rounding or key order
 * shows up here.
 */
#include "src/scan/analysis/integrity_report.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kavro::scan::integrity {
namespace {

// The findings must be in place before apply_verdict runs, since it works on the report it is
// handed.
IntegrityReport with(std::vector<Finding> list) {
  IntegrityReport r;
  r.findings = std::move(list);
  apply_verdict(r);
  return r;
}

TEST(IntegrityReport, VerdictRule) {
  // A caveat leaves the verdict at Pass but replaces the plain headline with one that names the
  // limit.
  const auto blind = findings::bit_depth_blind_spot();
  auto r = with({findings::bit_depth(16, 16), blind});
  EXPECT_EQ(r.verdict, Verdict::Pass);
  EXPECT_EQ(
      r.headline,
      "Nothing wrong found in the analysed window, but at 16-bit resolution the earlier history "
      "of this file cannot be read.");

  // Six runs make this clipping a warning. Its headline is chosen although another finding stands
  // before it in the list.
  const auto clip = findings::clipping(12, 6, -0.01);
  r = with(
      {findings::band_limited(false, 20000, 48000, 10, 2), clip, findings::dc_offset(0, 0.01)});
  EXPECT_EQ(r.verdict, Verdict::Suspect);
  EXPECT_EQ(r.headline, "12 samples sit at full scale.");

  // The fail finding comes last and still decides both verdict and headline, so severity outranks
  // position.
  const auto pad = findings::bit_padding(24, 16);
  r = with({findings::band_limited(false, 20000, 48000, 10, 2), clip, pad});
  EXPECT_EQ(r.verdict, Verdict::Fail);
  EXPECT_EQ(r.headline, "Padded bit depth: a 24-bit container carries only 16 bits.");

  r = with({findings::bit_depth(24, 24)});
  EXPECT_EQ(r.verdict, Verdict::Pass);
  EXPECT_EQ(r.headline, "No integrity problems found in the analysed window.");
  EXPECT_EQ(with({}).headline, "No integrity problems found in the analysed window.");
}

TEST(IntegrityReport, FindingTexts) {
  struct Case {
    Finding f;
    const char* severity;
    const char* headline;
    const char* evidence;
  };
  // The Nyquist figure is half the sample rate, so 44100 Hz prints as 22.05 kHz. One decimal turns
  // 60.25 into 60.2, because the value is an exact binary tie and rounds to the even digit.
  // Padding reports the difference 24 - 16 = 8 bits. One silent channel of two is a fail, two of
  // six are just info. Without a bit rate the kbps part is left out.
  const Case cases[] = {
      {findings::lossy_container("mp3", 128, 16020, 44100), "info",
       "Declared lossy (mp3, 128 kbps)", "content to 16.02 kHz of 22.05 kHz Nyquist"},
      {findings::lossy_container("aac", std::nullopt, 20000, 48000), "info", "Declared lossy (aac)",
       "content to 20.00 kHz of 24.00 kHz Nyquist"},
      {findings::transcode(16000, 44100, 60.25, 30.04), "fail",
       "The top of the spectrum was removed by a steep filter.",
       "content to 16.00 kHz of 22.05 kHz Nyquist; wall depth 60.2 dB, slope 30.0 dB/kHz; a "
       "perceptual "
       "codec, a sample-rate conversion and a deliberate lowpass cannot be told apart from this "
       "file "
       "alone."},
      {findings::band_limited(true, 16000, 44100, 20, 5), "warn", "Content stops at 16.00 kHz.",
       "content to 16.00 kHz of 22.05 kHz Nyquist; wall depth 20.0 dB, slope 5.0 dB/kHz"},
      {findings::upsampled(96000, 44100, 20000, 80, 40), "fail",
       "Upsampled: 96000 Hz file carries only 44100 Hz worth of content.",
       "content to 20.00 kHz of 48.00 kHz Nyquist; wall depth 80.0 dB, slope 40.0 dB/kHz; "
       "consistent "
       "with a 44100 Hz original."},
      {findings::codec_silence(0.5, 16000, 1200, 0.01), "fail",
       "The band above the spectrum top is digitally silent.",
       "50.0% of the tiles above 16.00 kHz are exact digital zeros while the 4-10 kHz control band "
       "is "
       "not (1200 tiles, 1.000% silent); a perceptual codec, a sample-rate conversion and a "
       "deliberate "
       "lowpass cannot be told apart from this file alone."},
      {findings::bit_depth(24, 21), "info", "Bit depth 24 bits, all of them used.",
       "effective resolution 21 bits"},
      {findings::bit_padding(24, 16), "fail",
       "Padded bit depth: a 24-bit container carries only 16 bits.",
       "the lowest 8 bits are zero in every sample of the analysed window"},
      {findings::clipping(3, 4, -0.001), "info", "3 samples sit at full scale.",
       "3 clipped samples in 4 runs, peak -0.00 dBFS"},
      {findings::dc_offset(1, -0.0123456), "warn", "Channel 1 carries a DC offset.",
       "mean sample value -0.01235 on channel 1"},
      {findings::silent_channel({1, 3}, 6), "info", "Channel(s) 1, 3 carry no signal.",
       "2 of 6 channels stayed below -120 dBFS"},
      {findings::silent_channel({1}, 2), "fail", "Channel(s) 1 carry no signal.",
       "1 of 2 channels stayed below -120 dBFS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.f.severity, c.severity) << c.f.code;
    EXPECT_EQ(c.f.headline, c.headline) << c.f.code;
    EXPECT_EQ(c.f.evidence, c.evidence) << c.f.code;
  }
  // Five runs are a warning, while the four runs in the table above are info.
  EXPECT_EQ(findings::clipping(5, 5, 0).severity, "warn");
}

TEST(IntegrityReport, JsonRoundTripAndStrictReading) {
  IntegrityReport r = with({findings::bit_depth(24, 21), findings::clipping(2, 1, -0.5)});
  r.codec = "flac";
  r.sample_rate = 96000;
  r.channels = 2;
  r.bits_claimed = 24;
  r.bits_effective = 21;
  r.cutoff_hz = 20000.5;
  r.wall_depth_db = 0.1;
  // The count is above 2^32, so it would be damaged by a 32-bit step in either direction.
  r.mid_silence_tiles = 5'000'000'000ULL;
  r.peak_dbfs = -0.5;
  const std::string text = to_json_text(r);
  // Pins the key order at the start of the text: verdict first, then headline.
  EXPECT_EQ(text.substr(0, 60), R"({"verdict":"PASS","headline":"No integrity problems found in)");
  auto back = from_json_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);

  // The array form, and keys in another order with an unknown one.
  auto as_array = nlohmann::json::array();
  const auto object = to_json(r);
  // The array form carries the values without names, so position alone identifies a field and the
  // order of to_json is part of the format. Going through text gives plain json elements.
  for (const auto& [k, v] : object.items()) as_array.push_back(nlohmann::json::parse(v.dump()));
  back = from_json_value(as_array);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  // Parsing into plain json sorts the keys by name, which is what changes their order here.
  auto shuffled = nlohmann::json::parse(text);
  shuffled["extra"] = 1;
  back = from_json_value(shuffled);
  ASSERT_TRUE(back.ok()) << back.error();

  // bitsEffective may be absent and then reads as an empty optional, unlike findings, whose
  // absence is refused below.
  auto without = nlohmann::json::parse(text);
  without.erase("bitsEffective");
  back = from_json_value(without);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->bits_effective);

  // Each call parses a fresh copy of the valid text, so a refusal can come from the one change
  // made and not from an earlier one.
  const auto failing = [&](const std::function<void(nlohmann::json&)>& change) {
    auto j = nlohmann::json::parse(text);
    change(j);
    return !from_json_value(j).ok();
  };
  EXPECT_TRUE(failing([](auto& j) { j.erase("findings"); }));
  EXPECT_TRUE(failing([](auto& j) { j["cutoffHz"] = nullptr; }));
  EXPECT_TRUE(failing([](auto& j) { j["verdict"] = "pass"; }));
  EXPECT_TRUE(failing([](auto& j) { j["sampleRate"] = -1; }));
  // 4294967296 is 2^32, one more than a 32-bit unsigned field can hold; it must be refused and not
  // wrap to 0.
  EXPECT_TRUE(failing([](auto& j) { j["channels"] = 4294967296ULL; }));
  EXPECT_TRUE(failing([](auto& j) { j["findings"][0].erase("evidence"); }));
  EXPECT_TRUE(failing([](auto& j) { j = nlohmann::json::array({1, 2}); }));
  // A whole number is accepted where a floating-point value is expected.
  EXPECT_FALSE(failing([](auto& j) { j["cutoffHz"] = 20000; }));

  // A parsed object holds one value per key, so a repeat has to be noticed while the text is read.
  // The message is checked too, because this text also lacks required fields and would fail
  // without the duplicate.
  const auto dup = R"({"verdict":"PASS","verdict":"FAIL"})";
  auto d = from_json_text(dup);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("duplicate"), std::string::npos);

  // JSON has no NaN, so the writer puts null, which the reader refuses for this field. Such a
  // report can be written but not read back.
  r.cutoff_hz = std::numeric_limits<double>::quiet_NaN();
  const std::string nan_text = to_json_text(r);
  EXPECT_NE(nan_text.find(R"("cutoffHz":null)"), std::string::npos);
  EXPECT_FALSE(from_json_text(nan_text).ok());
}

TEST(IntegrityReport, UnsupportedReport) {
  const auto r =
      IntegrityReport::unsupported("DSD streams are not analysed by this engine version.");
  // Comparing the whole text pins the key order and the number forms, such as 0 for integers and
  // 0.0 for doubles. The reason passed in ends up as the evidence of the single finding, not in
  // the headline.
  EXPECT_EQ(
      to_json_text(r),
      R"({"verdict":"UNSUPPORTED","headline":"This format cannot be analysed by the integrity engine.",)"
      R"("codec":"","sampleRate":0,"channels":0,"bitsClaimed":0,"analysisChannel":0,"cutoffHz":0.0,)"
      R"("wallDepthDb":0.0,"wallSlopeDbPerKhz":0.0,"upperSilenceFrac":0.0,"midSilenceFrac":0.0,)"
      R"("midSilenceTiles":0,"bitsEffective":null,"peakDbfs":-200.0,"findings":[{"code":"unsupported",)"
      R"("severity":"info","isCaveat":false,"headline":"Format not supported by the integrity engine.",)"
      R"("evidence":"DSD streams are not analysed by this engine version."}],"engineVersion":1})");
}

}  // namespace
}  // namespace kavro::scan::integrity
