// The system render path over a virtual device: the meter tap's shape and
// values, audio passing through the tap unchanged, and the end of a file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavro-engine/native/json_text.hpp"
#include "kavro-engine/system/system_player.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::engine::test {
namespace {

using kavro::test::fixture;

struct AtmosDeleter {
  void operator()(AtmosPlayer* p) const { atmos_destroy(p); }
};
using Atmos = std::unique_ptr<AtmosPlayer, AtmosDeleter>;

std::string meter(AtmosPlayer* p) {
  char* text = atmos_get_meter_json(p);
  std::string s(text);
  free_audio_devices_json(text);
  return s;
}

bool play_to_end(VirtualAudio& audio, AtmosPlayer* p, const std::string& uid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!atmos_end_of_stream(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    uint32_t produced = 0;
    if (audio->run_cycles(uid, 1, 512, &produced) != hw::kOk) return false;
    if (produced == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(SystemPlayer, MeterBeforeTheFirstSliceAndWithoutAPlayer) {
  VirtualAudio audio({device("dac")});
  EXPECT_EQ(meter(nullptr), R"({"available":false,"channels":[]})");
  Atmos p(atmos_create(fixture("pcm16_44k.wav").c_str()));
  ASSERT_TRUE(p);
  EXPECT_EQ(
      meter(p.get()),
      R"({"available":true,"mode":"stereo","sequence":0,"channels":[)"
      R"({"label":"L","rms":0.00000,"peak":0.00000},{"label":"R","rms":0.00000,"peak":0.00000}]})");
  EXPECT_FALSE(atmos_is_playing(p.get()));
  EXPECT_EQ(atmos_create("/nonexistent/file.wav"), nullptr);
}

TEST(SystemPlayer, MeterShapeFollowsTheFile) {
  struct Case {
    std::string file;
    uint32_t device_channels;
    std::vector<std::string> labels;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"mono16_48k.wav", 2, {"L"}, "stereo"},
      {"eac3_51.mp4", 6, {"L", "R", "C", "LFE", "Ls", "Rs"}, "multichannel"},
  };
  for (const auto& c : cases) {
    VirtualAudio audio({device("dac", hw::SampleKind::F32, c.device_channels)});
    Atmos p(atmos_create(fixture(c.file).c_str()));
    ASSERT_TRUE(p) << c.file;
    atmos_play(p.get());
    EXPECT_TRUE(atmos_is_playing(p.get()));
    ASSERT_TRUE(run_produced(audio, "dac", 20)) << c.file;
    const auto j = nlohmann::json::parse(meter(p.get()));
    EXPECT_EQ(j["mode"], c.mode) << c.file;
    EXPECT_GT(j["sequence"].get<int>(), 0) << c.file;
    ASSERT_EQ(j["channels"].size(), c.labels.size()) << c.file;
    for (size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_EQ(j["channels"][i]["label"], c.labels[i]);
      EXPECT_GT(j["channels"][i]["peak"].get<double>(), 0.01) << c.file << " channel " << i;
    }
  }
}

TEST(SystemPlayer, FullScaleSquareReadsOne) {
  VirtualAudio audio({device("dac", hw::SampleKind::F32)});
  Atmos p(atmos_create(fixture("square_left.wav").c_str()));
  ASSERT_TRUE(p);
  atmos_play(p.get());
  ASSERT_TRUE(run_produced(audio, "dac", 4));
  const auto j = nlohmann::json::parse(meter(p.get()));
  // +32767 / -32768: one step short of full scale on the positive side.
  EXPECT_GE(j["channels"][0]["rms"].get<double>(), 0.99998);
  EXPECT_EQ(j["channels"][0]["peak"].get<double>(), 1.0);
  EXPECT_EQ(j["channels"][1]["peak"].get<double>(), 0.0);
}

// The tap only looks: what reaches a device at the file's rate is what
// ffmpeg decodes, sample for sample, E-AC-3 5.1 included.
TEST(SystemPlayer, AudioPassesThroughUnchanged) {
  for (const std::string file : {"pcm16_44k.wav", "eac3_51.mp4"}) {
    const bool eac3 = file == "eac3_51.mp4";
    const double rate = eac3 ? 48000 : 44100;
    VirtualAudio audio({device("dac", hw::SampleKind::F32, eac3 ? 6 : 2, {{rate, rate}})});
    Atmos p(atmos_create(fixture(file).c_str()));
    ASSERT_TRUE(p) << file;
    atmos_play(p.get());
    ASSERT_TRUE(play_to_end(audio, p.get(), "dac")) << file;
    EXPECT_NEAR(atmos_get_position(p.get()), atmos_get_duration(p.get()), 0.001) << file;
    kavro::test::TempDir dir;
    const std::string out = dir.file("ref.f32");
    // Without the AC-3 family's dynamic-range compression, as the player decodes.
    ASSERT_TRUE(run(std::string("ffmpeg -nostdin -v error -y ") + (eac3 ? "-drc_scale 0 " : "") +
                    "-i " + shell_quote(fixture(file)) + " -f f32le -c:a pcm_f32le " +
                    shell_quote(out)));
    const std::string ref_bytes = kavro::test::read_file(out);
    const auto ref = as_f32(std::vector<uint8_t>(ref_bytes.begin(), ref_bytes.end()));
    const auto got = as_f32(audio.captured("dac"));
    // The decoder drops the encoder's end padding, which the ffmpeg
    // program keeps: everything up to the played length is compared.
    const uint32_t channels = eac3 ? 6 : 2;
    const auto played =
        static_cast<size_t>(std::llround(atmos_get_position(p.get()) * rate)) * channels;
    EXPECT_GE(played, static_cast<size_t>(rate) * channels / 2) << file;
    ASSERT_LE(played, ref.size()) << file;
    ASSERT_GE(got.size(), played) << file;
    for (size_t i = 0; i < played; ++i) ASSERT_EQ(got[i], ref[i]) << file << " sample " << i;
    for (size_t i = played; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << file << " tail " << i;
  }
}

// A source with more channels than the device folds to its front pair by
// the native engine's stereo downmix: centre and surrounds at -3 dB, LFE at
// -6 dB, nothing scaled down; the device's other channels stay silent. Mono
// plays on both channels of the pair.
TEST(SystemPlayer, SourcesFoldToTheDeviceAsTheNativeEngineFoldsThem) {
  struct Case {
    std::string channels;  // aevalsrc expressions
    std::string layout;
    uint32_t device_channels;
    double left, right;  // expected on the device's first two channels
  };
  const double h = M_SQRT1_2;
  const double lfe = 0.9 * std::pow(10.0, -6.0 / 20.0);
  const std::vector<Case> cases = {
      {"0|0|0.5|0.9|0|0", "5.1(side)", 2, 0.5 * h + lfe, 0.5 * h + lfe},
      {"0|0|0|0.9|0.5|0", "5.1(side)", 2, 0.5 * h + lfe, lfe},
      {"0|0.5|0|0.9|0|0", "5.1(side)", 2, lfe, 0.5 + lfe},
      {"0|0|0.5|0|0|0", "5.1(side)", 4, 0.5 * h, 0.5 * h},
      {"0.5", "mono", 2, 0.5, 0.5},
      {"0.5", "mono", 4, 0.5, 0.5},
  };
  for (const auto& c : cases) {
    const std::string label = c.channels + " on " + std::to_string(c.device_channels);
    kavro::test::TempDir dir;
    const std::string file = dir.file("source.wav");
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f lavfi -i " +
                    shell_quote("aevalsrc=" + c.channels + ":c=" + c.layout + ":s=48000:d=0.3") +
                    " -c:a pcm_f32le " + shell_quote(file)));
    const uint32_t width = c.device_channels;
    VirtualAudio audio({device("dac", hw::SampleKind::F32, width, {{48000, 48000}})});
    Atmos p(atmos_create(file.c_str()));
    ASSERT_TRUE(p) << label;
    EXPECT_EQ(atmos_play(p.get()), 0);
    ASSERT_TRUE(play_to_end(audio, p.get(), "dac")) << label;
    const auto got = as_f32(audio.captured("dac"));
    const auto played = static_cast<size_t>(std::llround(atmos_get_position(p.get()) * 48000));
    ASSERT_GE(played, 48000u / 4) << label;
    ASSERT_GE(got.size(), played * width) << label;
    for (size_t i = 0; i < played; ++i) {
      ASSERT_NEAR(got[i * width], c.left, 1e-6) << label << " frame " << i;
      ASSERT_NEAR(got[i * width + 1], c.right, 1e-6) << label << " frame " << i;
      for (uint32_t k = 2; k < width; ++k)
        ASSERT_EQ(got[i * width + k], 0.0f) << label << " frame " << i;
    }
  }
}

TEST(SystemPlayer, SeekAndVolume) {
  VirtualAudio audio({device("dac", hw::SampleKind::F32)});
  Atmos p(atmos_create(fixture("ramp16_44k.wav").c_str()));
  ASSERT_TRUE(p);
  atmos_seek(p.get(), 0.25);
  EXPECT_DOUBLE_EQ(atmos_get_position(p.get()), 0.25);
  atmos_set_volume(p.get(), 0.0f);
  atmos_play(p.get());
  ASSERT_TRUE(run_produced(audio, "dac", 2));
  for (float v : as_f32(audio.captured("dac"))) ASSERT_EQ(v, 0.0f);
  EXPECT_GT(atmos_get_position(p.get()), 0.25);
  atmos_pause(p.get());
  EXPECT_FALSE(atmos_is_playing(p.get()));
  EXPECT_EQ(atmos_set_output_device(p.get(), "nowhere"), -1);
  EXPECT_EQ(atmos_set_output_device(p.get(), ""), 0);
}

// An E-AC-3 stream cut in the middle of a frame plays what it holds and
// ends; nothing hangs waiting for the promised rest.
TEST(SystemPlayer, Eac3CutMidFramePlaysToItsRealEnd) {
  kavro::test::TempDir dir;
  const std::string raw = dir.file("cut.eac3");
  ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -i " + shell_quote(fixture("eac3_51.mp4")) +
                  " -c:a copy -f eac3 " + shell_quote(raw)));
  const auto size = std::filesystem::file_size(raw);
  std::filesystem::resize_file(raw,
                               size / 2 + 100);  // frames are 768 bytes at 192 kb/s: not on an edge
  VirtualAudio audio({device("dac", hw::SampleKind::F32, 6, {{48000, 48000}})});
  Atmos p(atmos_create(raw.c_str()));
  ASSERT_TRUE(p);
  atmos_play(p.get());
  ASSERT_TRUE(play_to_end(audio, p.get(), "dac"));
  EXPECT_GT(atmos_get_position(p.get()), 0.3);
  EXPECT_LT(atmos_get_position(p.get()), 0.8);
  EXPECT_NEAR(atmos_get_duration(p.get()), atmos_get_position(p.get()), 0.001);
}

}  // namespace
}  // namespace kavro::engine::test
