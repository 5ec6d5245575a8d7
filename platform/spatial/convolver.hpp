// Uniformly partitioned FFT convolution (overlap-save) of several inputs
// with a pair of long filters each, summed into two outputs: the binaural
// renderer's engine. Filters are prepared on a control thread; process()
// is real-time safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVTXContext;

namespace kavro::spatial {

struct Complex {
  float re;
  float im;
};

// Buffers for the transforms, aligned as they need.
struct AlignedFree {
  void operator()(void* p) const;
};
template <class T>
using AlignedArray = std::unique_ptr<T[], AlignedFree>;
template <class T>
AlignedArray<T> aligned_array(size_t n);

class PartitionedConvolver {
 public:
  // The spectra of every (input, ear, partition), ready for process().
  struct Filters {
    AlignedArray<Complex> bins;
  };

  // `partition` frames per block (a power of two), filters of up to `taps`
  // taps. valid() is false when the transforms could not be set up.
  PartitionedConvolver(uint32_t inputs, uint32_t partition, uint32_t taps);
  ~PartitionedConvolver();
  PartitionedConvolver(const PartitionedConvolver&) = delete;
  PartitionedConvolver& operator=(const PartitionedConvolver&) = delete;

  bool valid() const { return valid_; }
  uint32_t inputs() const { return inputs_; }
  uint32_t partition() const { return partition_; }

  // Control side: the filters from time-domain responses (inputs x taps per
  // ear; shorter ones are zero-padded). Null on allocation failure.
  std::unique_ptr<Filters> prepare(const std::vector<std::vector<float>>& left,
                                   const std::vector<std::vector<float>>& right) const;

  // REAL-TIME. One block: `partition` frames of every input (a null input is
  // silence) into both outputs. With `fade_from`, the block moves from the
  // output of those filters to that of `filters` along a linear ramp.
  void process(const float* const* in, float* out_left, float* out_right, const Filters& filters,
               const Filters* fade_from) noexcept;

  // Forgets all past input.
  void reset() noexcept;

 private:
  void accumulate(const Filters& f, uint32_t ear, Complex* acc) const noexcept;
  void inverse(Complex* spectrum, float* out) noexcept;

  uint32_t inputs_;
  uint32_t partition_;
  uint32_t parts_;  // partitions per filter
  uint32_t bins_;   // partition + 1
  uint32_t span_;   // bins rounded up so that every spectrum starts aligned
  bool valid_ = false;

  AVTXContext* forward_ = nullptr;
  AVTXContext* backward_ = nullptr;
  void (*forward_fn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
  void (*backward_fn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;

  AlignedArray<float> history_;  // inputs x 2 partition (previous and current block)
  AlignedArray<Complex> fdl_;    // inputs x parts x bins: spectra of the last blocks
  uint32_t fdl_pos_ = 0;
  AlignedArray<float> time_in_;   // 2 partition
  AlignedArray<Complex> acc_;     // bins
  AlignedArray<float> time_out_;  // 2 partition
  AlignedArray<float> fade_out_;  // 2 x partition: the old filters' output during a fade
};

}  // namespace kavro::spatial
