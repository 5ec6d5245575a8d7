/*
 * Opens audio files through File and decodes them through Reader, checking stream facts, sample
 * values, frame positions and cancellation. A File is opened first and then moved into a Reader,
 * which hands out blocks of interleaved floats until one with zero frames marks the end. Most
 * decoding tests go through a helper that gathers those blocks and the error text into one value.
 * Inputs are either stored fixtures or small files built in a temporary folder, so that expected
 * values can be computed. The cancellation and endless-input tests run the blocking calls on other
 * threads and bound the wait.
 */
#include "platform/media/decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/format_ids.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::media {
namespace {

using test::fixture;

struct Decoded {
  std::vector<float> samples;  // interleaved
  uint32_t channels = 0;
  // Stays empty when no block was delivered, which differs from a first block at frame 0. It is
  // negative when encoder priming is delivered.
  std::optional<int64_t> first_frame;
  size_t frames = 0;
  double rate = 0;
  // Empty on success. After a failure in mid-stream the samples gathered before it are still
  // present.
  std::string error;
};

// Failures are returned as text and not asserted, so each test decides what it expects and
// compares with "". The file is opened afresh on each call.
Decoded decode(const std::string& path, const ReaderOptions& options = {}) {
  Decoded out;
  auto file = File::open(path);
  if (!file) {
    out.error = file.error();
    return out;
  }
  // The reader takes over the opened file, so stream facts are asked of the reader from here on.
  auto reader = Reader::open(std::move(file).value(), options);
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  out.rate = reader->sample_rate();
  out.channels = reader->channels();
  for (;;) {
    auto block = reader->next();
    if (!block) {
      out.error = block.error();
      break;
    }
    // A successful block with no frames is the normal end; an error comes as a failed result and
    // is handled above.
    if (block->frames == 0) break;
    EXPECT_EQ(block->channels, out.channels);
    if (!out.first_frame) {
      out.first_frame = block->first_frame;
    } else {
      // Each block must start where the gathered frames end: after a first block of 1000 frames at
      // frame 0, the next has to report 1000. With priming delivered the same sum starts from a
      // negative number.
      EXPECT_EQ(block->first_frame, *out.first_frame + static_cast<int64_t>(out.frames))
          << "blocks must be contiguous";
    }
    // The block holds frames times channels floats, and they are appended before the next block is
    // asked for.
    out.samples.insert(out.samples.end(), block->samples,
                       block->samples + block->frames * block->channels);
    out.frames += block->frames;
  }
  return out;
}

// The ramp fixture: left rises by one step per frame from -32768, right is its negation.
int32_t ramp_sample(int64_t frame, int channel) {
  // The ramp repeats after 65536 frames, so within any shorter file each frame has a value of its
  // own.
  const auto v = static_cast<int32_t>(frame % 65536) - 32768;
  // The right channel is -1 - v because a plain negation of -32768 would not fit 16 bits. Frame 0
  // is -32768 on the left and 32767 on the right.
  return channel == 0 ? v : -1 - v;
}

// ---------------------------------------------------------------------------
// Stream facts

TEST(MediaFile, DescribesAudioStreamsFromHeaders) {
  // The two widths are separate facts and either may be 0: the FLAC files give a raw width and no
  // coded one, the 16-bit WAV the opposite.
  struct Case {
    const char* name;
    const char* format;
    double rate;
    uint32_t channels;
    uint32_t raw_bits;
    uint32_t coded_bits;
    bool is_float;
    uint64_t layout_mask;  // 0: no positioned layout
  };
  // The number of bits set in a mask matches the channel count: 0x60F has bits 0 to 3, 9 and 10,
  // which makes six.
  const std::vector<Case> cases = {
      {"pcm16_44k.wav", "lpcm", 44100, 2, 0, 16, false, 0},
      {"pcm16_44k.aiff", "lpcm", 44100, 2, 0, 16, false, 0},
      {"pcm24_384k.wav", "lpcm", 384000, 2, 24, 24, false, 0x3},
      {"float32_44k.wav", "lpcm", 44100, 2, 0, 32, true, 0x3},
      {"mono16_48k.wav", "lpcm", 48000, 1, 0, 16, false, 0},
      {"pcm24_96k.flac", "flac", 96000, 2, 24, 0, false, 0x3},
      {"pcm24_192k.flac", "flac", 192000, 2, 24, 0, false, 0x3},
      {"flac_51.flac", "flac", 44100, 6, 16, 0, false, 0x3F},
      {"alac.m4a", "alac", 44100, 2, 16, 16, false, 0x3},
      {"aac.m4a", "aac ", 44100, 2, 0, 16, false, 0x3},
      {"mp3.mp3", ".mp3", 44100, 2, 0, 0, false, 0x3},
      {"opus.opus", "opus", 48000, 2, 0, 0, false, 0x3},
      {"vorbis.ogg", "vorb", 44100, 2, 0, 0, false, 0x3},
      // 5.1 with side surrounds: FL FR FC LFE SL SR.
      {"eac3_51.mp4", "ec-3", 48000, 6, 0, 16, false, 0x60F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways of opening must give the same facts, so a caller that reads only headers loses
    // none of them.
    for (bool headers_only : {true, false}) {
      auto file = File::open(fixture(c.name), OpenOptions{.headers_only = headers_only});
      ASSERT_TRUE(file) << file.error();
      ASSERT_EQ(file->audio_streams().size(), 1u);
      const StreamInfo& s = file->audio_streams()[0];
      EXPECT_EQ(format_id_text(s.format_id), c.format);
      EXPECT_EQ(s.sample_rate, c.rate);
      // Equal to the stream rate for all of these formats; DSD, tested below, is where the two
      // differ.
      EXPECT_EQ(s.decoded_rate, c.rate);
      EXPECT_EQ(s.channels, c.channels);
      EXPECT_EQ(s.bits_per_raw_sample, c.raw_bits);
      EXPECT_EQ(s.bits_per_coded_sample, c.coded_bits);
      EXPECT_EQ(s.is_float, c.is_float);
      if (c.layout_mask == 0) {
        EXPECT_FALSE(s.layout.has_value());
      } else {
        ASSERT_TRUE(s.layout.has_value());
        EXPECT_EQ(s.layout->mask, c.layout_mask);
        EXPECT_EQ(s.layout->count, c.channels);
      }
      EXPECT_GT(file->duration_seconds(), 0.0);
    }
  }
}

// The AAC file decodes to 44100 frames at 44100 Hz, so 1.0 second leaves out its 1024 priming
// frames. Counting them would add about 0.023 seconds, far beyond the tolerance.
TEST(MediaFile, DurationComesFromTheContainer) {
  struct Case {
    const char* name;
    double seconds;
  };
  for (const auto& c :
       std::vector<Case>{{"pcm16_44k.wav", 0.5}, {"pcm24_96k.flac", 0.5}, {"aac.m4a", 1.0}}) {
    auto file = File::open(fixture(c.name));
    ASSERT_TRUE(file) << c.name << ": " << file.error();
    EXPECT_NEAR(file->duration_seconds(), c.seconds, 1e-6) << c.name;
  }
}

TEST(MediaFile, OpusReportsItsPriming) {
  auto file = File::open(fixture("opus.opus"));
  ASSERT_TRUE(file) << file.error();
  // At 48000 Hz these 312 frames are 6.5 milliseconds.
  EXPECT_EQ(file->audio_streams()[0].initial_padding, 312);
}

// Eight one-bit samples become one decoded sample, so 2822400 / 8 gives the 352800 rate and 32768
// / 8 gives the 4096 frames.
TEST(MediaFile, DsdReportsTheOneBitRateAndDecodesAtAnEighth) {
  test::TempDir dir;
  const auto path = dir.file("idle.dsf");
  test::write_file(path, test::dsf_file(2822400, 2, 0x69));  // the DSD idle pattern
  auto file = File::open(path);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->audio_streams().size(), 1u);
  const StreamInfo& s = file->audio_streams()[0];
  EXPECT_EQ(format_id_text(s.format_id), "DSD ");
  EXPECT_EQ(s.sample_rate, 2822400.0);
  EXPECT_EQ(s.decoded_rate, 352800.0);
  EXPECT_EQ(s.channels, 2u);

  const Decoded d = decode(path);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.rate, 352800.0);
  EXPECT_EQ(d.frames, 4096u);  // 32768 one-bit samples per channel
}

TEST(MediaFile, FileWithoutAudioHasNoStreamsAndCannotBeDecoded) {
  // Opening succeeds because the container itself is valid; the lack of audio becomes an error
  // only when a reader is asked for.
  auto file = File::open(fixture("video_only.mp4"), OpenOptions{.headers_only = true});
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->audio_streams().empty());
  auto reader = Reader::open(std::move(file).value());
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "cannot decode: no audio stream");
}

TEST(MediaFile, OpenFailuresSayWhy) {
  test::TempDir dir;
  test::write_file(dir.path() / "empty.wav", "");
  test::write_file(dir.path() / "text.wav", std::string(4096, 'x'));
  // As a C string this path would end at "a", a different file, so it has to be refused before it
  // reaches the system.
  const std::string path_with_nul = dir.file("a") + std::string(1, '\0') + "b.wav";
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir.file("missing.wav"), "cannot open file: No such file or directory"},
      {dir.path().string(), "cannot open file: Is a directory"},
      {dir.file("empty.wav"), "cannot open container: Invalid data found when processing input"},
      {dir.file("text.wav"), "cannot open container: Invalid data found when processing input"},
      {path_with_nul, "cannot open file: path contains a nul byte"},
  };
  for (const auto& c : cases) {
    auto file = File::open(c.path);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error(), c.error) << c.path;
  }
}

TEST(MediaFile, PathsAreNeverTakenForUrls) {
  // With FFmpeg's protocols this name would mean "the standard input".
  auto file = File::open("pipe:0");
  ASSERT_FALSE(file);
  // The message shows that the name was looked up as a relative path in the file system.
  EXPECT_EQ(file.error(), "cannot open file: No such file or directory");
}

// ---------------------------------------------------------------------------
// Decoding

TEST(MediaReader, IntegerPcmConvertsExactly) {
  // Float output must be sample / 2^(bits-1) with no rounding at all.
  test::TempDir dir;
  struct Case {
    uint16_t bits;
    std::vector<int32_t> samples;
    // Two to the power of bits - 1, so the most negative value maps to exactly -1.0: -32768 /
    // 32768 for 16 bits.
    double scale;
  };
  // Each row has zero, the smallest steps and both extremes. The lowest 32-bit value is written as
  // a subtraction because 2147483648 does not fit an int before the sign is applied.
  const std::vector<Case> cases = {
      {16, {0, 1, -1, 32767, -32768, 12345, -23456, 2}, 32768.0},
      {24, {0, 1, -1, 8388607, -8388608, 1234567, -7654321, 5}, 8388608.0},
      {32, {0, 1, -1, 2147483647, -2147483647 - 1, 1 << 30, -(1 << 20), 256}, 2147483648.0},
      {8, {0, 1, -1, 127, -128, 64, -64, 3}, 128.0},
  };
  // Two channels, and 128 (an object-audio master: wider than FFmpeg's
  // resampler takes, so converted by our own code).
  for (const uint16_t channels : {2, 128}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.bits << " bits, " << channels << " channels");
      std::vector<int32_t> samples;
      // The eight values repeat until there are four frames: one copy for 2 channels, 64 copies
      // for 128 channels. Both fill whole frames.
      while (samples.size() < channels * 4)
        samples.insert(samples.end(), c.samples.begin(), c.samples.end());
      const auto path =
          dir.file("pcm" + std::to_string(c.bits) + "x" + std::to_string(channels) + ".wav");
      test::write_file(path, test::wav_pcm(44100, channels, c.bits, samples));
      const Decoded d = decode(path);
      ASSERT_EQ(d.error, "");
      ASSERT_EQ(d.channels, channels);
      ASSERT_EQ(d.samples.size(), samples.size());
      // The quotient is taken in double and rounded to float once. At 32 bits 2147483647 /
      // 2147483648 therefore becomes exactly 1.0f, while values of up to 24 bits stay exact.
      for (size_t i = 0; i < samples.size(); ++i) {
        // 32-bit values round to float like any float conversion of the quotient.
        EXPECT_EQ(d.samples[i], static_cast<float>(samples[i] / c.scale)) << "sample " << i;
      }
    }
  }
}

TEST(MediaReader, LosslessFixturesDecodeToTheSourceValues) {
  for (const char* name : {"ramp16_44k.wav", "ramp16_44k.flac"}) {
    SCOPED_TRACE(name);
    const Decoded d = decode(fixture(name));
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.channels, 2u);
    // With 22050 frames the ramp never wraps, so a lost, repeated or shifted frame changes the
    // values checked below.
    ASSERT_EQ(d.frames, 22050u);
    EXPECT_EQ(d.first_frame, 0);
    for (size_t i = 0; i < d.frames; ++i) {
      for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(d.samples[i * 2 + c], ramp_sample(static_cast<int64_t>(i), c) / 32768.0f)
            << "frame " << i;
      }
    }
  }
}

TEST(MediaReader, FloatPcmPassesThroughBitForBit) {
  test::TempDir dir;
  // The values include both zeros, one beyond full scale that must not be clipped, and one tiny
  // enough to vanish in any integer conversion.
  const std::vector<float> samples = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, 1e-30f, -0.333f, 0.25f};
  const auto path = dir.file("float.wav");
  test::write_file(path, test::wav_float(48000, 2, samples));
  const Decoded d = decode(path);
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.samples.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // The sign is compared separately because -0.0f == 0.0f is true.
    EXPECT_EQ(std::signbit(d.samples[i]), std::signbit(samples[i])) << i;
    EXPECT_EQ(d.samples[i], samples[i]) << i;
  }
}

TEST(MediaReader, KeepsChannelCountAndFileOrder) {
  // Six channels, each holding its own constant: any reordering or mixing shows.
  test::TempDir dir;
  const int channels = 6;
  std::vector<int32_t> samples;
  for (int i = 0; i < 100; ++i) {
    // Channels hold 1000 to 6000 in file order, so a value tells which channel it came from.
    for (int c = 0; c < channels; ++c) samples.push_back(1000 * (c + 1));
  }
  const auto six = dir.file("six.wav");
  test::write_file(six, test::wav_pcm(48000, channels, 16, samples));
  const auto mono = dir.file("mono.wav");
  // One channel must stay one channel: a reader that widened mono to stereo would fail the channel
  // check below.
  test::write_file(mono, test::wav_pcm(48000, 1, 16, std::vector<int32_t>(100, -4000)));

  const Decoded d6 = decode(six);
  ASSERT_EQ(d6.error, "");
  ASSERT_EQ(d6.channels, 6u);
  for (size_t i = 0; i < d6.samples.size(); ++i) {
    // The index modulo 6 gives the channel back: sample 8 belongs to channel 2 and must be 3000 /
    // 32768.
    ASSERT_EQ(d6.samples[i], 1000.0f * static_cast<float>(i % channels + 1) / 32768.0f) << i;
  }
  const Decoded d1 = decode(mono);
  ASSERT_EQ(d1.error, "");
  EXPECT_EQ(d1.channels, 1u);
  EXPECT_EQ(d1.frames, 100u);
}

// The lossy formats carry extra frames at the start and end, and the default options must remove
// both. Frame 0 is then the first frame of the source.
TEST(MediaReader, GaplessDecodesHaveTheSourceFrameCount) {
  struct Case {
    const char* name;
    size_t frames;  // frames the encoder was given
  };
  const std::vector<Case> cases = {
      {"pcm16_44k.wav", 22050},  {"pcm16_44k.aiff", 22050}, {"ramp16_44k.flac", 22050},
      {"pcm24_384k.wav", 15360}, {"alac.m4a", 44100},       {"flac_51.flac", 44100},
      {"aac.m4a", 44100},        {"mp3.mp3", 44100},        {"opus.opus", 48000},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(fixture(c.name));
    EXPECT_EQ(d.error, "") << c.name;
    EXPECT_EQ(d.frames, c.frames) << c.name;
    EXPECT_EQ(d.first_frame, 0) << c.name;
  }
}

TEST(MediaReader, WithoutGaplessTrimmingThePrimingIsDelivered) {
  struct Case {
    const char* name;
    int64_t priming;
  };
  // The AAC encoder primes 1024 frames; LAME's delay plus the decoder's 529.
  for (const auto& c : std::vector<Case>{{"aac.m4a", 1024}, {"mp3.mp3", 1105}}) {
    const Decoded raw = decode(fixture(c.name), ReaderOptions{.gapless = false});
    EXPECT_EQ(raw.error, "") << c.name;
    // Priming is numbered below zero, so frame 0 means the same source frame whether trimming is
    // on or off.
    EXPECT_EQ(raw.first_frame, -c.priming) << c.name;
    // For AAC more than 44100 + 1024 = 45124 frames must arrive.
    EXPECT_GT(raw.frames, 44100u + static_cast<size_t>(c.priming)) << c.name;  // end padding too
  }
}

TEST(MediaReader, StartsExactlyAtTheRequestedFrame) {
  const std::vector<double> starts = {0.0, 1.0 / 44100, 0.1, 0.2345, 0.31, 0.4999};
  for (const char* name : {"ramp16_44k.wav", "ramp16_44k.flac"}) {
    for (double t : starts) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(t));
      // A start between two frames is rounded down: 0.2345 seconds is 10341.45 frames, so decoding
      // starts at 10341 and 11709 frames remain.
      const auto first = static_cast<int64_t>(std::floor(t * 44100));
      const Decoded d = decode(fixture(name), ReaderOptions{.start_seconds = t});
      ASSERT_EQ(d.error, "");
      EXPECT_EQ(d.first_frame, first);
      ASSERT_EQ(d.frames, static_cast<size_t>(22050 - first));
      // Values prove the position independently of the reported frame number.
      EXPECT_EQ(d.samples[0], ramp_sample(first, 0) / 32768.0f);
      EXPECT_EQ(d.samples[1], ramp_sample(first, 1) / 32768.0f);
      // The last sample is the right channel of frame 22049, which shows that a later start leaves
      // the end of the file unchanged.
      EXPECT_EQ(d.samples.back(), ramp_sample(22049, 1) / 32768.0f);
    }
  }
}

TEST(MediaReader, LossyStartMatchesADecodeFromTheBeginning) {
  struct Case {
    const char* name;
    double start;
  };
  const std::vector<Case> cases = {
      {"aac.m4a", 0.5},   {"aac.m4a", 0.0123}, {"mp3.mp3", 0.5},   {"mp3.mp3", 0.777},
      {"opus.opus", 0.5}, {"opus.opus", 0.9},  {"alac.m4a", 0.61}, {"flac_51.flac", 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.start));
    const Decoded whole = decode(fixture(c.name));
    ASSERT_EQ(whole.error, "");
    const Decoded part = decode(fixture(c.name), ReaderOptions{.start_seconds = c.start});
    ASSERT_EQ(part.error, "");
    // The decoded rate is used because the fixtures differ: half a second is frame 22050 in the
    // AAC file and 24000 in the Opus file.
    const auto first = static_cast<int64_t>(std::floor(c.start * whole.rate));
    EXPECT_EQ(part.first_frame, first);
    ASSERT_EQ(part.frames, whole.frames - static_cast<size_t>(first));
    // After the pre-roll the decoder state matches; a one-frame offset of the
    // test tones would differ by several hundredths.
    const size_t ch = whole.channels;
    float worst = 0;
    // Only the first 4096 frames are compared, since a decoder started without enough earlier data
    // would be wrong there. The offset first * ch finds the same frame in the full decode.
    for (size_t i = 0; i < std::min<size_t>(part.frames, 4096) * ch; ++i) {
      worst = std::max(
          worst, std::fabs(part.samples[i] - whole.samples[static_cast<size_t>(first) * ch + i]));
    }
    EXPECT_LT(worst, 1e-3f);
  }
}

// 0.5 seconds is frame 22050, one past the last, so even the exact end yields no frames. Neither
// start is an error.
TEST(MediaReader, StartAtOrPastTheEndDeliversNothing) {
  for (double t : {0.5, 3.0}) {
    const Decoded d = decode(fixture("ramp16_44k.flac"), ReaderOptions{.start_seconds = t});
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.frames, 0u) << t;
  }
}

TEST(MediaReader, TruncatedFileDeliversTheFramesItHas) {
  test::TempDir dir;
  std::vector<int32_t> samples(2 * 1000, 1234);
  std::string bytes = test::wav_pcm(44100, 2, 16, samples);
  // That is 2446 bytes, while the header still announces 1000 frames. The incomplete last frame
  // must be dropped without an error.
  bytes.resize(44 + 4 * 600 + 2);  // 600 whole frames and half of one
  const auto path = dir.file("cut.wav");
  test::write_file(path, bytes);
  const Decoded d = decode(path);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.frames, 600u);
}

TEST(MediaReader, ChoosesTheRequestedStream) {
  auto file = File::open(fixture("pcm16_44k.wav"));
  ASSERT_TRUE(file);
  // The file has a single stream, so asking for index 3 must fail and not fall back to the stream
  // that exists.
  auto reader = Reader::open(std::move(file).value(), ReaderOptions{.stream_index = 3});
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "cannot decode: no audio stream 3");
}

// ---------------------------------------------------------------------------
// Cancellation

TEST(MediaCancel, RaisedFlagStopsAnOpen) {
  // The flag is raised before the open starts, so even a small file that could be read at once
  // must be refused.
  std::atomic<bool> cancel{true};
  auto file = File::open(fixture("pcm16_44k.wav"), OpenOptions{.cancel = &cancel});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), kCancelled);
}

TEST(MediaCancel, ReaderCancelStopsDecoding) {
  auto file = File::open(fixture("flac_51.flac"));
  ASSERT_TRUE(file);
  auto reader = Reader::open(std::move(file).value());
  ASSERT_TRUE(reader);
  // One block is taken first so that the cancel meets a reader that is already decoding.
  auto first = reader->next();
  ASSERT_TRUE(first);
  EXPECT_GT(first->frames, 0u);
  reader->cancel();
  auto next = reader->next();
  ASSERT_FALSE(next);
  // Cancellation is reported as an error, so it cannot be mistaken for the zero-frame block at the
  // end of a stream.
  EXPECT_EQ(next.error(), kCancelled);
}

TEST(MediaCancel, BlockedReadReturnsWhenCancelledFromAnotherThread) {
  // A FIFO whose writer falls silent after the first part of a WAV: the open
  // or the decode waits for bytes that never arrive until the caller's flag
  // goes up on another thread.
  struct Case {
    const char* where;
    size_t bytes_sent;
    bool frames_expected;
  };
  // The second case sends ten seconds: 3 bytes times 8000 frames times 10, plus a 44-byte header,
  // or 240044 bytes. That covers the five seconds read while opening and leaves some to decode;
  // 1000 bytes do not.
  const std::vector<Case> cases = {
      {"blocked while opening", 1000, false},
      // Opening a stream that cannot seek reads its first five seconds.
      {"blocked while decoding", 44 + 3 * 8000 * 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    test::TempDir dir;
    const auto fifo = dir.file("stream.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening for both reading and writing keeps a write end in place, so the decoder's own open
    // does not wait and its reads block instead of seeing the end of the file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never blocks on Linux
    ASSERT_GE(writer, 0);
    // All bytes are written before the decoding thread exists, so the pipe must hold them at once;
    // a smaller one would block that write for ever.
    ASSERT_GE(::fcntl(writer, F_SETPIPE_SZ, 512 * 1024), static_cast<int>(c.bytes_sent));
    // The header announces far more samples than will be written.
    std::string bytes = test::wav_pcm(8000, 1, 24, std::vector<int32_t>(200000, 100));
    // The header promises 200000 samples of 3 bytes, 600000 in all, so the decoder has reason to
    // wait for more in both cases.
    bytes.resize(c.bytes_sent);
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    std::atomic<bool> cancel{false};
    std::atomic<size_t> frames{0};
    std::promise<std::string> outcome;
    // Every way out of this thread sets the outcome exactly once and returns. A second set on the
    // same promise would throw.
    std::thread decoding([&] {
      auto file = File::open(fifo, OpenOptions{.cancel = &cancel});
      if (!file) return outcome.set_value(file.error());
      auto reader = Reader::open(std::move(file).value());
      if (!reader) return outcome.set_value(reader.error());
      for (;;) {
        auto block = reader->next();
        if (!block) return outcome.set_value(block.error());
        if (block->frames == 0) return outcome.set_value("end of stream");
        frames += block->frames;
      }
    });
    auto result = outcome.get_future();
    // Stuck waiting for input, not finished.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The flag was given to the open, yet it must also stop a read made later by the reader that
    // took over the file.
    cancel = true;
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), kCancelled);
    decoding.join();
    // The frame count tells where the thread was stuck: none if it was still opening, some if
    // decoding had begun.
    EXPECT_EQ(frames.load() > 0, c.frames_expected);
    ::close(writer);
  }
}

TEST(MediaOpen, AnInputThatNeverEndsIsGivenUpWithinItsBounds) {
  // A device behind an audio name, and a pipe whose writer never pauses:
  // the container probe would read for ever.
  test::TempDir dir;
  const std::string zero = dir.file("zero.mp3");
  const std::string noise = dir.file("noise.wav");
  const std::string noise_mp3 = dir.file("noise.mp3");
  std::filesystem::create_symlink("/dev/zero", zero);
  std::filesystem::create_symlink("/dev/urandom", noise);
  std::filesystem::create_symlink("/dev/urandom", noise_mp3);
  const std::string fifo = dir.file("fed.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Non-blocking mode makes a write to a full pipe fail at once, so the feeder gets back to its
  // stop flag. A blocking write could keep the join below waiting for ever.
  const int writer =
      ::open(fifo.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);  // never blocks on Linux
  ASSERT_GE(writer, 0);
  std::atomic<bool> stop_feeding{false};
  std::thread feeder([&] {
    const std::string zeros(64 * 1024, '\0');
    while (!stop_feeding.load()) {
      // A full pipe gives a negative result; the short sleep keeps the feeder from spinning until
      // there is room.
      if (::write(writer, zeros.data(), zeros.size()) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // Random bytes may happen to hold what looks like a stream; an answer in
  // time is all that is asked of them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {zero, true}, {noise, false}, {noise_mp3, false}, {fifo, true}};
  for (const auto& [path, must_fail] : cases) {
    SCOPED_TRACE(path);
    // The thread is detached and may outlive this round if the wait times out, so it shares
    // ownership of the promise and has its own copy of the path.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    std::thread([path, done] {
      auto file = File::open(path);
      done->set_value(file ? std::string("opened") : file.error());
    }).detach();
    // Waiting on the future turns an open that never returns into a test failure after 60 seconds.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "still reading";
    const std::string result = answer.get();
    if (must_fail) {
      EXPECT_NE(result, "opened");
    }
  }
  // The feeder is stopped and joined before the descriptor is closed, since it writes to it until
  // then.
  stop_feeding = true;
  feeder.join();
  ::close(writer);
}

}  // namespace
}  // namespace kavro::media
