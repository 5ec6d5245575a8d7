// DoP tests' helpers: virtual devices that take DoP, DSF files on disk, and
// a reader of captured DoP words.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavro-engine/dop/dop_player.hpp"
#include "tests/unit/engine/dsf_test_util.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::engine::test {

inline hw::VirtualDeviceSpec dop_device(std::string uid, bool dop = true) {
  std::vector<hw::RateRange> rates;
  for (double r : {44100.0, 48000.0, 96000.0, 176400.0, 352800.0, 705600.0})
    rates.push_back({r, r});
  auto s = device(std::move(uid), hw::SampleKind::S24Packed, 2, rates);
  s.dop = dop;
  return s;
}

// Reverses the bits of a byte, as an LSB-first file's bytes are sent.
inline uint8_t flip(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

struct DeviceSnapshot {
  hw::StreamFormat format;
  double rate = 0;
  hw::Pid owner = hw::kNoOwner;
  bool operator==(const DeviceSnapshot&) const = default;
};

inline DeviceSnapshot snapshot(VirtualAudio& audio, const std::string& uid) {
  DeviceSnapshot s;
  const hw::DeviceId dev = audio.id(uid);
  std::vector<hw::StreamId> streams;
  audio->output_streams(dev, streams);
  if (!streams.empty()) audio->physical_format(streams[0], s.format);
  audio->nominal_rate(dev, s.rate);
  audio->hog_owner(dev, s.owner);
  return s;
}

// The 32-bit words of every DoP-format stretch of the capture.
inline std::vector<uint32_t> dop_words(VirtualAudio& audio, const std::string& uid) {
  std::vector<uint32_t> words;
  for (const auto& seg : audio->capture(uid)) {
    if ((seg.format.flags & hw::kFormatNonMixable) == 0) continue;
    const size_t n = seg.bytes.size() / 4;
    const size_t at = words.size();
    words.resize(at + n);
    std::memcpy(words.data() + at, seg.bytes.data(), n * 4);
  }
  return words;
}

// Turns the manual clock until `cycles` cycles produced output.
inline bool crank(VirtualAudio& audio, const std::string& uid, uint32_t cycles,
                  uint32_t frames = 512) {
  return run_produced(audio, uid, cycles, frames);
}

}  // namespace kavro::engine::test
