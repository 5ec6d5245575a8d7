// ADM metadata: the chunk walk, the document index, routing and the plan.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "kavro-engine/adm/adm_model.hpp"
#include "kavro-engine/adm/adm_plan.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/engine/adm_test_util.hpp"

namespace kavro::engine::adm {
namespace {

using test::chunk;
using test::chunk_with_size;
using test::riff;

// Reads the process's current address-space size from the kernel's status text. The number is in
// kB and stoull skips the blanks before it and stops at the unit, so "VmSize:  20480 kB" gives
// 20971520.
uint64_t mapped_bytes() {
  std::istringstream in(kavro::test::read_file("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  // With no VmSize line the figure is 4 GiB, which puts the limit set by the caller at 5 GiB
  // unless the hard limit is lower.
  return uint64_t{4} << 30;
}

// The marker keeps a chunk that was not found apart from one that was found with an empty payload.
std::string bytes_of(const std::optional<std::vector<uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : std::string("<absent>");
}

TEST(AdmChunks, WalkFindsChunksPastPaddingAndRf64OrBw64Data) {
  kavro::test::TempDir dir;
  // Three 64-bit fields, of which the middle one matters here. The data chunk's own size is all
  // ones, so a walk that believed it would run past the end and miss the axml and chna chunks
  // behind it.
  std::string ds64;
  test::put_le(ds64, 0, 8);
  test::put_le(ds64, 6, 8);  // the real data size
  test::put_le(ds64, 0, 8);
  struct Case {
    const char* name;
    std::string file;
    std::string chna, axml;
  };
  // In the padding case "odd" takes four bytes on disk, so the next chunk id starts one byte later
  // than its size says. The last two files are not WAVE files, which counts as success without
  // chunks, not as an error.
  const std::vector<Case> cases = {
      {"rf64 data sized by ds64",
       riff("RF64", {chunk("ds64", ds64), chunk_with_size("data", 0xFFFFFFFFu, "abcdef"),
                     chunk("axml", "<x/>"), chunk("chna", "1234")}),
       "1234", "<x/>"},
      {"bw64 data sized by ds64",
       riff("BW64", {chunk("ds64", ds64), chunk_with_size("data", 0xFFFFFFFFu, "abcdef"),
                     chunk("axml", "<x/>"), chunk("chna", "1234")}),
       "1234", "<x/>"},
      {"odd chunk is padded", riff("RIFF", {chunk("junk", "odd"), chunk("axml", "<a/>")}),
       "<absent>", "<a/>"},
      {"later chunk replaces earlier",
       riff("RIFF", {chunk("axml", "<one/>"), chunk("axml", "<two/>"), chunk("chna", "abcd")}),
       "abcd", "<two/>"},
      {"not wave", std::string("RIFF\x04\0\0\0AVI ", 12), "<absent>", "<absent>"},
      {"not riff", "hello world, this is text", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("f.wav");
    kavro::test::write_file(path, c.file);
    const auto r = read_adm_chunks_inner(path);
    // The assertion comes before the dereferences because a failed result has no chunks to look
    // at. It ends the whole test, not just this case.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(bytes_of(r->chna), c.chna) << c.name;
    EXPECT_EQ(bytes_of(r->axml), c.axml) << c.name;
  }
}

TEST(AdmChunks, LyingSizesFailWithoutAHugeAllocation) {
  kavro::test::TempDir dir;
  // A 4 GiB "axml" in a 1 KiB file: under a 256 MiB address-space limit an
  // allocation of the declared size would throw.
  const std::string file =
      riff("RIFF", {chunk_with_size("axml", 0xFFFFFFF0u, std::string(1000, 'x'))});
  kavro::test::write_file(dir.file("big.wav"), file);
  // Four bytes are less than the 12-byte form header, so this is a truncated file, unlike the
  // longer non-RIFF text above, which reads as having no chunks.
  kavro::test::write_file(dir.file("short.wav"), "RIFF");
  // The limit sits 1 GiB above what the process maps now: an allocation of
  // the declared size would throw instead of reading the payload.
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  rlimit tight = old;
  // An unprivileged process cannot raise its hard limit, and a soft limit above the hard one is
  // refused, hence the minimum.
  tight.rlim_cur =
      std::min<rlim_t>(old.rlim_max, static_cast<rlim_t>(mapped_bytes() + (uint64_t{1} << 30)));
  setrlimit(RLIMIT_AS, &tight);
  const Result<AdmChunks> big = read_adm_chunks_inner(dir.file("big.wav"));
  // The old limit returns before the first assertion: a failing ASSERT leaves the function at
  // once, and the rest of the test process would otherwise keep running under the tight limit.
  setrlimit(RLIMIT_AS, &old);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "unexpected end of file");
  EXPECT_EQ(read_adm_chunks_inner(dir.file("short.wav")).error(), "unexpected end of file");
  EXPECT_FALSE(read_adm_chunks_inner(dir.file("missing.wav")).ok());
}

TEST(AdmChunks, ChnaTableAndFixedFields) {
  // A row is 40 bytes: a 2-byte track number, text fields of 12, 14 and 11 bytes, and one pad
  // byte. "ATU_0001" fills 8 of its 12 bytes, so the comparisons below also show that the NUL
  // padding is removed.
  const std::string p = test::chna_payload({{3, "ATU_0001", "AT_00031001_01", "AP_00031001"}});
  const auto rows = decode_chna({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].uid, "ATU_0001");
  EXPECT_EQ((*rows)[0].track_format_id, "AT_00031001_01");
  EXPECT_EQ((*rows)[0].pack_format_id, "AP_00031001");
  EXPECT_EQ((*rows)[0].track_index, 3u);

  // The second 16-bit count promises three rows but no row bytes follow. The decoder returns the
  // rows that are really there, here none; an error needs fewer than the four header bytes.
  const uint8_t claims_three[] = {0, 0, 3, 0};
  EXPECT_TRUE(decode_chna(claims_three)->empty());
  EXPECT_EQ(decode_chna(std::span(claims_three, 3)).error(), "chna chunk is too small");
  // The text ends at the NUL, which drops the "C", the outer blanks are trimmed, and the invalid
  // FF becomes U+FFFD.
  const uint8_t field[] = {' ', 'A', 0xFF, 'B', ' ', 0, 'C'};
  // The expected literal is split because a hex escape takes as many hex digits as follow, and "B"
  // is one.
  EXPECT_EQ(clean_fixed(field),
            "A\xEF\xBF\xBD"
            "B");
}

TEST(AdmTime, Forms) {
  // After an S comes the denominator of the fraction: .24000S48000 is 24000/48000, so the second
  // becomes 1.5. A zero denominator is rejected, and so is an S without a fraction before it.
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {"01:02:03.5", 3723.5},         {"00:00:01.00000S48000", 1.0},
      {"00:00:01.24000S48000", 1.5},  {" 00:01:00 ", 60.0},
      {"-1:00:00.0", std::nullopt},   {"00:00", std::nullopt},
      {"100:00:00.1", std::nullopt},  {"00:00:", std::nullopt},
      {"00:00:01.5S0", std::nullopt}, {"00:00:01S48000", std::nullopt},
      {"aa:00:01", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parse_adm_time(text);
    // Presence is compared first, so once the expected value exists the parsed one can be
    // dereferenced too.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_NEAR(*got, *want, 1e-9) << text;
    }
  }
}

// The reference points into the index, which has to outlive it. An unknown id makes at() throw,
// which the test framework reports as a failure.
const AdmBlock& only_block(const AdmXmlIndex& index, const std::string& id) {
  const auto& f = index.channel_formats.at(id);
  EXPECT_FALSE(f.blocks.empty());
  return f.blocks.front();
}

// The channel and block elements carry a namespace prefix while the fields inside them do not, so
// these cases depend on the parser matching names without their prefix.
std::string in_channel(const std::string& block_body, const std::string& attrs = "") {
  return R"(<adm:audioChannelFormat audioChannelFormatID="AC_1" xmlns:adm="urn:x"><adm:audioBlockFormat )" +
         attrs + ">" + block_body + "</adm:audioBlockFormat></adm:audioChannelFormat>";
}

TEST(AdmXml, BlockFields) {
  struct Case {
    const char* name;
    std::string xml;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*check)(const AdmBlock&);
  };
  const std::vector<Case> cases = {
      {"x only", in_channel(R"(<position coordinate="X">0.5</position>)"),
       [](const AdmBlock& b) {
         // Axes that are not given keep the front centre defaults, Y 1 and Z 0.
         EXPECT_EQ(b.position, (Position{0.5f, 1.0f, 0.0f}));
       }},
      {"azimuth then elevation",
       in_channel(
           R"(<position coordinate="azimuth">30</position><position coordinate="elevation">0</position>)"),
       [](const AdmBlock& b) {
         // Positive azimuth turns left: 30 degrees at elevation 0 gives x = -sin 30 = -0.5 and y =
         // cos 30 = 0.866.
         EXPECT_NEAR(b.position->x, -0.5f, 1e-6);
         EXPECT_NEAR(b.position->y, 0.8660254f, 1e-6);
       }},
      {"elevation then azimuth",
       in_channel(
           R"(<position name="elevation">0</position><position name="azimuth">30</position>)"),
       [](const AdmBlock& b) {
         // The angles arrive in reverse order and are labelled by "name" instead of "coordinate",
         // yet the position must come out the same.
         EXPECT_NEAR(b.position->x, -0.5f, 1e-6);
         EXPECT_NEAR(b.position->y, 0.8660254f, 1e-6);
       }},
      {"jump with interpolation",
       in_channel(R"(<jumpPosition interpolationLength="0.1">1</jumpPosition>)"),
       [](const AdmBlock& b) {
         EXPECT_TRUE(b.jump_position);
         EXPECT_DOUBLE_EQ(*b.interpolation_length, 0.1);
       }},
      {"jump text true sets no flag", in_channel(R"(<jumpPosition>true</jumpPosition>)"),
       [](const AdmBlock& b) { EXPECT_FALSE(b.jump_position); }},
      {"gain, lock, divergence, zone, times",
       in_channel(R"(<gain>0.5</gain><channelLock maxDistance="0.2">1</channelLock>)"
                  R"(<objectDivergence azimuthRange="30">1.7</objectDivergence>)"
                  R"(<zoneExclusion><zone minX="-1" maxX="-1" minY="1" maxY="1"/></zoneExclusion>)",
                  R"(rtime="00:00:01.00000" duration="00:00:02.00000")"),
       [](const AdmBlock& b) {
         EXPECT_EQ(b.gain, 0.5f);
         EXPECT_TRUE(b.channel_lock);
         EXPECT_EQ(b.max_distance, 0.2f);
         // The document says 1.7; divergence is clamped to 1.
         EXPECT_EQ(b.divergence, 1.0f);
         EXPECT_EQ(b.azimuth_range, 30.0f);
         ASSERT_EQ(b.zones.size(), 1u);
         // The element gives no Z bounds, so the zone spans the full height from -1 to 1.
         EXPECT_EQ(b.zones[0], (Zone{-1, -1, 1, 1, -1, 1}));
         EXPECT_EQ(b.rtime, 1.0);
         EXPECT_EQ(b.duration, 2.0);
       }},
      {"comment and CDATA are not values",
       in_channel(R"(<gain><!-- 0.1 --><![CDATA[0.2]]>0.3</gain>)"),
       [](const AdmBlock& b) { EXPECT_EQ(b.gain, 0.3f); }},
  };
  for (const auto& c : cases) {
    // The check functions do not know the case name; the trace adds it to any failure inside them.
    SCOPED_TRACE(c.name);
    const auto index = parse_axml("<root>" + c.xml + "</root>");
    ASSERT_TRUE(index.ok()) << index.error();
    c.check(only_block(*index, "AC_1"));
  }
}

TEST(AdmXml, LinksNamesAndIgnoredGain) {
  const std::string xml = R"(<root>
    <audioObject audioObjectID="AO_1"><gain>0.1</gain>
      <audioTrackUIDRef>ATU_0001</audioTrackUIDRef><audioTrackUIDRef>ATU_0002</audioTrackUIDRef></audioObject>
    <audioTrackFormat audioTrackFormatID="AT_1"><audioStreamFormatIDRef>AS_1</audioStreamFormatIDRef></audioTrackFormat>
    <audioStreamFormat audioStreamFormatID="AS_1"><audioChannelFormatIDRef>AC_1</audioChannelFormatIDRef></audioStreamFormat>
    <audioPackFormat audioPackFormatID="AP_1" audioPackFormatName="Objects"></audioPackFormat>
    <audioPackFormat audioPackFormatID="AP_2"/>
    <audioChannelFormat audioChannelFormatID="AC_1"><audioBlockFormat/><audioBlockFormat><gain>0.7</gain></audioBlockFormat></audioChannelFormat>
    <audioChannelFormat audioChannelFormatName="no id"><audioBlockFormat/></audioChannelFormat>
  </root>)";
  const auto index = parse_axml(xml);
  ASSERT_TRUE(index.ok()) << index.error();
  // This object has no name attribute, so its ID stands in as the name of both tracks it refers
  // to.
  EXPECT_EQ(index->uid_names.at("ATU_0001"), "AO_1");
  EXPECT_EQ(index->uid_names.at("ATU_0002"), "AO_1");
  EXPECT_EQ(index->format_links.at("AT_1"), "AC_1");  // the stream format came later
  EXPECT_EQ(index->packs.at("AP_1"), "Objects");
  EXPECT_FALSE(index->packs.contains("AP_2"));  // self-closing: not an opening of a pack
  // The second channel format has a block but no ID to file it under, so it is left out.
  ASSERT_EQ(index->channel_formats.size(), 1u);
  const ChannelFormat& f = index->channel_formats.at("AC_1");
  // Without a name attribute the format is called by its ID.
  EXPECT_EQ(f.name, "AC_1");
  ASSERT_EQ(f.blocks.size(), 1u);  // the empty block element adds none
  EXPECT_EQ(f.first_gain, 0.7f);   // the object's gain touched nothing
}

TEST(AdmXml, BrokenAndHostileDocuments) {
  // Each level repeats the one below ten times, so &lol3; would grow to 100 copies of "lol". The
  // parser has to stop at the declarations, before any expansion.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)"
      R"(<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
      R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]>)"
      R"(<root><gain>&lol3;</gain></root>)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<root><audioChannelFormat audioChannelFormatID=\"AC_1\"><audioBlock",
       "ADM XML parse error: "},
      {laughs, "ADM XML parse error: entity declarations are not supported"},
  };
  for (const auto& [xml, prefix] : cases) {
    const auto r = parse_axml(xml);
    ASSERT_FALSE(r.ok()) << xml;
    // A prefix is compared because the first case pins just the fixed lead-in, not the detail
    // about the broken markup that follows it.
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  }
  // A document type without declarations is ignored, and an external one is
  // never fetched: its entities stay unexpanded.
  EXPECT_TRUE(parse_axml("<!DOCTYPE root><root/>").ok());
  const auto external = parse_axml(
      R"(<!DOCTYPE x SYSTEM "file:///etc/passwd"><root><audioObject audioObjectID="AO_1">)"
      R"(<audioTrackUIDRef>ATU_1&ext;</audioTrackUIDRef></audioObject></root>)");
  ASSERT_TRUE(external.ok()) << external.error();
  // The key is exactly ATU_1: the unresolved reference adds no text and does not fail the parse.
  EXPECT_TRUE(external->uid_names.contains("ATU_1"));
}

// Compares in order, so the tables must list speakers in the sequence the router emits them. The
// size check returns early and keeps the indexing below in range.
void expect_routes(const Routes& got, const std::vector<std::pair<uint32_t, float>>& want,
                   const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].channel, want[i].first) << name;
    EXPECT_NEAR(got[i].gain, want[i].second, 1e-4) << name;
  }
}

TEST(AdmRouting, PanningTable) {
  // Two speakers sharing a source equally get 0.7071 each, because the squares of the gains add up
  // to 1. The uneven pairs keep to this as well: 0.9439 and 0.3303 square to about 0.891 and
  // 0.109.
  const float h = std::sqrt(0.5f);
  BlockRenderMeta lock;
  lock.channel_lock = true;
  BlockRenderMeta tight_lock = lock;
  // The source used with this lock is about 0.14 away from front centre, far more than 0.01.
  tight_lock.max_distance = 0.01f;
  AdmBlock zoned;
  // The zone shrinks to the single point (-1, 1, 0), the front left corner. A source between L and
  // C then has just C left and gets its full gain there.
  zoned.zones.push_back({-1, -1, 1, 1, 0, 0});
  BlockRenderMeta diverge;
  // Full divergence moves the whole signal out of the centre into two images 30 degrees to either
  // side, which land on L and R.
  diverge.divergence = 1.0f;
  diverge.azimuth_range = 30.0f;
  struct Case {
    const char* name;
    Routes got;
    std::vector<std::pair<uint32_t, float>> want;
  };
  const std::vector<Case> cases = {
      {"front centre", object_routes({0, 1, 0}, 1), {{2, 1.0f}}},
      {"azimuth 45", object_routes({1, 1, 0}, 1), {{1, 0.9439f}, {5, 0.3303f}}},
      {"behind", object_routes({0, -1, 0}, 1), {{7, h}, {6, h}}},
      {"overhead front", object_routes({0, 1, 1}, 1), {{8, h}, {9, h}}},
      {"half height",
       object_routes({0, 1, 0.5f}, 1),
       {{2, std::sqrt(0.75f)}, {8, 0.5f * h}, {9, 0.5f * h}}},
      {"below ear level", object_routes({0, 1, -1}, 1), {{2, 1.0f}}},
      {"lock", source_routes({0.1f, 0.9f, 0}, lock, 1), {{2, 1.0f}}},
      {"zone excludes L", source_routes({-0.3f, 1, 0}, block_render_meta(zoned), 1), {{2, 1.0f}}},
      {"divergence", object_routes_with_meta({0, 1, 0}, diverge, 1), {{0, h}, {1, h}}},
      {"bed LSS", *bed_routes("Left Side Surround"), {{4, 1.0f}}},
      {"bed lts", *bed_routes("Lts"), {{8, h}, {10, h}}},
  };
  for (const auto& c : cases) expect_routes(c.got, c.want, c.name);
  // A lock whose maximum distance reaches no speaker pans as usual.
  std::vector<std::pair<uint32_t, float>> panned;
  for (const Route& r : object_routes({0.1f, 0.9f, 0}, 1)) panned.emplace_back(r.channel, r.gain);
  // Two speakers prove that this position really pans; a lock that took effect would give one
  // route and fail the comparison.
  ASSERT_EQ(panned.size(), 2u);
  expect_routes(source_routes({0.1f, 0.9f, 0}, tight_lock, 1), panned, "lock out of reach");
  // Case, blanks, hyphens and underscores make no difference, and the abbreviation finds the same
  // speaker as the full name.
  for (const char* name : {"Left Side Surround", "left-side_surround", "LSS"})
    EXPECT_EQ((*bed_routes(name))[0].channel, 4u);
  // An unknown label yields no routes at all instead of a default speaker, even one as close to a
  // known label as this.
  EXPECT_FALSE(bed_routes("Ltf").has_value());
  EXPECT_FALSE(bed_routes("").has_value());
}

TEST(AdmSchedule, KeyframesFollowJumpAndInterpolationRules) {
  // The object rests at the left until 2 s, glides to the right by 4 s, rests again, and jumps to
  // the back at 10 s.
  std::vector<AdmBlock> blocks(3);
  blocks[0].rtime = 0;
  blocks[0].position = Position{-1, 1, 0};
  blocks[1].rtime = 2;
  blocks[1].duration = 2;
  blocks[1].position = Position{1, 1, 0};
  blocks[2].rtime = 10;
  blocks[2].jump_position = true;
  blocks[2].position = Position{0, -1, 0};
  const auto keys = object_keyframes(blocks, Position{}, 1);
  std::vector<double> times;
  for (const auto& k : keys) times.push_back(k.time);
  ASSERT_EQ(times.size(), 5u);
  EXPECT_EQ(times[0], 0);
  EXPECT_EQ(times[1], 2);
  EXPECT_EQ(times[2], 4);
  // Interpolation is linear between keys, so a jump needs a key one microsecond earlier that
  // repeats the old position.
  EXPECT_NEAR(times[3], 9.999999, 1e-12);
  EXPECT_EQ(times[4], 10);
  // The old position is repeated at the start of the glide; without this key the object would
  // already drift from 0 s on.
  EXPECT_EQ(keys[1].position, (Position{-1, 1, 0}));
  EXPECT_EQ(keys[2].position, (Position{1, 1, 0}));
  EXPECT_EQ(keys[3].position, (Position{1, 1, 0}));
  EXPECT_EQ(keys[4].position, (Position{0, -1, 0}));
}

TEST(AdmPlan, MovingObjectFile) {
  kavro::test::TempDir dir;
  const std::string path = dir.file("move.wav");
  kavro::test::write_file(path, test::moving_object_bw64(48000, 480, {0.5f, 0.5f, 0.5f}));
  const auto plan = parse_render_plan(path, 3);
  ASSERT_TRUE(plan.ok()) << plan.error();
  // The outer result reports failure, while the inner optional is empty for a file without ADM
  // metadata, so both are checked.
  ASSERT_TRUE(plan->has_value());
  const AdmRenderPlan& p = **plan;
  EXPECT_EQ(p.channels, 3u);
  EXPECT_TRUE(p.is_dynamic);
  ASSERT_GE(p.schedule_times.size(), 3u);
  EXPECT_EQ(p.schedule_times.front(), 0.0);
  // The audio lasts just 10 ms (480 frames at 48 kHz); the schedule follows the block times in the
  // metadata, not the length of the data.
  EXPECT_DOUBLE_EQ(p.schedule_times.back(), 2.0);
  // The matrices lie flat by time, then source, then speaker: 3 sources times 12 speakers make 36
  // floats per time, and entry (t, s, k) is at t * 36 + s * 12 + k.
  EXPECT_EQ(p.schedule_matrices.size(), p.schedule_times.size() * 3 * 12);
  // Beds route straight; the object starts in the front left corner
  // (azimuth -45: between L and Ls) and ends in the right one.
  EXPECT_EQ(p.matrix[0 * 12 + 0], 1.0f);
  EXPECT_EQ(p.matrix[1 * 12 + 1], 1.0f);
  EXPECT_NEAR(p.matrix[2 * 12 + 0], 0.9439f, 1e-4);
  EXPECT_NEAR(p.matrix[2 * 12 + 4], 0.3303f, 1e-4);
  const float* last = p.schedule_matrices.data() + (p.schedule_times.size() - 1) * 36;
  EXPECT_NEAR(last[2 * 12 + 1], 0.9439f, 1e-4);
  EXPECT_NEAR(last[2 * 12 + 5], 0.3303f, 1e-4);
  EXPECT_EQ(last[2 * 12 + 0], 0.0f);
  // Halfway the object is front centre.
  const size_t mid = static_cast<size_t>(
      std::find(p.schedule_times.begin(), p.schedule_times.end(), 1.0) - p.schedule_times.begin());
  // If no entry equals 1.0 exactly, the search returns the end and mid equals the size; stopping
  // here prevents a read past the matrices.
  ASSERT_LT(mid, p.schedule_times.size());
  EXPECT_NEAR(p.schedule_matrices[mid * 36 + 2 * 12 + 2], 1.0f, 1e-5);
  ASSERT_EQ(p.visual.objects.size(), 1u);
  // The name comes from the audioObject that refers to the track, not from the channel format,
  // which is called "Object 1".
  EXPECT_EQ(p.visual.objects[0].name, "Flyby");
  EXPECT_EQ(p.visual.positions.size(), p.schedule_times.size() * 3);
  // Track numbers count from 1 as in the chna table, so track 3 is source row 2 of the matrices.
  EXPECT_EQ(p.visual.objects[0].track_index, 3u);
  EXPECT_EQ(p.visual.bed_channels,
            (std::vector<std::string>{"RoomCentricLeft", "RoomCentricRight"}));
  EXPECT_EQ(p.visual.positions[0], -1.0f);

  // Padded to the engine's ring width, the new channels stay silent.
  AdmRenderPlan padded = p;
  // Padding widens the stride from 36 to 144 floats per time, so the later matrices must move. The
  // first 36 floats stay put because the new rows follow the three old ones.
  padded.pad_to(12);
  EXPECT_EQ(padded.channels, 12u);
  EXPECT_EQ(padded.schedule_matrices.size(), p.schedule_times.size() * 12 * 12);
  EXPECT_EQ(
      std::vector<float>(padded.schedule_matrices.begin(), padded.schedule_matrices.begin() + 36),
      std::vector<float>(p.schedule_matrices.begin(), p.schedule_matrices.begin() + 36));
  // Index 149 is the second time, source 0, speaker 5; the left bed feeds speaker 0 alone.
  EXPECT_EQ(padded.schedule_matrices[12 * 12 + 5], 0.0f);
}

TEST(AdmPlan, ChannelCountLimits) {
  // The path does not exist, yet the error is about the count: the limit is checked before the
  // file is opened.
  const auto r = parse_render_plan("/nonexistent/never-read.wav", 1025);
  EXPECT_EQ(r.error(), "ADM source channel count 1025 exceeds the supported maximum of 1024");
  kavro::test::TempDir dir;
  kavro::test::write_file(dir.file("plain.wav"), riff("RIFF", test::pcm_chunks(2, 48000, 4, {})));
  const auto none = parse_render_plan(dir.file("plain.wav"), 2);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A master wider than the engine carries is planned for its first 128
  // channels, the width the engine's ring holds.
  kavro::test::write_file(dir.file("wide.wav"), test::moving_object_bw64(48000, 4, {}));
  // 1024 is the highest count accepted, and the plan takes its width from this argument, capped at
  // 128, although the file itself has 3 channels.
  const auto wide = parse_render_plan(dir.file("wide.wav"), 1024);
  ASSERT_TRUE(wide.ok() && wide->has_value());
  EXPECT_EQ((*wide)->channels, 128u);
  EXPECT_EQ((*wide)->matrix.size(), 128u * 12);
  EXPECT_EQ((*wide)->schedule_matrices.size(), (*wide)->schedule_times.size() * 128 * 12);
}

}  // namespace
}  // namespace kavro::engine::adm
