// Device reservation over a private session bus, against a stand-in for the
// sound server that holds the card and agrees, refuses or never answers.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/alsa_system.hpp"
#include "platform/audio/device_reservation.hpp"
#include "platform/audio/output_unit.hpp"
#include "tests/support/private_session_bus.hpp"
#include "tests/support/reservation_holder.hpp"
#include "tests/unit/platform/audio_test_util.hpp"

namespace kavro::hw {
namespace {

using namespace std::chrono_literals;

// Takes and gives back a sound card's bus name, first through DeviceReservation alone, then
// through AlsaSystem's hog calls with PCM output into a file. The fixture supplies a private bus,
// and in most tests a separate BusClient looks up who owns the name, so the outcome is judged from
// outside the object under test. A Holder has to exist before the reservation is tried, because it
// must already own the name to be asked for it. The three constants belong together: the device
// name is the last part of both the service name and the object path.
constexpr const char* kDevice = "Audio7";
constexpr const char* kService = "org.freedesktop.ReserveDevice1.Audio7";
constexpr const char* kPath = "/org/freedesktop/ReserveDevice1/Audio7";

using kavro::test::Answer;
using Holder = kavro::test::ReservationHolder;

// The unique name owning the card's name, or "" when nobody does.
std::string owner(kavro::test::BusClient& client) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string out;
  // The bus answers this call with an error when nobody owns the name, so `out` stays empty for a
  // free card. A failed call looks the same, so "" alone does not prove that the bus was
  // reachable.
  if (sd_bus_call_method(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", &e, &reply, "s", kService) >= 0) {
    const char* name = nullptr;
    // The string belongs to the reply message, so it is copied out before the unref below.
    if (sd_bus_message_read(reply, "s", &name) >= 0 && name) out = name;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  return out;
}

class Reservation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can use the bus address
    // without checking it.
    if (!bus_.ok()) GTEST_SKIP() << bus_.why_not();
    options_.bus_address = bus_.address();
    options_.timeout = 500ms;
  }
  // As a fixture member the bus outlives the clients, holders and reservations, which are locals
  // of the test bodies.
  kavro::test::PrivateSessionBus bus_;
  ReservationOptions options_;
};

TEST_F(Reservation, FreeCardIsTakenAndGivenBack) {
  kavro::test::BusClient client(bus_.address());
  DeviceReservation r(kDevice, options_);
  const ReserveResult got = r.acquire();
  ASSERT_EQ(got.outcome, ReserveOutcome::Acquired) << got.error;
  EXPECT_TRUE(r.held());
  EXPECT_FALSE(owner(client).empty());
  EXPECT_EQ(r.acquire().outcome, ReserveOutcome::Acquired);  // again: still ours

  // While we hold it, we do not give it up to anyone who asks.
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // This call blocks the test's thread, so an answer can only come if the reservation serves the
  // bus from another thread. The argument is the asker's priority.
  ASSERT_GE(sd_bus_call_method(client.get(), kService, kPath, "org.freedesktop.ReserveDevice1",
                               "RequestRelease", &e, &reply, "i", 1000),
            0);
  // Starts at 1 so that a read that stores nothing cannot pass for a refusal. It is an int because
  // sd-bus writes a "b" value as one.
  int yes = 1;
  ASSERT_GE(sd_bus_message_read(reply, "b", &yes), 0);
  EXPECT_EQ(yes, 0);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);

  r.release();
  EXPECT_FALSE(r.held());
  EXPECT_TRUE(owner(client).empty());
}

TEST_F(Reservation, HolderThatAgreesLetsGoAndGetsTheCardBack) {
  Holder holder(bus_.address(), Answer::Agree);
  ASSERT_TRUE(holder.ok());
  kavro::test::BusClient client(bus_.address());
  const std::string server = owner(client);
  ASSERT_FALSE(server.empty());

  DeviceReservation r(kDevice, options_);
  const ReserveResult got = r.acquire();
  ASSERT_EQ(got.outcome, ReserveOutcome::Acquired) << got.error;
  EXPECT_EQ(holder.requests(), 1);
  EXPECT_NE(owner(client), server);

  r.release();
  // The name is free again: the sound server can take the card back.
  EXPECT_TRUE(owner(client).empty());
  // Only works after release(). The holder asks on its old connection, so the owner is the same
  // unique name as at the start.
  EXPECT_GE(holder.take(), 0);
  EXPECT_EQ(owner(client), server);
}

TEST_F(Reservation, HolderThatRefusesOrNeverAnswersKeepsTheCard) {
  struct Case {
    Answer answer;
    ReserveOutcome outcome;
  };
  // Holder and reservation live inside the loop body, so the first case is torn down before the
  // second holder claims the same name.
  for (const Case& c : {Case{Answer::Refuse, ReserveOutcome::Occupied},
                        Case{Answer::Silent, ReserveOutcome::TimedOut}}) {
    Holder holder(bus_.address(), c.answer);
    ASSERT_TRUE(holder.ok());
    kavro::test::BusClient client(bus_.address());
    const std::string server = owner(client);

    DeviceReservation r(kDevice, options_);
    const auto t0 = std::chrono::steady_clock::now();
    const ReserveResult got = r.acquire();
    // Four times the 500 ms timeout: room for a slow machine, yet short enough to catch a wait
    // that ignores the option.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(got.outcome, c.outcome) << got.error;
    EXPECT_EQ(got.holder, "Test Holder");
    EXPECT_FALSE(r.held());
    EXPECT_EQ(owner(client), server);  // never broken
  }
}

// Exclusive ALSA playback on a desktop whose sound server holds the card: it
// is asked to let go, the bytes reach ALSA exactly, and it gets the card back.
TEST_F(Reservation, ExclusiveAlsaTakesTheCardFromItsHolderAndGivesItBack) {
  Holder holder(bus_.address(), Answer::Agree);
  ASSERT_TRUE(holder.ok());
  kavro::test::BusClient client(bus_.address());
  const std::string server = owner(client);
  kavro::test::TempDir dir;
  const std::string out = dir.file("out.raw");
  AlsaPcmSpec spec;
  spec.uid = "test:card";
  spec.name = "Reserved card";
  spec.pcm = "kavro_capture";
  // ALSA's file plugin writes what it is given to `out` and passes it on to a null slave, so no
  // hardware is needed. Raw format adds no header, which lets the file be compared from its first
  // byte. The doubled braces are fmt's escape for single ones.
  spec.config = fmt::format(
      "pcm.kavro_capture {{ type file slave {{ pcm {{ type null }} }} file \"{}\" format \"raw\" "
      "}}\n",
      out);
  spec.reserve = kDevice;
  AlsaOptions o;
  o.enumerate_cards = false;
  o.extra = {spec};
  o.period_frames = 256;
  o.reservation = options_;

  std::vector<uint8_t> expect;
  {
    AlsaSystem sys(o);
    DeviceId dev = 0;
    ASSERT_EQ(sys.device_for_uid("test:card", dev), kOk);
    std::vector<StreamId> streams;
    ASSERT_EQ(sys.output_streams(dev, streams), kOk);
    // Same rate and channel count as the client format set below, so no resampling or channel
    // mapping comes between the source and the file.
    ASSERT_EQ(sys.set_physical_format(streams[0], pcm_format(SampleKind::S32, 2, 48000)), kOk);
    Pid pid = 0;
    ASSERT_EQ(sys.acquire_hog(dev, pid), kOk);
    EXPECT_EQ(pid, sys.process_id());
    EXPECT_EQ(holder.requests(), 1);
    EXPECT_NE(owner(client), server);

    test::BlockSource source;
    source.samples.assign(2, {});
    for (int i = 0; i < 3000; ++i) {
      // Values stay within -2^22 to 2^22 - 1, which a float holds exactly, so the comparison can
      // be bit for bit. For i = 0, l is -4194304: the sample is -0.5 and the expected S32 value is
      // -1073741824, stored as 00 00 00 C0.
      const int32_t l = ((i * 7919) % (1 << 23)) - (1 << 22);
      const int32_t r = -l - 1;
      source.samples[0].push_back(static_cast<float>(l) / static_cast<float>(1 << 23));
      source.samples[1].push_back(static_cast<float>(r) / static_cast<float>(1 << 23));
      test::put_int(expect, int64_t{l} * 256, 4);
      test::put_int(expect, int64_t{r} * 256, 4);
    }
    source.not_ready_after_end = true;
    OutputUnit unit(sys);
    ASSERT_EQ(unit.set_current_device(dev), kOk);
    ASSERT_EQ(unit.set_client_format(48000, 2), kOk);
    ASSERT_EQ(unit.set_render_callback(&test::BlockSource::render, &source), kOk);
    ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
    ASSERT_EQ(unit.start(), kOk);
    // Waits at most 5 s (2500 times 2 ms). `done` is set by the first callback after the one that
    // handed over the last sample.
    for (int i = 0; i < 2500 && !source.done.load(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(source.done.load());
    ASSERT_EQ(unit.stop(), kOk);
    unit.uninitialize();

    ASSERT_EQ(sys.release_hog(dev, pid), kOk);  // closes the PCM: the plugin flushes its file
    EXPECT_EQ(pid, kNoOwner);
    EXPECT_TRUE(owner(client).empty());  // the name is free for the server again
  }
  const std::string bytes = kavro::test::read_file(out);
  // Must be an ASSERT, since std::equal below reads expect.size() bytes (3000 frames of 8, so
  // 24000) from the file. Anything after the block is ignored.
  ASSERT_GE(bytes.size(), expect.size());
  EXPECT_TRUE(
      std::equal(expect.begin(), expect.end(), reinterpret_cast<const uint8_t*>(bytes.data())));
}

TEST_F(Reservation, ExclusiveAlsaIsDeniedWhileTheHolderKeepsTheCard) {
  Holder holder(bus_.address(), Answer::Refuse);
  ASSERT_TRUE(holder.ok());
  kavro::test::TempDir dir;
  AlsaPcmSpec spec;
  spec.uid = "test:card";
  spec.pcm = "kavro_null";
  // A null PCM has no hardware that could be busy, so the refusal below comes from the
  // reservation.
  spec.config = "pcm.kavro_null { type null }\n";
  spec.reserve = kDevice;
  AlsaOptions o;
  o.enumerate_cards = false;
  o.extra = {spec};
  o.reservation = options_;
  AlsaSystem sys(o);
  DeviceId dev = 0;
  ASSERT_EQ(sys.device_for_uid("test:card", dev), kOk);
  Pid pid = 0;
  EXPECT_EQ(sys.acquire_hog(dev, pid), kErrBusy);
  EXPECT_NE(pid, sys.process_id());
  ASSERT_EQ(sys.hog_owner(dev, pid), kOk);
  EXPECT_NE(pid, sys.process_id());
}

TEST(ReservationWithoutBus, IsUnavailable) {
  ReservationOptions o;
  // Nothing listens at this path. The test does without the fixture, so it also runs where a
  // private bus cannot be started.
  o.bus_address = "unix:path=/nonexistent/kavro-bus";
  DeviceReservation r(kDevice, o);
  const ReserveResult got = r.acquire();
  EXPECT_EQ(got.outcome, ReserveOutcome::Unavailable);
  EXPECT_FALSE(got.error.empty());
  EXPECT_FALSE(r.held());
}

}  // namespace
}  // namespace kavro::hw
