// The render callback allocates nothing, in any configuration. Allocations
// are counted by replacing the global operator new for this test binary;
// the count is armed only on the calling thread around render calls.
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/native/engine2_player.hpp"

namespace {

// One copy per thread lets both variables be plain, without atomics, and keeps allocations made by
// other threads out of the count.
thread_local bool g_armed = false;
thread_local int g_allocations = 0;

void* counted(std::size_t size, std::size_t align) {
  if (g_armed) ++g_allocations;
  // aligned_alloc is given a size rounded up to a multiple of the alignment: 100 bytes at 64
  // become 163 / 64 * 64 = 128. malloc may return null for 0 bytes, which would look like
  // exhaustion below, so it is asked for 1.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Alignment 0 selects the malloc branch.
void* operator new(std::size_t size) { return counted(size, 0); }
void* operator new[](std::size_t size) { return counted(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
// Memory from malloc and from aligned_alloc is both released with free, so every form of delete
// can share one body. They must stay replaced together with the forms of new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kavro::engine {
namespace {

struct Config {
  const char* what;
  uint32_t channels;
  int32_t mode;
  bool matrix;
  bool schedule;
  bool dsp;
};

TEST(RenderCallback, AllocatesNothingInAnyConfiguration) {
  const Config configs[] = {
      {"stereo pass-through", 2, 0, false, false, false},
      {"stereo with equaliser and crossfeed", 2, 0, false, false, true},
      {"bed downmix", 12, 3, false, false, true},
      {"matrix", 2, 0, true, false, false},
      {"schedule", 2, 0, false, true, false},
      {"sixteen channels", 16, 0, false, false, false},
  };
  for (const Config& c : configs) {
    auto core = std::make_unique<RenderCore>();
    init_render_core(*core, 48000, c.channels);
    core->render_mode = c.mode;
    if (c.matrix) {
      core->matrix.assign(c.channels * kBedChannels, 0.5f);
      core->matrix_channels = c.channels;
    }
    if (c.schedule) {
      auto s = std::make_unique<RenderSchedule>();
      s->times = {0.0, 0.5, 1.0};
      s->count = 3;
      s->channels = c.channels;
      // Holds three matrices, one for each entry in times.
      s->matrices.assign(3 * c.channels * kBedChannels, 0.25f);
      // Both work areas get their full size during setup, before counting is armed.
      s->work_a.assign(c.channels * kBedChannels, 0.0f);
      s->work_b.assign(c.channels * kBedChannels, 0.0f);
      core->schedule = std::move(s);
    }
    if (c.dsp) {
      const KavroEqFilter f[] = {{kKavroEqPeaking, 1000, 6, 1}, {kKavroEqLowShelf, 100, -3, 0.7}};
      ASSERT_EQ(kavro_eq_apply(&core->dsp, f, 2, -2.0), 2);
      kavro_eq_set_enabled(&core->dsp, 1);
      kavro_crossfeed_set_mode(&core->dsp, kKavroCrossfeedMedium);
    }
    // A nonzero mode is given two output buffers whatever the input width; otherwise the core
    // decides the width.
    const uint32_t out_channels = c.mode != 0 ? 2 : bed_width(*core);
    std::vector<std::vector<float>> out(out_channels, std::vector<float>(10000));
    std::vector<hw::Buffer> bufs;
    // Each entry points into a vector of out, 10000 floats or 40000 bytes long, so out must not be
    // resized from here on.
    for (auto& ch : out) bufs.push_back({1, static_cast<uint32_t>(ch.size() * 4), ch.data()});
    hw::BufferList list{out_channels, bufs.data()};
    std::vector<float> block(static_cast<size_t>(c.channels) * 4096, 0.3f);

    // Clears what an earlier configuration may have left, so a failure is blamed on the right one.
    g_allocations = 0;
    for (int i = 0; i < 40; ++i) {
      if (i % 4 != 3) core->ring.write(block.data(), 4096);  // every fourth call finds the ring short
      if (i == 36) core->source_done = true;                   // and the last ones play the tail
      uint32_t flags = 0;
      // Armed around the render call alone, so the ring write above and the test's own vectors are
      // not counted.
      g_armed = true;
      // Even calls ask for 512 frames and odd ones for 10000, which fills the output buffers
      // exactly.
      render_core(*core, flags, hw::TimeStamp{}, i % 2 ? 10000 : 512, list);
      g_armed = false;
    }
    EXPECT_EQ(g_allocations, 0) << c.what;
  }
}

}  // namespace
}  // namespace kavro::engine
