/*
 * Renders a twelve-channel bed to two ears by treating each placed channel as a virtual speaker
 * and convolving it with the responses for its direction relative to the head. The setters fill in
 * the configuration, then initialize() loads the responses, builds the convolver and takes the
 * first filter set. After that, pose changes rebuild the filters under control_ and leave them in
 * pending_; render() picks them up without a lock, fades over one block and hands the old set back
 * through retired_. Sets are thus freed on the control side, not in render().
 */
#include "platform/spatial/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kavro::spatial {

namespace {

std::mutex g_path_lock;
// Read once per initialize(), so a change leaves mixers that are already initialised on the set
// they loaded.
std::string g_hrtf_path = kDefaultSofaPath;

struct Vec {
  double x, y, z;
};

// The listener's head orientation as a rotation of the room frame (x front,
// y left, z up): yaw about z (a turn to the right is a negative turn about
// z), then pitch (up is a negative turn about y), then roll about x.
std::array<std::array<double, 3>, 3> head_rotation(const HeadPose& p) {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double cy = std::cos(-p.yaw * kRad), sy = std::sin(-p.yaw * kRad);
  const double cp = std::cos(-p.pitch * kRad), sp = std::sin(-p.pitch * kRad);
  const double cr = std::cos(p.roll * kRad), sr = std::sin(p.roll * kRad);
  const std::array<std::array<double, 3>, 3> rz = {{{cy, -sy, 0}, {sy, cy, 0}, {0, 0, 1}}};
  const std::array<std::array<double, 3>, 3> ry = {{{cp, 0, sp}, {0, 1, 0}, {-sp, 0, cp}}};
  const std::array<std::array<double, 3>, 3> rx = {{{1, 0, 0}, {0, cr, -sr}, {0, sr, cr}}};
  auto mul = [](const auto& a, const auto& b) {
    std::array<std::array<double, 3>, 3> m{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
      }
    }
    return m;
  };
  // The columns of the product are the head's front, left and up axes in room coordinates. With a
  // yaw of 90, sy is -1 and the front column becomes (0, -1, 0), which points right.
  return mul(mul(rz, ry), rx);
}

}  // namespace

void set_hrtf_path(std::string path) {
  std::lock_guard lock(g_path_lock);
  g_hrtf_path = std::move(path);
}

std::string hrtf_path() {
  std::lock_guard lock(g_path_lock);
  return g_hrtf_path;
}

Mixer::Mixer() {
  input_.assign(static_cast<size_t>(kInputChannels) * kMaxFrames, 0.0f);
  for (uint32_t c = 0; c < kInputChannels; ++c)
    input_ptrs_[c] = input_.data() + static_cast<size_t>(c) * kMaxFrames;
}

// The pose source's callback captures this mixer, so tracking has to end before the filters and
// the convolver go.
Mixer::~Mixer() {
  (void)set_head_tracking(false);
  (void)uninitialize();
}

Status Mixer::set_input_format(double rate, uint32_t channels) {
  if (initialized_) return kCannotDoInCurrentContext;
  if (!(rate > 0) || channels != kInputChannels) return kFormatNotSupported;
  rate_ = rate;
  in_channels_ = channels;
  return kOk;
}

Status Mixer::set_output_format(double rate, uint32_t channels) {
  if (initialized_) return kCannotDoInCurrentContext;
  // The rate is compared with the one stored by set_input_format(), so the input format has to be
  // set first.
  if (rate != rate_ || channels != 2) return kFormatNotSupported;
  out_channels_ = channels;
  return kOk;
}

Status Mixer::set_input_layout(const ChannelLayout& layout) {
  if (initialized_) return kCannotDoInCurrentContext;
  std::vector<uint32_t> labels;
  if (layout.tag == kTagUseChannelDescriptions) {
    for (const ChannelDescription& d : layout.descriptions) labels.push_back(d.label);
  } else if (layout.tag == kTagUseChannelBitmap) {
    for (const ChannelDescription& d : layout_for_bitmap(layout.bitmap).descriptions)
      labels.push_back(d.label);
  } else if (const auto known = layout_for_tag(layout.tag)) {
    for (const ChannelDescription& d : known->descriptions) labels.push_back(d.label);
  } else {
    return kFormatNotSupported;
  }
  // The copy below fills a fixed array of twelve. Checking everything before it means a refused
  // layout leaves the previous labels in place.
  if (labels.size() != kInputChannels) return kFormatNotSupported;
  for (const uint32_t l : labels) {
    if (l != kLabelUnused && l != kLabelLfe && !label_direction(l)) return kFormatNotSupported;
  }
  std::copy(labels.begin(), labels.end(), labels_.begin());
  layout_set_ = true;
  return kOk;
}

Status Mixer::set_algorithm(Algorithm a) {
  if (a != Algorithm::UseOutputType) return kParamError;
  algorithm_set_ = true;
  return kOk;
}

Status Mixer::set_source_mode(SourceMode m) {
  if (m != SourceMode::AmbienceBed) return kParamError;
  source_mode_ = static_cast<uint32_t>(m);
  return kOk;
}

Status Mixer::get_source_mode(uint32_t& value, uint32_t& size) const {
  value = source_mode_;
  size = sizeof(uint32_t);
  return kOk;
}

Status Mixer::set_output_type(OutputType t) {
  if (t != OutputType::Headphones) return kParamError;
  output_type_set_ = true;
  return kOk;
}

Status Mixer::set_input_callback(InputFn fn, void* context) {
  if (initialized_) return kCannotDoInCurrentContext;
  input_fn_ = fn;
  input_context_ = context;
  return kOk;
}

Status Mixer::initialize() {
  if (initialized_) return kOk;
  if (in_channels_ != kInputChannels || out_channels_ != 2 || !layout_set_)
    return kFormatNotSupported;
  if (input_fn_ == nullptr) return kFailedInitialization;
  auto hrtf = HrtfSet::load(hrtf_path(), rate_);
  if (!hrtf) return kFailedInitialization;
  hrtf_ = std::move(*hrtf);
  placed_.clear();
  for (uint32_t c = 0; c < kInputChannels; ++c) {
    if (label_direction(labels_[c])) placed_.push_back(c);
  }
  // A layout with no placed channel still gets one convolver input. Its block pointer stays null
  // and its filters are zero, so the output is silence rather than a failure.
  convolver_ = std::make_unique<PartitionedConvolver>(
      static_cast<uint32_t>(std::max<size_t>(placed_.size(), 1)), kPartition, hrtf_->taps());
  if (!convolver_->valid()) {
    convolver_.reset();
    return kFailedInitialization;
  }
  block_in_.assign(std::max<size_t>(placed_.size(), 1) * kPartition, 0.0f);
  block_ptrs_.assign(std::max<size_t>(placed_.size(), 1), nullptr);
  for (size_t i = 0; i < placed_.size(); ++i) block_ptrs_[i] = block_in_.data() + i * kPartition;
  // The output block starts as zeros, so the first kPartition frames rendered are silence: this is
  // the latency.
  block_out_.assign(size_t{2} * kPartition, 0.0f);
  fill_ = 0;
  {
    std::lock_guard lock(control_);
    if (const Status s = rebuild_filters(); s != kOk) return s;
  }
  // Nothing renders yet: the first set is taken at once, without a fade.
  current_ = pending_.exchange(nullptr);
  if (current_ == nullptr) return kFailedInitialization;
  initialized_ = true;
  return kOk;
}

Status Mixer::uninitialize() {
  if (!initialized_ && current_ == nullptr) return kOk;
  initialized_ = false;
  std::lock_guard lock(control_);
  // Nothing here waits for render(), so the caller must have stopped rendering before the sets are
  // deleted.
  delete current_;
  delete fading_from_;
  delete pending_.exchange(nullptr);
  current_ = nullptr;
  fading_from_ = nullptr;
  retire_slot_ = -1;
  collect_retired();
  convolver_.reset();
  return kOk;
}

void Mixer::collect_retired() {
  for (auto& slot : retired_) delete slot.exchange(nullptr);
}

// Called with control_ held. Emptying the retired slots first gives render() room to hand back a
// set. The exchange gives a pending set to either this thread or render(), so just one of them
// owns it.
void Mixer::publish(std::unique_ptr<Filters> f) {
  collect_retired();
  // A set render() has not taken yet is simply replaced.
  delete pending_.exchange(f.release());
  generation_.fetch_add(1);
}

// Called with control_ held. A tracked pose replaces the program pose instead of adding to it, and
// only once one has arrived; until then the program pose stays in force.
Status Mixer::rebuild_filters() {
  if (!hrtf_ || !convolver_) return kUninitialized;
  const HeadPose pose = tracking_ && tracked_pose_ ? *tracked_pose_ : program_pose_;
  const auto r = head_rotation(pose);
  std::vector<std::vector<float>> left(placed_.size()), right(placed_.size());
  for (size_t i = 0; i < placed_.size(); ++i) {
    // The dereference holds because placed_ lists only channels whose label has a direction, and
    // the layout cannot change while initialised.
    const Direction d = *label_direction(labels_[placed_[i]]);
    constexpr double kRad = std::numbers::pi / 180.0;
    const Vec room{std::cos(d.elevation * kRad) * std::cos(d.azimuth * kRad),
                   std::cos(d.elevation * kRad) * std::sin(d.azimuth * kRad),
                   std::sin(d.elevation * kRad)};
    // Into the head's frame: the inverse (transpose) of its rotation.
    const Vec head{r[0][0] * room.x + r[1][0] * room.y + r[2][0] * room.z,
                   r[0][1] * room.x + r[1][1] * room.y + r[2][1] * room.z,
                   r[0][2] * room.x + r[1][2] * room.y + r[2][2] * room.z};
    // With the head turned 90 degrees right, a speaker at the room's front (1, 0, 0) becomes (0,
    // 1, 0) here, so it is heard from the left.
    hrtf_->responses(static_cast<float>(head.x), static_cast<float>(head.y),
                     static_cast<float>(head.z), left[i], right[i]);
  }
  auto filters = convolver_->prepare(left, right);
  if (!filters) return kFailedInitialization;
  publish(std::move(filters));
  return kOk;
}

Status Mixer::render(uint32_t frames, float* left, float* right) noexcept {
  if (!initialized_ || current_ == nullptr) return kUninitialized;
  if (frames > kMaxFrames || left == nullptr || right == nullptr) return kParamError;
  // Input is pulled before any state changes, so a failing callback leaves the outputs, the block
  // position and the filter sets as they were.
  if (input_fn_(input_context_, frames, input_ptrs_.data(), kInputChannels) != kOk)
    return kParamError;
  // A new filter set is taken only when the last fade is done and there is
  // a slot to hand the old set back in.
  if (fading_from_ == nullptr && pending_.load(std::memory_order_acquire) != nullptr) {
    for (int s = 0; s < static_cast<int>(retired_.size()); ++s) {
      if (retired_[static_cast<size_t>(s)].load(std::memory_order_acquire) == nullptr) {
        // The control thread may replace the pending set after the check above; the exchange takes
        // whichever set is there now. The chosen slot stays free until the fade ends, since only
        // render() fills slots.
        Filters* next = pending_.exchange(nullptr, std::memory_order_acq_rel);
        if (next != nullptr) {
          fading_from_ = current_;
          current_ = next;
          retire_slot_ = s;
        }
        break;
      }
    }
  }
  uint32_t done = 0;
  while (done < frames) {
    // Input goes in and the previous block's output comes out at the same position, so the delay
    // is one block for any call size. With fill_ at 200 and 100 frames asked for, the first pass
    // moves 56 and completes a block, and the second moves 44.
    const uint32_t n = std::min(kPartition - fill_, frames - done);
    for (size_t i = 0; i < placed_.size(); ++i) {
      std::memcpy(block_in_.data() + i * kPartition + fill_, input_ptrs_[placed_[i]] + done,
                  n * sizeof(float));
    }
    std::memcpy(left + done, block_out_.data() + fill_, n * sizeof(float));
    std::memcpy(right + done, block_out_.data() + kPartition + fill_, n * sizeof(float));
    fill_ += n;
    done += n;
    if (fill_ == kPartition) {
      convolver_->process(block_ptrs_.data(), block_out_.data(), block_out_.data() + kPartition,
                          *current_, fading_from_);
      if (fading_from_ != nullptr) {
        // The release store comes after the last use of the old set, so collect_retired() can
        // delete it once it sees the pointer.
        retired_[static_cast<size_t>(retire_slot_)].store(fading_from_, std::memory_order_release);
        fading_from_ = nullptr;
        retire_slot_ = -1;
      }
      fill_ = 0;
    }
  }
  return kOk;
}

bool Mixer::head_tracking_supported() const { return installed_pose_source() != nullptr; }

Status Mixer::set_head_tracking(bool on) {
  std::shared_ptr<PoseSource> stop_this;
  {
    std::lock_guard lock(control_);
    if (on == tracking_) return kOk;
    if (!on) {
      stop_this = std::move(tracker_);
      tracking_ = false;
    }
  }
  if (stop_this) {
    // The source is stopped without control_ held, because a callback in progress may be waiting
    // for that lock. Such a late pose finds tracking_ false and is dropped.
    stop_this->stop();
    std::lock_guard lock(control_);
    tracked_pose_.reset();
    return initialized_ ? rebuild_filters() : kOk;
  }
  auto source = installed_pose_source();
  if (!source) return kInvalidProperty;
  // Poses delivered before tracking_ is set below are ignored by on_tracked_pose().
  if (!source->start([this](const HeadPose& p) { on_tracked_pose(p); })) return kInvalidProperty;
  std::lock_guard lock(control_);
  tracker_ = std::move(source);
  tracking_ = true;
  return kOk;
}

Status Mixer::get_head_tracking(uint32_t& on) const {
  std::lock_guard lock(control_);
  on = tracking_ ? 1 : 0;
  return kOk;
}

void Mixer::on_tracked_pose(const HeadPose& pose) {
  std::lock_guard lock(control_);
  if (!tracking_) return;
  tracked_pose_ = clamp_pose(pose.yaw, pose.pitch, pose.roll);
  if (initialized_) (void)rebuild_filters();
}

Status Mixer::set_parameter(Param p, float degrees) {
  // std::clamp would let a NaN through, and it would then spread into every speaker direction.
  if (!std::isfinite(degrees)) return kParamError;
  std::lock_guard lock(control_);
  switch (p) {
    case kHeadYaw:
      program_pose_.yaw = std::clamp(degrees, -180.0f, 180.0f);
      break;
    case kHeadPitch:
      program_pose_.pitch = std::clamp(degrees, -90.0f, 90.0f);
      break;
    case kHeadRoll:
      program_pose_.roll = std::clamp(degrees, -180.0f, 180.0f);
      break;
    default:
      return kInvalidParameter;
  }
  // Before initialisation the angle is only stored, and initialize() builds its first filters from
  // it. While a tracked pose is in force, it is kept for when tracking ends.
  return initialized_ ? rebuild_filters() : kOk;
}

// Reports the clamped program pose, even while a tracked pose drives the filters.
Status Mixer::get_parameter(Param p, float& degrees) const {
  std::lock_guard lock(control_);
  switch (p) {
    case kHeadYaw:
      degrees = program_pose_.yaw;
      return kOk;
    case kHeadPitch:
      degrees = program_pose_.pitch;
      return kOk;
    case kHeadRoll:
      degrees = program_pose_.roll;
      return kOk;
    default:
      return kInvalidParameter;
  }
}

}  // namespace kavro::spatial
