/*
 * Probes audio files and checks the format id, channel count, sample rate and sample width that
 * come back. The same facts are read as text from the C entry point, as a JSON value, and as typed
 * fields, while the last test feeds in-memory stream descriptions straight to the formatter. Most
 * inputs are fixture files; the broken ones are written to a temporary directory. A file that
 * cannot be understood still counts as success and yields a fallback description, whereas a NUL
 * byte inside the path is an error.
 */
#include "kavro-engine/src/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kavro-engine/native/json_text.hpp"
#include "platform/media/format_ids.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::engine {
namespace {

using test::fixture;

// Copies the text before handing the buffer back, so no caller ever holds the raw pointer. A null
// result fails the test but does not stop it: the caller then compares an empty string.
std::string native_probe(const char* path) {
  char* raw = atmos_probe_file_info(path);
  EXPECT_NE(raw, nullptr);
  std::string text = raw ? raw : "";
  free_audio_devices_json(raw);
  return text;
}

TEST(FileProbe, ReportsCodecChannelsAndRateOfEachFormat) {
  struct Case {
    const char* name;
    const char* format_id;
    uint32_t channels;
    // Empty means that no rate may be reported at all, which is not the same as a rate of 0.
    std::optional<double> rate;
  };
  const std::vector<Case> cases = {
      {"pcm16_44k.wav", "lpcm", 2, 44100},
      {"pcm16_44k.aiff", "lpcm", 2, 44100},
      {"mono16_48k.wav", "lpcm", 1, 48000},
      {"pcm24_384k.wav", "lpcm", 2, 384000},
      {"pcm24_96k.flac", "flac", 2, 96000},
      {"pcm24_192k.flac", "flac", 2, 192000},
      {"flac_51.flac", "flac", 6, 44100},
      {"alac.m4a", "alac", 2, 44100},
      {"aac.m4a", "aac ", 2, 44100},
      {"mp3.mp3", ".mp3", 2, 44100},
      {"opus.opus", "opus", 2, 48000},
      // Vorbis has no format id of its own; what the stream says is still reported.
      {"vorbis.ogg", "vorb", 2, 44100},
      {"eac3_51.mp4", "ec-3", 6, 48000},
      // Cover pictures are not audio streams.
      {"tagged.mp3", ".mp3", 2, 44100},
      {"tagged_aac.m4a", "aac ", 2, 44100},
      {"tagged.flac", "flac", 2, 96000},
      // No audio stream: the fallback, which is no error.
      {"video_only.mp4", "????", 0, std::nullopt},
      {"cover.png", "????", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = probe_file_info(fixture(c.name));
    // The lines below dereference the result, so a failed probe has to end the test here; the
    // error text is only read on that path.
    ASSERT_TRUE(info) << c.name << ": " << info.error();
    EXPECT_EQ(info->format_id, c.format_id) << c.name;
    EXPECT_EQ(info->channels, c.channels) << c.name;
    EXPECT_EQ(info->sample_rate, c.rate) << c.name;
  }
}

TEST(FileProbe, HeAacKeepsACodeOfItsOwn) {
  const auto path = test::fixture_dir() / "he_aac.m4a";
  // The fixture can be absent on some machines, so its absence skips the test instead of failing
  // it.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "this ffmpeg has no HE-AAC encoder";
  auto info = probe_file_info(path.string());
  ASSERT_TRUE(info) << info.error();
  // Plain AAC is expected as "aac " in the table above, so folding both kinds into one code would
  // fail here.
  EXPECT_EQ(info->format_id, "aach");
}

TEST(FileProbe, UnreadableFilesGiveTheFallbackNotAnError) {
  test::TempDir dir;
  test::write_file(dir.path() / "empty.flac", "");
  test::write_file(dir.path() / "noise.mp3", std::string(3000, '\x5a'));
  // Raw-stream readers chosen by the name alone find no stream in these.
  test::write_file(dir.path() / "noise.flac", std::string(3000, '\x5a'));
  test::write_file(dir.path() / "empty.ac3", "");
  // A name that is not UTF-8 is refused even though the file is fine.
  const std::string not_utf8 = dir.file("\xff\xfe.wav");
  std::filesystem::copy_file(fixture("pcm16_44k.wav"), not_utf8);
  // Besides the files written above, the list holds a path that does not exist and the directory
  // itself. Each goes through both the C call and the typed one, which must agree on the fallback.
  for (const std::string& path : {dir.file("missing.wav"), dir.file("empty.flac"), dir.file("noise.mp3"),
                                  dir.file("noise.flac"), dir.file("empty.ac3"), dir.path().string(), not_utf8}) {
    EXPECT_EQ(native_probe(path.c_str()), kProbeFallbackJson) << path;
    auto info = probe_file_info(path);
    ASSERT_TRUE(info) << path;
    EXPECT_EQ(info->format_id, "????");
    EXPECT_EQ(info->channels, 0u);
    EXPECT_FALSE(info->sample_rate.has_value());
  }
  // Spelled out instead of using the constant, which pins the text itself. It has no sampleRate
  // key, in line with the empty rate checked above.
  EXPECT_EQ(native_probe(nullptr), R"({"formatID":"????","channels":0})");
}

TEST(FileProbe, PathWithNulByteIsRefusedWithItsPosition) {
  // The NUL is appended as a character because a literal converted from a C string would end at
  // it. "/tmp/a" fills indices 0 to 5, so the reported position is 6, counted from zero.
  const std::string path = std::string("/tmp/a") + '\0' + "b.wav";
  auto info = probe_file_info(path);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "nul byte found in provided data at position: 6");
  auto raw = probe_raw_json(std::string(1, '\0'));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), "nul byte found in provided data at position: 0");
}

TEST(FileProbe, NativeJsonCarriesWidthAndFloatFlag) {
  test::TempDir dir;
  const auto dsd = dir.file("tone.dsf");
  // 5644800 is 128 times 44100, the rate the last table row expects back unchanged.
  test::write_file(dsd, test::dsf_file(5644800, 2, 0x69));
  struct Case {
    std::string path;
    const char* format_id;
    double rate;
    unsigned bits;
    bool is_float;
  };
  const std::vector<Case> cases = {
      {fixture("pcm16_44k.wav"), "lpcm", 44100, 16, false},
      {fixture("pcm16_44k.aiff"), "lpcm", 44100, 16, false},
      {fixture("pcm24_384k.wav"), "lpcm", 384000, 24, false},
      {fixture("float32_44k.wav"), "lpcm", 44100, 32, true},
      // Compressed samples have no width until decoded.
      {fixture("pcm24_96k.flac"), "flac", 96000, 0, false},
      {fixture("aac.m4a"), "aac ", 44100, 0, false},
      // DSD reports its 1-bit rate: DSD128.
      {dsd, "DSD ", 5644800, 1, false},
  };
  for (const auto& c : cases) {
    auto j = probe_raw_json(c.path);
    ASSERT_TRUE(j) << c.path << ": " << j.error();
    EXPECT_EQ((*j)["formatID"], c.format_id) << c.path;
    // Every row is a two-channel file, so the count needs no column of its own.
    EXPECT_EQ((*j)["channels"], 2) << c.path;
    EXPECT_EQ((*j)["sampleRate"], c.rate) << c.path;
    EXPECT_EQ((*j)["bitsPerChannel"], c.bits) << c.path;
    EXPECT_EQ((*j)["isFloat"], c.is_float) << c.path;
  }
}

TEST(FileProbe, StreamDescriptionRules) {
  // The stream's own count is 0 while the layout says 6, so the 6 expected below can only come
  // from the layout.
  media::StreamInfo six_by_layout;
  six_by_layout.format_id = media::kFormatEac3;
  six_by_layout.sample_rate = 48000;
  six_by_layout.channels = 0;
  six_by_layout.layout = media::ChannelLayout{0x60F, 6};

  // With the layout dropped from the copy, neither source of a count is left and 0 is reported.
  media::StreamInfo unnamed_channels = six_by_layout;
  unnamed_channels.layout.reset();

  media::StreamInfo odd_code = six_by_layout;
  // Read from the top byte down, 6C 70 63 are the letters and 01 is unprintable, so the expected
  // id is "lpc?".
  odd_code.format_id = 0x6C706301;  // "lpc" and a control byte
  odd_code.channels = 2;  // a count of its own wins over the layout's

  struct Case {
    const char* what;
    const media::StreamInfo* stream;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"channels from the layout", &six_by_layout,
       {{"formatID", "ec-3"}, {"channels", 6}, {"sampleRate", 48000.0}, {"bitsPerChannel", 0}, {"isFloat", false}}},
      {"no count and no layout", &unnamed_channels,
       {{"formatID", "ec-3"}, {"channels", 0}, {"sampleRate", 48000.0}, {"bitsPerChannel", 0}, {"isFloat", false}}},
      {"unprintable format id byte", &odd_code,
       {{"formatID", "lpc?"}, {"channels", 2}, {"sampleRate", 48000.0}, {"bitsPerChannel", 0}, {"isFloat", false}}},
  };
  for (const auto& c : cases) {
    // Comparing parsed values ignores key order and number spelling, yet an extra or missing key
    // still fails.
    EXPECT_EQ(nlohmann::json::parse(probe_json_for(c.stream)), c.expected) << c.what;
  }
  EXPECT_EQ(probe_json_for(nullptr), kProbeFallbackJson);
}

}  // namespace
}  // namespace kavro::engine
