// The end of a file reaches the listener whole: through the output unit's
// rate converter (its tail flushed, compared with an independent conversion
// by the sox program) and through ALSA's queue (played out, not dropped,
// when the engine goes at the end of the file).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kavro-engine/native/engine2_player.hpp"
#include "platform/audio/alsa_system.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::engine::test {
namespace {

using kavro::test::TempDir;

// 0.3 s of two sweeps (left at 0.5 from 100 Hz, right at 0.4 from 150 Hz,
// both rising 2 kHz a second: nothing repeats, so the alignment is unique),
// fading out smoothly over the last 0.1 s so that the file itself ends without a
// click, as 24-bit WAV.
std::string tone_wav(const TempDir& dir, double rate) {
  const std::string path = dir.file(fmt::format("tone_{}.wav", rate));
  run(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i "
                  "'aevalsrc=0.5*sin(2*PI*(100+1000*t)*t)|0.4*sin(2*PI*(150+1000*t)*t):s={}:d=0.3' "
                  "-af afade=t=out:st=0.2:d=0.1:curve=hsin -c:a pcm_s24le {}",
                  rate, shell_quote(path)));
  return path;
}

// The same file converted by sox at its very high quality, float interleaved.
std::vector<float> sox_reference(const TempDir& dir, const std::string& wav, double rate) {
  const std::string out = dir.file(fmt::format("ref_{}.f32", rate));
  if (!run(fmt::format("sox {} -t raw -e floating-point -b 32 -L {} rate -v {}", shell_quote(wav), shell_quote(out),
                       rate))) {
    return {};
  }
  const std::string bytes = kavro::test::read_file(out);
  return as_f32(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The largest step between neighbouring samples of one channel.
float largest_step(const std::vector<float>& x, size_t from, size_t to, size_t channel) {
  float step = 0;
  for (size_t k = from + 1; k < to; ++k) step = std::max(step, std::fabs(x[2 * k + channel] - x[2 * (k - 1) + channel]));
  return step;
}

TEST(EngineStreamEnd, AConvertedFileReachesTheDeviceWholeAndEndsWithoutAClick) {
  struct Case {
    double file;
    double device;
  };
  const Case cases[] = {{44100, 48000}, {48000, 96000}, {96000, 44100}, {88200, 44100}, {22050, 44100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz -> {} Hz", c.file, c.device));
    TempDir dir;
    const std::string wav = tone_wav(dir, c.file);
    const std::vector<float> ref = sox_reference(dir, wav, c.device);
    ASSERT_GT(ref.size(), 1000u);
    const size_t ref_frames = ref.size() / 2;

    VirtualAudio audio({device("dac", hw::SampleKind::F32, 2, {{c.device, c.device}})});
    Player p = create(wav);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->output_unit->converting());
    zezuz2_set_output_limiter(p.get(), 0);
    zezuz2_play(p.get());
    ASSERT_TRUE(play_out(audio, p.get(), "dac"));
    const std::vector<float> cap = as_f32(audio.captured("dac"));
    const size_t cap_frames = cap.size() / 2;

    // The converter's own delay leads the sound; find it where the two agree best.
    const size_t probe_from = ref_frames / 4, probe_to = ref_frames / 2;
    size_t lag = 0;
    double best = 1e300;
    for (size_t l = 0; l < 4096 && l + probe_to < cap_frames; ++l) {
      double e = 0;
      for (size_t k = probe_from; k < probe_to && e < best; ++k) {
        const double d0 = cap[2 * (l + k)] - ref[2 * k], d1 = cap[2 * (l + k) + 1] - ref[2 * k + 1];
        e += d0 * d0 + d1 * d1;
      }
      if (e < best) best = e, lag = l;
    }
    SCOPED_TRACE(fmt::format("lag {}, captured {} frames, reference {}", lag, cap_frames, ref_frames));
    // The whole file is there: as long as the reference, and the same all the way to its end.
    ASSERT_GE(cap_frames, lag + ref_frames) << "the capture stops short of the file's end";
    // The unit's delay need not be a whole number of frames: take out the
    // fraction (to first order, which the slow sweeps make ample).
    auto slope = [&](size_t k, size_t ch) {
      const float before = k > 0 ? ref[2 * (k - 1) + ch] : 0.0f;
      const float next = k + 1 < ref_frames ? ref[2 * (k + 1) + ch] : 0.0f;
      return 0.5f * (next - before);
    };
    double num = 0, den = 0;
    for (size_t k = 0; k < ref_frames; ++k) {
      for (size_t ch = 0; ch < 2; ++ch) {
        num += (cap[2 * (lag + k) + ch] - ref[2 * k + ch]) * slope(k, ch);
        den += slope(k, ch) * slope(k, ch);
      }
    }
    const auto fraction = static_cast<float>(num / den);
    EXPECT_LT(std::fabs(fraction), 0.5f);
    float worst = 0;
    size_t worst_at = 0;
    for (size_t k = 0; k < ref_frames; ++k) {
      for (size_t ch = 0; ch < 2; ++ch) {
        const float d = std::fabs(cap[2 * (lag + k) + ch] - ref[2 * k + ch] - fraction * slope(k, ch));
        if (d > worst) worst = d, worst_at = k;
      }
    }
    EXPECT_LT(worst, 2e-3f) << "at frame " << worst_at << " of " << ref_frames;
    // After it nothing but the filters' last breath.
    float after = 0;
    for (size_t k = lag + ref_frames; k < cap_frames; ++k) after = std::max(after, std::fabs(cap[2 * k]));
    EXPECT_LT(after, 2e-3f);
    // And no click: over the last 10 ms nothing steps further than the reference does.
    const size_t tail = static_cast<size_t>(c.device / 100);
    for (size_t ch = 0; ch < 2; ++ch) {
      EXPECT_LE(largest_step(cap, lag + ref_frames - tail, cap_frames, ch),
                largest_step(ref, ref_frames - tail, ref_frames, ch) + 2e-3f)
          << "channel " << ch;
    }
  }
}

// ALSA with sound hardware of the test's own (a plugin that plays at its
// rate's pace and records what it played), installed as the process's system.
class PacedAlsa {
 public:
  explicit PacedAlsa(const std::string& record) {
    hw::AlsaPcmSpec spec;
    spec.uid = "test:paced";
    spec.name = "Paced sink";
    spec.pcm = "kavro_paced";
    spec.config = fmt::format(
        "pcm_type.kavro_paced_sink {{ lib \"{}\" }}\n"
        "pcm.kavro_paced {{ type kavro_paced_sink file \"{}\" }}\n",
        KAVRO_TEST_ALSA_SINK, record);
    spec.max_channels = 2;
    hw::AlsaOptions o;
    o.enumerate_cards = false;
    o.extra = {spec};
    o.period_frames = 1024;
    o.periods = 4;
    previous_ = hw::install_audio_system(std::make_unique<hw::AlsaSystem>(o));
    device_listeners_forget();
  }
  ~PacedAlsa() {
    engine_device_listeners_remove();
    device_listeners_forget();
    hw::install_audio_system(std::move(previous_));
  }
  PacedAlsa(const PacedAlsa&) = delete;
  PacedAlsa& operator=(const PacedAlsa&) = delete;

 private:
  std::unique_ptr<hw::AudioSystem> previous_;
};

TEST(EngineStreamEnd, GoingAtTheEndOfAFileLetsAlsaPlayWhatItHasQueued) {
  TempDir dir;
  const std::string record = dir.file("played.raw");
  const std::string path = kavro::test::fixture("pcm16_44k.wav");
  const std::vector<uint8_t> ref = reference_s32(path);
  ASSERT_FALSE(ref.empty());
  {
    PacedAlsa alsa(record);
    ASSERT_EQ(engine_set_device_sample_rate("test:paced", 44100), 0);
    Player p = create(path);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->output_unit->converting());
    zezuz2_set_output_limiter(p.get(), 0);
    ASSERT_EQ(zezuz2_play(p.get()), kZezuz2Ok);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (zezuz2_end_of_stream(p.get()) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(zezuz2_end_of_stream(p.get()), 1);
    p.reset();  // what the façade does when "ended" brings the next file
  }
  const std::string played = kavro::test::read_file(record);
  // Periods of silence may lead while the decoder starts; then the file, every frame of it.
  const size_t frame = 8, period = 1024 * frame;
  bool whole = false;
  size_t heard = 0;
  for (size_t at = 0; at + period <= played.size() && !whole; at += period) {
    const size_t n = std::min(ref.size(), played.size() - at);
    const auto first_diff = std::mismatch(ref.begin(), ref.begin() + static_cast<long>(n),
                                          reinterpret_cast<const uint8_t*>(played.data()) + at);
    const size_t same = static_cast<size_t>(first_diff.first - ref.begin());
    heard = std::max(heard, same);
    whole = same == ref.size();
  }
  EXPECT_TRUE(whole) << "heard " << heard / frame << " of the file's " << ref.size() / frame << " frames";
}

}  // namespace
}  // namespace kavro::engine::test
