// The video-track probe: real files from ffmpeg, and box trees built byte by
// byte for the structures and faults a real encoder never writes.
#include "src/scan/video.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tests/unit/scan/media_tools.hpp"

namespace kavro::scan::video {
namespace {

using kavro::test::TempDir;

// Big-endian, the byte order of MP4 boxes: 256 becomes 00 00 01 00. Bits above the low 32 are
// dropped.
std::string be32(uint64_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

std::string be64(uint64_t v) { return be32(v >> 32) + be32(v & 0xFFFFFFFF); }

// The size field counts its own 8-byte header, so a payload of 12 bytes is written as 20. Sizes 0
// and 1 have special meanings and never come out of here; the tests that need them write the
// header by hand. The type must be four bytes long.
std::string box(const std::string& type, const std::string& payload) {
  return be32(8 + payload.size()) + type + payload;
}

// A handler box: version and flags, pre-defined, the handler type, then the
// reserved words and an empty name.
std::string hdlr(const std::string& handler) {
  // The handler type starts at payload offset 8. The 13 zero bytes after it are 12 reserved ones
  // and the terminator of the empty name.
  return box("hdlr", std::string(8, '\0') + handler + std::string(13, '\0'));
}

// The tkhd box comes first, so the probe has to step over it before it reaches mdia.
std::string track(const std::string& handler) {
  return box("trak", box("tkhd", std::string(20, '\0')) + box("mdia", hdlr(handler)));
}

// Wraps from the inside out: nested(8, x) leaves x inside eight moov boxes.
std::string nested(int depth, const std::string& inner) {
  std::string out = inner;
  for (int i = 0; i < depth; ++i) out = box("moov", out);
  return out;
}

// Rewrites one file in place, so a result has to be taken before the next call.
Result<bool> probe_bytes(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir.file("probe.mp4");
  kavro::test::write_file(path, bytes);
  return has_video_track(path);
}

TEST(VideoTrack, AnswersFromTheHandlerOfEachTrack) {
  const std::string ftyp = box("ftyp", "isom" + be32(0) + "isomiso2mp41");
  const std::string mdat = box("mdat", std::string(100, '\x11'));
  struct Case {
    const char* what;
    std::string bytes;
    bool video;
  };
  // A 32-bit size of 1 puts the real size in 8 bytes after the type, which makes the header 16
  // bytes long, hence 16 + the track's size. The short hdlr has 11 payload bytes where the type
  // needs 12, and it counts as no video, not as an error. A tail of under 8 bytes cannot hold a
  // header and ends the walk quietly.
  const std::vector<Case> cases = {
      {"sound only", ftyp + box("moov", track("soun")) + mdat, false},
      {"sound then video", ftyp + mdat + box("moov", track("soun") + track("vide")), true},
      {"hdlr too short to hold a handler",
       box("moov", box("trak", box("mdia", box("hdlr", std::string(8, '\0') + "vid")))), false},
      {"video handler outside the track containers",
       box("moov", box("udta", hdlr("vide")) + track("soun")), false},
      {"64-bit size",
       box("free", "") + be32(1) + "moov" + be64(16 + track("vide").size()) + track("vide"), true},
      {"size 0 runs to the end of the file", ftyp + be32(0) + "moov" + track("vide"), true},
      {"size 0 inside a container runs to the container's end",
       box("moov", be32(0) + "trak" + box("mdia", hdlr("vide"))), true},
      {"hdlr at depth 8", nested(8, hdlr("vide")), true},
      {"hdlr at depth 9 is not read", nested(9, hdlr("vide")), false},
      {"fewer than 8 bytes", std::string("\0\0\0\x08moo", 7), false},
      {"empty file", "", false},
      {"7 bytes left after the last box", ftyp + std::string("\0\0\0\x10hdl", 7), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto r = probe_bytes(dir, c.bytes);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.video) << c.what;
  }
}

TEST(VideoTrack, MalformedBoxesFailWithTheirText) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // The trak claims 40 bytes where its moov leaves 8, yet the file itself has room for it, so the
  // parent's bound is what must refuse it. The overflow row puts a 12-byte ftyp first, so that 12
  // plus the largest 64-bit size no longer fits in 64 bits. In the last row each byte that is not
  // UTF-8 becomes U+FFFD, and the literal is split because "ab" would otherwise continue the hex
  // escape.
  const std::vector<Case> cases = {
      {"32-bit size below the header",
       box("ftyp", "isom") + be32(4) + "free" + std::string(8, '\0'),
       "malformed box 'free': size 4 < header 8"},
      {"64-bit size below its header", be32(1) + "wide" + be64(12) + std::string(8, '\0'),
       "malformed box 'wide': size 12 < header 16"},
      {"trak past its moov", be32(16) + "moov" + be32(40) + "trak" + std::string(40, '\0'),
       "malformed box 'trak': extends past parent/file bounds"},
      {"box past the end of the file", box("ftyp", "isom") + be32(4096) + "mdat" + "abc",
       "malformed box 'mdat': extends past parent/file bounds"},
      {"size overflows",
       box("ftyp", "isom") + be32(1) + "free" + be64(~uint64_t{0}) + std::string(8, '\0'),
       "malformed box 'free': box size overflow"},
      {"type that is not UTF-8",
       be32(3) +
           "\xff\xfe"
           "ab" +
           std::string(8, '\0'),
       "malformed box '\xEF\xBF\xBD\xEF\xBF\xBD"
       "ab': size 3 < header 8"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto r = probe_bytes(dir, c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // A 64-bit size field cut short by the end of the file.
  auto cut = probe_bytes(dir, be32(1) + "moov" + std::string(5, '\0'));
  // Unlike a short tail, a header that announces a 64-bit size and then has 5 of its 8 bytes is an
  // error.
  ASSERT_FALSE(cut.ok());
  // Checks the start of the text only, leaving the reason after the colon open.
  EXPECT_EQ(cut.error().rfind("largesize read failed: ", 0), 0u) << cut.error();
}

TEST(VideoTrack, PathsThatAreNoMovieFile) {
  TempDir dir;
  auto absent = has_video_track(dir.file("absent.mov"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "open failed: No such file or directory");

  auto folder = has_video_track(dir.path().string());
  ASSERT_FALSE(folder.ok());
  // A folder can be opened for reading on Linux, so the failure shows up at the first read.
  EXPECT_EQ(folder.error(), "box header read failed: Is a directory");

  // A named pipe with no writer: refused at once, not waited on.
  const std::string fifo = dir.file("pipe.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = has_video_track(fifo);
  ASSERT_FALSE(pipe.ok());
  // A blocking open would wait here for a writer, so reaching this line is part of the test. The
  // refusal comes from asking a pipe for its position, which it does not have.
  EXPECT_EQ(pipe.error(), "tell failed: Illegal seek");
}

TEST(VideoTrack, FilesWrittenByFfmpeg) {
  TempDir dir;
  const std::string both = dir.file("both.mov");
  ASSERT_TRUE(scan::test::run(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x32:rate=5:duration=0.4 "
      "-f lavfi -i sine=d=0.4 -c:v mpeg4 -c:a aac -shortest " +
      scan::test::shell_quote(both)));
  // The container does not decide: eac3_51.mp4 holds sound alone and answers false, in spite of
  // its extension.
  const std::vector<std::pair<std::string, bool>> cases = {
      {kavro::test::fixture("video_only.mp4"), true}, {both, true},
      {kavro::test::fixture("aac.m4a"), false},       {kavro::test::fixture("alac.m4a"), false},
      {kavro::test::fixture("eac3_51.mp4"), false},
  };
  for (const auto& [path, video] : cases) {
    auto r = has_video_track(path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_EQ(*r, video) << path;
  }
}

}  // namespace
}  // namespace kavro::scan::video
