// Object audio and spatial rendering through the playback commands: the ADM
// view of a loaded file, and head tracking that the load asks for before
// the render mode is chosen.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "platform/spatial/pose_source.hpp"

#include "src/app/head_tracker.hpp"
#include "src/app/motion_bridge.hpp"
#include "src/library/head_tracker_setting.hpp"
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
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint16_t>>> cases = {
      {std::nullopt, std::nullopt}, {"5555", 5555},         {"0", std::nullopt},
      {"65536", std::nullopt},      {"12ab", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [stored, port] : cases)
    EXPECT_EQ(head_tracker_port_from_setting(stored), port) << stored.value_or("none");
}

// A tracker's pose reaches the engine as it was sent, through the motion
// bridge's attitude and back.
TEST(HeadTracking, TrackerPosesPassTheMotionBridgeUnchanged) {
  const double poses[][3] = {{0, 0, 0},   {60, 0, 0},      {-60, 0, 0},
                             {30, 20, 0}, {-120, -10, 15}, {10, 45, -30}};
  for (const auto& p : poses) {
    const EulerAngles e = euler_angles(attitude_from_tracker(p[0], p[1], p[2]));
    const HeadPose pose = head_pose_from_radians(e.yaw, e.pitch, e.roll);
    EXPECT_NEAR(pose.yaw, p[0], 1e-3) << p[0] << " " << p[1] << " " << p[2];
    EXPECT_NEAR(pose.pitch, p[1], 1e-3) << p[0] << " " << p[1] << " " << p[2];
    EXPECT_NEAR(pose.roll, p[2], 1e-3) << p[0] << " " << p[1] << " " << p[2];
  }
}

// The port is checked and bound when it is set: a number that is no port,
// or one another socket holds, is refused with the reason and changes
// nothing; none switches the tracker off. Each is stored for the next start.
TEST(HeadTracking, TheTrackerPortIsSetAtOnceOrRefusedWithTheReason) {
  PlaybackLayer p({device("dac")});
  const auto stored = [&] {
    auto v = library::get_head_tracker_port(p.db());
    return v.ok() ? *v : std::optional<std::string>("error");
  };
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int held = ntohs(addr.sin_port);

  EXPECT_EQ(p.ok("player_head_tracker_port"), nullptr);
  const auto busy = p.call("player_set_head_tracker_port", {{"port", held}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "head tracker port " + std::to_string(held) + ": Address already in use");
  EXPECT_EQ(p.ok("player_head_tracker_port"), nullptr);
  EXPECT_EQ(stored(), std::nullopt);
  for (const int bad : {0, 65536, -1}) {
    const auto refused = p.call("player_set_head_tracker_port", {{"port", bad}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "head tracker port " + std::to_string(bad) +
                                   " is not a UDP port (1 to 65535, or none for no tracker)");
  }
  ::close(holder);  // now it can be taken
  p.ok("player_set_head_tracker_port", {{"port", held}});
  EXPECT_EQ(p.ok("player_head_tracker_port"), held);
  EXPECT_EQ(stored(), std::to_string(held));
  p.ok("player_set_head_tracker_port", {{"port", nullptr}});
  EXPECT_EQ(p.ok("player_head_tracker_port"), nullptr);
  EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace kavro::app::testing
