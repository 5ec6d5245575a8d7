// The binaural spatial mixer: a twelve-channel speaker bed rendered for
// headphones. Every input channel with a speaker place (from its layout
// label) is a virtual speaker convolved with the measured head-related
// responses of its direction; the LFE is not placed. Turning the head
// rotates the speakers the other way: new filters are prepared off the
// real-time thread, published without a lock, and crossfaded over one
// block.
//
// The render path runs `kLatency` frames (a block of the convolution)
// behind its input; what bypasses the mixer must be held back as long.
//
// Statuses: 0 or one of the negative codes below.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/spatial/channel_layout.hpp"
#include "platform/spatial/convolver.hpp"
#include "platform/spatial/hrtf.hpp"
#include "platform/spatial/pose_source.hpp"

namespace kavro::spatial {

using Status = int32_t;
inline constexpr Status kOk = 0;
inline constexpr Status kParamError = -50;
inline constexpr Status kInvalidProperty = -10879;
inline constexpr Status kInvalidParameter = -10878;
inline constexpr Status kUninitialized = -10867;
inline constexpr Status kFormatNotSupported = -10868;
inline constexpr Status kFailedInitialization = -10875;
inline constexpr Status kCannotDoInCurrentContext = -10863;

enum class SourceMode : uint32_t { AmbienceBed = 3 };
enum class OutputType : uint32_t { Headphones = 1 };
enum class Algorithm : uint32_t { UseOutputType = 7 };
enum Param : uint32_t { kHeadYaw = 19, kHeadPitch = 20, kHeadRoll = 21 };

inline constexpr uint32_t kInputChannels = 12;
inline constexpr uint32_t kMaxFrames = 8192;
inline constexpr uint32_t kPartition = 256;
inline constexpr uint32_t kLatency = kPartition;

// Fills `channels` non-interleaved buffers with `frames` frames of input;
// called inside render(), on its thread.
using InputFn = Status (*)(void* context, uint32_t frames, float* const* buffers,
                           uint32_t channels);

// The SOFA file every mixer created from now on loads (tests point it
// elsewhere); Debian's default set unless changed.
void set_hrtf_path(std::string path);
std::string hrtf_path();

class Mixer {
 public:
  Mixer();
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Formats: input `rate` with 12 channels, output the same rate with 2.
  Status set_input_format(double rate, uint32_t channels);
  Status set_output_format(double rate, uint32_t channels);
  // Accepted when it describes twelve channels whose labels this mixer can
  // place (or knows to leave out: the LFE, unused channels).
  Status set_input_layout(const ChannelLayout& layout);
  Status set_algorithm(Algorithm a);
  Status set_source_mode(SourceMode m);
  Status get_source_mode(uint32_t& value, uint32_t& size) const;
  Status set_output_type(OutputType t);
  Status set_input_callback(InputFn fn, void* context);

  // Loads the responses for the input rate and prepares the filters.
  Status initialize();
  Status uninitialize();
  bool initialized() const { return initialized_.load(); }

  // REAL-TIME. Renders `frames` (<= kMaxFrames) into the two outputs.
  Status render(uint32_t frames, float* left, float* right) noexcept;

  // Head tracking follows the installed pose source.
  bool head_tracking_supported() const;
  Status set_head_tracking(bool on);
  Status get_head_tracking(uint32_t& on) const;

  // Head yaw, pitch and roll in degrees (see HeadPose for the signs).
  Status set_parameter(Param p, float degrees);
  Status get_parameter(Param p, float& degrees) const;

  // The filter sets published so far (tests: a pose change publishes one).
  uint64_t filter_generation() const { return generation_.load(); }

 private:
  using Filters = PartitionedConvolver::Filters;

  // Control side: filters for the current orientation, published to render().
  Status rebuild_filters();
  void publish(std::unique_ptr<Filters> f);
  void collect_retired();
  void on_tracked_pose(const HeadPose& pose);

  double rate_ = 0;
  uint32_t in_channels_ = 0;
  uint32_t out_channels_ = 0;
  std::array<uint32_t, kInputChannels> labels_{};
  bool layout_set_ = false;
  uint32_t source_mode_ = 0;
  bool algorithm_set_ = false;
  bool output_type_set_ = false;
  InputFn input_fn_ = nullptr;
  void* input_context_ = nullptr;
  std::atomic<bool> initialized_{false};

  mutable std::mutex control_;  // filters are built by one thread at a time
  HeadPose program_pose_;
  std::optional<HeadPose> tracked_pose_;
  bool tracking_ = false;
  std::shared_ptr<PoseSource> tracker_;

  std::shared_ptr<HrtfSet> hrtf_;
  std::vector<uint32_t> placed_;  // input channels that are virtual speakers
  std::unique_ptr<PartitionedConvolver> convolver_;
  std::atomic<uint64_t> generation_{0};

  // Owned by render() while initialised.
  Filters* current_ = nullptr;
  Filters* fading_from_ = nullptr;
  int retire_slot_ = -1;
  std::atomic<Filters*> pending_{nullptr};
  std::array<std::atomic<Filters*>, 4> retired_{};

  std::vector<float> input_;  // 12 x kMaxFrames
  std::array<float*, kInputChannels> input_ptrs_{};
  std::vector<float> block_in_;  // placed x kPartition
  std::vector<const float*> block_ptrs_;
  std::vector<float> block_out_;  // 2 x kPartition: the last block's output
  uint32_t fill_ = 0;
};

}  // namespace kavro::spatial
