/*
 * Tests the integrity analysis from its arithmetic up to whole files. The first tests hand plain
 * numbers and short sample arrays to the window, level and bit-depth functions. The later ones
 * write signals with a known flaw to a temporary folder, partly pass them through ffmpeg or sox,
 * and look up the expected finding codes in the report of analyze_file. Both tools must be
 * installed, since a failed command ends its test. Most checks go through the helper analyzed,
 * which records an error and still returns a report.
 */
#include "src/scan/analysis/integrity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "tests/unit/scan/analysis/signal_files.hpp"
#include "tests/unit/scan/media_tools.hpp"

namespace kavro::scan::integrity {
namespace {

using test::WavFormat;
using test::write_wav;

// Keeps the order of the report, so a comparison with this list also checks the order of the
// findings.
std::vector<std::string> codes(const IntegrityReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) out.push_back(f.code);
  return out;
}

// The pointer leads into r.findings, so it is valid just as long as that report lives and is not
// assigned again. Null means that no finding has the code.
const Finding* find(const IntegrityReport& r, std::string_view code) {
  for (const auto& f : r.findings) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

// On an error the test is marked as failed but goes on with a default report, so callers can read
// fields without a check of their own.
IntegrityReport analyzed(const std::string& path) {
  auto r = analyze_file(path);
  EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error());
  return r ? *r : IntegrityReport{};
}

TEST(IntegrityWindow, Geometry) {
  // The window is 60 seconds: 44100 * 60 = 2,646,000 frames.
  EXPECT_EQ(window_frames(44100, 2), 2'646'000U);
  // The window is centred: 120 s hold 5,292,000 frames, and half of the 2,646,000 left over is
  // 1,323,000. A file shorter than the window starts at 0.
  EXPECT_EQ(window_start(120 * 44100, 2'646'000), 1'323'000U);
  EXPECT_EQ(window_start(30 * 44100, 2'646'000), 0U);
  // A header may claim any rate and channel count; the window stays within
  // its byte budget.
  EXPECT_LE(window_frames(2'822'401, 65) * 65 * 4, kMaxWindowBytes);
  // Eight channels at 192 kHz still get their full 60 seconds, so the byte budget must not cut
  // ordinary high-resolution files.
  EXPECT_EQ(window_frames(192000, 8), 192000U * 60);

  struct Case {
    uint64_t length;
    uint32_t n, frames;
  };
  // The transform size shrinks with the length, and the hop is half of it. The frame counts equal
  // (length - n) / hop rounded down: (10,000 - 4,096) / 2,048 gives 2.
  for (const Case c : {Case{2'646'000, 8192, 643}, Case{10'000, 4096, 2}, Case{600, 256, 2}}) {
    const auto g = wall_geometry(c.length);
    ASSERT_TRUE(g) << c.length;
    EXPECT_EQ(g->n, c.n) << c.length;
    EXPECT_EQ(g->frames, c.frames) << c.length;
    EXPECT_EQ(g->hop, c.n / 2) << c.length;
  }
  // 300 samples are too few for a geometry, so the result is empty and has to be tested before
  // use.
  EXPECT_FALSE(wall_geometry(300));
  EXPECT_EQ(choice_hop(2'646'000), 5120U);
  // An empty list gives 0, and an even count averages the middle two: (2 + 3) / 2 = 2.5.
  EXPECT_EQ(median(std::vector<double>{}), 0);
  EXPECT_EQ(median(std::vector<double>{3, 1, 2}), 2);
  EXPECT_EQ(median(std::vector<double>{4, 1, 3, 2}), 2.5);
}

TEST(IntegrityLevels, Table) {
  Channel runs(1000, 0.1F);
  // Five separate pairs of neighbouring full-scale samples: 10 clipped samples in 5 runs.
  for (int r = 0; r < 5; ++r) runs[100 + r * 100] = runs[101 + r * 100] = 1.0F;
  auto lv = measure_levels({runs});
  EXPECT_EQ(lv.clipped, 10U);
  EXPECT_EQ(lv.runs, 5U);
  EXPECT_NEAR(lv.peak_dbfs, 0.0, 1e-9);

  // Negative full scale counts as clipped too. A channel that stays there from start to end adds
  // samples but no run.
  lv = measure_levels({Channel(100, -1.0F)});
  EXPECT_EQ(lv.clipped, 100U);
  EXPECT_EQ(lv.runs, 0U);

  // These values are exact in binary, and their mean is (0.5 - 0.25) / 2 = 0.125.
  const Channel tone{0.5F, -0.25F, 0.5F, -0.25F};
  lv = measure_levels({tone, tone});
  EXPECT_TRUE(lv.identical);
  EXPECT_NEAR(lv.means[0], 0.125, 1e-12);
  lv = measure_levels({tone, Channel(4, 0.0F)});
  EXPECT_FALSE(lv.identical);
  EXPECT_EQ(lv.silent, std::vector<uint32_t>{1});
  // With no signal at all the peak is the floor of -200, not minus infinity.
  lv = measure_levels({Channel(4, 0.0F), Channel(4, 0.0F)});
  EXPECT_TRUE(lv.all_silent);
  EXPECT_EQ(lv.peak_dbfs, -200.0);
}

TEST(IntegrityBits, EffectiveDepth) {
  struct Case {
    int64_t sample;  // left-justified
    uint32_t claimed, effective;
    bool padded;
  };
  // Samples fill 32 bits from the top, so the effective depth is 32 minus the position of the
  // lowest set bit: 1 << 11 gives 21. Three unused bits of 24 are not yet padding, four are.
  const Case cases[] = {
      {int64_t{1} << 8, 24, 24, false},   // a 24-bit LSB in use
      {int64_t{1} << 11, 24, 21, false},  // 21 bits
      {int64_t{1} << 12, 24, 20, true},   // 20 bits of 24
      {int64_t{1} << 16, 24, 16, true},   // 16-bit audio in 24 bits
      {int64_t{1} << 16, 16, 16, false}, {int64_t{-1} << 24, 8, 8, false},
  };
  for (const auto& c : cases) {
    BitTally t;
    t.add(c.sample);
    // A second, loud sample sets just high bits, so the depth must still follow the lowest bit
    // seen across all samples.
    t.add(int64_t{3} << 29);
    const auto d = bit_depth(t, c.claimed);
    EXPECT_EQ(d.effective, c.effective) << c.sample;
    EXPECT_EQ(d.padded, c.padded) << c.sample;
  }
  // A tally without samples reports the claimed depth, so missing data does not look like padding.
  EXPECT_EQ(bit_depth(BitTally{}, 24).effective, 24U);
}

TEST(IntegrityFile, BitDepthOfWavFiles) {
  kavro::test::TempDir dir;
  // 16-bit audio in a 24-bit container: the low 8 bits are zero throughout.
  const std::string padded = dir.file("padded.wav");
  write_wav(padded, 44100, 2, 44100 * 3, WavFormat::Int24,
            [gen = test::noise(0.5)](uint64_t i, uint16_t c) {
              // Rounding to steps of 1/32768 makes every 24-bit sample a multiple of 256.
              return std::round(gen(i, c) * 32768.0) / 32768.0;
            });
  auto r = analyzed(padded);
  EXPECT_EQ(r.verdict, Verdict::Fail);
  EXPECT_EQ(r.headline, "Padded bit depth: a 24-bit container carries only 16 bits.");
  ASSERT_TRUE(find(r, "bit-padding"));
  // The caveat follows the 16 bits in use, not the 24 that the container claims.
  EXPECT_TRUE(find(r, "bit-depth-blind-spot"));
  EXPECT_EQ(r.codec, "pcm_s24le");
  EXPECT_EQ(r.bits_claimed, 24U);
  EXPECT_EQ(r.bits_effective, 16U);

  // A quiet (-60 dBFS) genuine 24-bit recording uses its low bits.
  const std::string quiet = dir.file("quiet.wav");
  write_wav(quiet, 44100, 2, 44100 * 3, WavFormat::Int24, test::noise(0.001));
  r = analyzed(quiet);
  EXPECT_FALSE(find(r, "bit-padding")) << to_json_text(r);
  ASSERT_TRUE(find(r, "bit-depth"));
  EXPECT_EQ(r.bits_effective, 24U);

  // A 16-bit file of digital silence: all 16 bits count as used.
  const std::string silent = dir.file("silent.wav");
  write_wav(silent, 44100, 2, 44100, WavFormat::Int16, [](uint64_t, uint16_t) { return 0.0; });
  r = analyzed(silent);
  // Silence sets no bits, yet it must not be reported as padding. The list also pins the order of
  // the findings.
  EXPECT_EQ(codes(r),
            (std::vector<std::string>{"bit-depth", "bit-depth-blind-spot", "silent-window"}));
  EXPECT_EQ(r.verdict, Verdict::Pass);
  // rfind with position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(r.headline.rfind("Nothing wrong found in the analysed window, but at 16-bit", 0), 0U);

  // Float samples: no bit-level check.
  const std::string flt = dir.file("float.wav");
  write_wav(flt, 44100, 2, 44100, WavFormat::Float32, test::noise(0.5));
  r = analyzed(flt);
  // 0 stands for no integer bit depth, and the effective depth stays empty with it.
  EXPECT_EQ(r.bits_claimed, 0U);
  EXPECT_FALSE(r.bits_effective);
}

TEST(IntegrityFile, ChannelFindings) {
  kavro::test::TempDir dir;
  const std::string mono_in_stereo = dir.file("fake.wav");
  write_wav(mono_in_stereo, 44100, 2, 44100 * 2, WavFormat::Int16, test::noise(0.5, false));
  auto r = analyzed(mono_in_stereo);
  EXPECT_TRUE(find(r, "fake-stereo"));
  EXPECT_EQ(r.verdict, Verdict::Suspect);

  const std::string right_silent = dir.file("right.wav");
  // One silent channel of two is a fail, and the analysis has to use the channel that carries the
  // signal, here 0.
  write_wav(right_silent, 44100, 2, 44100 * 2, WavFormat::Int16,
            [gen = test::noise(0.5)](uint64_t i, uint16_t c) { return c == 0 ? gen(i, c) : 0.0; });
  r = analyzed(right_silent);
  ASSERT_TRUE(find(r, "silent-channel"));
  EXPECT_EQ(find(r, "silent-channel")->severity, "fail");
  EXPECT_EQ(r.analysis_channel, 0U);

  const std::string lfe_silent = dir.file("surround.wav");
  // Channel 3 of a 5.1 WAV file is the low-frequency channel, which is often empty, so its silence
  // is just info.
  write_wav(lfe_silent, 48000, 6, 48000 * 2, WavFormat::Int16,
            [gen = test::noise(0.3)](uint64_t i, uint16_t c) { return c == 3 ? 0.0 : gen(i, c); });
  r = analyzed(lfe_silent);
  ASSERT_TRUE(find(r, "silent-channel"));
  EXPECT_EQ(find(r, "silent-channel")->severity, "info");
  EXPECT_EQ(find(r, "silent-channel")->headline, "Channel(s) 3 carry no signal.");

  const std::string dc = dir.file("dc.wav");
  // The constant 0.01 is added to each sample, so the mean moves while the noise stays as it was.
  write_wav(dc, 44100, 1, 44100, WavFormat::Float32,
            [gen = test::noise(0.3)](uint64_t i, uint16_t c) { return 0.01 + gen(i, c); });
  r = analyzed(dc);
  ASSERT_TRUE(find(r, "dc-offset"));
  EXPECT_EQ(find(r, "dc-offset")->headline, "Channel 0 carries a DC offset.");
}

TEST(IntegrityFile, SpectralFindings) {
  kavro::test::TempDir dir;
  const std::string noise = dir.file("noise.wav");
  write_wav(noise, 44100, 2, 44100 * 20, WavFormat::Int16, test::noise(0.4));

  const std::string mp3 = dir.file("lossy.mp3");
  ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -i " + test::shell_quote(noise) +
                        " -c:a libmp3lame -b:a 128k " + test::shell_quote(mp3)));
  auto r = analyzed(mp3);
  ASSERT_FALSE(r.findings.empty());
  EXPECT_EQ(r.findings[0].code, "lossy-container");
  EXPECT_EQ(r.findings[0].headline, "Declared lossy (mp3, 128 kbps)");
  // The code must appear once; the check of the first entry alone would miss a repeat further
  // down.
  EXPECT_EQ(std::count_if(r.findings.begin(), r.findings.end(),
                          [](const Finding& f) { return f.code == "lossy-container"; }),
            1);
  // A lossy stream has no bit depth to verify, so nothing is claimed and nothing measured.
  EXPECT_EQ(r.bits_claimed, 0U);
  EXPECT_FALSE(r.bits_effective);

  // The same MP3 made lossless again: the encoder's lowpass remains.
  const std::string flac = dir.file("transcoded.flac");
  ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -i " + test::shell_quote(mp3) + " -c:a flac " +
                        test::shell_quote(flac)));
  r = analyzed(flac);
  // Either code is accepted, as both describe content that stops below Nyquist; the cutoff range
  // below is the firmer check.
  EXPECT_TRUE(find(r, "transcode") || find(r, "band-limited")) << to_json_text(r);
  EXPECT_GT(r.cutoff_hz, 15000);
  EXPECT_LT(r.cutoff_hz, 17500);
  EXPECT_EQ(r.verdict == Verdict::Fail || r.verdict == Verdict::Suspect, true);

  // 44.1 kHz noise resampled to 96 kHz.
  const std::string up = dir.file("up.flac");
  // The new Nyquist frequency is 48 kHz, but the source has nothing above 22.05 kHz, so the upper
  // half of the spectrum stays empty.
  ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -i " + test::shell_quote(noise) +
                        " -af aresample=96000:resampler=soxr -c:a flac -sample_fmt s32 " +
                        test::shell_quote(up)));
  r = analyzed(up);
  // f points into the findings of r, so it must not be used once r is assigned again below.
  const Finding* f = find(r, "upsampled");
  ASSERT_TRUE(f) << to_json_text(r);
  EXPECT_EQ(f->headline, "Upsampled: 96000 Hz file carries only 44100 Hz worth of content.");
  EXPECT_EQ(r.verdict, Verdict::Fail);

  // Full-band noise is none of these.
  r = analyzed(noise);
  EXPECT_EQ(r.verdict, Verdict::Pass) << to_json_text(r);
  // Full-band content reaches the Nyquist frequency, 44100 / 2 = 22050 Hz.
  EXPECT_NEAR(r.cutoff_hz, 22050, 10);
}

TEST(IntegrityFile, WindowFromTheMiddle) {
  kavro::test::TempDir dir;
  // 150 s: the middle 60 s carry quiet noise, the rest full-scale samples,
  // so any frame read outside the window shows as clipping.
  const std::string wav = dir.file("long.wav");
  write_wav(wav, 8000, 1, 8000 * 150, WavFormat::Int16,
            [gen = test::noise(0.3)](uint64_t i, uint16_t c) {
              const double v = gen(i, c);
              // The window starts at (150 - 60) / 2 = 45 s and ends at 105 s. Outside it the
              // samples alternate between the two full-scale values.
              return (i >= 8000 * 45 && i < 8000 * 105) ? v : (i % 2 == 0 ? 1.0 : -1.0);
            });
  const std::string flac = dir.file("long.flac");
  ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -i " + test::shell_quote(wav) + " " +
                        test::shell_quote(flac)));
  // The same audio is read as WAV and as FLAC, so the jump to the middle is checked for both
  // formats.
  for (const auto& path : {wav, flac}) {
    const auto r = analyzed(path);
    EXPECT_FALSE(find(r, "clipping")) << path << " " << to_json_text(r);
    // A level of 0.3 is about -10.5 dBFS, while one frame from outside the window would bring the
    // peak to about 0.
    EXPECT_LT(r.peak_dbfs, -9.0) << path;
  }
}

TEST(IntegrityFile, BadInput) {
  kavro::test::TempDir dir;
  // A missing file is an error, whereas a file that exists but cannot be decoded gives an
  // Unsupported report, as the loop below expects.
  EXPECT_EQ(analyze_file(dir.file("missing.flac")).error(), "file not found");
  // The extension decides, in upper case too, before the file is opened: this one does not exist
  // and still gets a report.
  auto dsd = analyze_file(dir.file("absent.DSF"));
  ASSERT_TRUE(dsd.ok());
  EXPECT_EQ(dsd->verdict, Verdict::Unsupported);
  EXPECT_EQ(dsd->findings.at(0).evidence, kDsdReason);

  const std::string empty = dir.file("empty.wav");
  kavro::test::write_file(empty, "");
  const std::string junk = dir.file("junk.flac");
  // The right signature followed by bytes that form no stream, so recognising the format is not
  // enough to succeed.
  kavro::test::write_file(junk, "fLaC" + std::string(3000, '\x01'));
  const std::string good = dir.file("good.wav");
  write_wav(good, 44100, 2, 44100 * 2, WavFormat::Int16, test::noise(0.3));
  const std::string truncated = dir.file("truncated.wav");
  // 40 bytes end inside the 44-byte WAV header, before any sample.
  kavro::test::write_file(truncated, kavro::test::read_file(good).substr(0, 40));
  const std::string huge = dir.file("huge.wav");
  write_wav(huge, 2'822'401, 65, 100, WavFormat::Int16, [](uint64_t, uint16_t) { return 0.2; });
  for (const auto& path : {empty, junk, truncated}) {
    const auto r = analyzed(path);
    EXPECT_EQ(r.verdict, Verdict::Unsupported) << path;
    // An assertion, because the next line reads the first element and the list might be empty.
    ASSERT_EQ(r.findings.size(), 1U) << path;
    EXPECT_EQ(r.findings[0].evidence, kNoDecoderReason) << path;
  }
  // A crafted header: analysed on what it holds, without a giant window.
  const auto r = analyzed(huge);
  EXPECT_EQ(r.channels, 65U);
  EXPECT_EQ(r.sample_rate, 2'822'401U);
}

// Ogg Vorbis and Opus are decoded here: they get a verdict like any lossy
// file, not "unsupported".
TEST(IntegrityFile, OggVorbisAndOpusAreAnalysed) {
  kavro::test::TempDir dir;
  const std::string source = dir.file("source.wav");
  write_wav(source, 48000, 2, 48000 * 5, WavFormat::Int16, test::noise(0.3));
  // Each row gives the file name, the codec name expected in the report and the encoder options.
  for (const auto& [name, codec, args] : {std::tuple{"x.ogg", "vorbis", "-c:a libvorbis -q:a 4"},
                                          std::tuple{"x.opus", "opus", "-c:a libopus -b:a 96k"}}) {
    const std::string path = dir.file(name);
    ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -i " + test::shell_quote(source) + " " +
                          args + " " + test::shell_quote(path)));
    const auto r = analyzed(path);
    EXPECT_NE(r.verdict, Verdict::Unsupported) << name;
    EXPECT_EQ(r.codec, codec) << name;
    EXPECT_EQ(r.channels, 2U) << name;
    ASSERT_FALSE(r.findings.empty()) << name;
    EXPECT_EQ(r.findings[0].code, "lossy-container") << name;
  }
}

// A DC offset is a constant: noise whose power rises towards the lowest
// frequencies (pink noise) drifts, and a few seconds of it average to more
// than the threshold without carrying any offset. Both generators' pink
// noise, stereo, 4 to 10 s, must pass; quieter noise over an offset of
// 0.01 must not.
TEST(IntegrityFile, PinkNoiseCarriesNoDcOffset) {
  kavro::test::TempDir dir;
  // Raised before each file, so every ffmpeg run gets its own fixed seed; sox gets repeatable
  // noise from -R. The files are therefore the same on each run.
  int seed = 1;
  for (const int seconds : {4, 7, 10}) {
    for (const bool sox : {false, true}) {
      const std::string path = dir.file(fmt::format("pink{}{}.wav", seconds, sox ? "s" : "f"));
      ++seed;
      ASSERT_TRUE(test::run(
          sox ? fmt::format("sox -R -n -r 44100 -c 2 -b 16 {} synth {} pinknoise vol 0.8",
                            test::shell_quote(path), seconds)
              : fmt::format(
                    "ffmpeg -nostdin -v error -y -f lavfi -i "
                    "anoisesrc=color=pink:d={}:r=44100:a=0.8:seed={} -ac 2 -c:a pcm_s16le {}",
                    seconds, seed, test::shell_quote(path))));
      const auto r = analyzed(path);
      EXPECT_FALSE(find(r, "dc-offset")) << path;
    }
  }
  const std::string offset = dir.file("offset.wav");
  // The single quotes keep the shell from reading the parentheses in the filter expression. The
  // offset is added after the noise is made, so it is the same for every sample.
  ASSERT_TRUE(test::run(fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=color=pink:d=5:r=44100:a=0.05:seed=3 "
      "-af 'aeval=val(0)+0.01' -ac 2 -c:a pcm_s16le {}",
      test::shell_quote(offset))));
  const auto r = analyzed(offset);
  ASSERT_TRUE(find(r, "dc-offset"));
}

}  // namespace
}  // namespace kavro::scan::integrity
