// DSF reading, DoP packing and the DSD-to-PCM meter tap, on DSF files made
// at test time; dsd2pcm is checked against a direct 96-tap convolution.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kavro-engine/dop/dsf.hpp"
#include "tests/unit/engine/dsf_test_util.hpp"

namespace kavro::engine::test {
namespace {

// The span borrows the string's bytes, so the string must outlive every use of it. A temporary
// passed inside a call, as in parse_dsf(bytes_of(build_dsf(spec))), lives until that full
// expression ends, which covers the parse itself.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Folds both outcomes into one string, "ok" or the error text, so a table row can state either
// result in the same column.
std::string parse_error(const std::string& file) {
  auto r = parse_dsf(bytes_of(file));
  return r ? std::string("ok") : r.error();
}

TEST(DsfParse, HeaderChecksGiveTheTextOfTheFirstFailure) {
  // 16 bytes per channel in blocks of 8 give two block groups, so the data is 2 * 2 * 8 = 32
  // bytes. The rows that expect "32" depend on this size.
  const auto stereo = pattern_channels(16);
  struct Case {
    const char* name;
    // Changes header fields or channels before the file is built; an empty function leaves the
    // default spec.
    std::function<void(DsfSpec&)> edit;
    // Changes the finished bytes, for damage that DsfSpec has no field for, such as a wrong magic
    // or a short file.
    std::function<void(std::string&)> cut;
    std::string expected;
  };
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  // The four short lengths each stop one byte before a boundary: 28 ends the DSD chunk, 40 adds
  // the fmt magic and size, 80 ends the 52-byte fmt chunk and 92 adds the data magic and size. A
  // row should break one thing only, or an earlier check may answer first.
  const std::vector<Case> cases = {
      {"valid", {}, {}, "ok"},
      {"27 bytes",
       {},
       [](std::string& f) { f.resize(27); },
       "DSF too short: need 28 bytes for the DSD chunk header, got 27"},
      {"39 bytes",
       {},
       [](std::string& f) { f.resize(39); },
       "DSF too short: need 40 bytes for the DSD chunk header, got 39"},
      {"79 bytes",
       {},
       [](std::string& f) { f.resize(79); },
       "DSF too short: need 80 bytes for the DSD chunk header, got 79"},
      {"91 bytes",
       {},
       [](std::string& f) { f.resize(91); },
       "DSF too short: need 92 bytes for the DSD chunk header, got 91"},
      {"magic", {}, [](std::string& f) { f[3] = 'X'; }, "DSF: first 4 bytes are not \"DSD \""},
      {"dsd size",
       [](DsfSpec& s) { s.dsd_chunk_size = 29; },
       {},
       "DSF: DSD chunk size field is 29, expected 28"},
      {"fmt magic",
       {},
       [](std::string& f) { f[28] = 'F'; },
       "DSF: fmt chunk magic is not \"fmt \""},
      {"fmt size",
       [](DsfSpec& s) { s.fmt_chunk_size = 48; },
       {},
       "DSF: fmt chunk size field is 48, expected 52"},
      {"version", [](DsfSpec& s) { s.format_version = 2; }, {}, "DSF: format version 2 is not 1"},
      {"format id", [](DsfSpec& s) { s.format_id = 1; }, {}, "DSF: format id 1 is not 0 (raw DSD)"},
      {"5.1",
       [](DsfSpec& s) {
         // Type, count and channel data change together: the count has to agree with the type, and
         // the data must grow to 6 * 16 = 96 bytes to cover the declared samples.
         s.channel_type = 7;
         s.channel_num = 6;
         s.channels = pattern_channels(16);
         s.channels.resize(6, s.channels[0]);
       },
       {},
       "ok"},
      {"stereo type, mono count",
       [](DsfSpec& s) { s.channel_num = 1; },
       {},
       "DSF: channel type 2 disagrees with channel num 1"},
      {"unknown type, stereo", [](DsfSpec& s) { s.channel_type = 9; }, {}, "ok"},
      {"unknown type, no channels",
       [](DsfSpec& s) {
         // The row above shows that type 9 passes with two channels, so the count of 0 is what
         // makes this one fail.
         s.channel_type = 9;
         s.channel_num = 0;
       },
       {},
       "DSF: channel type 9 is outside the recognised layout table"},
      {"bits 4",
       [](DsfSpec& s) { s.bits_per_sample = 4; },
       {},
       "DSF: bits per sample 4 is neither 1 nor 8"},
      {"msb first", [](DsfSpec& s) { s.bits_per_sample = 8; }, {}, "ok"},
      {"block 0", [](DsfSpec& s) { s.block_size = 0; }, {}, "DSF: block size per channel is 0"},
      {"block 12",
       [](DsfSpec& s) { s.block_size = 12; },
       {},
       "DSF: block_size_per_channel 12 is not a multiple of 8"},
      {"data magic",
       {},
       [](std::string& f) { f[80] = 'D'; },
       "DSF: data chunk magic is not \"data\""},
      {"overflow",
       [](DsfSpec& s) {
         // The maximum divided by 8 is 2^61 - 1, and times 16 that is 2^65 - 16, which no longer
         // fits in 64 bits. Two channels would still fit. The unknown type 9 is used because a
         // known type would have to agree with a count of 16.
         s.sample_count = u64max;
         s.channel_type = 9;
         s.channel_num = 16;
       },
       {},
       "DSF: sample_count 18446744073709551615 / 8 * channels 16 overflows u64"},
      {"data chunk small",
       [](DsfSpec& s) { s.data_chunk_size = 31; },
       {},
       "DSF: data chunk is 31 bytes, need at least 32 for the declared sample count"},
      {"data cut",
       {},
       [](std::string& f) { f.resize(92 + 31); },
       "DSF: unexpected EOF at offset 92, need 32 more bytes"},
  };
  for (const auto& c : cases) {
    // A fresh spec for each row keeps one row's edits from reaching the next.
    DsfSpec spec;
    spec.channels = stereo;
    spec.block_size = 8;
    if (c.edit) c.edit(spec);
    std::string file = build_dsf(spec);
    if (c.cut) c.cut(file);
    EXPECT_EQ(parse_error(file), c.expected) << c.name;
  }
}

// With no channel data the builder writes a sample count of 0 and no blocks, leaving 28 + 52 + 12
// = 92 header bytes. The two channels come from the header's channel count, not from the data.
TEST(DsfParse, EmptyFileHasTwoEmptyChannels) {
  DsfSpec spec;
  const std::string file = build_dsf(spec);
  ASSERT_EQ(file.size(), 92u);
  auto f = parse_dsf(bytes_of(file));
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->channels.size(), 2u);
  EXPECT_TRUE(f->channels[0].empty());
  EXPECT_TRUE(f->channels[1].empty());
}

TEST(DsfParse, PartialLastBlockIsTakenFromEachChannelsBlock) {
  DsfSpec spec;
  spec.channels = pattern_channels(513);
  spec.sample_count = 4097;  // 512 whole bytes; the 4097th bit is dropped
  // 513 bytes fit in one block, so the builder pads each channel to 4096. Channel 1 therefore
  // starts at 92 + 4096, and channel 0's padding has to stay in the file while channel 1's may be
  // cut off.
  spec.block_size = 4096;
  std::string file = build_dsf(spec);
  file.resize(92 + 4096 + 512);  // the shortest file that holds channel 1's bytes
  auto f = parse_dsf(bytes_of(file));
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->channels[0].size(), 512u);
  EXPECT_EQ(f->channels[0],
            std::vector<uint8_t>(spec.channels[0].begin(), spec.channels[0].begin() + 512));
  EXPECT_EQ(f->channels[1],
            std::vector<uint8_t>(spec.channels[1].begin(), spec.channels[1].begin() + 512));
  // One byte less leaves 4607 data bytes. The error gives the full need, 4096 + 512 = 4608,
  // counted from the start of the data and not from where the file ends.
  file.pop_back();
  EXPECT_EQ(parse_error(file), "DSF: unexpected EOF at offset 92, need 4608 more bytes");
}

TEST(DsfParse, DeinterleavesManyBlocksOfManyChannels) {
  DsfSpec spec;
  spec.channel_type = 3;
  spec.channel_num = 3;
  auto a = pattern_channels(45, 3);
  auto b = pattern_channels(45, 4);
  // Three different patterns, so a swap of any two channels fails the comparison.
  spec.channels = {a[0], a[1], b[0]};
  // 45 bytes make six blocks per channel, the last with 5 real bytes and 3 of padding. Equality
  // with the 45-byte originals below also shows that the padding is not returned.
  spec.block_size = 8;
  auto f = parse_dsf(bytes_of(build_dsf(spec)));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->channels, spec.channels);
  EXPECT_EQ(f->sample_rate_hz, 2822400u);
  EXPECT_EQ(f->bits_per_sample, 1u);

  // A window across block edges reads the same bytes as the whole file.
  const std::string file = build_dsf(spec);
  auto layout = parse_dsf_layout(bytes_of(file), file.size());
  ASSERT_TRUE(layout);
  // The callback gets an absolute file offset and returns how many bytes it copied, which is fewer
  // than asked for at the end of the file. The offset must not exceed the file size, because the
  // subtraction is unsigned. It captures the file by reference, so the file must outlive the
  // reader.
  DsfWindowReader reader(*layout, [&](uint64_t off, std::span<uint8_t> out) -> Result<size_t> {
    const size_t n = std::min<size_t>(out.size(), file.size() - off);
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(off), n, out.begin());
    return n;
  });
  // Offset and length count bytes within one channel. Bytes 5 to 34 start inside block 0 and end
  // inside block 4, so both edges fall in the middle of a block.
  auto window = reader.read(5, 30);
  ASSERT_TRUE(window);
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(std::vector<uint8_t>((*window)[c].begin(), (*window)[c].end()),
              std::vector<uint8_t>(spec.channels[c].begin() + 5, spec.channels[c].begin() + 35));
  }
  auto tail = reader.read(40, 4096);  // clipped at the channel's end
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)[0].size(), 5u);
}

TEST(DopPack, WordsMarkersBitOrderAndPadding) {
  const std::vector<uint8_t> one = {0x01, 0x80, 0x10, 0x20};
  const std::span<const uint8_t> ch[] = {one};
  const auto reversed = dop_pack(ch, true);
  ASSERT_EQ(reversed.size(), 2u);
  // Each byte is reversed in place and the byte order stays: 0x01 becomes 0x80 and 0x80 becomes
  // 0x01, below the marker 0x05 in bits 16 to 23.
  EXPECT_EQ(reversed[0], 0x058001u);
  EXPECT_EQ(reversed[1] >> 16, 0xFAu);
  // The marker alternates from frame to frame; 0x10 reverses to 0x08 and 0x20 to 0x04.
  EXPECT_EQ(reversed[1], 0xFA0804u);
  EXPECT_EQ(dop_pack(ch, false)[0], 0x050180u);

  const std::vector<uint8_t> left = {0xA1, 0xA2, 0xA3};
  const std::vector<uint8_t> right = {0xB1, 0xB2, 0xB3};
  const std::span<const uint8_t> stereo[] = {left, right};
  // Words are interleaved by frame, and both channels of a frame carry the same marker. The odd
  // third byte goes in the upper data byte, with zero below it.
  EXPECT_EQ(dop_pack(stereo, false),
            (std::vector<uint32_t>{0x05A1A2, 0x05B1B2, 0xFAA300, 0xFAB300}));
}

// dsd2pcm as a plain convolution: the 96 most recent bits (oldest first, in
// the file's bit order) times the symmetric filter.
std::vector<double> reference_dsd2pcm(const std::vector<uint8_t>& bytes, bool msb_first) {
  const double h[48] = {
      0.09950731974056658,      0.09562845727714668,      0.08819647126516944,
      0.07782552527068175,      0.06534876523171299,      0.05172629311427257,
      0.0379429484910187,       0.02490921351762261,      0.0133774746265897,
      0.003883043418804416,     -0.003284703416210726,    -0.008080250212687497,
      -0.01067241812471033,     -0.01139427235000863,     -0.0106813877974587,
      -0.00900790507876605,     -0.006828859761015335,    -0.004535184322001496,
      -0.002425035959059578,    -0.0006922187080790708,   0.0005700762133516592,
      0.001353838005269448,     0.001713709169690937,     0.001742046839472948,
      0.001545601648013235,     0.001226696225277855,     0.0008704322683580222,
      0.000538163620053565,     0.000266446345425276,     0.00007002968738383528,
      -0.00005279407053811266,  -0.0001140625650874684,   -0.0001304796361231895,
      -0.0001189970287491285,   -0.00009396247155265073,  -0.00006577634378272832,
      -0.0000407492895872535,   -0.0000217407957554587,   -0.000009163058931391722,
      -0.000002017460145032201, 0.000001249721855219005,  0.000002166655190537392,
      0.000001930520892991082,  0.000001319400334374195,  0.0000007410039764949091,
      0.0000003423230509967409, 0.0000001244182214744588, 0.00000003130441005359396};
  double taps[96];
  // Mirrors the stored half around the centre: h[0] lands on taps 47 and 48, h[47] on taps 0 and
  // 95.
  for (int n = 0; n < 48; ++n) {
    taps[n] = h[47 - n];
    taps[48 + n] = h[n];
  }
  std::vector<double> out;
  // One output for each input byte, so the PCM rate is an eighth of the DSD rate.
  for (size_t p = 0; p < bytes.size(); ++p) {
    double acc = 0;
    for (int k = 0; k < 12; ++k) {
      // The window is the current byte and the 11 before it, oldest first. For p = 0 only k = 11
      // is a real byte; the earlier ones read as 0, whose bits count as -1 each, not as silence.
      const long idx = static_cast<long>(p) - 11 + k;
      const uint8_t byte = idx < 0 ? 0 : bytes[static_cast<size_t>(idx)];
      for (int bit = 0; bit < 8; ++bit) {
        // Picks the bits in time order: the first bit is bit 7 when the most significant comes
        // first, else bit 0.
        const int shift = msb_first ? 7 - bit : bit;
        acc += taps[k * 8 + bit] * (((byte >> shift) & 1) != 0 ? 1.0 : -1.0);
      }
    }
    out.push_back(acc);
  }
  return out;
}

TEST(Dsd2Pcm, EqualsDirectConvolutionInBothBitOrders) {
  const auto bytes = pattern_channels(700, 9)[0];  // wraps the 256-byte history twice
  for (bool msb : {true, false}) {
    Dsd2PcmState state(msb);
    // The input is split at byte 300, so the second push matches the reference only if the state
    // carries its history across calls.
    std::vector<double> got = state.push(std::span(bytes).first(300));
    const auto rest = state.push(std::span(bytes).subspan(300));
    got.insert(got.end(), rest.begin(), rest.end());
    const auto want = reference_dsd2pcm(bytes, msb);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want[i], 1e-12) << "msb=" << msb << " i=" << i;
  }
}

TEST(DsdAnalysisTap, ConfigurationErrors) {
  EXPECT_EQ(DsdAnalysisTap::create({2822400, 88200, false}, 0).error(),
            "DsdAnalysisTap: channels must be >= 1");
  EXPECT_EQ(DsdAnalysisTap::create({2822401, 88200, false}, 2).error(),
            "DsdAnalysisTap: dsd_rate_hz 2822401 is not a multiple of 8 (dsd2pcm rate would not be "
            "integer Hz)");
  EXPECT_EQ(DsdAnalysisTap::create({2822400, 0, false}, 2).error(),
            "DsdAnalysisTap: target_pcm_rate_hz 0 must be > 0 and <= 352800 (dsd_rate_hz/8)");
  EXPECT_EQ(DsdAnalysisTap::create({2822400, 100000, false}, 2).error(),
            "DsdAnalysisTap: target_pcm_rate_hz 100000 is not an integer divisor of 352800 "
            "(dsd_rate_hz/8)");
  // The factor is the DSD rate / 8 / 88200: 352800 / 88200 = 4, then 8 and 16 as the DSD rate
  // doubles.
  for (auto [rate, factor] : {std::pair{2822400u, 4u}, {5644800u, 8u}, {11289600u, 16u}}) {
    auto tap = DsdAnalysisTap::create({rate, 88200, false}, 2);
    ASSERT_TRUE(tap);
    EXPECT_EQ(tap->factor(), factor);
  }
}

TEST(DsdAnalysisTap, AveragesFourSamplesAndFlushesTheRemainder) {
  auto tap = DsdAnalysisTap::create({2822400, 88200, true}, 1);
  ASSERT_TRUE(tap);
  const std::vector<uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  // The undecimated samples, one per byte, in the same bit order as the tap; the expected averages
  // are built from these six.
  const auto pcm = Dsd2PcmState(true).push(bytes);
  const std::span<const uint8_t> ch[] = {bytes};
  // Six samples at factor 4 complete one group and leave two over. The push returns only the
  // finished group.
  const auto emitted = tap->push_dsd_block(ch);
  ASSERT_EQ(emitted[0].size(), 1u);
  // Taking returns the sample already emitted by the push and closes the open group, which is
  // averaged over its 2 samples, not over 4.
  const auto taken = tap->take_decimated_samples();
  ASSERT_EQ(taken[0].size(), 2u);
  EXPECT_FLOAT_EQ(taken[0][0], static_cast<float>((pcm[0] + pcm[1] + pcm[2] + pcm[3]) / 4));
  EXPECT_FLOAT_EQ(taken[0][1], static_cast<float>((pcm[4] + pcm[5]) / 2));
  EXPECT_TRUE(tap->take_decimated_samples()[0].empty());
}

TEST(DsdAnalysisTap, KeepsOnlyTheNewestPendingSamples) {
  auto tap = DsdAnalysisTap::create({2822400, 88200, false}, 1);
  ASSERT_TRUE(tap);
  // Four bytes make one decimated sample, so this single push yields 100 samples more than may
  // stay pending.
  const std::vector<uint8_t> block(4 * (DsdAnalysisTap::kMaxPending + 100), 0x69);
  const std::span<const uint8_t> ch[] = {block};
  (void)tap->push_dsd_block(ch);
  EXPECT_EQ(tap->take_decimated_samples()[0].size(), DsdAnalysisTap::kMaxPending);
}

// A second-order sigma-delta modulator, most significant bit first.
std::vector<uint8_t> sigma_delta_tone(double freq, double amplitude, uint32_t dsd_rate,
                                      size_t bytes) {
  std::vector<uint8_t> out(bytes);
  double i1 = 0, i2 = 0, y = 0;
  for (size_t n = 0; n < bytes * 8; ++n) {
    const double x = amplitude * std::sin(2 * M_PI * freq * static_cast<double>(n) / dsd_rate);
    // Both integrators subtract the previous output bit, so y must be updated last; the second one
    // uses the first one's new value.
    i1 += x - y;
    i2 += i1 - y;
    y = i2 >= 0 ? 1.0 : -1.0;
    // The buffer starts zeroed, so only the 1 bits are written. Bit 0 in time is 0x80, which is
    // why the tap reading this tone is created with its last setting true.
    if (y > 0) out[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
  }
  return out;
}

TEST(DsdAnalysisTap, ToneKeepsItsLevel) {
  const uint32_t rate = 2822400;
  // 2822400 / 8 / 2 = 176400 bytes, which at one output per 4 bytes gives 44100 samples at 88200
  // Hz.
  const auto tone = sigma_delta_tone(1000, 0.5, rate, rate / 8 / 2);  // half a second
  auto tap = DsdAnalysisTap::create({rate, 88200, true}, 1);
  ASSERT_TRUE(tap);
  const std::span<const uint8_t> ch[] = {tone};
  (void)tap->push_dsd_block(ch);
  const auto pcm = tap->take_decimated_samples()[0];
  ASSERT_GT(pcm.size(), 40000u);
  // The filter's gain at DC: every bit set.
  const std::vector<uint8_t> ones(64, 0xFF);
  // 64 bytes are well beyond the filter's 12-byte span, so the last output no longer contains any
  // of the starting history.
  const double dc = Dsd2PcmState(true).push(ones).back();
  double sum = 0;
  size_t n = 0;
  // Skipping 4410 samples drops the first 50 ms, or 50 periods of the tone. The remaining 450 ms
  // is again a whole number of periods, so the RMS is not skewed by a partial cycle.
  for (size_t i = 4410; i < pcm.size(); ++i, ++n)
    sum += static_cast<double>(pcm[i]) * pcm[i];  // past the start
  const double rms = std::sqrt(sum / static_cast<double>(n));
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), scaled here by the DC gain, which stands
  // for the gain at 1 kHz. The 1 dB limit below allows a ratio of about 0.89 to 1.12.
  const double expected = 0.5 * dc / std::sqrt(2.0);
  EXPECT_LT(std::abs(20 * std::log10(rms / expected)), 1.0) << rms << " vs " << expected;
}

}  // namespace
}  // namespace kavro::engine::test
