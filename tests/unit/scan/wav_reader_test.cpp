// The WAV chunk reader on byte-built RIFF files: the chunk walk, the "fmt "
// checks, the duration, the "id3 " chunk and the error texts.
#include "src/scan/wav_reader.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tests/unit/scan/byte_builders.hpp"

namespace kavro::scan {
namespace {

using test::Id3Builder;
using test::WavBuilder;

// Runs the chunk reader over RIFF bytes held in memory, so a test can state sizes that disagree
// with what follows them. WavBuilder lays out the chunks and this helper wraps the result in a
// MemorySource. The tests then look at the returned track or error text. Most leave the path at
// its default, and those that compare error texts pass their own. Two tests use the overload that
// takes a file path, for a missing file and for a full read from disk.
Result<ExtractedTrack> read_bytes(const std::string& bytes, std::string_view path = "mem.wav") {
  MemorySource source(bytes);
  return extract_wav_chunks(source, path);
}

// A "data" chunk header claiming `size` bytes that the walk never reads.
WavBuilder& claimed_data(WavBuilder& b, uint32_t size) { return b.raw_chunk("data", size, ""); }

TEST(WavChunks, DurationIsDataSizeOverByteRate) {
  WavBuilder b;
  b.fmt(2, 44100, 16);
  // The RIFF size counts "WAVE" (4), the whole fmt chunk (8 + 16) and the data header (8) plus the
  // claimed body. At 44100 * 4 = 176400 bytes a second, 1764000 bytes are 10 seconds, although no
  // sample is present.
  claimed_data(b, 1'764'000).riff_size(4 + 24 + 8 + 1'764'000);
  const auto t = read_bytes(b.build());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_DOUBLE_EQ(t->duration, 10.0);
  EXPECT_EQ(t->sample_rate, 44100u);
  EXPECT_EQ(t->channels, 2u);
  EXPECT_EQ(t->bit_depth, 16u);
  EXPECT_FALSE(t->format_id.has_value());  // left to extract(), which asks the engine
}

TEST(WavChunks, FmtChecks) {
  struct Case {
    const char* name;
    WavBuilder wav;
    bool ok;
  };
  // An align or byte rate of -1 lets the builder fill in a consistent value, so a case spoils only
  // the fields it names. The small data chunk keeps the rest of the file ordinary.
  const auto fmt = [](uint16_t ch, uint32_t rate, uint16_t bits, int align = -1, int64_t byte_rate = -1) {
    WavBuilder b;
    b.fmt(ch, rate, bits, align, byte_rate).chunk("data", std::string(8, '\0'));
    return b;
  };
  // Block align must equal channels * bits / 8 and byte rate must equal rate * align: 4 and 176400
  // for the first case. The "0 bits" case passes 0 for both so that the formula holds and the bit
  // depth alone is refused. The last two cases show that the later fmt chunk decides, whichever
  // way it goes.
  const std::vector<Case> cases = {
      {"stereo 16-bit", fmt(2, 44100, 16), true},
      {"block align 3 for 2 x 16 bits", fmt(2, 44100, 16, 3), false},
      {"byte rate off by one", fmt(2, 44100, 16, -1, 176401), false},
      {"0 channels", fmt(0, 44100, 16), false},
      {"64 channels", fmt(64, 48000, 16), true},
      {"65 channels", fmt(65, 48000, 16), false},
      {"rate 0", fmt(2, 0, 16), false},
      {"3.072 MHz", fmt(1, 3'072'000, 8), true},
      {"above 3.072 MHz", fmt(1, 3'072'001, 8), false},
      {"0 bits", fmt(2, 44100, 0, 0, 0), false},
      {"64 bits", fmt(1, 8000, 64), true},
      {"65 bits", fmt(1, 8000, 65), false},
      // 20 bits in 3-byte containers do not fit the formula.
      {"20-bit", fmt(2, 48000, 20, 6, 48000 * 6), false},
      {"fmt shorter than 16 bytes", WavBuilder().chunk("fmt ", std::string(14, '\x01')), false},
      {"no fmt", WavBuilder().chunk("data", "abcd"), false},
      {"valid then invalid", WavBuilder().fmt(2, 44100, 16).fmt(2, 44100, 16, 3), false},
      {"invalid then valid", WavBuilder().fmt(2, 44100, 16, 3).fmt(2, 44100, 16), true},
  };
  for (const auto& c : cases) {
    const auto t = read_bytes(c.wav.build(), "/music/x.wav");
    EXPECT_EQ(t.ok(), c.ok) << c.name;
    // EXPECT_EQ does not end the test, so the error is read only when there is one.
    if (!c.ok && !t.ok()) {
      EXPECT_EQ(t.error(), "wav fallback: no parseable fmt chunk: /music/x.wav") << c.name;
    }
  }
}

TEST(WavChunks, MissingDataChunkGivesZeroDuration) {
  const auto t = read_bytes(WavBuilder().fmt(2, 44100, 16).build());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->duration, 0.0);
}

TEST(WavChunks, AnOddChunkIsFollowedByItsPadByte) {
  // Without the pad byte the walk would look for the next header one byte
  // early and never find "fmt ".
  const auto padded = read_bytes(WavBuilder().chunk("junk", "abc", /*pad=*/true).fmt(1, 8000, 8).build());
  EXPECT_TRUE(padded.ok());
  // The reader skips a pad byte after the 3-byte body whether or not one was written, so here it
  // lands on the "m" of "fmt " and never recognises the chunk.
  const auto unpadded = read_bytes(WavBuilder().chunk("junk", "abc", /*pad=*/false).fmt(1, 8000, 8).build());
  EXPECT_FALSE(unpadded.ok());
}

TEST(WavChunks, TheWalkStopsAtTheRiffSize) {
  WavBuilder b;
  b.chunk("junk", std::string(16, 'x')).fmt(2, 44100, 16);
  // The size counts from byte 8, so the walk ends at 28 + 8 = 36, exactly where the fmt chunk
  // begins.
  b.riff_size(4 + 8 + 16);  // the fmt chunk lies past the RIFF size
  EXPECT_FALSE(read_bytes(b.build()).ok());

  WavBuilder over;
  over.fmt(2, 44100, 16).raw_chunk("junk", 1000, "");  // ends past RIFF size + 8
  EXPECT_TRUE(read_bytes(over.build()).ok());
}

TEST(WavChunks, LaterChunksOverwriteEarlierOnesAndOversizedFmtIsSkipped) {
  WavBuilder b;
  // The second data chunk alone gives 176400 / 176400 = 1 second. Keeping the first would give
  // almost 0, and adding both would come out just above 1.
  b.fmt(2, 44100, 16).chunk("data", std::string(4, '\0')).chunk("data", std::string(176400, '\0'));
  // A "fmt " chunk over 1 MiB is not read, so the earlier verdict stands.
  b.raw_chunk("fmt ", kMaxWavFmtSize + 2, "").riff_size(0x7FFFFFFF);
  const auto t = read_bytes(b.build());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_DOUBLE_EQ(t->duration, 1.0);
}

TEST(WavChunks, AFmtChunkCutShortKeepsTheEarlierVerdict) {
  WavBuilder b;
  // Only 20 of the promised 100 bytes exist, all zero. Had they been parsed, 0 channels would have
  // failed the read, so success shows they were ignored. The large RIFF size keeps the second
  // chunk within the walk.
  b.fmt(2, 44100, 16).raw_chunk("fmt ", 100, std::string(20, '\0')).riff_size(0x7FFFFFFF);
  EXPECT_TRUE(read_bytes(b.build()).ok());
}

TEST(WavChunks, ReadsOnlyALowerCaseId3Chunk) {
  // "(9)" is an ID3v1 genre number, which the reader turns into the name "Metal".
  const std::string tag = Id3Builder(3).text("TIT2", "Chunk Title").text("TCON", "(9)").build();
  const auto lower = read_bytes(WavBuilder().fmt(2, 44100, 16).chunk("id3 ", tag).build());
  ASSERT_TRUE(lower.ok()) << lower.error();
  EXPECT_EQ(lower->title, "Chunk Title");
  EXPECT_EQ(lower->genre, "Metal");

  const auto upper = read_bytes(WavBuilder().fmt(2, 44100, 16).chunk("ID3 ", tag).build());
  ASSERT_TRUE(upper.ok()) << upper.error();
  EXPECT_FALSE(upper->title.has_value());
}

TEST(WavChunks, ABrokenId3ChunkNeverFailsTheRead) {
  const std::string tag = Id3Builder(3).text("TIT2", "x").build();
  // The bodies are no tag at all, a tag missing its last three bytes, and nothing. Each costs the
  // title but not the track.
  for (const std::string& body : {std::string("garbage"), tag.substr(0, tag.size() - 3), std::string()}) {
    const auto t = read_bytes(WavBuilder().fmt(2, 44100, 16).chunk("id3 ", body).build());
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_FALSE(t->title.has_value());
  }
  // A chunk header promising more than the file holds.
  WavBuilder b;
  // The tag itself is complete here, yet the title stays unset because the chunk around it cannot
  // be read in full.
  b.fmt(2, 44100, 16).raw_chunk("id3 ", 4096, tag).riff_size(0x7FFFFFFF);
  const auto t = read_bytes(b.build());
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_FALSE(t->title.has_value());
}

TEST(WavChunks, AStreamedDataSizeRunsToTheEndOfTheFile) {
  // A writer on a pipe cannot patch its sizes: both read 0xFFFFFFFF.
  const uint32_t byte_rate = 44100 * 2 * 2;
  std::string bytes = WavBuilder().fmt(2, 44100, 16).raw_chunk("data", kWavStreamedDataSize, "").riff_size(0xFFFFFFFF).build();
  // The samples are appended after build() so that the header sizes stay as they are. A quarter of
  // a second is 44100 bytes; taking the size field literally would give over 24000 seconds.
  bytes += std::string(byte_rate / 4, '\0');
  const auto t = read_bytes(bytes);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_DOUBLE_EQ(t->duration, 0.25);
}

TEST(WavChunks, ErrorTexts) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literals; a plain C string would end at the first
  // one. The second case is 11 bytes long, one short of the 12-byte header. The last has a full
  // header but no chunk after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {""s, "wav fallback: short RIFF header: unexpected end of file"},
      {"RIFF\x10\0\0\0WAV"s, "wav fallback: short RIFF header: unexpected end of file"},
      {"RIFX\x10\0\0\0WAVEfmt "s, "wav fallback: not a RIFF/WAVE container: /m/a.wav"},
      {"RIFF\x10\0\0\0AVI fmt "s, "wav fallback: not a RIFF/WAVE container: /m/a.wav"},
      {"RIFF\x0b\0\0\0WAVE"s, "wav fallback: no parseable fmt chunk: /m/a.wav"},
  };
  for (const auto& [bytes, want] : cases) {
    const auto t = read_bytes(bytes, "/m/a.wav");
    ASSERT_FALSE(t.ok()) << want;
    EXPECT_EQ(t.error(), want);
  }
  kavro::test::TempDir dir;
  EXPECT_EQ(extract_wav_chunks(dir.file("missing.wav")).error(),
            "wav fallback: open failed: No such file or directory");
}

TEST(WavChunks, ReadsFilesAsFromMemory) {
  kavro::test::TempDir dir;
  const std::string tag = Id3Builder(4).text("TPE1", "File Artist").build();
  const std::string p = dir.file("f.wav");
  // 48000 Hz * 3 bytes is 144000 bytes a second, hence 1 second. The tag comes after the data
  // chunk, so the walk has to step over the samples to find the artist.
  kavro::test::write_file(p, WavBuilder().fmt(1, 48000, 24).chunk("data", std::string(144000, '\0')).chunk("id3 ", tag).build());
  const auto t = extract_wav_chunks(p);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_DOUBLE_EQ(t->duration, 1.0);
  EXPECT_EQ(t->bit_depth, 24u);
  EXPECT_EQ(t->artist, "File Artist");
  EXPECT_EQ(t->path, p);
}

}  // namespace
}  // namespace kavro::scan
