// Object audio and spatial rendering through the playback commands: the ADM
// view of a loaded file, and head tracking that the load asks for before
// the render mode is chosen.

#include <gtest/gtest.h>

#include "platform/spatial/pose_source.hpp"
#include "src/app/head_tracker.hpp"
#include "tests/unit/app/playback_harness.hpp"
#include "tests/unit/engine/adm_test_util.hpp"

namespace kavro::app::testing {
namespace {

using engine::test::device;
using kavro::test::fixture;

json load_args(const std::string& path) { return {{"path", path}, {"fileSr", nullptr}}; }

TEST(AdmCommands, ReportTheObjectsOfTheLoadedFile) {
  PlaybackLayer p({device("dac", hw::SampleKind::S32, 12)});
  kavro::test::TempDir dir;
  const std::string path = dir.file("move.wav");
  kavro::test::write_file(path, engine::test::moving_object_bw64(48000, 4800, {0.1f, 0.1f, 0.1f}));
  p.ok("player_load", load_args(path));
  EXPECT_EQ(p.ok("player_adm_object_count"), 1);
  const json visual = p.ok("player_adm_visual");
  ASSERT_TRUE(visual.is_object());
  EXPECT_EQ(visual["objects"], json::parse(R"([{"track_index":3,"name":"Flyby"}])"));
  EXPECT_EQ(visual["bed_channels"], json::parse(R"(["RoomCentricLeft","RoomCentricRight"])"));
  EXPECT_EQ(visual["is_dynamic"], true);
  EXPECT_EQ(visual["positions"].size(), visual["keyframe_times"].size() * 3);

  // A file without ADM metadata has no view: null, not zero objects.
  kavro::test::write_file(
      dir.file("plain.wav"),
      engine::test::riff("RIFF", engine::test::pcm_chunks(2, 48000, 480, {0.1f, 0.1f})));
  p.ok("player_load", load_args(dir.file("plain.wav")));
  EXPECT_EQ(p.ok("player_adm_object_count"), nullptr);
  EXPECT_EQ(p.ok("player_adm_visual"), nullptr);
}

class SilentPoseSource : public spatial::PoseSource {
 public:
  bool start(Handler) override { return true; }
  void stop() override {}
};

TEST(HeadTracking, TheLoadsPreferenceHoldsOnceTheSpatialModeRuns) {
  spatial::install_pose_source(std::make_shared<SilentPoseSource>());
  PlaybackLayer p({device("dac")});
  p.ok("player_set_multich_out", {{"mode", "spatial"}});
  p.ok("player_load", load_args(fixture("flac_51.flac")));
  const json s = p.status();
  EXPECT_EQ(s["renderMode"], 1);
  EXPECT_EQ(s["headTracking"], 1) << "asked for before the mode switch, and engaged after it";
  p.ok("player_set_spatial_head_tracking", {{"enabled", false}});
  EXPECT_EQ(p.status()["headTracking"], 0);
  spatial::install_pose_source(nullptr);
}

TEST(HeadTracking, TrackerPortSetting) {
  const std::vector<std::pair<std::optional<std::string>, uint16_t>> cases = {
      {std::nullopt, kDefaultHeadTrackerPort}, {"5555", 5555},
      {"0", kDefaultHeadTrackerPort},          {"65536", kDefaultHeadTrackerPort},
      {"12ab", kDefaultHeadTrackerPort},       {"", kDefaultHeadTrackerPort},
  };
  for (const auto& [stored, port] : cases)
    EXPECT_EQ(head_tracker_port_from_setting(stored), port) << stored.value_or("none");
}

}  // namespace
}  // namespace kavro::app::testing
