// Plays one stereo DSF file bit-exactly as DoP: the device is taken
// exclusively and switched to non-mixable 32-bit stereo at the carrier rate
// (DSD rate / 16), a producer thread packs the file's DSD bytes into DoP
// words ahead of time, and the device's I/O proc copies them out of a
// lock-free ring. The file is read a window at a time, never whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavro-engine/dop/dop_device.hpp"
#include "kavro-engine/dop/dsf.hpp"
#include "src/common/result.hpp"

namespace kavro::media {
class PositionedFile;
}

namespace kavro::engine {

// "DSD64", "DSD128", "DSD256" for the three rates DoP carries, else "DSD".
std::string_view dsd_label(uint32_t dsd_rate_hz);

struct DopShared;

class DopPlayer {
 public:
  static constexpr uint32_t kRingWords = 1u << 20;  // 4 MiB, 524288 stereo frames
  static constexpr uint64_t kFramesPerStep = 4096;  // even, so markers run on across steps
  static constexpr uint32_t kMeterRateHz = 88200;

  // Reads and checks the file; touches no device.
  static Result<std::unique_ptr<DopPlayer>> load(std::string_view path);
  ~DopPlayer();
  DopPlayer(const DopPlayer&) = delete;
  DopPlayer& operator=(const DopPlayer&) = delete;

  // Sets the device up on the first call (and after a switch or a failed
  // set-up), else resumes.
  std::optional<DopPlayerError> play();
  // Stops the device's I/O proc, keeping the device set up.
  void pause();
  void seek(double seconds);
  std::optional<DopPlayerError> set_output_device(std::string_view uid);

  // The meter's samples at 88200 Hz since the last call, per channel; none
  // without a tap, or while the producer holds it.
  std::optional<std::vector<std::vector<float>>> take_meter_samples();
  std::optional<uint32_t> meter_channel_count() const;
  uint64_t meter_sequence() const { return meter_sequence_.load(); }

  double position() const;
  double duration() const;
  bool is_playing() const;
  uint64_t underruns() const;
  uint32_t dsd_rate_hz() const { return layout_.sample_rate_hz; }
  uint32_t carrier_rate_hz() const;
  const std::optional<std::string>& device_uid() const { return device_uid_; }

 private:
  DopPlayer(DsfLayout layout, std::shared_ptr<media::PositionedFile> file);
  std::optional<DopPlayerError> set_up();
  void produce();

  DsfLayout layout_;
  std::shared_ptr<media::PositionedFile> file_;
  std::shared_ptr<DopShared> shared_;
  std::optional<std::string> device_uid_;
  DopDeviceState state_;
  std::atomic<uint64_t> meter_sequence_{0};
  std::thread producer_;
};

}  // namespace kavro::engine
