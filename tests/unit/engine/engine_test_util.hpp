// Helpers of the native engine tests: a virtual audio system installed as the
// process's one, players that destroy themselves, a hand-cranked clock that
// plays a file to its end, and references decoded by the ffmpeg program
// (independently of the decoder layer under test).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/native/engine2.hpp"
#include "kavro-engine/native/output_devices.hpp"
#include "platform/audio/virtual_system.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::engine::test {

inline hw::VirtualDeviceSpec device(std::string uid, hw::SampleKind kind = hw::SampleKind::S32, uint32_t channels = 2,
                                    std::vector<hw::RateRange> rates = {}) {
  hw::VirtualDeviceSpec s;
  s.uid = std::move(uid);
  s.name = s.uid;
  s.format = kind;
  s.channels = channels;
  if (rates.empty()) {
    for (double r : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 352800.0, 384000.0}) {
      rates.push_back({r, r});
    }
  }
  s.rates = std::move(rates);
  return s;
}

// Installs a virtual system as the process's audio system for the scope of
// a test, and puts the previous one back afterwards.
class VirtualAudio {
 public:
  explicit VirtualAudio(std::vector<hw::VirtualDeviceSpec> devices, hw::ClockMode clock = hw::ClockMode::Manual,
                        uint32_t period = 512) {
    if (!devices.empty()) devices.front().is_default = true;
    auto sys = std::make_unique<hw::VirtualSystem>(hw::VirtualOptions{std::move(devices), "", true, clock, period});
    sys_ = sys.get();
    previous_ = hw::install_audio_system(std::move(sys));
    device_listeners_forget();
  }
  ~VirtualAudio() {
    engine_device_listeners_remove();
    device_listeners_forget();
    hw::install_audio_system(std::move(previous_));
  }
  VirtualAudio(const VirtualAudio&) = delete;
  VirtualAudio& operator=(const VirtualAudio&) = delete;

  hw::VirtualSystem& sys() { return *sys_; }
  hw::VirtualSystem* operator->() { return sys_; }

  hw::DeviceId id(const std::string& uid) {
    hw::DeviceId d = 0;
    sys_->device_for_uid(uid, d);
    return d;
  }

  // The device's capture as one interleaved byte string (all segments).
  std::vector<uint8_t> captured(const std::string& uid) {
    std::vector<uint8_t> all;
    for (const auto& seg : sys_->capture(uid)) all.insert(all.end(), seg.bytes.begin(), seg.bytes.end());
    return all;
  }

 private:
  hw::VirtualSystem* sys_;
  std::unique_ptr<hw::AudioSystem> previous_;
};

struct PlayerDeleter {
  void operator()(Engine2Player* p) const { zezuz2_destroy(p); }
};
using Player = std::unique_ptr<Engine2Player, PlayerDeleter>;

inline Player create(const std::string& path) { return Player(zezuz2_create(path.c_str())); }

// Turns the manual clock of `uid` until the player reports the end of the
// stream (cycles the renderer is not ready for wait for the decoder).
// False when it does not end within `limit` of wall time.
inline bool play_out(VirtualAudio& audio, Engine2Player* p, const std::string& uid, uint32_t frames = 512,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (zezuz2_end_of_stream(p) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    uint32_t produced = 0;
    if (audio->run_cycles(uid, 1, frames, &produced) != hw::kOk) return false;
    if (produced == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs exactly `cycles` cycles that produce output.
inline bool run_produced(VirtualAudio& audio, const std::string& uid, uint32_t cycles, uint32_t frames = 512) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint32_t done = 0;
  while (done < cycles) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    uint32_t produced = 0;
    if (audio->run_cycles(uid, 1, frames, &produced) != hw::kOk) return false;
    done += produced;
    if (produced == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool run(const std::string& command) {
  const int rc = std::system(("( " + command + " ) >/dev/null 2>&1").c_str());
  EXPECT_EQ(rc, 0) << command;
  return rc == 0;
}

// The file decoded by the ffmpeg program to 32-bit little-endian integers,
// interleaved (16- and 24-bit sources come out shifted to the top bits,
// as a 32-bit device receives them).
inline std::vector<uint8_t> reference_s32(const std::string& path) {
  kavro::test::TempDir dir;
  const std::string out = dir.file("ref.raw");
  if (!run("ffmpeg -nostdin -v error -y -i " + shell_quote(path) + " -f s32le -c:a pcm_s32le " + shell_quote(out))) {
    return {};
  }
  const std::string bytes = kavro::test::read_file(out);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline std::vector<int32_t> as_s32(const std::vector<uint8_t>& bytes) {
  std::vector<int32_t> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

inline std::vector<float> as_f32(const std::vector<uint8_t>& bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

}  // namespace kavro::engine::test
