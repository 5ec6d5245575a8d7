#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "kavro-engine/src/probe.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::engine {
namespace {

using test::fixture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Waveform, RefusesBadArgumentsBeforeOpeningTheFile) {
  struct Case {
    std::string path;
    size_t bins;
    std::string error;
  };
  const std::string nul_path = std::string("/no/such") + '\0' + ".wav";
  const std::vector<Case> cases = {
      {"/no/such/file.wav", 0, "num_bins must be > 0"},
      {nul_path, 0, "num_bins must be > 0"},  // the bin count is checked first
      {nul_path, 4, "nul byte found in provided data at position: 8"},
  };
  for (const auto& c : cases) {
    auto w = generate_waveform(c.path, c.bins);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.error);
  }
}

TEST(Waveform, FailsWithoutDecodableAudio) {
  test::TempDir dir;
  test::write_file(dir.path() / "empty.wav", "");
  // A valid header with no samples: nothing to measure, duration 0.
  test::write_file(dir.path() / "no_samples.wav", test::wav_pcm(44100, 2, 16, {}));
  for (const std::string& path : {dir.file("missing.wav"), dir.file("empty.wav"), dir.file("no_samples.wav"),
                                  fixture("video_only.mp4"), fixture("cover.png")}) {
    auto w = generate_waveform(path, 4);
    ASSERT_FALSE(w) << path;
    EXPECT_EQ(w.error(), "waveform generation failed") << path;
  }
  float peaks[2] = {7, 7};
  float rms[2] = {7, 7};
  EXPECT_EQ(atmos_generate_waveform(nullptr, peaks, rms, 2), 1);
  EXPECT_EQ(atmos_generate_waveform(fixture("silence.wav").c_str(), nullptr, rms, 2), 1);
  EXPECT_EQ(atmos_generate_waveform(fixture("silence.wav").c_str(), peaks, rms, 0), 1);
  // A failure after the arguments were accepted leaves zeroed bins.
  EXPECT_EQ(atmos_generate_waveform(dir.file("missing.wav").c_str(), peaks, rms, 2), 1);
  EXPECT_EQ(peaks[1], 0.0f);
  EXPECT_EQ(rms[0], 0.0f);
}

TEST(Waveform, DigitalSilenceIsZero) {
  auto w = generate_waveform(fixture("silence.wav"), 1);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->peaks, std::vector<float>{0.0f});
  EXPECT_EQ(w->rms, std::vector<float>{0.0f});
}

TEST(Waveform, RmsIsThatOfTheLoudestChannel) {
  // Left a full-scale square, right silent: averaging the channels would give 0.707.
  auto w = generate_waveform(fixture("square_left.wav"), 10);
  ASSERT_TRUE(w) << w.error();
  for (size_t b = 0; b < 10; ++b) {
    EXPECT_EQ(w->peaks[b], 1.0f) << b;             // -32768 / 32768
    EXPECT_NEAR(w->rms[b], 1.0f, 1e-4f) << b;      // +32767 / 32768 half the time
  }

  test::TempDir dir;
  std::vector<float> samples;
  for (int i = 0; i < 4800; ++i) {
    samples.push_back(i % 48 < 24 ? 1.0f : -1.0f);
    samples.push_back(0.0f);
  }
  const auto path = dir.file("square.wav");
  test::write_file(path, test::wav_float(48000, 2, samples));
  w = generate_waveform(path, 5);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->peaks, std::vector<float>(5, 1.0f));
  EXPECT_EQ(w->rms, std::vector<float>(5, 1.0f));
}

struct BinCase {
  const char* what;
  uint32_t rate;
  uint16_t channels;
  std::vector<float> samples;  // interleaved
  size_t bins;
  std::vector<float> peaks;
  std::vector<float> rms;
};

void PrintTo(const BinCase& c, std::ostream* os) { *os << c.what; }

class WaveformBins : public ::testing::TestWithParam<BinCase> {};

TEST_P(WaveformBins, MatchTheBinArithmetic) {
  const BinCase& c = GetParam();
  test::TempDir dir;
  const auto path = dir.file("case.wav");
  test::write_file(path, test::wav_float(c.rate, c.channels, c.samples));
  auto w = generate_waveform(path, c.bins);
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(w->peaks.size(), c.bins);
  ASSERT_EQ(w->rms.size(), c.bins);
  for (size_t b = 0; b < c.bins; ++b) {
    EXPECT_FLOAT_EQ(w->peaks[b], c.peaks[b]) << "peak " << b;
    EXPECT_FLOAT_EQ(w->rms[b], c.rms[b]) << "rms " << b;
  }
}

std::vector<float> channel_65_only() {
  // 66 channels; only the 66th carries signal, beyond the 64 whose RMS is kept.
  std::vector<float> s;
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 66; ++k) s.push_back(k == 65 ? 0.5f : 0.0f);
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveformBins,
    ::testing::Values(
        // Fewer frames than bins: one frame per bin, the bins after the last frame stay 0.
        BinCase{"short file", 8000, 1, {0.1f, -0.2f, 0.3f, -0.4f, 0.5f}, 10,
                {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0, 0, 0, 0, 0},
                {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0, 0, 0, 0, 0}},
        // 10 frames in 4 bins: 2.5 frames per bin, so bins close after frames 3, 5, 8 and 10.
        BinCase{"fractional bins", 8000, 1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}, 4,
                {0.3f, 0.5f, 0.8f, 1.0f},
                {std::sqrt((0.01f + 0.04f + 0.09f) / 3), std::sqrt((0.16f + 0.25f) / 2),
                 std::sqrt((0.36f + 0.49f + 0.64f) / 3), std::sqrt((0.81f + 1.0f) / 2)}},
        // Out-of-range samples are capped at 1.
        BinCase{"capped at one", 8000, 2, {2.0f, 0.0f, -3.0f, 0.0f}, 1, {1.0f}, {1.0f}},
        // Non-finite samples count as silence for the peak and the RMS.
        BinCase{"not-a-number and infinity", 8000, 1, {0.5f, kNaN, -kInf, 0.25f}, 1, {0.5f},
                {std::sqrt((0.25f + 0.0625f) / 4)}},
        BinCase{"only the first 64 channels count for RMS", 8000, 66, channel_65_only(), 1, {0.5f}, {0.0f}}),
    [](const ::testing::TestParamInfo<BinCase>& param) {
      std::string name;
      for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(Waveform, FileEndingEarlyLeavesTheRemainingBinsZero) {
  // The FLAC header announces 22050 frames; the file is cut at about 40 %.
  test::TempDir dir;
  std::string bytes = test::read_file(fixture("ramp16_44k.flac"));
  // Walk the metadata blocks after "fLaC" to where the audio frames start.
  size_t audio = 4;
  for (bool last = false; !last && audio + 4 <= bytes.size();) {
    const auto header = [&](size_t i) { return static_cast<uint8_t>(bytes[audio + i]); };
    last = header(0) & 0x80;
    audio += 4 + (size_t{header(1)} << 16 | size_t{header(2)} << 8 | header(3));
  }
  ASSERT_LT(audio, bytes.size());
  bytes.resize(audio + (bytes.size() - audio) * 2 / 5);
  const auto path = dir.file("cut.flac");
  test::write_file(path, bytes);
  auto w = generate_waveform(path, 10);
  ASSERT_TRUE(w) << w.error();
  for (size_t b = 0; b < 3; ++b) EXPECT_GT(w->peaks[b], 0.2f) << b;
  for (size_t b = 5; b < 10; ++b) {
    EXPECT_EQ(w->peaks[b], 0.0f) << b;
    EXPECT_EQ(w->rms[b], 0.0f) << b;
  }
}

TEST(Waveform, CompressedAndDsdFilesFillEveryBin) {
  test::TempDir dir;
  // All ones: a constant full positive DSD level.
  const auto dsd = dir.file("loud.dsf");
  test::write_file(dsd, test::dsf_file(2822400, 2, 0xFF, 2));
  for (const std::string& path : {fixture("aac.m4a"), fixture("mp3.mp3"), fixture("opus.opus"), dsd}) {
    auto w = generate_waveform(path, 8);
    ASSERT_TRUE(w) << path << ": " << w.error();
    // Bins count decoded frames: the last bin holds the end of the file.
    EXPECT_GT(w->peaks.back(), 0.1f) << path;
    EXPECT_GT(w->rms.back(), 0.05f) << path;
  }
}

}  // namespace
}  // namespace kavro::engine
