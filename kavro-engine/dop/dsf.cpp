/*
 * Checks a DSF header, reads each channel's bytes a window at a time, packs them into DoP words
 * and derives low-rate samples for a meter. A layout must come from parse_dsf_layout before
 * offsets are computed, because they divide by its block size. The window reader returns views
 * into its own buffers, in the shape that both dop_pack and the analysis tap take. The tap filters
 * bytes to one value each, averages groups of those and queues the results; its history runs
 * across blocks, so they must arrive in order, with a reset at every jump. Bad files come back as
 * errors, while broken caller promises throw.
 */
#include "kavro-engine/dop/dsf.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace kavro::engine {

namespace {

// No bounds check: callers first make sure that four bytes exist at `at`. The casts come before
// the shifts because a byte would otherwise be shifted as a signed int. Bytes 00 11 2B 00 give
// 0x002B1100, which is 2822400.
uint32_t read_u32_le(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The array of five is a four-letter literal with its terminator, which is not compared. The
// caller guarantees four bytes at `at`.
bool magic_at(std::span<const uint8_t> b, size_t at, const char (&magic)[5]) {
  for (size_t i = 0; i < 4; ++i) {
    if (b[at + i] != static_cast<uint8_t>(magic[i])) return false;
  }
  return true;
}

Error too_short(uint64_t need, uint64_t got) {
  return err(
      fmt::format("DSF too short: need {} bytes for the DSD chunk header, got {}", need, got));
}

uint8_t reverse_bits(uint8_t b) {
  // Swaps the nibbles, then the bit pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and
  // finally 0x80.
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
  return b;
}

// One half of the symmetric 96-tap low-pass filter, largest coefficient first.
constexpr double kHalfFilter[48] = {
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
    0.0000003423230509967409, 0.0000001244182214744588, 0.00000003130441005359396,
};

using Tables = std::array<std::array<double, 256>, 6>;

// Built once, the first time a state of each bit order runs; never freed.
const Tables& ctables(bool msb_first) {
  static const Tables msbf = [] {
    Tables t{};
    for (size_t i = 0; i < 6; ++i) {
      for (size_t b = 0; b < 256; ++b) {
        double acc = 0;
        for (size_t m = 0; m < 8; ++m) {
          const double s = ((b >> (7 - m)) & 1U) != 0 ? 1.0 : -1.0;
          // Coefficients run outward from the filter's centre, so table 5 covers coefficients 0 to
          // 7 beside the centre and table 0 covers 40 to 47 at the edge. Within a byte, bit 7
          // meets the coefficient nearest the centre. The lookups in push depend on both orders.
          acc += s * kHalfFilter[8 * (5 - i) + m];
        }
        t[i][b] = acc;
      }
    }
    return t;
  }();
  if (msb_first) return msbf;
  static const Tables lsbf = [] {
    Tables t{};
    for (size_t i = 0; i < 6; ++i) {
      // Reversing the index is enough to serve the other bit order, so the sums are not computed
      // again. It reads msbf, which therefore has to be initialised first.
      for (size_t b = 0; b < 256; ++b) t[i][b] = msbf[i][reverse_bits(static_cast<uint8_t>(b))];
    }
    return t;
  }();
  return lsbf;
}

}  // namespace

// The caller guarantees eight bytes at `offset`. Each byte is widened before its shift, which goes
// up to 56 bits.
uint64_t read_u64_le(std::span<const uint8_t> bytes, size_t offset) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  return v;
}

// Maps byte i of channel c to its place in the file, where the channels take turns block by block.
// With 4096-byte blocks and two channels, byte 5000 of channel 1 is in block 1 * 2 + 1 = 3, at
// 904, so 12288 + 904 = 13192 bytes past the data offset.
uint64_t DsfLayout::offset_of(uint32_t c, uint64_t i) const {
  const uint64_t b = block_size_per_channel;
  return kDsfDataOffset + (i / b * channel_count + c) * b + i % b;
}

namespace {

// The DSD and fmt chunk headers, the format version and id.
std::optional<Error> check_chunks(std::span<const uint8_t> head, uint64_t have,
                                  uint64_t file_length) {
  // Each length check stands before the reads it covers, since the read helpers do not check
  // bounds. `have` limits the reads, while the message reports the whole file's length.
  if (have < 28) return too_short(28, file_length);
  if (!magic_at(head, 0, "DSD ")) return err("DSF: first 4 bytes are not \"DSD \"");
  if (const uint64_t size = read_u64_le(head, 4); size != 28) {
    return err(fmt::format("DSF: DSD chunk size field is {}, expected 28", size));
  }
  (void)read_u64_le(head, 12);  // total file size: not used
  (void)read_u64_le(head, 20);  // metadata offset: the tag reader's business

  if (have < 40) return too_short(40, file_length);
  if (!magic_at(head, 28, "fmt ")) return err("DSF: fmt chunk magic is not \"fmt \"");
  if (const uint64_t size = read_u64_le(head, 32); size != 52) {
    return err(fmt::format("DSF: fmt chunk size field is {}, expected 52", size));
  }

  if (have < 80) return too_short(80, file_length);
  if (const uint32_t v = read_u32_le(head, 40); v != 1)
    return err(fmt::format("DSF: format version {} is not 1", v));
  if (const uint32_t id = read_u32_le(head, 44); id != 0) {
    return err(fmt::format("DSF: format id {} is not 0 (raw DSD)", id));
  }
  return std::nullopt;
}

// Channels, bit order and block size, into `l`.
std::optional<Error> check_format(std::span<const uint8_t> head, DsfLayout& l) {
  const uint32_t channel_type = read_u32_le(head, 48);
  const uint32_t channel_num = read_u32_le(head, 52);
  l.channel_count = static_cast<uint16_t>(channel_num & 0xFFFF);
  static constexpr uint16_t kTypeChannels[] = {1, 2, 3, 4, 4, 5, 6};
  // A type from 1 to 7 must agree with the channel number; types 4 and 5 both mean four channels.
  // Another type passes as long as the number is not 0, so a checked layout has at least one
  // channel, which check_data relies on when it subtracts one.
  if (channel_type >= 1 && channel_type <= 7) {
    if (kTypeChannels[channel_type - 1] != l.channel_count) {
      return err(fmt::format("DSF: channel type {} disagrees with channel num {}", channel_type,
                             channel_num));
    }
  } else if (l.channel_count == 0) {
    return err(
        fmt::format("DSF: channel type {} is outside the recognised layout table", channel_type));
  }
  l.sample_rate_hz = read_u32_le(head, 56);
  l.bits_per_sample = read_u32_le(head, 60);
  l.sample_count = read_u64_le(head, 64);
  l.block_size_per_channel = read_u32_le(head, 72);
  // The value also decides the bit order further on: the player reverses the bytes for 1 and
  // treats 8 as most significant bit first.
  if (l.bits_per_sample != 1 && l.bits_per_sample != 8) {
    return err(fmt::format("DSF: bits per sample {} is neither 1 nor 8", l.bits_per_sample));
  }
  // Zero needs its own check because it would pass the multiple-of-8 test, and later code divides
  // by the block size.
  if (l.block_size_per_channel == 0) return err("DSF: block size per channel is 0");
  if (l.block_size_per_channel % 8 != 0) {
    return err(fmt::format("DSF: block_size_per_channel {} is not a multiple of 8",
                           l.block_size_per_channel));
  }
  return std::nullopt;
}

// The data chunk, and whether the file holds every declared byte.
std::optional<Error> check_data(std::span<const uint8_t> head, uint64_t have, uint64_t file_length,
                                const DsfLayout& l) {
  if (have < 92) return too_short(92, file_length);
  if (!magic_at(head, 80, "data")) return err("DSF: data chunk magic is not \"data\"");

  const uint64_t per_channel = l.bytes_per_channel();
  uint64_t total = 0;
  if (__builtin_mul_overflow(per_channel, static_cast<uint64_t>(l.channel_count), &total)) {
    return err(fmt::format("DSF: sample_count {} / 8 * channels {} overflows u64", l.sample_count,
                           l.channel_count));
  }
  if (const uint64_t chunk = read_u64_le(head, 84); chunk < total) {
    return err(
        fmt::format("DSF: data chunk is {} bytes, need at least {} for the declared sample count",
                    chunk, total));
  }
  if (file_length - kDsfDataOffset < total) {
    return err(
        fmt::format("DSF: unexpected EOF at offset {}, need {} more bytes", kDsfDataOffset, total));
  }
  const uint64_t b = l.block_size_per_channel;
  if (const uint64_t rest = per_channel % b; rest != 0) {
    // The last group's blocks are padded; the file must reach at least the
    // last channel's real bytes in it. No overflow: the group lies inside
    // the data that the file was just found to hold.
    const uint64_t group = kDsfDataOffset + per_channel / b * b * l.channel_count;
    // Padding before the last channel's bytes makes this stricter than the total. With two
    // channels, 4096-byte blocks and 10000 bytes per channel, two full groups take 16384 bytes and
    // 1808 bytes remain per channel. The last group needs 4096 + 1808 = 5904, so 22288 bytes in
    // all, although the total is only 20000.
    const uint64_t need = (static_cast<uint64_t>(l.channel_count) - 1) * b + rest;
    if (file_length < group || file_length - group < need) {
      return err(fmt::format("DSF: unexpected EOF at offset {}, need {} more bytes", group, need));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<DsfLayout> parse_dsf_layout(std::span<const uint8_t> head, uint64_t file_length) {
  // Only the header is looked at; a head shorter than the file is as long
  // as the checks need.
  const uint64_t have = std::min<uint64_t>(head.size(), file_length);
  DsfLayout l;
  // The order matters: check_chunks proves that 80 header bytes are there for check_format to
  // read, and check_data works from the fields that check_format filled in. The first failure is
  // the one reported.
  if (auto e = check_chunks(head, have, file_length)) return *e;
  if (auto e = check_format(head, l)) return *e;
  if (auto e = check_data(head, have, file_length, l)) return *e;
  return l;
}

DsfWindowReader::DsfWindowReader(DsfLayout layout, ReadAt read)
    : layout_(layout),
      read_at_(std::move(read)),
      channels_(layout.channel_count),
      views_(layout.channel_count) {}

// The returned views point into channels_, so the next read overwrites them and they must not
// outlive the reader. `first` and `count` are bytes per channel, not file offsets.
Result<std::span<const std::span<const uint8_t>>> DsfWindowReader::read(uint64_t first,
                                                                        uint64_t count) {
  const uint64_t length = layout_.bytes_per_channel();
  const uint64_t begin = std::min(first, length);
  // Clamping the count to what is left avoids overflow in first + count. A window beyond the end
  // comes back shorter or empty, not as an error.
  const uint64_t end = begin + std::min(count, length - begin);
  const uint64_t b = layout_.block_size_per_channel;
  for (uint32_t c = 0; c < layout_.channel_count; ++c) {
    auto& out = channels_[c];
    out.resize(end - begin);
    uint64_t i = begin;
    while (i < end) {
      // One run per block: the bytes of a channel are contiguous within it.
      const uint64_t run = std::min(end - i, b - i % b);
      const std::span<uint8_t> dest(out.data() + (i - begin), run);
      auto got = read_at_(layout_.offset_of(c, i), dest);
      if (!got) return std::move(got).take_error();
      // The callback has to deliver the whole run in one call; a short count is not retried but
      // reported as the end of the file.
      if (*got != run) {
        return err(fmt::format("DSF: unexpected EOF at offset {}, need {} more bytes",
                               layout_.offset_of(c, i) + *got, run - *got));
      }
      i += run;
    }
    views_[c] = std::span<const uint8_t>(out);
  }
  return std::span<const std::span<const uint8_t>>(views_);
}

Result<DsfFile> parse_dsf(std::span<const uint8_t> bytes) {
  auto layout = parse_dsf_layout(bytes, bytes.size());
  if (!layout) return std::move(layout).take_error();
  DsfWindowReader reader(
      *layout, [bytes](uint64_t offset, std::span<uint8_t> out) -> Result<size_t> {
        // Returning 0 here makes the reader report an unexpected end, and keeps the subtraction
        // below from wrapping.
        if (offset >= bytes.size()) return size_t{0};
        const size_t n = std::min<uint64_t>(out.size(), bytes.size() - offset);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        return n;
      });
  DsfFile f;
  f.sample_count = layout->sample_count;
  f.sample_rate_hz = layout->sample_rate_hz;
  f.block_size_per_channel = layout->block_size_per_channel;
  f.channel_count = layout->channel_count;
  f.bits_per_sample = layout->bits_per_sample;
  auto window = reader.read(0, layout->bytes_per_channel());
  if (!window) return std::move(window).take_error();
  // The bytes are copied because the views die with the local reader.
  for (auto ch : *window) f.channels.emplace_back(ch.begin(), ch.end());
  return f;
}

void dop_pack(std::span<const std::span<const uint8_t>> channels, bool reverse,
              std::vector<uint32_t>& out) {
  // Both are the caller's promises (it packs the channels of one file over
  // one byte range); breaking them is a bug, not bad input.
  if (channels.empty()) throw std::invalid_argument("DoP pack needs at least one channel");
  const size_t n = channels[0].size();
  for (size_t c = 1; c < channels.size(); ++c) {
    if (channels[c].size() != n) {
      throw std::invalid_argument(
          fmt::format("DoP pack: all channels must have equal length, ch0={} ch{}={}", n, c,
                      channels[c].size()));
    }
  }
  // An odd byte count still gets a last frame, with 0 as its second byte: three bytes make two
  // frames.
  const size_t frames = (n + 1) / 2;
  out.resize(frames * channels.size());
  size_t w = 0;
  for (size_t j = 0; j < frames; ++j) {
    // The marker restarts at 0x05 on every call. To keep it alternating across calls, each call
    // but the last must pack an even number of frames and a seek must land on an even one, as the
    // player ensures.
    const uint32_t marker = (j % 2 == 0) ? 0x05 : 0xFA;
    for (const auto& ch : channels) {
      uint8_t b0 = ch[2 * j];
      uint8_t b1 = 2 * j + 1 < n ? ch[2 * j + 1] : 0;
      if (reverse) {
        b0 = reverse_bits(b0);
        b1 = reverse_bits(b1);
      }
      // All channels of a frame share its marker and lie side by side. Bytes 0x12 and 0x34 in
      // frame 0 give 0x051234; the player then shifts the word left by 8.
      out[w++] = marker << 16 | static_cast<uint32_t>(b0) << 8 | b1;
    }
  }
}

std::vector<uint32_t> dop_pack(std::span<const std::span<const uint8_t>> channels, bool reverse) {
  std::vector<uint32_t> out;
  dop_pack(channels, reverse, out);
  return out;
}

// Appends one value per input byte, the filter sum over the latest 12 bytes (96 bits), using
// twelve table lookups. Earlier contents of `out` stay.
void Dsd2PcmState::push(std::span<const uint8_t> bytes, std::vector<double>& out) {
  const Tables& t = ctables(msb_first_);
  out.reserve(out.size() + bytes.size());
  for (uint8_t x : bytes) {
    const uint8_t p = position_;
    history_[p] = x;
    // The tables describe one half of the symmetric filter, and the older half faces the other
    // way. Each byte is therefore reversed in place exactly once, when it is six bytes old and
    // crosses the centre. The cast wraps the index: at p = 2 this is slot 252.
    uint8_t& mirrored = history_[static_cast<uint8_t>(p - 6)];
    mirrored = reverse_bits(mirrored);
    double acc = 0;
    for (uint8_t i = 0; i < 6; ++i) {
      acc += t[i][history_[static_cast<uint8_t>(p - i)]] +
             t[i][history_[static_cast<uint8_t>(p - 11 + i)]];
    }
    out.push_back(acc);
    position_ = static_cast<uint8_t>(p + 1);
  }
}

std::vector<double> Dsd2PcmState::push(std::span<const uint8_t> bytes) {
  std::vector<double> out;
  push(bytes, out);
  return out;
}

void Dsd2PcmState::clear() {
  // Zero bytes read the same in both bit orders, so it does not matter that the older half was
  // never reversed.
  history_.fill(0);
  position_ = 0;
}

Result<DsdAnalysisTap> DsdAnalysisTap::create(DsdAnalysisConfig config, uint32_t channels) {
  if (channels < 1) return err("DsdAnalysisTap: channels must be >= 1");
  if (config.dsd_rate_hz % 8 != 0) {
    return err(
        fmt::format("DsdAnalysisTap: dsd_rate_hz {} is not a multiple of 8 (dsd2pcm rate would not "
                    "be integer Hz)",
                    config.dsd_rate_hz));
  }
  const uint32_t pcm = config.dsd_rate_hz / 8;
  if (config.target_pcm_rate_hz == 0 || config.target_pcm_rate_hz > pcm) {
    return err(
        fmt::format("DsdAnalysisTap: target_pcm_rate_hz {} must be > 0 and <= {} (dsd_rate_hz/8)",
                    config.target_pcm_rate_hz, pcm));
  }
  if (pcm % config.target_pcm_rate_hz != 0) {
    return err(fmt::format(
        "DsdAnalysisTap: target_pcm_rate_hz {} is not an integer divisor of {} (dsd_rate_hz/8)",
        config.target_pcm_rate_hz, pcm));
  }
  // The factor is how many filter values make one sample. At 2822400 Hz the filter gives 352800
  // values a second, so a target of 88200 needs a factor of 4.
  return DsdAnalysisTap(config, channels, pcm / config.target_pcm_rate_hz);
}

DsdAnalysisTap::DsdAnalysisTap(DsdAnalysisConfig config, uint32_t channels, uint32_t factor)
    : config_(config),
      factor_(factor),
      states_(channels, Dsd2PcmState(config.msb_first)),
      sums_(channels, 0.0),
      counts_(channels, 0),
      pending_(channels) {}

std::vector<std::vector<float>> DsdAnalysisTap::push_dsd_block(
    std::span<const std::span<const uint8_t>> channels) {
  if (channels.size() != states_.size())
    throw std::invalid_argument("DsdAnalysisTap: channel count mismatch");
  std::vector<std::vector<float>> emitted(states_.size());
  for (size_t c = 0; c < states_.size(); ++c) {
    if (channels[c].empty()) continue;
    scratch_.clear();
    states_[c].push(channels[c], scratch_);
    for (double v : scratch_) {
      sums_[c] += v;
      // Sum and count outlive the call, so a group may span two blocks and block sizes need not be
      // multiples of the factor.
      if (++counts_[c] == factor_) {
        emitted[c].push_back(static_cast<float>(sums_[c] / static_cast<double>(counts_[c])));
        sums_[c] = 0;
        counts_[c] = 0;
      }
    }
    auto& pending = pending_[c];
    pending.insert(pending.end(), emitted[c].begin(), emitted[c].end());
    // Drops the oldest samples, so the queue stays bounded when nobody collects them.
    if (pending.size() > kMaxPending) {
      pending.erase(pending.begin(),
                    pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - kMaxPending));
    }
  }
  return emitted;
}

// Hands over the queue and closes any unfinished group early: with a factor of 4 and three values
// waiting, the last sample is the average of three. The next group then starts from zero.
std::vector<std::vector<float>> DsdAnalysisTap::take_decimated_samples() {
  std::vector<std::vector<float>> out(states_.size());
  for (size_t c = 0; c < states_.size(); ++c) {
    out[c] = std::move(pending_[c]);
    pending_[c] = {};
    if (counts_[c] > 0) {
      out[c].push_back(static_cast<float>(sums_[c] / static_cast<double>(counts_[c])));
      sums_[c] = 0;
      counts_[c] = 0;
    }
  }
  return out;
}

// Forgets the filter history and unfinished averages, so bytes from before a seek do not blend
// into those after it. Finished samples stay queued for the next take.
void DsdAnalysisTap::reset_filters() {
  for (size_t c = 0; c < states_.size(); ++c) {
    states_[c].clear();
    sums_[c] = 0;
    counts_[c] = 0;
  }
}

}  // namespace kavro::engine
