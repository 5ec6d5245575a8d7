// Extraction of whole files: the tagged fixtures of every format, special
// tags written with mutagen, the fallbacks and the failures.
#include "src/scan/extract.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"
#include "tests/unit/scan/byte_builders.hpp"
#include "tests/unit/scan/media_tools.hpp"

namespace kavro::scan {
namespace {

namespace fs = std::filesystem;
using kavro::test::fixture;
using kavro::test::TempDir;

// An absent picture and an empty one both come out as an empty string, so the tests check
// has_value() separately wherever the difference matters.
std::string bytes_of(const std::optional<std::vector<uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : std::string();
}

// The disc number is not among these checks; for pcm24_96k.flac it is covered by the row in the
// disc number test. `what` is only printed when a check fails.
void expect_no_tag_fields(const ExtractedTrack& t, const std::string& what) {
  EXPECT_FALSE(t.title) << what;
  EXPECT_FALSE(t.artist) << what;
  EXPECT_FALSE(t.album) << what;
  EXPECT_FALSE(t.album_artist) << what;
  EXPECT_FALSE(t.year) << what;
  EXPECT_FALSE(t.track_no) << what;
  EXPECT_FALSE(t.genre) << what;
  EXPECT_FALSE(t.composer) << what;
  EXPECT_FALSE(t.rg_track_gain || t.rg_track_peak || t.rg_album_gain || t.rg_album_peak) << what;
  EXPECT_FALSE(t.artwork) << what;
}

// An empty optional here is itself an expectation: the track's field must be empty too, not merely
// left unchecked. A bit depth of 0 stands for the lossy formats, and format ids are four
// characters long, so "aac " needs its trailing space.
struct TaggedFixture {
  const char* name;
  uint32_t sample_rate, bit_depth, channels;
  double duration;
  const char* format_id;
  const char* genre;
  std::optional<double> track_gain, track_peak, album_gain, album_peak;
  bool picture;
};

TEST(TaggedFixtures, EveryFormatGivesTheSameFields) {
  const std::optional<double> none;
  // The Opus row follows from its raw numbers: -512 / 256 is -2 dB and 256 / 256 is 1 dB, and the
  // step from the -23 LUFS reference to ReplayGain's -18 adds 5 to each, giving 3.0 and 6.0. It
  // has no peaks because R128 tags carry none. The WAV without an ID3 chunk has neither gains nor
  // a picture.
  const std::vector<TaggedFixture> rows = {
      {"tagged.wav", 44100, 16, 2, 0.5, "lpcm", "Rock", none, none, none, none, false},
      {"tagged_id3.wav", 44100, 16, 2, 0.5, "lpcm", "Rock", -6.5, 0.5, -7.0, 0.6, true},
      {"tagged.aiff", 44100, 16, 2, 0.5, "lpcm", "Rock", -6.5, 0.5, -7.0, 0.6, true},
      {"tagged.flac", 96000, 24, 2, 0.5, "flac", "Rock; Jazz", -6.5, 0.5, -7.0, 0.6, true},
      {"tagged.mp3", 44100, 0, 2, 1.0, ".mp3", "Rock", -6.5, 0.5, -7.0, 0.6, true},
      {"tagged_alac.m4a", 44100, 16, 2, 1.0, "alac", "Rock", -6.5, 0.5, -7.0, 0.6, true},
      {"tagged_aac.m4a", 44100, 0, 2, 1.0, "aac ", "Rock", -6.5, 0.5, -7.0, 0.6, true},
      {"tagged.ogg", 44100, 0, 2, 1.0, "vorb", "Rock", -6.5, 0.5, -7.0, 0.6, true},
      // Opus carries R128 gains only: -512 and 256 in Q7.8 against -23 LUFS.
      {"tagged.opus", 48000, 0, 2, 1.0, "opus", "Rock", 3.0, none, 6.0, none, true},
  };
  const std::string cover = kavro::test::read_file(fixture("cover.png"));
  // bytes_of turns a picture that is absent into an empty string, so an empty cover file would let
  // the comparison below succeed without proving anything.
  ASSERT_FALSE(cover.empty());
  for (const auto& r : rows) {
    const std::string path = fixture(r.name);
    const auto t = extract(path);
    ASSERT_TRUE(t.ok()) << r.name << ": " << t.error();
    EXPECT_EQ(t->path, path);
    EXPECT_EQ(t->title, "Fixture Title") << r.name;
    EXPECT_EQ(t->artist, "Fixture Artist") << r.name;
    EXPECT_EQ(t->album, "Fixture Album") << r.name;
    EXPECT_EQ(t->album_artist, "Fixture Album Artist") << r.name;
    EXPECT_EQ(t->year, 2021) << r.name;
    EXPECT_EQ(t->track_no, 7u) << r.name;
    EXPECT_EQ(t->genre, r.genre) << r.name;
    EXPECT_EQ(t->composer, "Fixture Composer") << r.name;
    EXPECT_EQ(t->rg_track_gain, r.track_gain) << r.name;
    EXPECT_EQ(t->rg_track_peak, r.track_peak) << r.name;
    EXPECT_EQ(t->rg_album_gain, r.album_gain) << r.name;
    EXPECT_EQ(t->rg_album_peak, r.album_peak) << r.name;
    EXPECT_EQ(t->artwork.has_value(), r.picture) << r.name;
    if (r.picture) {
      EXPECT_EQ(bytes_of(t->artwork), cover) << r.name;
    }
    EXPECT_EQ(t->sample_rate, r.sample_rate) << r.name;
    EXPECT_EQ(t->bit_depth, r.bit_depth) << r.name;
    EXPECT_EQ(t->channels, r.channels) << r.name;
    // The tolerance is a little over two MP3 frames, which last about 26 ms each at 44.1 kHz, so
    // padding added by a lossy encoder does not fail the row.
    EXPECT_NEAR(t->duration, r.duration, 0.06) << r.name;
    EXPECT_EQ(t->format_id, r.format_id) << r.name;
  }
}

// A FLAC picture the caller will not keep is left unread; the caller
// decides from the track's tags, and everything else is read as always.
TEST(TagExtraction, FlacPictureIsReadOnlyWhenWanted) {
  const std::string path = fixture("tagged.flac");
  const auto all = extract(path);
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_TRUE(all->artwork);
  // Collects the album that the callback sees. The final comparison proves two things at once: the
  // tags are already filled in when the question is asked, and it is asked exactly once per
  // extraction, whether the answer is yes or no.
  std::vector<std::optional<std::string>> asked;
  for (const bool want : {false, true}) {
    const auto t = extract(path, [&](const ExtractedTrack& seen) {
      asked.push_back(seen.album);
      return want;
    });
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->artwork.has_value(), want);
    if (want) {
      EXPECT_EQ(bytes_of(t->artwork), bytes_of(all->artwork));
    }
    EXPECT_EQ(t->title, all->title);
    EXPECT_EQ(t->genre, all->genre);
    EXPECT_EQ(t->rg_album_peak, all->rg_album_peak);
    EXPECT_EQ(t->sample_rate, all->sample_rate);
    EXPECT_EQ(t->bit_depth, all->bit_depth);
    EXPECT_EQ(t->duration, all->duration);
    EXPECT_EQ(t->format_id, all->format_id);
  }
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"Fixture Album", "Fixture Album"}));
}

// A caller that takes pictures itself gets the same bytes as the track
// would hold, through one buffer kept from file to file, whatever the order
// of large and small pictures; a picture it does not want is not handed
// over, and a picture the tag holds (here an MP3's) goes the same way.
TEST(TagExtraction, TakenPicturesAreTheTracksPictures) {
  TempDir dir;
  const std::vector<std::string> flacs = {dir.file("big.flac"), dir.file("small.flac"),
                                          dir.file("bigger.flac"), dir.file("none.flac")};
  const std::string mp3 = dir.file("tagged.mp3");
  // The sizes run large, small, larger, none. The 700-byte picture after the 300,000-byte one
  // shows up a span that still covers old bytes, and 400,000 bytes need more room than the first
  // picture did. The size also seeds the random data, so the FLAC pictures differ in content and a
  // mix-up cannot pass. The MP3 path receives a bare ID3 tag with a 1200-byte picture and no audio
  // yet.
  ASSERT_TRUE(test::python(dir, R"(
import random, shutil, sys
from mutagen.flac import FLAC, Picture
from mutagen import id3
src, mp3 = sys.argv[1], sys.argv[2]
for path, size in zip(sys.argv[3:], [300000, 700, 400000, 0]):
    shutil.copyfile(src, path)
    f = FLAC(path)
    f.clear_pictures()
    if size:
        pic = Picture()
        pic.type, pic.mime = 3, "image/jpeg"
        pic.data = random.Random(size).randbytes(size)
        f.add_picture(pic)
    f.save()
t = id3.ID3()
t.add(id3.APIC(encoding=0, mime="image/png", type=3, desc="front", data=b"apic" * 300))
t.save(mp3)
)",
                           {fixture("tagged.flac"), mp3, flacs[0], flacs[1], flacs[2], flacs[3]}));
  ASSERT_TRUE(test::make_tone(dir.file("tone.mp3"), "-c:a libmp3lame"));
  // The tag goes in front of real audio.
  {
    const std::string tag = kavro::test::read_file(mp3);
    const std::string audio = kavro::test::read_file(dir.file("tone.mp3"));
    kavro::test::write_file(mp3, tag + audio);
  }

  // Declared outside both loops so that one buffer serves all ten extractions. The pass that wants
  // no pictures comes second, when the buffer has already been used, and must still hand nothing
  // over.
  PictureScratch scratch;
  for (const bool want : {true, false}) {
    for (const std::string& path : {flacs[0], flacs[1], flacs[2], flacs[3], mp3}) {
      const auto kept = extract(path);
      ASSERT_TRUE(kept.ok()) << kept.error();
      // Fixes which files have a picture before the taker is tried; only the last FLAC has none.
      // Without this, a reader that found no pictures at all would satisfy the comparisons below.
      ASSERT_EQ(kept->artwork.has_value(), path != flacs[3]) << path;
      std::optional<std::string> taken;
      PictureTaker taker;
      taker.wanted = [&](const ExtractedTrack&) { return want; };
      // The bytes are copied out at once because the shared buffer is used again for the next
      // file. The check before the copy catches a second call for the same file, which would
      // otherwise overwrite the first picture unseen.
      taker.take = [&](const ExtractedTrack&, std::span<const uint8_t> picture) {
        EXPECT_FALSE(taken) << path << ": one picture per file";
        taken = std::string(picture.begin(), picture.end());
      };
      taker.scratch = &scratch;
      const auto t = extract(path, taker);
      ASSERT_TRUE(t.ok()) << t.error();
      // Holds in both passes: with a taker the picture goes to the callback or nowhere, and never
      // into the track as well.
      EXPECT_FALSE(t->artwork) << path;
      EXPECT_EQ(t->title, kept->title) << path;
      if (want && kept->artwork) {
        EXPECT_EQ(taken, bytes_of(kept->artwork)) << path;
      } else {
        EXPECT_FALSE(taken) << path;
      }
    }
  }
}

// The disc of a multi-disc album, from each tag kind's own item: Vorbis
// DISCNUMBER, ID3 TPOS, MP4 disk, APE Disc. RIFF INFO has none.
TEST(TaggedFixtures, EveryTagKindGivesTheDiscNumber) {
  // An empty optional means that no disc number may be reported, so the last two rows guard
  // against a default such as 0 or 1 slipping in.
  const std::pair<const char*, std::optional<uint32_t>> rows[] = {
      {"tagged.flac", 2u},     {"tagged.ogg", 2u},        {"tagged.opus", 2u},
      {"tagged.mp3", 2u},      {"tagged_id3.wav", 2u},    {"tagged.aiff", 2u},
      {"tagged_alac.m4a", 2u}, {"tagged_aac.m4a", 2u},    {"tagged_ape.mp3", 2u},
      {"tagged.wav", std::nullopt}, {"pcm24_96k.flac", std::nullopt},
  };
  for (const auto& [name, disc] : rows) {
    const auto t = extract(fixture(name));
    ASSERT_TRUE(t.ok()) << name << ": " << t.error();
    EXPECT_EQ(t->disc_no, disc) << name;
  }
  const auto ape = extract(fixture("tagged_ape.mp3"));
  ASSERT_TRUE(ape.ok());
  EXPECT_EQ(ape->title, "Fixture Title") << "the APE tag was the one read";
  EXPECT_EQ(ape->track_no, 7u);
}

// Having no tag is not a failure. The tolerance can be much tighter here than for the tagged
// fixtures, since a FLAC header stores an exact sample count and a lossless encoder adds no
// padding.
TEST(TagExtraction, AnUntaggedFileStillGivesItsTechnicalFacts) {
  const auto t = extract(fixture("pcm24_96k.flac"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->sample_rate, 96000u);
  EXPECT_EQ(t->bit_depth, 24u);
  EXPECT_EQ(t->channels, 2u);
  EXPECT_NEAR(t->duration, 0.5, 0.001);
  EXPECT_EQ(t->format_id, "flac");
  expect_no_tag_fields(*t, "pcm24_96k.flac");
}

TEST(TagExtraction, TheEngineFillsWhatTheTagReaderLacks) {
  // The tag reader knows no E-AC-3 sample entry; rate and channels come from the probe.
  const auto t = extract(fixture("eac3_51.mp4"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->format_id, "ec-3");
  EXPECT_EQ(t->sample_rate, 48000u);
  EXPECT_EQ(t->channels, 6u);
  EXPECT_EQ(t->bit_depth, 0u);
}

// The channel count and format id are the stream's, not what a container
// writes in their place: an MP4 sample entry says 2 for mono AAC.
TEST(TagExtraction, ChannelsAndFormatAreTheStreams) {
  TempDir dir;
  struct Row {
    const char* name;
    const char* args;
    uint32_t channels;
    const char* format_id;
  };
  const Row rows[] = {
      {"mono.m4a", "-ac 1 -c:a aac -b:a 64k", 1, "aac "},
      {"stereo.m4a", "-ac 2 -c:a aac -b:a 96k", 2, "aac "},
      {"six.m4a", "-ac 6 -c:a aac -b:a 192k", 6, "aac "},
      {"mono_alac.m4a", "-ac 1 -c:a alac", 1, "alac"},
      {"mono.ogg", "-ac 1 -c:a libvorbis", 1, "vorb"},
      {"stereo.ogg", "-ac 2 -c:a libvorbis", 2, "vorb"},
      {"mono.opus", "-ac 1 -c:a libopus", 1, "opus"},
  };
  // The sine source of ffmpeg is mono, so -ac does the upmix to two or six channels. Half a second
  // of sound is enough, because only the channel count and the format id are compared. The test
  // needs ffmpeg with the encoders named in the rows.
  for (const Row& r : rows) {
    const std::string path = dir.file(r.name);
    ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:d=0.5 " +
                          std::string(r.args) + " " + test::shell_quote(path)));
    const auto t = extract(path);
    ASSERT_TRUE(t.ok()) << r.name << ": " << t.error();
    EXPECT_EQ(t->channels, r.channels) << r.name;
    EXPECT_EQ(t->format_id, r.format_id) << r.name;
  }
}

// Vorbis comments written field by field on a small FLAC file; each row is
// one file.
TEST(TagExtraction, VorbisCommentEdgeCases) {
  // `fields` maps a comment key to its list of values, and a list of several values becomes a
  // repeated comment in the file. `check` is a function because each row looks at different fields
  // of the track.
  struct Row {
    const char* name;
    nlohmann::json fields;
    std::function<void(const ExtractedTrack&)> check;
  };
  // Genre values are turned into names, compared without regard to case and joined with "; ": code
  // 17 is Rock, so "Rock", "rock" and "17" collapse into one, while "(9)" adds Metal to Jazz.
  // Gains and peaks outside the plausible range are dropped, not clamped: -80 dB, a peak of 0 and
  // a peak of 12.5 all leave their fields empty, while 1.0 is kept. A decimal comma makes a gain
  // unreadable.
  const std::vector<Row> rows = {
      {"genre duplicates", {{"GENRE", {"Rock", "rock", "17"}}},
       [](const ExtractedTrack& t) { EXPECT_EQ(t.genre, "Rock"); }},
      {"genre code", {{"GENRE", {"Jazz", "(9)"}}}, [](const ExtractedTrack& t) { EXPECT_EQ(t.genre, "Jazz; Metal"); }},
      {"lone r128", {{"R128_TRACK_GAIN", {"-512"}}},
       [](const ExtractedTrack& t) {
         // -512 / 256 is -2 dB, and the 5 dB between the two reference levels brings it to 3.0.
         // Only the track gain is filled; nothing is derived for the album or the peaks.
         EXPECT_EQ(t.rg_track_gain, 3.0);
         EXPECT_FALSE(t.rg_album_gain || t.rg_track_peak || t.rg_album_peak);
       }},
      {"r128 beside a peak", {{"R128_TRACK_GAIN", {"-512"}}, {"REPLAYGAIN_TRACK_PEAK", {"0.9"}}},
       [](const ExtractedTrack& t) {
         // A usable ReplayGain value, even just a peak, keeps the R128 gain from being converted,
         // so the two systems are not mixed in one track.
         EXPECT_FALSE(t.rg_track_gain);
         EXPECT_EQ(t.rg_track_peak, 0.9);
       }},
      {"r128 beside an unreadable gain", {{"R128_ALBUM_GAIN", {"256"}}, {"REPLAYGAIN_TRACK_GAIN", {"-7,5 dB"}}},
       [](const ExtractedTrack& t) {
         // A ReplayGain field that yields no value does not block the conversion. The comma makes
         // the track gain unreadable, and the album gain still comes from R128: 256 / 256 is 1,
         // plus 5 gives 6.0.
         EXPECT_FALSE(t.rg_track_gain);
         EXPECT_EQ(t.rg_album_gain, 6.0);
       }},
      {"comma gain", {{"REPLAYGAIN_TRACK_GAIN", {"-7,5 dB"}}}, [](const ExtractedTrack& t) { EXPECT_FALSE(t.rg_track_gain); }},
      {"point gain", {{"REPLAYGAIN_TRACK_GAIN", {"-7.5 dB"}}}, [](const ExtractedTrack& t) { EXPECT_EQ(t.rg_track_gain, -7.5); }},
      {"huge gain", {{"REPLAYGAIN_ALBUM_GAIN", {"-80 dB"}}}, [](const ExtractedTrack& t) { EXPECT_FALSE(t.rg_album_gain); }},
      {"peaks", {{"REPLAYGAIN_TRACK_PEAK", {"0"}}, {"REPLAYGAIN_ALBUM_PEAK", {"12.5"}}},
       [](const ExtractedTrack& t) { EXPECT_FALSE(t.rg_track_peak || t.rg_album_peak); }},
      {"unit peak", {{"REPLAYGAIN_ALBUM_PEAK", {"1.0"}}}, [](const ExtractedTrack& t) { EXPECT_EQ(t.rg_album_peak, 1.0); }},
      {"first gain item counts", {{"REPLAYGAIN_TRACK_GAIN", {"-2 dB", "-4 dB"}}},
       [](const ExtractedTrack& t) { EXPECT_EQ(t.rg_track_gain, -2.0); }},
      {"year and track", {{"DATE", {"3000000000"}}, {"TRACKNUMBER", {"7/12"}}},
       [](const ExtractedTrack& t) {
         // 3,000,000,000 is more than a signed 32-bit integer can hold, whose top is
         // 2,147,483,647. The year must be left empty instead of wrapping to some other number.
         EXPECT_FALSE(t.year);
         EXPECT_EQ(t.track_no, 7u);
       }},
      {"album artist from a free-form key", {{"ALBUM_ARTIST", {"Free Form"}}},
       [](const ExtractedTrack& t) { EXPECT_EQ(t.album_artist, "Free Form"); }},
      {"album artist item first", {{"ALBUMARTIST", {"Mapped"}}, {"ALBUM ARTIST", {"Free Form"}}},
       [](const ExtractedTrack& t) { EXPECT_EQ(t.album_artist, "Mapped"); }},
      {"untrimmed title, trimmed composer", {{"TITLE", {"  Spaced  "}}, {"COMPOSER", {" \tBach  "}}},
       [](const ExtractedTrack& t) {
         // The two fields are treated differently on purpose of the test data: a title keeps its
         // spaces as written, while a composer loses spaces and tabs at both ends. A composer of
         // blanks alone therefore ends up empty, as the next row shows.
         EXPECT_EQ(t.title, "  Spaced  ");
         EXPECT_EQ(t.composer, "Bach");
       }},
      {"blank composer", {{"COMPOSER", {"   "}}}, [](const ExtractedTrack& t) { EXPECT_FALSE(t.composer); }},
      {"first title item counts", {{"TITLE", {"One", "Two"}}}, [](const ExtractedTrack& t) { EXPECT_EQ(t.title, "One"); }},
  };

  TempDir dir;
  const std::string base = dir.file("base.flac");
  ASSERT_TRUE(test::make_tone(base, "-c:a flac", 8000, 0.1));
  // All copies are tagged by a single Python run, driven by this list of paths and fields. The row
  // index in the file name ties each file to its check in the loop at the end, so both loops must
  // build the name the same way.
  nlohmann::json spec = nlohmann::json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string p = dir.file("case" + std::to_string(i) + ".flac");
    fs::copy_file(base, p);
    spec.push_back({{"path", p}, {"fields", rows[i].fields}});
  }
  const std::string spec_file = dir.file("spec.json");
  // Passing the fields through a JSON file keeps tabs, leading spaces and parentheses intact, with
  // no shell quoting involved.
  kavro::test::write_file(spec_file, spec.dump());
  ASSERT_TRUE(test::python(dir, R"(
import json, sys
from mutagen.flac import FLAC
for case in json.load(open(sys.argv[1])):
    f = FLAC(case["path"])
    for key, values in case["fields"].items():
        f[key] = values
    f.save()
)",
                           {spec_file}));
  for (size_t i = 0; i < rows.size(); ++i) {
    // The checks are lambdas that do not know which row they belong to, so the trace adds the
    // row's name to any failure inside them.
    SCOPED_TRACE(rows[i].name);
    const auto t = extract(dir.file("case" + std::to_string(i) + ".flac"));
    ASSERT_TRUE(t.ok()) << t.error();
    rows[i].check(*t);
  }
}

TEST(TagExtraction, Id3v2EdgeCasesInMp3) {
  TempDir dir;
  const std::string v23 = dir.file("v23.mp3");
  const std::string v1 = dir.file("v1only.mp3");
  const std::string png = kavro::test::read_file(fixture("cover.png"));
  ASSERT_TRUE(test::make_tone(v23, "-c:a libmp3lame -b:a 64k"));
  fs::copy_file(v23, v1);
  // The first file gets an ID3v2.3 tag whose gain description has outer spaces and mixed case.
  // mutagen settles the order of frames when it saves, so the script itself asserts that the cover
  // precedes the other picture; otherwise the artwork check would prove nothing. The second file
  // is saved with both tag versions and then loses its ID3v2 tag, which leaves ID3v1 alone.
  ASSERT_TRUE(test::python(dir, R"(
import sys
from mutagen import id3
v23, v1, cover = sys.argv[1:]
t = id3.ID3()
t.add(id3.TXXX(encoding=1, desc=" ReplayGain_Track_Gain ", text=["-3.1 dB"]))
t.add(id3.TCON(encoding=1, text=["(17)Jazz"]))
t.add(id3.TRCK(encoding=1, text=["7/12"]))
t.add(id3.TYER(encoding=1, text=["2021"]))
t.add(id3.TXXX(encoding=1, desc="ALBUM ARTIST", text=["From TXXX"]))
png = open(cover, "rb").read()
t.add(id3.APIC(encoding=0, mime="image/png", type=0, desc="other", data=png))
t.add(id3.APIC(encoding=0, mime="image/png", type=3, desc="front", data=b"second" * 200))
t.save(v23, v2_version=3)
head = open(v23, "rb").read(8192)
assert head.find(png) < head.find(b"second"), "the cover must be the first picture in the file"
t = id3.ID3()
t.add(id3.TIT2(encoding=0, text=["Old Tag"]))
t.add(id3.TCON(encoding=0, text=["1"]))
t.save(v1, v1=2)
id3.delete(v1, delete_v1=False, delete_v2=True)
)",
                           {v23, v1, fixture("cover.png")}));

  const auto a = extract(v23);
  ASSERT_TRUE(a.ok()) << a.error();
  // The description matched although it was written as " ReplayGain_Track_Gain ", so outer spaces
  // and letter case do not count when the key is looked up.
  EXPECT_EQ(a->rg_track_gain, -3.1);
  EXPECT_EQ(a->genre, "Jazz");  // as written: the text after the code
  EXPECT_EQ(a->track_no, 7u);
  EXPECT_EQ(a->year, 2021);
  EXPECT_EQ(a->album_artist, "From TXXX");
  EXPECT_EQ(bytes_of(a->artwork), png);  // the first picture, whatever its type

  // Without an ID3v2 tag the file's ID3v1 tag is read, its genre number
  // named from the library's own list.
  const auto b = extract(v1);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->title, "Old Tag");
  EXPECT_EQ(b->genre, "Classic rock");
}

// The legacy "gnre" atom holds an ID3v1 number plus one. mutagen writes only
// "\xa9gen", so its atom is patched into "gnre" with the same sizes.
TEST(TagExtraction, Mp4GenreNumbersUseTheLibrarysNames) {
  TempDir dir;
  const std::string p = dir.file("gnre.m4a");
  ASSERT_TRUE(test::make_tone(p, "-c:a aac -b:a 64k"));
  // The two letters "AB" reserve exactly the two bytes that the number needs, so no atom size or
  // offset changes. The patch renames the atom, zeroes the four bytes after "data" that mark the
  // value as text, keeps the next four and stores 2. Less the extra one, that is ID3v1 number 1,
  // Classic rock.
  ASSERT_TRUE(test::python(dir, R"(
import sys
from mutagen.mp4 import MP4
path = sys.argv[1]
f = MP4(path)
f["\xa9gen"] = ["AB"]
f.save()
d = open(path, "rb").read()
i = d.index(b"\xa9gen")
j = d.index(b"data", i)
assert d[j + 12:j + 14] == b"AB"
d = d[:i] + b"gnre" + d[i + 4:j + 4] + b"\0\0\0\0" + d[j + 8:j + 12] + b"\x00\x02" + d[j + 14:]
open(path, "wb").write(d)
)",
                           {p}));
  const auto t = extract(p);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->genre, "Classic rock");
}

// Half a second at 44,100 frames per second and 4 bytes per frame is 88,200 bytes of sound. The
// tolerance of 0.01 s equals 441 frames, or 1764 bytes, so a small miscount passes but a length
// taken from an unfilled size field does not.
TEST(TagExtraction, AStreamedWavGetsItsLengthFromTheFileSize) {
  TempDir dir;
  const std::string p = dir.file("streamed.wav");
  // ffmpeg writing to a pipe cannot go back to fill in the sizes.
  ASSERT_TRUE(test::run("ffmpeg -nostdin -v error -f lavfi -i sine=f=440:sample_rate=44100:d=0.5 -ac 2 "
                        "-c:a pcm_s16le -f wav - > " + test::shell_quote(p)));
  const auto t = extract(p);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_NEAR(t->duration, 0.5, 0.01);
  EXPECT_EQ(t->sample_rate, 44100u);
  EXPECT_EQ(t->channels, 2u);
  EXPECT_EQ(t->bit_depth, 16u);
  EXPECT_EQ(t->format_id, "lpcm");
}

TEST(TagExtraction, TheWavFallbackReadsItsId3Chunk) {
  TempDir dir;
  const std::string p = dir.file("fallback.wav");
  std::string bytes = test::WavBuilder()
                          .fmt(2, 44100, 16)
                          .chunk("id3 ", test::Id3Builder(3).text("TIT2", "Chunk Title").build())
                          .raw_chunk("data", 0xFFFFFFFF, "")
                          .riff_size(0xFFFFFFFF)
                          .build();
  // The samples are added after build(), so no size field counts them; both sizes hold 0xFFFFFFFF
  // instead. The length has to come from the bytes really present: 176,400 / (44,100 * 2 channels
  // * 2 bytes) is exactly 1 second. The ID3 chunk stands before the data chunk, whose claimed size
  // would otherwise run over it.
  bytes += std::string(176400, '\0');
  kavro::test::write_file(p, bytes);
  const auto t = extract(p);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->title, "Chunk Title");
  EXPECT_DOUBLE_EQ(t->duration, 1.0);
  EXPECT_EQ(t->format_id, "lpcm");
}

TEST(TagExtraction, UnreadableFilesGiveErrorsNotCrashes) {
  TempDir dir;
  const std::string garbage(4096, '\x5a');
  const std::string mp3 = kavro::test::read_file(fixture("tagged.mp3"));
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;  // the error, with {} for the path
  };
  // The extension alone picks the reader, so good MP3 bytes under another name are refused like
  // noise. The messages also show who spoke last: a .wav file ends with the error of the chunk
  // reader, while the other known types keep the message of the tag reader. Unknown extensions are
  // named without the dot.
  const std::vector<Row> rows = {
      {"empty.flac", "", "not a valid FLAC file"},
      {"empty.mp3", "", "not a valid MPEG audio file"},
      {"empty.m4a", "", "not a valid MP4 file"},
      {"empty.ogg", "", "not a valid Ogg Vorbis file"},
      {"empty.opus", "", "not a valid Opus file"},
      {"empty.aiff", "", "not a valid AIFF file"},
      {"noise.mp3", garbage, "not a valid MPEG audio file"},
      {"noise.flac", garbage, "not a valid FLAC file"},
      {"mp3-inside.flac", mp3, "not a valid FLAC file"},  // the content is not sniffed
      {"noise.wave", garbage, "not a valid WAV file"},    // no chunk-reader fallback for .wave
      {"noise.wav", garbage, "wav fallback: not a RIFF/WAVE container: {}"},
      {"empty.wav", "", "wav fallback: short RIFF header: unexpected end of file"},
      {"a.dff", "FRM8", "unsupported file type: dff"},
      {"a.alac", mp3, "unsupported file type: alac"},
      {"a.mov", mp3, "unsupported file type: mov"},
      {"noextension", mp3, "unsupported file type: no extension"},
  };
  for (const auto& r : rows) {
    const std::string p = dir.file(r.name);
    kavro::test::write_file(p, r.bytes);
    const auto t = extract(p);
    ASSERT_FALSE(t.ok()) << r.name;
    std::string want = r.want;
    // The path is known only once the temporary directory exists, so it is filled in here; rows
    // without the placeholder are compared as they stand.
    if (const size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p);
    EXPECT_EQ(t.error(), want) << r.name;
  }
  EXPECT_EQ(extract(dir.file("missing.flac")).error(), "cannot open file: No such file or directory");
}

// Nothing ever opens the pipe for writing, so a plain blocking open for reading would wait
// forever. The three names lead to the tag reader, the WAV path with its fallback, and the DSF
// header reader, and each has to refuse the pipe.
TEST(TagExtraction, ANamedPipeWithAnAudioNameFailsInsteadOfWaiting) {
  TempDir dir;
  for (const char* name : {"pipe.flac", "pipe.wav", "pipe.dsf"}) {
    const std::string p = dir.file(name);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    // Run apart, so that a blocking open fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    // The thread holds its own copies of the path and of the shared promise, because it may
    // outlive this loop if extract blocks. It is detached since joining a blocked thread would
    // hang the test, and a future taken from a promise does not wait in its destructor, so the
    // timeout below can end the test.
    std::thread([p, done] { done->set_value(extract(p).ok()); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    EXPECT_FALSE(answer.get()) << name;
  }
}

TEST(ScanEngineProbe, RoundsRatesAndRefusesImplausibleAnswers) {
  // Halves round up, so 44100.5 gives 44101. The limits apply before rounding: 0.5 would round to
  // 1 and 3,072,000.4 to 3,072,000, both allowed as whole values, yet both are refused. NaN,
  // infinity, negative rates and an absent answer give an empty result.
  const std::vector<std::pair<std::optional<double>, std::optional<uint32_t>>> cases = {
      {44100.5, 44101u},  {44100.49, 44100u}, {44100.0, 44100u}, {1.0, 1u},
      {0.5, std::nullopt}, {3'072'000.0, 3'072'000u}, {3'072'000.4, std::nullopt},
      {NAN, std::nullopt}, {INFINITY, std::nullopt}, {-44100.0, std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(probe_rate_hz(in), want) << in.value_or(-1);

  EXPECT_EQ(probe_sample_rate(fixture("eac3_51.mp4")), 48000u);
  EXPECT_EQ(probe_channels(fixture("eac3_51.mp4")), 6u);
  TempDir dir;
  EXPECT_EQ(probe_sample_rate(dir.file("missing.flac")), std::nullopt);
  EXPECT_EQ(probe_channels(dir.file("missing.flac")), std::nullopt);
  // The byte 0xE9 followed by a dot is not valid UTF-8. The probe must answer such a path with an
  // empty result, as it does for any file it cannot open.
  EXPECT_EQ(probe_sample_rate(dir.file("caf\xE9.flac")), std::nullopt);
}

}  // namespace
}  // namespace kavro::scan
