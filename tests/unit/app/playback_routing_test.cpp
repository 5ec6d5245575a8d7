// Loading files against virtual devices: the device rate following the file
// (or not), the bytes that reach the device, exclusive access taken, refused,
// lost and given back, output-device choice, and the routing lock's damage.
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "src/app/playback/ogg_gate.hpp"
#include "src/app/startup.hpp"
#include "tests/unit/app/playback_harness.hpp"

namespace kavro::app::testing {
namespace {

using engine::test::device;
using kavro::test::fixture;

// Plays the part of another program that owns a device. The log line expected below spells the
// number out, so the two must change together.
constexpr int32_t kOtherPid = 4242;

// The rate is what the page believes about the file. Tests may pass one that differs from the
// file's real rate, or none.
json load_args(const std::string& path, std::optional<double> file_sr) {
  return {{"path", path}, {"fileSr", file_sr ? json(*file_sr) : json(nullptr)}};
}

// Turns the device's clock until `bytes` have been captured; false after a bound.
bool capture_at_least(PlaybackLayer& p, const std::string& uid, size_t bytes) {
  // The bound is in real time because the bytes are produced by the running player, not by this
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p.audio().captured(uid).size() < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    uint32_t produced = 0;
    // One cycle of 512 frames at a time, so the capture ends soon after the wanted size instead of
    // running far past it.
    if (p.sys().run_cycles(uid, 1, 512, &produced) != hw::kOk) return false;
    // A cycle without output means the player has nothing ready yet; the short sleep gives its
    // threads time to run.
    if (produced == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(PlayerLoad, BitPerfectSwitchesTheDeviceToTheFileRateAndDeliversTheSourceUnchanged) {
  PlaybackLayer p({device("dac")});
  // Fixes the starting rate, so that 96000 further down can only come from a switch made by the
  // load.
  ASSERT_EQ(p.device_rate("dac"), 44100.0);
  const std::string flac = fixture("pcm24_96k.flac");
  const json pos = p.ok("player_load", load_args(flac, 96000.0));
  EXPECT_EQ(pos["position"], 0.0);
  EXPECT_NEAR(pos["duration"].get<double>(), 0.5, 0.01);
  EXPECT_EQ(p.device_rate("dac"), 96000.0);

  const json s = p.status();
  EXPECT_EQ(s["deviceSr"], 96000.0);
  EXPECT_EQ(s["fileSr"], 96000.0);
  EXPECT_EQ(s["srMatched"], true);
  EXPECT_EQ(s["srMismatchReason"], nullptr);
  EXPECT_EQ(s["fileFormatId"], "flac");
  EXPECT_EQ(s["renderPath"], "engine");
  EXPECT_EQ(s["renderMode"], 0) << "a stereo file goes straight to a stereo device";

  // The same file decoded by the test helper to 32-bit samples, as the expected content of the
  // capture.
  const std::vector<uint8_t> reference = engine::test::reference_s32(flac);
  ASSERT_FALSE(reference.empty());
  p.ok("player_play");
  ASSERT_TRUE(capture_at_least(p, "dac", reference.size()));
  const std::vector<uint8_t> got = p.audio().captured("dac");
  ASSERT_GE(got.size(), reference.size());
  // The capture may run past the end of the reference, since whole cycles are turned, so only the
  // first reference.size() bytes are compared.
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), got.begin())) << "the capture is the source, bit for bit";
  // Checks every captured segment, so audio sent out before the rate had changed would be noticed.
  for (const auto& seg : p.sys().capture("dac")) EXPECT_EQ(seg.format.sample_rate, 96000.0);
}

TEST(PlayerLoad, WithBitPerfectOffTheDeviceKeepsItsRateAndTheStatusSaysWhy) {
  PlaybackLayer p({device("dac")});
  p.ok("player_set_bitperfect", {{"enabled", false}});
  p.ok("player_load", load_args(fixture("pcm24_96k.flac"), 96000.0));
  EXPECT_EQ(p.device_rate("dac"), 44100.0);
  // Counts attempts and not results: the rate was left alone, rather than changed and set back.
  EXPECT_EQ(p.sys().writes("dac").nominal_rate, 0u);
  const json s = p.status();
  EXPECT_EQ(s["bitPerfect"], false);
  EXPECT_EQ(s["srKnown"], true);
  EXPECT_EQ(s["srMatched"], false);
  EXPECT_EQ(s["srMismatchReason"], "bitperfect-off");
}

TEST(PlayerLoad, ARateTheDeviceLacksIsRecordedAndTheLoadStillSucceeds) {
  // The device offers 44100 and 48000 only, so the file's 96000 is refused by its list of rates,
  // before any change is tried.
  PlaybackLayer p({device("dac", hw::SampleKind::S32, 2, {{44100, 44100}, {48000, 48000}})});
  p.ok("player_load", load_args(fixture("pcm24_96k.flac"), 96000.0));
  EXPECT_EQ(p.device_rate("dac"), 44100.0);
  EXPECT_EQ(p.status()["srMismatchReason"], "device-unsupported-rate");
  EXPECT_EQ(p.ok("player_is_playing"), false);
  // Turning bit-perfect on again forgets the recorded failure.
  p.ok("player_set_bitperfect", {{"enabled", true}});
  // The rates still differ, since the device stays at 44100 for a file of 96000. With the recorded
  // failure gone, the status falls back to the reason that names no known cause.
  EXPECT_EQ(p.status()["srMismatchReason"], "external-reclock-unknown");

}

TEST(PlayerLoad, ADeviceThatFailsTheRateChangeIsRecordedAsSuch) {
  PlaybackLayer p({device("dac")});
  // Unlike in the test before, the device does offer the rate and it is the change itself that
  // fails, which gets a reason of its own.
  p.sys().inject_fault("dac", hw::VirtualOp::SetNominalRate, hw::kErrHardware, -1);
  p.ok("player_load", load_args(fixture("pcm24_96k.flac"), 96000.0));
  EXPECT_EQ(p.device_rate("dac"), 44100.0);
  EXPECT_EQ(p.status()["srMismatchReason"], "device-set-failed");
}

TEST(PlayerLoad, TheRateDecisionAllowsHalfAHertzAndIgnoresUnusableRates) {
  struct Case {
    std::optional<double> file_sr;
    bool switches;
  };
  // The device starts at 44100. A rate of 44100.3 is 0.3 away and counts as equal, 44100.6 is 0.6
  // away and causes one switch. Zero, negative and absent rates cause none, although -48000 is far
  // from 44100.
  const Case cases[] = {
      {44100.3, false}, {44100.6, true}, {0.0, false}, {-48000.0, false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_sr ? std::to_string(*c.file_sr) : "null");
    // A continuous range instead of a list of fixed rates, so that an odd rate such as 44100.6 can
    // really be set and the write counted.
    PlaybackLayer p({device("dac", hw::SampleKind::S32, 2, {{44100, 192000}})});
    p.ok("player_load", load_args(fixture("pcm16_44k.wav"), c.file_sr));
    EXPECT_EQ(p.sys().writes("dac").nominal_rate, c.switches ? 1u : 0u);
    // The probe's rate wins over the page's once the file is loaded.
    EXPECT_EQ(p.status()["fileSr"], 44100.0);
  }
}

// When the device can't say which rate it runs at, the load compares the file with the rate
// remembered from the previous load. The write count shows it: 1 after the first load, still 1
// after the second, and 2 after a stop and a third load.
TEST(PlayerLoad, AnUnreadableDeviceRateSwitchesOnlyWhenTheFileRateChanged) {
  PlaybackLayer p({device("dac")});
  // The fault has to last through all three loads, because each of them must find the rate
  // unreadable.
  p.sys().inject_fault("dac", hw::VirtualOp::ReadNominalRate, hw::kErrHardware, -1);
  const std::string wav = fixture("pcm16_44k.wav");
  p.ok("player_load", load_args(wav, 44100.0));
  EXPECT_EQ(p.sys().writes("dac").nominal_rate, 1u) << "nothing known: switch";
  p.ok("player_load", load_args(wav, 44100.0));
  EXPECT_EQ(p.sys().writes("dac").nominal_rate, 1u) << "same rate as the file before";
  p.ok("player_stop");
  p.ok("player_load", load_args(wav, 44100.0));
  EXPECT_EQ(p.sys().writes("dac").nominal_rate, 2u) << "a stop forgets the rate";
}

TEST(PlayerLoad, OggFilesAreRefusedWhenThisBuildCannotDecodeThem) {
  struct Case {
    playback::OggCapability level;
    std::string error;
  };
  for (const Case& c : {Case{playback::OggCapability::Unsupported, "ogg:unsupported"},
                        Case{playback::OggCapability::SamplesUnavailable, "ogg:samples-unavailable"}}) {
    PlaybackLayer p({device("dac")});
    // This replaces a source shared by the whole process. The lambda refers to the loop's case, so
    // it must be taken out again before the next round.
    playback::set_ogg_capability_source([&] { return c.level; });
    // The capital letters show that the ending is recognised in either case. The path doesn't
    // exist, so the expected error also shows that the refusal comes before the file is opened.
    auto r = p.call("player_load", load_args("/music/Track.OPUS", 96000.0));
    // Restored before the first ASSERT, which would leave the test early and keep the replacement
    // in place for later ones.
    playback::set_ogg_capability_source(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(p.ok("player_position"), nullptr);
    // The refusal leaves no trace: no rate was written to the device and none is remembered.
    EXPECT_EQ(p.sys().writes("dac").nominal_rate, 0u);
    EXPECT_EQ(p.prefs().last_sr(), std::nullopt);
  }
}

TEST(PlayerLoad, EngineFailuresAreTheReplyAndLeaveTheRateUnknown) {
  PlaybackLayer p({device("dac")});
  auto r = p.call("player_load", load_args("/nonexistent/file.flac", 44100.0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Engine v2 could not create a player for this file");
  // No rate is remembered for a file that failed to load; otherwise the next load could take the
  // device to be set already.
  EXPECT_EQ(p.prefs().last_sr(), std::nullopt);
  // Pass-through commands answer the façade's texts.
  EXPECT_EQ(p.call("player_play").error(), "No audio file is loaded");
  EXPECT_EQ(p.ok("player_adm_object_count"), nullptr);
  EXPECT_EQ(p.ok("player_meter_json"), nullptr);
}

// Walks one file through listing, load, play, pause, seek and stop, and checks after each step
// that the command's answer agrees with the player.
TEST(PlayerTransport, PassesThroughToTheLoadedEngine) {
  PlaybackLayer p({device("dac"), device("usb")});
  const json list = json::parse(p.ok("player_list_output_devices").get<std::string>());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["uid"], "dac");
  EXPECT_EQ(list[0]["isDefault"], true);

  p.ok("player_load", load_args(fixture("pcm24_96k.flac"), 96000.0));
  p.ok("player_play");
  EXPECT_EQ(p.ok("player_is_playing"), true);
  p.ok("player_pause");
  EXPECT_EQ(p.ok("player_is_playing"), false);
  // The seek is made while paused, so the position read next doesn't move on by itself.
  p.ok("player_seek", {{"position", 0.25}});
  EXPECT_NEAR(p.ok("player_position")["position"].get<double>(), 0.25, 0.01);
  p.ok("player_set_volume", {{"volume", 50}});
  EXPECT_EQ(p.ok("player_adm_visual"), nullptr);
  p.ok("player_stop");
  EXPECT_EQ(p.ok("player_position"), nullptr);
  // A stop forgets what the load had learnt, the remembered rate and the track's channels, so the
  // next load starts without old values.
  EXPECT_EQ(p.prefs().last_sr(), std::nullopt);
  EXPECT_FALSE(p.prefs().track_channels().known);
  EXPECT_EQ(p.status()["fileFormatId"], nullptr);
  // A number sent as text isn't converted. It is refused while the arguments are read, with the
  // command and the argument named.
  EXPECT_EQ(p.call("player_seek", {{"position", "0"}}).error(),
            "invalid args `position` for command `player_seek`: invalid type: string \"0\", expected f64");
}

TEST(ExclusiveAccess, IsTakenOnceAtTheLoadAndGivenBackAtStop) {
  PlaybackLayer p({device("dac")});
  const int32_t self = static_cast<int32_t>(::getpid());
  p.ok("player_set_exclusive", {{"enabled", true}});
  // The wish for exclusive access is only noted here; the device is taken when a file is loaded.
  EXPECT_EQ(p.sys().writes("dac").hog, 0u) << "nothing loaded: nothing taken";
  p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
  EXPECT_EQ(p.owner("dac"), self);
  p.ok("player_set_exclusive", {{"enabled", true}});
  p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
  // Counting the writes shows that neither the repeated command nor the second load let the device
  // go and took it again, which checking the owner alone would miss.
  EXPECT_EQ(p.sys().writes("dac").hog, 1u) << "one acquisition";
  const json s = p.status();
  EXPECT_EQ(s["hogAcquired"], true);
  EXPECT_EQ(s["hogDeniedReason"], nullptr);
  EXPECT_TRUE(PlaybackLayer::ring_has("[hog] acquired ownership on dac"));

  p.ok("player_stop");
  EXPECT_EQ(p.owner("dac"), std::nullopt);
  EXPECT_EQ(p.status()["hogAcquired"], false);
}

// Three ways to be without the hold, each with its own devices: another owner was there first
// ("occupied"), the device refuses the request ("unsupported"), and a hold that was gained is
// taken over later ("lost").
TEST(ExclusiveAccess, ADeviceHeldElsewhereIsOccupiedAndATakenHoldIsLost) {
  {
    PlaybackLayer p({device("dac")});
    p.sys().set_foreign_owner("dac", kOtherPid);
    p.ok("player_set_exclusive", {{"enabled", true}});
    // The load goes through without the hold; the refusal shows only in the status.
    p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
    const json s = p.status();
    EXPECT_EQ(s["hogAcquired"], false);
    EXPECT_EQ(s["hogDeniedReason"], "occupied");
  }
  {
    PlaybackLayer p({device("dac")});
    p.sys().inject_fault("dac", hw::VirtualOp::AcquireHog, hw::kErrUnsupported, -1);
    p.ok("player_set_exclusive", {{"enabled", true}});
    p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
    EXPECT_EQ(p.status()["hogDeniedReason"], "unsupported");
    // Matches only the start of the message and leaves its error detail open.
    EXPECT_TRUE(PlaybackLayer::ring_has("[hog] acquire denied on dac: unsupported (engine_set_hog_mode failed"));
  }
  {
    PlaybackLayer p({device("dac")});
    p.ok("player_set_exclusive", {{"enabled", true}});
    p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
    p.status();  // sees the load's device change
    p.sys().set_foreign_owner("dac", kOtherPid);
    // The status call is what finds the loss: it compares the recorded holder with the device's
    // live owner, here process 4242.
    const json lost = p.status();
    EXPECT_EQ(lost["hogAcquired"], false);
    EXPECT_EQ(lost["hogDeniedReason"], "lost");
    EXPECT_TRUE(PlaybackLayer::ring_has(
        "[hog] lost lock detected on route=Some(\"dac\") (recorded_owner=Some(\"dac\"), live_pid=Some(4242))"));
    EXPECT_EQ(p.status()["hogDeniedReason"], "lost") << "and stays so";
    auto guard = playback::lock_routing_or_recover(p.prefs());
    // The record has to be cleared along with the loss, so that nothing later treats the device as
    // still held by this process.
    EXPECT_EQ(guard->hog_uid, std::nullopt);
  }
}

// The held device goes away mid-track (unplugged, its sound server gone):
// the track stops instead of "playing" on at a frozen position, the status
// says the hold is lost, and play says the device is gone.
TEST(ExclusiveAccess, AHeldDeviceThatGoesAwayStopsPlaybackAndIsLost) {
  PlaybackLayer p({device("dac"), device("usb")});
  // The held device is not the default one, so taking it away still leaves "dac" in the system.
  p.ok("player_set_output_device", {{"uid", "usb"}});
  p.ok("player_set_exclusive", {{"enabled", true}});
  p.ok("player_load", load_args(fixture("pcm24_96k.flac"), 96000.0));
  p.ok("player_play");
  // Delivers the device changes caused by the load first, so that those seen later belong to the
  // removal.
  p.sys().drain_listeners();
  EXPECT_EQ(p.status()["hogAcquired"], true);
  EXPECT_EQ(p.ok("player_is_playing"), true);

  ASSERT_EQ(p.sys().remove_device("usb"), hw::kOk);
  // Playback stops in answer to the device notification, so this must be delivered before the
  // state is read.
  p.sys().drain_listeners();
  EXPECT_EQ(p.ok("player_is_playing"), false);
  const json s = p.status();
  EXPECT_EQ(s["hogAcquired"], false);
  EXPECT_EQ(s["hogDeniedReason"], "lost");
  // The chosen device no longer resolves to a route, hence route=None, while the record still
  // names "usb". There is no live owner to report either.
  EXPECT_TRUE(PlaybackLayer::ring_has(
      "[hog] lost lock detected on route=None (recorded_owner=Some(\"usb\"), live_pid=None)"));
  EXPECT_EQ(p.status()["hogDeniedReason"], "lost") << "and stays so";
  // The remaining device isn't used as a silent replacement: play fails and the player stays
  // stopped.
  EXPECT_FALSE(p.call("player_play").ok());
  EXPECT_EQ(p.ok("player_is_playing"), false);
}

TEST(ExclusiveAccess, TheStatusTakesTheDeviceBackAfterADeviceChange) {
  PlaybackLayer p({device("dac"), device("usb")});
  const int32_t self = static_cast<int32_t>(::getpid());
  p.ok("player_set_output_device", {{"uid", "usb"}});
  p.ok("player_set_exclusive", {{"enabled", true}});
  p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
  p.sys().drain_listeners();
  // This first status also takes note of the changes made by the load, so the next ones start from
  // a settled state.
  EXPECT_EQ(p.status()["hogAcquired"], true);

  p.sys().set_foreign_owner("usb", kOtherPid);
  p.sys().drain_listeners();
  // The hold must be recorded as lost first; otherwise the recovery below would prove nothing.
  EXPECT_EQ(p.status()["hogDeniedReason"], "lost");

  // The other program lets go: the device change brings the hold back
  // without any command of ours.
  const uint64_t generation = p.player().device_generation();
  p.sys().set_foreign_owner("usb", hw::kNoOwner);
  p.sys().drain_listeners();
  // The retry depends on the generation having moved, so this is required before the status is
  // asked.
  ASSERT_GT(p.player().device_generation(), generation);
  const json s = p.status();
  // A single status call sees the new generation, takes the device again and clears the "lost"
  // reason. The owner is checked below on the device itself.
  EXPECT_EQ(s["hogAcquired"], true);
  EXPECT_EQ(s["hogDeniedReason"], nullptr);
  EXPECT_EQ(p.owner("usb"), self);
  EXPECT_TRUE(PlaybackLayer::ring_has("[device] generation changed from"));
}

// If the hold can't be released, both a move to another device and a load that needs a new rate
// are refused, and the file, the route and the rate stay as they were.
TEST(ExclusiveAccess, AHoldThatCannotBeGivenBackStopsTheRouteAndRateChanges) {
  PlaybackLayer p({device("dac"), device("usb")});
  const int32_t self = static_cast<int32_t>(::getpid());
  p.ok("player_set_exclusive", {{"enabled", true}});
  p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
  ASSERT_EQ(p.owner("dac"), self);
  p.sys().inject_fault("dac", hw::VirtualOp::ReleaseHog, hw::kErrHardware, -1);

  auto moved = p.call("player_set_output_device", {{"uid", "usb"}});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(),
            "could not release exclusive hold on the current output device (dac); output stays on it — stop "
            "playback or turn off exclusive mode, then retry");
  // The choice is recorded only once the old device has been let go, so the refused move leaves
  // the default route selected.
  EXPECT_EQ(p.status()["selectedOutputUid"], nullptr);

  auto reloaded = p.call("player_load", load_args(fixture("pcm24_96k.flac"), 96000.0));
  ASSERT_FALSE(reloaded.ok());
  EXPECT_EQ(reloaded.error(),
            "could not release exclusive hold on the previous output device (dac); load aborted — stop playback "
            "or turn off exclusive mode, then retry");
  // The load gives up before it touches the device's clock, although the new file would have
  // needed 96000.
  EXPECT_EQ(p.device_rate("dac"), 44100.0);
  EXPECT_EQ(p.prefs().last_sr(), 44100.0) << "the file before stays loaded";
  EXPECT_TRUE(p.player().position().has_value());

  // The fault has to go first, because the stop releases the device through the same operation
  // that was made to fail.
  p.sys().clear_faults();
  p.ok("player_stop");
  EXPECT_EQ(p.owner("dac"), std::nullopt);
}

// Exit arrives as two events. The first gives the device back, and the second must find nothing
// left to do.
TEST(ExclusiveAccess, TheExitGivesTheDeviceBack) {
  PlaybackLayer p({device("dac")});
  p.ok("player_set_exclusive", {{"enabled", true}});
  p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
  ASSERT_EQ(p.owner("dac"), static_cast<int32_t>(::getpid()));
  on_app_exit(p.app(), RunEvent::ExitRequested);
  EXPECT_EQ(p.owner("dac"), std::nullopt);
  on_app_exit(p.app(), RunEvent::Exit);
  // Taking and releasing both count as writes, so 2 is one of each; a second release at Exit would
  // make it 3.
  EXPECT_EQ(p.sys().writes("dac").hog, 2u) << "taken once, given back once";
}

TEST(ExclusiveAccess, SwitchingItOffGivesTheDeviceBackAndOnTakesItWhilePlaying) {
  PlaybackLayer p({device("dac")});
  // The file is loaded before exclusive access is asked for, so here the command itself has to
  // take the device, not the load.
  p.ok("player_load", load_args(fixture("pcm16_44k.wav"), 44100.0));
  p.ok("player_set_exclusive", {{"enabled", true}});
  EXPECT_EQ(p.owner("dac"), static_cast<int32_t>(::getpid()));
  p.ok("player_set_exclusive", {{"enabled", false}});
  EXPECT_EQ(p.owner("dac"), std::nullopt);
}

TEST(OutputDevice, IsCheckedAgainstTheLiveListAndRecorded) {
  PlaybackLayer p({device("dac"), device("usb")});
  struct Case {
    json uid;
    std::optional<std::string> error;
    json selected;
  };
  // The cases build on one another, as they share one layer. An unknown uid leaves "usb" selected,
  // and an empty one goes back to the default, just as null does. "usb" is chosen again before the
  // last case, so that the return by null can be seen.
  const Case cases[] = {
      {"usb", std::nullopt, "usb"},
      {"nope", "output device not found: nope", "usb"},
      {"", std::nullopt, nullptr},
      {"usb", std::nullopt, "usb"},
      {nullptr, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid.dump());
    auto r = p.call("player_set_output_device", {{"uid", c.uid}});
    // The selection is checked after refusals as well as after successes.
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
    EXPECT_EQ(p.status()["selectedOutputUid"], c.selected);
  }
  // The log gives the device that was really used and, in brackets, what was asked for: a request
  // for the default reads None but still names "dac".
  EXPECT_TRUE(PlaybackLayer::ring_has("[route] switched route to usb (requested: Some(\"usb\"))"));
  EXPECT_TRUE(PlaybackLayer::ring_has("[route] switched route to dac (requested: None)"));
}

// Moving a loaded file takes everything along: the hold on the old device is released, the new one
// is taken, and its clock is set to the file's 96000.
TEST(OutputDevice, ALoadedFileMovesWithItsRateAndExclusiveHold) {
  PlaybackLayer p({device("dac"), device("usb")});
  const int32_t self = static_cast<int32_t>(::getpid());
  p.ok("player_set_exclusive", {{"enabled", true}});
  p.ok("player_load", load_args(fixture("pcm24_96k.flac"), 96000.0));
  ASSERT_EQ(p.owner("dac"), self);
  p.ok("player_set_output_device", {{"uid", "usb"}});
  EXPECT_EQ(p.owner("dac"), std::nullopt);
  EXPECT_EQ(p.owner("usb"), self);
  EXPECT_EQ(p.device_rate("usb"), 96000.0);
  const json s = p.status();
  EXPECT_EQ(s["srMatched"], true);
  EXPECT_EQ(s["hogAcquired"], true);
}

TEST(OutputDevice, AListWithoutAUsableDefaultIsAnError) {
  // The only device has an empty uid, so it appears in the list but can't serve as the default.
  auto only = device("");
  PlaybackLayer p({only});
  auto r = p.call("player_set_output_device", {{"uid", nullptr}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no default output device");
}

TEST(RoutingLock, AFailureUnderTheLockKeepsTheChosenDeviceAndResetsTheRest) {
  PlaybackLayer p({device("dac"), device("usb")});
  p.ok("player_set_output_device", {{"uid", "usb"}});
  // The exception leaves the scope while the lock is held. Unwinding releases the lock and marks
  // it as damaged, with the three fields half updated.
  try {
    auto routing = playback::lock_routing_or_recover(p.prefs());
    routing->hog_uid = "usb";
    routing->hog_denied_reason = "occupied";
    routing->sr_failure_reason = "device-set-failed";
    throw std::runtime_error("injected");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(p.prefs().routing_damaged());
  // The status shows the default here, yet the choice isn't gone: taking the lock with recovery
  // below still finds "usb".
  EXPECT_EQ(p.status()["selectedOutputUid"], nullptr) << "a damaged lock reads as the default route";

  p.ok("player_set_bitperfect", {{"enabled", true}});
  // The second round shows that recovery runs at each taking, not just the first: the reason
  // written at the end of round one is empty again in round two.
  for (int round = 0; round < 2; ++round) {
    auto routing = playback::lock_routing_or_recover(p.prefs());
    EXPECT_EQ(routing->selected_uid, "usb");
    // The hold and both reasons may be half written after a failure, so they are dropped; only the
    // user's choice of device is kept.
    EXPECT_EQ(routing->hog_uid, std::nullopt);
    EXPECT_EQ(routing->hog_denied_reason, std::nullopt);
    EXPECT_EQ(routing->sr_failure_reason, std::nullopt);
    routing->hog_denied_reason = "occupied";  // reset again at the next taking
  }
  // Loads still go to the chosen device.
  p.ok("player_load", load_args(fixture("pcm24_96k.flac"), 96000.0));
  // "usb" follows the file to 96000 while "dac" keeps its rate, so the load went by the kept
  // choice and not by the default that the status shows.
  EXPECT_EQ(p.device_rate("usb"), 96000.0);
  EXPECT_EQ(p.device_rate("dac"), 44100.0);
}

TEST(RoutingText, OptionalValuesReadAsStringLiterals) {
  EXPECT_EQ(playback::optional_text(std::nullopt), "None");
  EXPECT_EQ(playback::optional_text(std::string("a\"b\\c\nd")), "Some(\"a\\\"b\\\\c\\nd\")");
  EXPECT_EQ(playback::optional_text(std::string("é\x01")), "Some(\"é\\u{1}\")");
  EXPECT_EQ(playback::optional_pid(12), "Some(12)");
  EXPECT_EQ(playback::optional_pid(std::nullopt), "None");
}

}  // namespace
}  // namespace kavro::app::testing
