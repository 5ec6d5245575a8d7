#include "src/scan/analysis/loudness.hpp"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <regex>
#include <utility>

#include "tests/unit/scan/analysis/signal_files.hpp"
#include "tests/unit/scan/media_tools.hpp"

namespace kavro::scan::loudness {
namespace {

using test::WavFormat;
using test::write_wav;

const std::atomic<bool> kKeepGoing{false};

std::optional<Measurement> measured(const std::string& path) {
  auto r = measure_file(path, kKeepGoing);
  EXPECT_TRUE(r.ok()) << r.error();
  return r ? *r : std::nullopt;
}

TEST(Loudness, ReferenceSignals) {
  kavro::test::TempDir dir;
  const double a23 = std::pow(10.0, -23.0 / 20.0);
  struct Case {
    const char* name;
    uint16_t channels;
    double lufs;
  };
  // BS.1770: a 1 kHz sine at -23 dBFS reads -23 LUFS in stereo, and a mono
  // file has no dual-mono correction, so 3 dB less.
  for (const Case c : {Case{"stereo.wav", 2, -23.0}, Case{"mono.wav", 1, -26.0}}) {
    const std::string f = dir.file(c.name);
    write_wav(f, 48000, c.channels, 48000 * 5, WavFormat::Float32, test::sine(1000, a23, 48000));
    const auto m = measured(f);
    ASSERT_TRUE(m) << c.name;
    EXPECT_NEAR(m->lufs, c.lufs, 0.1) << c.name;
    EXPECT_NEAR(m->dbtp, -23.0, 0.3) << c.name;
  }
  // The samples of this 12 kHz sine sit at +-0.707 (-3 dBFS); the wave
  // between them reaches full scale.
  const std::string tp = dir.file("tp.wav");
  write_wav(tp, 48000, 2, 48000 * 2, WavFormat::Float32,
            test::sine(12000, 1.0, 48000, std::numbers::pi / 4));
  const auto m = measured(tp);
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->dbtp, 0.0, 0.5);
}

// The true peak is interpolated beside the meter; it must read what the
// meter's own true-peak mode reads, at each oversampling step (4x, 2x, and
// none at 192 kHz), for sample formats the meter takes as they are and for
// converted ones.
TEST(Loudness, TruePeakMatchesTheMeter) {
  kavro::test::TempDir dir;
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    WavFormat format;
    std::function<double(uint64_t, uint16_t)> signal;
  };
  const auto chord = [](uint32_t rate) {
    return [rate](uint64_t i, uint16_t c) {
      const double t = static_cast<double>(i) / rate;
      return 0.3 * std::sin(2 * std::numbers::pi * 440 * t + c) +
             0.3 * std::sin(2 * std::numbers::pi * 6100 * t) +
             0.25 * std::sin(2 * std::numbers::pi * 15300 * t + 0.3 * c);
    };
  };
  const Case cases[] = {
      {"chord44.wav", 44100, 2, WavFormat::Int16, chord(44100)},
      {"noise44.wav", 44100, 2, WavFormat::Float32, test::noise(0.5)},
      {"chord96.wav", 96000, 2, WavFormat::Int24, chord(96000)},
      {"noise96.wav", 96000, 1, WavFormat::Float32, test::noise(0.5)},
      {"noise192.wav", 192000, 2, WavFormat::Int16, test::noise(0.5)},
  };
  for (const auto& c : cases) {
    const uint64_t frames = c.rate * 3ULL;
    const std::string f = dir.file(c.name);
    // The same values go to the file and, read back from it, to the meter.
    write_wav(f, c.rate, c.channels, frames, c.format, c.signal);
    const auto m = measured(f);
    ASSERT_TRUE(m) << c.name;
    std::vector<float> samples;
    const std::string bytes = kavro::test::read_file(f).substr(44);
    const size_t width = c.format == WavFormat::Int16 ? 2 : c.format == WavFormat::Int24 ? 3 : 4;
    for (size_t at = 0; at + width <= bytes.size(); at += width) {
      if (c.format == WavFormat::Float32) {
        float v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        samples.push_back(v);
        continue;
      }
      int32_t v = 0;
      std::memcpy(reinterpret_cast<char*>(&v) + (4 - width), bytes.data() + at, width);
      samples.push_back(static_cast<float>(v / 2147483648.0));
    }
    ebur128_state* meter = ebur128_init(c.channels, c.rate, EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(meter, nullptr);
    ebur128_add_frames_float(meter, samples.data(), samples.size() / c.channels);
    double largest = 0;
    for (uint16_t ch = 0; ch < c.channels; ++ch) {
      double tp = 0;
      ebur128_true_peak(meter, ch, &tp);
      largest = std::max(largest, tp);
    }
    ebur128_destroy(&meter);
    EXPECT_NEAR(m->dbtp, 20 * std::log10(largest), c.rate >= 192000 ? 1e-6 : 0.15) << c.name;
  }
}

TEST(Loudness, NoMeasurement) {
  kavro::test::TempDir dir;
  const std::string lfe = dir.file("lfe.wav");
  write_wav(lfe, 48000, 6, 48000 * 2, WavFormat::Int16,
            [](uint64_t i, uint16_t c) { return c == 3 ? 0.5 * std::sin(i * 0.01) : 0.0; });
  const std::string silence = dir.file("silence.flac");
  ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=44100:cl=stereo -t 2 " +
                        test::shell_quote(silence)));
  const std::string short_file = dir.file("short.wav");
  write_wav(short_file, 48000, 2, 48000 * 3 / 10, WavFormat::Int16, test::sine(1000, 0.5, 48000));
  const std::string junk = dir.file("junk.mp3");
  kavro::test::write_file(junk, std::string(5000, '\x55'));
  const std::string empty = dir.file("empty.flac");
  kavro::test::write_file(empty, "");
  // A name ending in DSF is never opened, so it need not exist.
  for (const auto& f : {lfe, silence, short_file, junk, empty, dir.file("absent.DSF")}) {
    auto r = measure_file(f, kKeepGoing);
    ASSERT_TRUE(r.ok()) << f << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << f;
  }
  // ".dsf" followed by a decodable extension is decoded as that format.
  const std::string disguised = dir.file("x.dsf.wav");
  write_wav(disguised, 48000, 2, 48000, WavFormat::Int16, test::sine(1000, 0.5, 48000));
  EXPECT_TRUE(measured(disguised));
}

// FFmpeg's own EBU R128 filter on the same file: its summary's integrated
// loudness (printed to 0.1 LU).
std::optional<double> ffmpeg_integrated(const std::string& path) {
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -i " + test::shell_quote(path) + " -af ebur128 -f null - 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (const size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  // The summary comes last: "Integrated loudness:\n    I: -23.0 LUFS".
  const size_t summary = out.rfind("Integrated loudness:");
  if (summary == std::string::npos) return std::nullopt;
  const size_t at = out.find("I:", summary);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(out.c_str() + at + 2, nullptr);
}

// Ogg Vorbis and Opus are decoded here, so they are measured like any other
// file, and agree with FFmpeg's meter.
TEST(Loudness, OggVorbisAndOpusAreMeasured) {
  kavro::test::TempDir dir;
  const std::string source = dir.file("source.wav");
  write_wav(source, 48000, 2, 48000 * 6, WavFormat::Int16, [](uint64_t i, uint16_t c) {
    const double t = static_cast<double>(i) / 48000.0;
    return (c == 0 ? 0.3 : 0.2) * std::sin(2 * std::numbers::pi * 997 * t) +
           0.1 * std::sin(2 * std::numbers::pi * 110 * t);
  });
  for (const auto& [name, codec] :
       {std::pair{"x.ogg", "-c:a libvorbis -q:a 5"}, std::pair{"x.opus", "-c:a libopus -b:a 128k"},
        std::pair{"x.OGG", "-c:a libopus -b:a 96k -f ogg"}}) {
    const std::string path = dir.file(name);
    ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -i " + test::shell_quote(source) + " " +
                          codec + " " + test::shell_quote(path)));
    const auto m = measure_file(path, kKeepGoing);
    ASSERT_TRUE(m.ok()) << name << ": " << m.error();
    ASSERT_TRUE(m->has_value()) << name;
    const auto reference = ffmpeg_integrated(path);
    ASSERT_TRUE(reference) << name;
    EXPECT_NEAR((*m)->lufs, *reference, 0.1) << name;
    EXPECT_LT((*m)->dbtp, 0.0) << name;
  }
}

TEST(Loudness, Errors) {
  kavro::test::TempDir dir;
  const std::string missing = dir.file("missing.flac");
  auto r = measure_file(missing, kKeepGoing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file not found: " + missing);

  // The meter takes 1..64 channels and 16..2,822,400 Hz; headers that claim
  // more are refused by it, whatever the decoder would make of them.
  const std::string wide = dir.file("wide.wav");
  write_wav(wide, 48000, 65, 4800, WavFormat::Int16, [](uint64_t, uint16_t) { return 0.1; });
  const std::string fast = dir.file("fast.wav");
  write_wav(fast, 2'822'401, 1, 4800, WavFormat::Int16, [](uint64_t, uint16_t) { return 0.1; });
  for (const auto& f : {wide, fast}) {
    auto m = measure_file(f, kKeepGoing);
    ASSERT_FALSE(m.ok()) << f;
    EXPECT_NE(m.error().find("loudness meter refused"), std::string::npos) << m.error();
  }
  const std::string edge = dir.file("edge.wav");
  write_wav(edge, 2'822'400, 1, 2'822'400, WavFormat::Int16, test::sine(1000, 0.5, 2'822'400));
  EXPECT_TRUE(measure_file(edge, kKeepGoing).ok());
}

TEST(Loudness, CancelIsSeenEvery64Blocks) {
  kavro::test::TempDir dir;
  const std::atomic<bool> raised{true};
  // Half a second of 16-bit stereo is well under 64 blocks; ten seconds is
  // well over.
  const std::string short_file = dir.file("short.wav");
  write_wav(short_file, 48000, 2, 24000, WavFormat::Int16, test::sine(1000, 0.5, 48000));
  auto r = measure_file(short_file, raised);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->has_value());
  const std::string long_file = dir.file("long.wav");
  write_wav(long_file, 48000, 2, 480000, WavFormat::Int16, test::sine(1000, 0.5, 48000));
  r = measure_file(long_file, raised);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
}

TEST(Loudness, PushInterleavedConversions) {
  struct Case {
    SampleKind kind;
    std::array<uint8_t, 8> bytes;
    float expected;
  };
  const Case cases[] = {
      {SampleKind::U8, {0}, -1.0F},
      {SampleKind::U8, {192}, 0.5F},
      {SampleKind::U16, {0x00, 0xC0}, 0.5F},
      {SampleKind::U24, {0xFF, 0xFF, 0xFF, 0x7F}, 1.0F},  // clamped to 16,777,215
      {SampleKind::U32, {0x00, 0x00, 0x00, 0x40}, -0.5F},
      {SampleKind::S8, {0x80}, -1.0F},
      {SampleKind::S16, {0x00, 0x40}, 0.5F},
      {SampleKind::S24, {0x00, 0x00, 0x00, 0x01}, 8388607.0F / 8388608.0F},  // clamped
      {SampleKind::S32, {0x00, 0x00, 0x00, 0xC0}, -0.5F},
      {SampleKind::F32, {0x00, 0x00, 0x00, 0x3F}, 0.5F},
      {SampleKind::F64, {0, 0, 0, 0, 0, 0, 0xD0, 0xBF}, -0.25F},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    const void* planes[] = {c.bytes.data()};
    push_interleaved(c.kind, planes, false, 1, 1, 1, out);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_FLOAT_EQ(out[0], c.expected) << static_cast<int>(c.kind);
  }
  // Fewer block channels than meter channels repeat the last; more are
  // dropped. Planar and interleaved blocks give the same frames.
  const int16_t left[] = {16384, -16384};
  const int16_t right[] = {8192, -8192};
  const int16_t inter[] = {16384, 8192, -16384, -8192};
  const void* planar[] = {left, right};
  const void* packed[] = {inter};
  std::vector<float> a;
  std::vector<float> b;
  push_interleaved(SampleKind::S16, planar, true, 2, 2, 3, a);
  push_interleaved(SampleKind::S16, packed, false, 2, 2, 3, b);
  const std::vector<float> want{0.5F, 0.25F, 0.25F, -0.5F, -0.25F, -0.25F};
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
  std::vector<float> mono;
  push_interleaved(SampleKind::S16, planar, true, 2, 2, 1, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.5F, -0.5F}));
}

// FFmpeg's own ebur128 filter is an independent implementation of the same
// standard; both must agree on ordinary material.
TEST(Loudness, AgreesWithFfmpegFilter) {
  kavro::test::TempDir dir;
  const std::string files[] = {dir.file("pink.flac"), dir.file("mix.mp3"), dir.file("noise.wav")};
  ASSERT_TRUE(test::run(
      "ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=c=pink:r=44100:a=0.3:d=8 -ac 2 " +
      test::shell_quote(files[0])));
  ASSERT_TRUE(test::run(
      "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=f=220:d=8,volume=0.4' -f lavfi -i "
      "anoisesrc=c=white:r=44100:a=0.05:d=8 -filter_complex amix=inputs=2 -ac 2 -b:a 192k " +
      test::shell_quote(files[1])));
  write_wav(files[2], 48000, 1, 48000 * 6, WavFormat::Int24, test::noise(0.2));
  const std::regex integrated(R"(I:\s+(-?[0-9.]+) LUFS)");
  const std::regex true_peak(R"(True peak:\s+Peak:\s+(-?[0-9.]+) dBFS)");
  for (const auto& f : files) {
    const auto m = measured(f);
    ASSERT_TRUE(m) << f;
    const std::string out = dir.file("filter.txt");
    ASSERT_TRUE(test::run("ffmpeg -nostdin -hide_banner -i " + test::shell_quote(f) +
                          " -af ebur128=peak=true -f null - 2> " + test::shell_quote(out)));
    const std::string text = kavro::test::read_file(out);
    std::smatch last;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), integrated);
         it != std::sregex_iterator(); ++it) {
      last = *it;
    }
    ASSERT_FALSE(last.empty()) << text;
    EXPECT_NEAR(m->lufs, std::stod(last[1].str()), 0.1) << f;
    // The filter resamples to 48 kHz first and interpolates with a longer
    // filter. On music-like material the peaks agree closely; on white
    // noise up to the Nyquist frequency the true peak depends on the filter
    // (the filter and the standard's 48-tap interpolator differ by 1 dB).
    if (f == files[2]) continue;
    std::smatch peak;
    ASSERT_TRUE(std::regex_search(text, peak, true_peak)) << text;
    EXPECT_NEAR(m->dbtp, std::stod(peak[1].str()), 0.3) << f;
  }
}

}  // namespace
}  // namespace kavro::scan::loudness
