#include "platform/audio/output_unit_resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavro::hw {

namespace {

// Headroom kept free in the FIFO beyond the expected output of one push:
// soxr's output comes in whole filter steps, so a push may give a few frames
// more than the exact ratio says.
constexpr uint32_t kSlackFrames = 256;
// Silent pushes of the largest slice at reset; enough for every internal
// stage of soxr to have run at that size.
constexpr int kPrimingPushes = 4;

}  // namespace

std::unique_ptr<RateConverter> RateConverter::create(double client_rate, double device_rate, uint32_t channels,
                                                     uint32_t max_input_frames, std::string& error) {
  if (channels == 0 || channels > kMaxChannels || max_input_frames == 0 || !(client_rate > 0) ||
      !(device_rate > 0)) {
    error = "bad converter parameters";
    return nullptr;
  }
  std::unique_ptr<RateConverter> rc(new RateConverter());
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  // One thread: the converter runs on the device's I/O thread and must not
  // hand work to a pool.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t e = nullptr;
  rc->soxr_ = soxr_create(client_rate, device_rate, channels, &e, &io, &quality, &runtime);
  if (rc->soxr_ == nullptr || e != nullptr) {
    error = e ? e : "soxr_create failed";
    return nullptr;
  }
  rc->channels_ = channels;
  rc->max_input_ = max_input_frames;
  rc->out_per_in_ = device_rate / client_rate;
  const double one_slice = std::ceil(static_cast<double>(max_input_frames) * rc->out_per_in_);
  rc->fifo_capacity_ = static_cast<uint32_t>(std::max(16384.0, 2.0 * one_slice)) + kSlackFrames;
  rc->fifo_.assign(static_cast<size_t>(channels) * rc->fifo_capacity_, 0.0f);
  rc->silence_.assign(max_input_frames, 0.0f);
  rc->reset();
  return rc;
}

RateConverter::~RateConverter() {
  if (soxr_ != nullptr) soxr_delete(soxr_);
}

void RateConverter::reset() {
  soxr_clear(soxr_);
  fifo_frames_ = 0;
  finished_ = false;
  const float* silent[kMaxChannels];
  for (uint32_t c = 0; c < channels_; ++c) silent[c] = nullptr;
  for (int i = 0; i < kPrimingPushes; ++i) {
    fifo_frames_ = 0;
    push(silent, std::min(max_input_, input_room()));
  }
  // What the priming produced is silence that never reaches the device; the
  // filter's own delay of silence stays inside soxr and leads the first sound.
  fifo_frames_ = 0;
}

uint32_t RateConverter::input_room() const {
  const uint32_t room = fifo_capacity_ - fifo_frames_;
  if (room <= kSlackFrames) return 0;
  const double fits = std::floor(static_cast<double>(room - kSlackFrames) / out_per_in_);
  return static_cast<uint32_t>(std::min(fits, static_cast<double>(max_input_)));
}

bool RateConverter::push(const float* const* in, uint32_t frames) {
  if (frames == 0) return true;
  const void* inputs[kMaxChannels];
  void* outputs[kMaxChannels];
  for (uint32_t c = 0; c < channels_; ++c) {
    inputs[c] = in[c] != nullptr ? in[c] : silence_.data();
    outputs[c] = fifo_.data() + static_cast<size_t>(c) * fifo_capacity_ + fifo_frames_;
  }
  size_t used = 0;
  size_t made = 0;
  const soxr_error_t e =
      soxr_process(soxr_, inputs, frames, &used, outputs, fifo_capacity_ - fifo_frames_, &made);
  fifo_frames_ += static_cast<uint32_t>(made);
  return e == nullptr && used == frames;
}

bool RateConverter::finish() {
  if (finished_) return true;
  const uint32_t room = fifo_capacity_ - fifo_frames_;
  if (room == 0) return false;
  void* outputs[kMaxChannels];
  for (uint32_t c = 0; c < channels_; ++c) {
    outputs[c] = fifo_.data() + static_cast<size_t>(c) * fifo_capacity_ + fifo_frames_;
  }
  size_t used = 0;
  size_t made = 0;
  // No input: soxr takes it as the end and gives out its remaining output.
  const soxr_error_t e = soxr_process(soxr_, nullptr, 0, &used, outputs, room, &made);
  fifo_frames_ += static_cast<uint32_t>(made);
  // soxr hands out its tail in pieces: only a call that gives nothing has emptied it.
  if (e != nullptr || made == 0) finished_ = true;
  return finished_;
}

void RateConverter::consume(uint32_t frames) {
  frames = std::min(frames, fifo_frames_);
  const uint32_t rest = fifo_frames_ - frames;
  if (rest > 0) {
    for (uint32_t c = 0; c < channels_; ++c) {
      float* ch = fifo_.data() + static_cast<size_t>(c) * fifo_capacity_;
      std::memmove(ch, ch + frames, static_cast<size_t>(rest) * sizeof(float));
    }
  }
  fifo_frames_ = rest;
}

}  // namespace kavro::hw
