// DoP through the ALSA backend: a PCM taken exclusively in S32_LE stereo at
// the carrier rate receives the DoP words exactly (a paced sink plugin
// records what reached ALSA).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/alsa_system.hpp"
#include "tests/unit/engine/dop_test_util.hpp"

namespace kavro::engine::test {
namespace {

TEST(DopAlsa, HwPcmReceivesTheDopWordsAndIsGivenBack) {
  kavro::test::TempDir dir;
  const std::string out = dir.file("out.raw");
  // A sink that takes frames at its rate's pace, appending what it played
  // (giving the device back reopens the PCM in its old format).
  hw::AlsaPcmSpec spec;
  spec.uid = "test:file";
  spec.name = "Paced sink";
  spec.pcm = "kavro_dop_paced";
  spec.config = fmt::format(
      "pcm_type.kavro_paced_sink {{ lib \"{}\" }}\n"
      "pcm.kavro_dop_paced {{ type kavro_paced_sink file \"{}\" }}\n",
      KAVRO_TEST_ALSA_SINK, out);
  spec.max_channels = 2;
  hw::AlsaOptions options;
  options.enumerate_cards = false;
  options.extra = {spec};
  options.period_frames = 1024;
  options.periods = 4;
  auto previous = hw::install_audio_system(std::make_unique<hw::AlsaSystem>(options));

  DsfSpec dsf;
  dsf.channels = pattern_channels(2 * 8192, 11);
  kavro::test::write_file(dir.file("a.dsf"), build_dsf(dsf));
  hw::AudioSystem& sys = hw::audio_system();
  hw::DeviceId dev = 0;
  ASSERT_EQ(sys.device_for_uid("test:file", dev), hw::kOk);
  {
    auto p = DopPlayer::load(dir.file("a.dsf"));
    ASSERT_TRUE(p) << p.error();
    ASSERT_FALSE((*p)->set_output_device("test:file"));
    const auto e = (*p)->play();
    ASSERT_FALSE(e) << e->text;
    hw::Pid owner = 0;
    EXPECT_EQ(sys.hog_owner(dev, owner), hw::kOk);
    EXPECT_EQ(owner, sys.process_id());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((*p)->position() < (*p)->duration() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_DOUBLE_EQ((*p)->position(), (*p)->duration());
    // The last words handed over are still in the PCM's queue: dropping the
    // player at the natural end plays them out (the sink records only what
    // it played).
  }
  hw::Pid owner = 0;
  EXPECT_EQ(sys.hog_owner(dev, owner), hw::kOk);
  EXPECT_EQ(owner, hw::kNoOwner);
  hw::install_audio_system(std::move(previous));

  const std::string bytes = kavro::test::read_file(out);
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  const auto first = std::find_if(words.begin(), words.end(), [](uint32_t w) { return w != 0; });
  words.erase(words.begin(), first);
  ASSERT_GE(words.size(), 16384u);
  for (size_t j = 0; j < 8192; ++j) {
    for (size_t c = 0; c < 2; ++c) {
      const uint32_t want = (j % 2 == 0 ? 0x05u : 0xFAu) << 24 |
                            uint32_t{flip(dsf.channels[c][2 * j])} << 16 |
                            uint32_t{flip(dsf.channels[c][2 * j + 1])} << 8;
      ASSERT_EQ(words[2 * j + c], want) << "frame " << j << " channel " << c;
    }
  }
}

}  // namespace
}  // namespace kavro::engine::test
