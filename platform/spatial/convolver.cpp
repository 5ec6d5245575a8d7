/*
 * Convolves blocks of several inputs with a left and a right filter each and sums the results into
 * two outputs, working on spectra. prepare() cuts the responses into partitions and transforms
 * them; process() transforms the newest input block into a ring of past spectra, accumulate()
 * multiplies that ring with the filter partitions, and inverse() returns to the time domain.
 * Filters carry no sizes of their own, so they fit only a convolver with the same inputs,
 * partition and partition count. prepare() writes no member, which lets it run beside process().
 */
#include "platform/spatial/convolver.hpp"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cstring>

namespace kavro::spatial {

void AlignedFree::operator()(void* p) const { av_free(p); }

// av_calloc returns zeroed memory, so history and past spectra start as silence. A request for no
// elements still allocates one, which leaves null to mean failure alone.
template <class T>
AlignedArray<T> aligned_array(size_t n) {
  auto* p = static_cast<T*>(av_calloc(n == 0 ? 1 : n, sizeof(T)));
  return AlignedArray<T>(p);
}
template AlignedArray<float> aligned_array<float>(size_t);
template AlignedArray<Complex> aligned_array<Complex>(size_t);

namespace {

static_assert(sizeof(Complex) == sizeof(AVComplexFloat));

struct TxPair {
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  ~TxPair() { av_tx_uninit(&ctx); }
};

bool make_forward(uint32_t len, TxPair& tx) {
  const float scale = 1.0f;
  return av_tx_init(&tx.ctx, &tx.fn, AV_TX_FLOAT_RDFT, 0, static_cast<int>(len), &scale, 0) == 0;
}

}  // namespace

// Partitions are rounded up so that no tap is dropped: 1000 taps in partitions of 256 give 1255 /
// 256 = 4. The span rounds 257 bins up to 264, a multiple of eight. Each early return leaves
// valid_ false, and the destructor releases whichever transform was set up.
PartitionedConvolver::PartitionedConvolver(uint32_t inputs, uint32_t partition, uint32_t taps)
    : inputs_(inputs),
      partition_(partition),
      parts_(std::max<uint32_t>(1, (taps + partition - 1) / partition)),
      bins_(partition + 1),
      span_((partition + 1 + 7) / 8 * 8) {
  if (inputs == 0 || partition < 16 || (partition & (partition - 1)) != 0) return;
  const int len = static_cast<int>(2 * partition);
  const float one = 1.0f;
  const float inverse_scale = 1.0f / static_cast<float>(len);
  av_tx_fn f = nullptr;
  av_tx_fn b = nullptr;
  if (av_tx_init(&forward_, &f, AV_TX_FLOAT_RDFT, 0, len, &one, 0) != 0) return;
  if (av_tx_init(&backward_, &b, AV_TX_FLOAT_RDFT, 1, len, &inverse_scale, 0) != 0) return;
  forward_fn_ = f;
  backward_fn_ = b;
  const size_t block = size_t{2} * partition;
  history_ = aligned_array<float>(static_cast<size_t>(inputs) * block);
  fdl_ = aligned_array<Complex>(static_cast<size_t>(inputs) * parts_ * span_);
  time_in_ = aligned_array<float>(block);
  acc_ = aligned_array<Complex>(bins_ + 8);
  time_out_ = aligned_array<float>(block + 8);
  fade_out_ = aligned_array<float>(block);
  valid_ = history_ && fdl_ && time_in_ && acc_ && time_out_ && fade_out_;
}

PartitionedConvolver::~PartitionedConvolver() {
  av_tx_uninit(&forward_);
  av_tx_uninit(&backward_);
}

std::unique_ptr<PartitionedConvolver::Filters> PartitionedConvolver::prepare(
    const std::vector<std::vector<float>>& left,
    const std::vector<std::vector<float>>& right) const {
  if (!valid_) return nullptr;
  auto filters = std::make_unique<Filters>();
  filters->bins = aligned_array<Complex>(static_cast<size_t>(inputs_) * 2 * parts_ * span_);
  const size_t block_size = size_t{2} * partition_;
  auto block = aligned_array<float>(block_size);
  auto spectrum = aligned_array<Complex>(bins_ + 8);
  TxPair tx;  // the real-time thread's transform is its own
  if (!filters->bins || !block || !spectrum || !make_forward(2 * partition_, tx)) return nullptr;
  for (uint32_t i = 0; i < inputs_; ++i) {
    for (uint32_t ear = 0; ear < 2; ++ear) {
      const std::vector<float>* ir = nullptr;
      const auto& side = ear == 0 ? left : right;
      // An input beyond the end of the list keeps a null response and gets all-zero partitions, so
      // it adds nothing to that ear.
      if (i < side.size()) ir = &side[i];
      for (uint32_t k = 0; k < parts_; ++k) {
        // Overlap-save: each partition of the response sits in the first
        // half of a zero-padded block.
        std::fill_n(block.get(), block_size, 0.0f);
        if (ir != nullptr) {
          const size_t from = static_cast<size_t>(k) * partition_;
          for (size_t n = 0; n < partition_ && from + n < ir->size(); ++n)
            block[n] = (*ir)[from + n];
        }
        tx.fn(tx.ctx, spectrum.get(), block.get(), sizeof(float));
        Complex* dst =
            filters->bins.get() + ((static_cast<size_t>(i) * 2 + ear) * parts_ + k) * span_;
        std::copy_n(spectrum.get(), bins_, dst);
      }
    }
  }
  return filters;
}

// Scratch buffers need no clearing because each block overwrites them. This writes what process()
// reads, so the two must not run at once.
void PartitionedConvolver::reset() noexcept {
  if (!valid_) return;
  std::fill_n(history_.get(), static_cast<size_t>(inputs_) * 2 * partition_, 0.0f);
  std::fill_n(fdl_.get(), static_cast<size_t>(inputs_) * parts_ * span_, Complex{0, 0});
  fdl_pos_ = 0;
}

void PartitionedConvolver::accumulate(const Filters& f, uint32_t ear, Complex* acc) const noexcept {
  std::fill_n(acc, bins_, Complex{0, 0});
  for (uint32_t i = 0; i < inputs_; ++i) {
    for (uint32_t k = 0; k < parts_; ++k) {
      // Partition k of a filter meets the input block that arrived k blocks ago. With four
      // partitions and fdl_pos_ at 1, k = 3 gives (1 + 4 - 3) % 4 = 2. Adding parts_ first keeps
      // the unsigned subtraction from wrapping below zero.
      const uint32_t slot = (fdl_pos_ + parts_ - k) % parts_;
      const Complex* x = fdl_.get() + (static_cast<size_t>(i) * parts_ + slot) * span_;
      const Complex* h = f.bins.get() + ((static_cast<size_t>(i) * 2 + ear) * parts_ + k) * span_;
      for (uint32_t b = 0; b < bins_; ++b) {
        acc[b].re += x[b].re * h[b].re - x[b].im * h[b].im;
        acc[b].im += x[b].re * h[b].im + x[b].im * h[b].re;
      }
    }
  }
}

void PartitionedConvolver::inverse(Complex* spectrum, float* out) noexcept {
  backward_fn_(backward_, time_out_.get(), spectrum, sizeof(AVComplexFloat));
  // The second half is the part free of circular wrap-around.
  std::copy_n(time_out_.get() + partition_, partition_, out);
}

void PartitionedConvolver::process(const float* const* in, float* out_left, float* out_right,
                                   const Filters& filters, const Filters* fade_from) noexcept {
  if (!valid_) {
    std::fill_n(out_left, partition_, 0.0f);
    std::fill_n(out_right, partition_, 0.0f);
    return;
  }
  fdl_pos_ = (fdl_pos_ + 1) % parts_;
  for (uint32_t i = 0; i < inputs_; ++i) {
    float* h = history_.get() + static_cast<size_t>(i) * 2 * partition_;
    std::memmove(h, h + partition_, partition_ * sizeof(float));
    if (in[i] != nullptr) {
      std::copy_n(in[i], partition_, h + partition_);
    } else {
      std::fill_n(h + partition_, partition_, 0.0f);
    }
    // The transform gets a scratch copy, so history_ stays intact for the next block whatever
    // happens to the transform's input.
    std::copy_n(h, size_t{2} * partition_, time_in_.get());
    Complex* x = fdl_.get() + (static_cast<size_t>(i) * parts_ + fdl_pos_) * span_;
    forward_fn_(forward_, x, time_in_.get(), sizeof(float));
  }
  float* outs[2] = {out_left, out_right};
  for (uint32_t ear = 0; ear < 2; ++ear) {
    accumulate(filters, ear, acc_.get());
    inverse(acc_.get(), outs[ear]);
    // Both filter sets run over the same stored input spectra, so the new set needs no warm-up
    // before it is heard.
    if (fade_from != nullptr) {
      accumulate(*fade_from, ear, acc_.get());
      float* old = fade_out_.get() + static_cast<size_t>(ear) * partition_;
      inverse(acc_.get(), old);
      const float step = 1.0f / static_cast<float>(partition_);
      for (uint32_t n = 0; n < partition_; ++n) {
        // The weight runs from 1 / 256 to exactly 1 for a partition of 256, with 0.5 at n = 127.
        // The last frame is purely the new filters' output, so the next block can go on without
        // the old set and without a step.
        const float w = static_cast<float>(n + 1) * step;
        outs[ear][n] = old[n] + w * (outs[ear][n] - old[n]);
      }
    }
  }
}

}  // namespace kavro::spatial
