/*
 * Checks the path from a head-motion sample to the pose a player receives: attitudes become angles
 * relative to a centre, then degrees with yaw mirrored and each angle held to its range. A fake
 * source delivers samples on its own thread to the bridge, which pushes poses into a recorder that
 * the test reads back. Feeding waits for the handler to finish, so poses can be counted right
 * afterwards; posting does not wait and serves to leave samples queued at a stop.
 */
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/motion_bridge.hpp"

namespace kavro::app {
namespace {

using motion::Attitude;
using motion::MotionAuthorization;
using motion::MotionSample;

constexpr double kPi = 3.14159265358979323846;

double rad(double degrees) { return degrees * kPi / 180.0; }

// A turn of `degrees` about one axis: 'z' (up, yaw), 'x' (right, pitch) or
// 'y' (front, roll).
Attitude turn(char axis, double degrees) {
  // A rotation quaternion holds half the angle: 30 degrees about z gives w = cos 15° = 0.966 and z
  // = sin 15° = 0.259.
  const double h = rad(degrees) / 2.0;
  Attitude q{std::cos(h), 0.0, 0.0, 0.0};
  (axis == 'x' ? q.x : axis == 'y' ? q.y : q.z) = std::sin(h);
  return q;
}

// The quaternion product a times b: b turns about the axes as a has already turned them. The order
// matters, so yaw, pitch and roll must be composed from left to right.
Attitude compose(const Attitude& a, const Attitude& b) {
  return {
      a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// Records the poses it is given; can refuse or throw to show that a failing
// player does not stop the updates.
class PoseRecorder : public HeadPoseSink {
 public:
  enum class Answer { Take, Refuse, Throw };
  Status set_head_pose(float yaw, float pitch, float roll) override {
    std::lock_guard lock(mutex_);
    // The pose is recorded before the answer is chosen, so refused and thrown calls count as
    // pushes too.
    poses_.push_back({yaw, pitch, roll});
    if (answer == Answer::Refuse) return err("no spatial mixer is running");
    if (answer == Answer::Throw) throw std::runtime_error("boom");
    return {};
  }
  // Returns a copy made under the lock, because the delivery thread may be adding poses meanwhile.
  std::vector<HeadPose> poses() {
    std::lock_guard lock(mutex_);
    return poses_;
  }
  // Not guarded by the mutex: change it only while no sample is queued or being handled, as after
  // a feed.
  Answer answer = Answer::Take;

 private:
  std::mutex mutex_;
  std::vector<HeadPose> poses_;
};

// A motion source with its own serial delivery thread, fed by the test.
class FakeSource : public motion::HeadMotionSource {
 public:
  explicit FakeSource(MotionAuthorization auth = MotionAuthorization::Authorized,
                      bool available = true)
      : auth_(auth), available_(available) {}
  // Destroying a thread that is still joinable ends the process, so the worker is joined first.
  ~FakeSource() override { stop_updates(); }

  MotionAuthorization authorization() const override { return auth_; }
  bool device_motion_available() const override { return available_; }

  // The source must be stopped before it is started again, since assigning to a joinable
  // std::thread terminates the process.
  void start_updates(Handler handler) override {
    std::lock_guard lock(mutex_);
    ++starts;
    handler_ = std::move(handler);
    stopping_ = false;
    worker_ = std::thread([this] { deliver(); });
  }

  void stop_updates() override {
    {
      std::lock_guard lock(mutex_);
      // Covers both a source that never started and one that is already stopped.
      if (!worker_.joinable()) return;
      stopping_ = true;
      cv_.notify_all();
    }
    // Joined with the mutex released, because the worker needs it to wake up and see the stop
    // flag.
    worker_.join();
    std::lock_guard lock(mutex_);
    // Samples left over from this run must not reach the handler of the next start.
    queue_.clear();
  }

  // Queues a sample and waits until the handler has had it.
  void feed(MotionSample s) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(s));
    cv_.notify_all();
    // An empty queue is not enough, as the sample is taken out before the handler runs; busy_
    // covers that gap. Without a running worker this would wait forever.
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

  // Queues a sample without waiting.
  void post(MotionSample s) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(s));
    cv_.notify_all();
  }

  int starts = 0;

 private:
  void deliver() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over samples still queued, so they are left undelivered.
      if (stopping_) return;
      MotionSample s = queue_.front();
      queue_.pop_front();
      busy_ = true;
      // The handler runs unlocked, so that the test can post more samples or ask for a stop in the
      // meantime.
      lock.unlock();
      handler_(s);
      // Slows delivery down: fifty posted samples take at least 10 ms, so a stop right after
      // posting finds some still queued.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  MotionAuthorization auth_;
  bool available_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<MotionSample> queue_;
  Handler handler_;
  std::thread worker_;
  bool stopping_ = false;
  bool busy_ = false;
};

void expect_pose(const HeadPose& p, float yaw, float pitch, float roll) {
  EXPECT_NEAR(p.yaw, yaw, 1e-3);
  EXPECT_NEAR(p.pitch, pitch, 1e-3);
  EXPECT_NEAR(p.roll, roll, 1e-3);
}

TEST(HeadPose, DegreesWithYawMirroredAndHeldToTheirRanges) {
  struct Case {
    double yaw, pitch, roll;  // degrees in
    float out_yaw, out_pitch, out_roll;
  };
  const Case cases[] = {
      {30, 0, 0, -30, 0, 0},        // turning left is negative, as the engine's azimuths
      {-45, 10, -20, 45, 10, -20},  // pitch and roll keep their signs
      {-200, 0, 0, 180, 0, 0},      // past 180 after re-centring: held
      {0, 120, 0, 0, 90, 0},       {0, -95, 0, 0, -90, 0},
      {0, 0, 190, 0, 0, 180},      {0, 0, -181, 0, 0, -180},
  };
  // The angle is mirrored before it is held: a yaw of -200 becomes 200 and ends at 180.
  for (const Case& c : cases) {
    const HeadPose p = head_pose_from_radians(rad(c.yaw), rad(c.pitch), rad(c.roll));
    SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch << " " << c.roll);
    expect_pose(p, c.out_yaw, c.out_pitch, c.out_roll);
  }
  const HeadPose nan = head_pose_from_radians(NAN, NAN, 0.0);
  // NaN equals nothing, itself included, so it needs isnan and not a comparison.
  EXPECT_TRUE(std::isnan(nan.yaw)) << "a value that is not a number passes";
  EXPECT_TRUE(std::isnan(nan.pitch));
}

TEST(HeadPose, AnglesOfAnAttitudeRelativeToTheCentre) {
  struct Case {
    const char* what;
    Attitude centre, now;
    double yaw, pitch, roll;  // degrees
  };
  const Case cases[] = {
      {"a plain turn", {}, turn('z', 30), 30, 0, 0},
      {"a nod", {}, turn('x', -20), 0, -20, 0},
      {"a tilt", {}, turn('y', 15), 0, 0, 15},
      {"turned from a turned centre", turn('z', 30), turn('z', 75), 45, 0, 0},
      {"yaw, then pitch, then roll",
       {},
       compose(compose(turn('z', 40), turn('x', 25)), turn('y', -10)),
       40,
       25,
       -10},
      {"the same nod from a turned centre", turn('z', 90), compose(turn('z', 90), turn('x', 30)), 0,
       30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The centre has to be undone on the left of the current attitude. In the last case, undoing
    // the 90 degree yaw on the other side would turn the nod of 30 degrees into a roll.
    const EulerAngles e = euler_angles(relative_attitude(c.now, c.centre));
    EXPECT_NEAR(e.yaw, rad(c.yaw), 1e-9);
    EXPECT_NEAR(e.pitch, rad(c.pitch), 1e-9);
    EXPECT_NEAR(e.roll, rad(c.roll), 1e-9);
  }
}

TEST(MotionBridge, StartsOnlyWithAnAvailableAndPermittedSource) {
  struct Case {
    MotionAuthorization auth;
    bool available;
    int32_t result;
  };
  const Case cases[] = {
      {MotionAuthorization::Authorized, true, kMotionStarted},
      {MotionAuthorization::NotDetermined, true, kMotionStarted},
      {MotionAuthorization::Denied, true, kMotionNotAuthorized},
      {MotionAuthorization::Restricted, true, kMotionNotAuthorized},
      {MotionAuthorization::Authorized, false, kMotionUnavailable},
  };
  for (const Case& c : cases) {
    auto source = std::make_unique<FakeSource>(c.auth, c.available);
    // The bridge takes ownership of the source; this pointer stays usable only as long as the
    // bridge lives.
    FakeSource* s = source.get();
    MotionBridge bridge(std::move(source));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bridge.start(std::make_shared<PoseRecorder>()), c.result);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bridge.running(), c.result == kMotionStarted);
    EXPECT_EQ(s->starts, c.result == kMotionStarted ? 1 : 0);
    // Compared both ways: the line must appear on a refused permission and must be absent from the
    // other results.
    EXPECT_EQ(log.find("[ht] head-tracking not authorized") != std::string::npos,
              c.result == kMotionNotAuthorized)
        << log;
  }

  // This system's own source: Linux has no headphone motion.
  MotionBridge system(motion::make_system_head_motion_source());
  EXPECT_EQ(system.start(std::make_shared<PoseRecorder>()), kMotionUnavailable);
  EXPECT_FALSE(system.running());
  system.stop();
}

TEST(MotionBridge, EveryStartRecentresAndStopEndsThePushes) {
  auto source = std::make_unique<FakeSource>();
  FakeSource* s = source.get();
  MotionBridge bridge(std::move(source));
  auto player = std::make_shared<PoseRecorder>();

  bridge.stop();  // a stop without a start does nothing
  ASSERT_EQ(bridge.start(player), kMotionStarted);
  s->feed({turn('z', 50)});  // the first sample is straight ahead, whatever it is
  s->feed({std::nullopt});   // a sample without an attitude pushes nothing
  s->feed({turn('z', 80)});
  auto poses = player->poses();
  // Three samples, two poses. The second is 80 - 50 = 30 degrees from the centre, mirrored to -30.
  ASSERT_EQ(poses.size(), 2u);
  expect_pose(poses[0], 0, 0, 0);
  expect_pose(poses[1], -30, 0, 0);

  // A second start re-centres at its first sample: one stream, not two.
  ASSERT_EQ(bridge.start(player), kMotionStarted);
  // The source has been started twice, and the new centre is 80, so the sample at 70 is -10 from
  // it and gives a yaw of 10.
  EXPECT_EQ(s->starts, 2);
  s->feed({turn('z', 80)});
  s->feed({turn('z', 70)});
  poses = player->poses();
  ASSERT_EQ(poses.size(), 4u);
  expect_pose(poses[2], 0, 0, 0);
  expect_pose(poses[3], 10, 0, 0);

  // A player that refuses or throws does not stop the updates.
  player->answer = PoseRecorder::Answer::Refuse;
  s->feed({turn('z', 60)});
  // An exception leaving the handler would end the delivery thread and with it the process, so it
  // has to be caught before it gets back to the source.
  player->answer = PoseRecorder::Answer::Throw;
  s->feed({turn('z', 50)});
  EXPECT_EQ(player->poses().size(), 6u);
  player->answer = PoseRecorder::Answer::Take;

  // Samples still queued when stop returns are never pushed.
  for (int i = 0; i < 50; ++i) s->post({turn('z', 10)});
  bridge.stop();
  const size_t after_stop = player->poses().size();
  // Leaves time for a late push to show up before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(player->poses().size(), after_stop);
  EXPECT_FALSE(bridge.running());
  bridge.stop();  // twice: nothing
}

TEST(MotionBridge, APoseWithoutAPlayerGoesNowhere) {
  // A null player is accepted and ignored.
  kavro_tolvane_motion_push_pose(nullptr, 1.0f, 2.0f, 3.0f);
  PoseRecorder player;
  player.answer = PoseRecorder::Answer::Throw;
  EXPECT_NO_THROW(kavro_tolvane_motion_push_pose(&player, 1.0f, 2.0f, 3.0f));
  ASSERT_EQ(player.poses().size(), 1u);
  // The angles arrive as given: this call neither mirrors the yaw nor converts units.
  expect_pose(player.poses()[0], 1, 2, 3);
}

}  // namespace
}  // namespace kavro::app
