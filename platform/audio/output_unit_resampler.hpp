// The output unit's sample-rate converter: libsoxr at its very-high-quality
// setting, fed one client slice at a time, with a small FIFO of converted
// frames in front of the device.
//
// Control side: create() and reset() allocate. Real-time side: push(),
// consume() and the queries never allocate, lock, log or throw. soxr grows
// its internal buffers only on first use of a size, so reset() runs the
// converter on silence at the largest slice the unit will push; after that
// the I/O thread finds every buffer at its working size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct soxr;

namespace kavro::hw {

class RateConverter {
 public:
  static constexpr uint32_t kMaxChannels = 64;

  // Null with `error` set when soxr refuses the rates or channel count.
  static std::unique_ptr<RateConverter> create(double client_rate, double device_rate, uint32_t channels,
                                               uint32_t max_input_frames, std::string& error);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  // Control side, while the I/O proc is stopped: forgets the signal so far
  // (a stop and start must not replay the old tail) and primes soxr's buffers.
  void reset();

  // ---- real-time ----
  uint32_t channels() const { return channels_; }
  // Converted frames waiting for the device.
  uint32_t buffered() const { return fifo_frames_; }
  // How many input frames push() takes now without overfilling the FIFO.
  uint32_t input_room() const;
  // Converts `frames` (<= input_room()) frames; in[c] is channel c's samples,
  // or null for silence. False when soxr failed (the input is lost).
  bool push(const float* const* in, uint32_t frames);
  // Ends the input: what soxr still holds comes out into the FIFO, a piece
  // per call as far as it has room. True once all of it has (then finished()
  // holds until reset).
  bool finish();
  bool finished() const { return finished_; }
  // The oldest buffered frames of channel c.
  const float* channel(uint32_t c) const { return fifo_.data() + static_cast<size_t>(c) * fifo_capacity_; }
  void consume(uint32_t frames);

 private:
  RateConverter() = default;

  soxr* soxr_ = nullptr;
  uint32_t channels_ = 0;
  uint32_t max_input_ = 0;
  double out_per_in_ = 1;       // device frames per client frame
  std::vector<float> fifo_;     // channel-major: channels x fifo_capacity_
  uint32_t fifo_capacity_ = 0;
  uint32_t fifo_frames_ = 0;
  bool finished_ = false;
  std::vector<float> silence_;  // max_input_ zeros
};

}  // namespace kavro::hw
