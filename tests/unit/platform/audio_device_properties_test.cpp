// Device properties of the audio layer, on the virtual backend: rates,
// physical formats, exclusive access, volume, listeners and injected faults.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/virtual_system.hpp"

namespace kavro::hw {
namespace {

// Builds the usual test device, which tests then adjust through the returned spec. A range with
// equal ends, such as {48000, 48000}, stands for one discrete rate.
VirtualDeviceSpec device(std::string uid, std::vector<RateRange> rates, SampleKind kind = SampleKind::S32,
                         uint32_t channels = 2) {
  VirtualDeviceSpec s;
  s.uid = std::move(uid);
  // Copies from s.uid, since the parameter has already been moved from.
  s.name = s.uid;
  s.rates = std::move(rates);
  s.format = kind;
  s.channels = channels;
  return s;
}

// A manual-clock system with the given devices.
struct Rig {
  explicit Rig(std::vector<VirtualDeviceSpec> specs)
      : sys(VirtualOptions{std::move(specs), "", false, ClockMode::Manual, 512}) {}

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed
  // lookup the test goes on with id 0.
  DeviceId id(std::string_view uid) {
    DeviceId d = 0;
    EXPECT_EQ(sys.device_for_uid(uid, d), kOk) << uid;
    return d;
  }
  // Gives the first output stream, or 0 for a device that has none.
  StreamId stream(std::string_view uid) {
    std::vector<StreamId> s;
    EXPECT_EQ(sys.output_streams(id(uid), s), kOk);
    return s.empty() ? 0 : s[0];
  }
  double rate(std::string_view uid) {
    // Starts at -1 so that a failed read cannot pass for a real rate.
    double r = -1;
    EXPECT_EQ(sys.nominal_rate(id(uid), r), kOk);
    return r;
  }

  VirtualSystem sys;
};

// Each row gets a new device that starts at 48000, so a refused change is recognised by the rate
// still being 48000 afterwards.
TEST(DeviceRates, SetRateTable) {
  struct Case {
    const char* name;
    double rate;
    Status status;
    double rate_after;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"zero", 0, kErrBadParameter, 48000},
      {"negative", -44100, kErrBadParameter, 48000},
      {"NaN", nan, kErrBadParameter, 48000},
      {"infinite", std::numeric_limits<double>::infinity(), kErrBadParameter, 48000},
      {"not listed", 44100, kErrUnsupported, 48000},
      {"listed", 96000, kOk, 96000},
      {"refused by the device", 192000, -50, 48000},
  };
  for (const auto& c : cases) {
    Rig rig({device("d", {{48000, 48000}, {96000, 96000}, {192000, 192000}})});
    // 192000 is in the device's list, yet the device itself turns it down. The caller must receive
    // the device's own status, -50, unchanged.
    ASSERT_EQ(rig.sys.refuse_rate("d", 192000, -50), kOk);
    EXPECT_EQ(rig.sys.set_nominal_rate(rig.id("d"), c.rate), c.status) << c.name;
    EXPECT_EQ(rig.rate("d"), c.rate_after) << c.name;
    // The counter records attempts, so it is 1 for refused and invalid rates too.
    EXPECT_EQ(rig.sys.writes("d").nominal_rate, 1u) << c.name;
  }
}

TEST(DeviceRates, ContinuousRangeAcceptsAnyRateInside) {
  Rig rig({device("d", {{8000, 192000}})});
  EXPECT_EQ(rig.sys.set_nominal_rate(rig.id("d"), 88200), kOk);
  EXPECT_EQ(rig.rate("d"), 88200);
  // One hertz above the upper end, which shows that the range is checked and not merely its
  // presence.
  EXPECT_EQ(rig.sys.set_nominal_rate(rig.id("d"), 192001), kErrUnsupported);
  StreamFormat f;
  ASSERT_EQ(rig.sys.physical_format(rig.stream("d"), f), kOk);
  EXPECT_EQ(f.sample_rate, 88200);  // the stream follows the device
}

// A rate change can be accepted before it takes effect: the call returns kOk, but readers see
// 44100 until the delay is over.
TEST(DeviceRates, SettleDelayKeepsTheOldRateUntilTheDeviceReportsTheNewOne) {
  Rig rig({device("d", {{44100, 44100}, {48000, 48000}})});
  std::atomic<int> changes{0};
  ListenerToken t = 0;
  ASSERT_EQ(rig.sys.add_listener(rig.id("d"), Prop::NominalRate, [&] { ++changes; }, t), kOk);
  ASSERT_EQ(rig.sys.set_settle_delay("d", std::chrono::milliseconds(30)), kOk);
  ASSERT_EQ(rig.sys.set_nominal_rate(rig.id("d"), 48000), kOk);
  EXPECT_EQ(rig.rate("d"), 44100);
  rig.sys.drain_listeners();  // delayed jobs included
  EXPECT_EQ(rig.rate("d"), 48000);
  // The listener hears of the change once, not once for the request and again for the new rate.
  EXPECT_EQ(changes.load(), 1);
}

TEST(DeviceRates, ReadbackOffsetSkewsOnlyTheReportedRate) {
  Rig rig({device("d", {{176400, 176400}})});
  // Adds 1 Hz to what the nominal rate reports, giving 176401, while the stream format keeps the
  // true 176400.
  ASSERT_EQ(rig.sys.set_rate_readback_offset("d", 1.0), kOk);
  EXPECT_EQ(rig.rate("d"), 176401);
  StreamFormat f;
  ASSERT_EQ(rig.sys.physical_format(rig.stream("d"), f), kOk);
  EXPECT_EQ(f.sample_rate, 176400);
}

// The device's own format is packed 24-bit; the dop flag adds the 32-bit stereo entries beside it.
TEST(PhysicalFormats, DopCapableDeviceOffersNonMixableInt32StereoAtEveryRate) {
  auto spec = device("dop", {{44100, 44100}, {176400, 176400}}, SampleKind::S24Packed, 2);
  spec.dop = true;
  Rig rig({spec});
  std::vector<RangedFormat> formats;
  ASSERT_EQ(rig.sys.available_physical_formats(rig.stream("dop"), formats), kOk);
  int dop_entries = 0;
  for (const auto& rf : formats) {
    // Picks the DoP entries out of the list by their flags. Two channels of 32 bits make 8 bytes
    // per frame, and a packet holds one frame.
    if (rf.format.flags == 0x4C) {
      ++dop_entries;
      EXPECT_EQ(rf.format.bits_per_channel, 32u);
      EXPECT_EQ(rf.format.bytes_per_frame, 8u);
      EXPECT_EQ(rf.format.bytes_per_packet, 8u);
      EXPECT_EQ(rf.format.channels_per_frame, 2u);
    }
  }
  // One entry for each of the two listed rates.
  EXPECT_EQ(dop_entries, 2);

  // Switching to the DoP format at its carrier rate also moves the nominal rate.
  const StreamFormat dop = pcm_format(SampleKind::S32, 2, 176400, false);
  ASSERT_EQ(rig.sys.set_physical_format(rig.stream("dop"), dop), kOk);
  StreamFormat now;
  ASSERT_EQ(rig.sys.physical_format(rig.stream("dop"), now), kOk);
  EXPECT_EQ(now, dop);
  EXPECT_EQ(rig.rate("dop"), 176400);
  StreamFormat io;
  // Without a converter, the format used for I/O is the physical format itself, so equality here
  // means that samples reach the stream unaltered in layout.
  ASSERT_EQ(rig.sys.device_stream_format(rig.id("dop"), io), kOk);
  EXPECT_EQ(io, dop);

  // A converter in the path shows as a different I/O format.
  ASSERT_EQ(rig.sys.set_converter_in_path("dop", true), kOk);
  ASSERT_EQ(rig.sys.device_stream_format(rig.id("dop"), io), kOk);
  EXPECT_NE(io, dop);
  // With the converter the I/O side becomes float, which is how a caller can tell that its samples
  // would not pass through as integers.
  EXPECT_TRUE(io.flags & kFormatFloat);
}

TEST(PhysicalFormats, FormatsTheDeviceDoesNotOfferAreRefusedUnchanged) {
  Rig rig({device("d", {{48000, 48000}}, SampleKind::S24Packed, 2)});
  const StreamFormat before = pcm_format(SampleKind::S24Packed, 2, 48000);
  const StreamFormat refused[] = {
      pcm_format(SampleKind::S16, 2, 48000),          // other depth
      pcm_format(SampleKind::S24Packed, 8, 48000),    // other channel count
      pcm_format(SampleKind::S24Packed, 2, 96000),    // rate not listed
      pcm_format(SampleKind::S32, 2, 48000, false),   // DoP on a device without it
  };
  // Each format differs from the device's own in one respect. Comparing the whole format
  // afterwards also proves that the unlisted 96000 did not move the rate.
  for (const auto& f : refused) {
    EXPECT_EQ(rig.sys.set_physical_format(rig.stream("d"), f), kErrUnsupported);
    StreamFormat now;
    ASSERT_EQ(rig.sys.physical_format(rig.stream("d"), now), kOk);
    EXPECT_EQ(now, before);
  }
  // All four refused calls are counted as write attempts.
  EXPECT_EQ(rig.sys.writes("d").physical_format, 4u);
}

TEST(ExclusiveAccess, AcquireAndReleaseNeverFreeAnotherProcesssHold) {
  struct Case {
    const char* name;
    Pid foreign;                // kNoOwner: free at the start
    bool acquire_first;         // this process acquires before the checked call
    bool checked_is_acquire;    // else release
    Status status;
    bool owner_is_self;         // else `owner` below
    Pid owner;
  };
  const Case cases[] = {
      {"acquire a free device", kNoOwner, false, true, kOk, true, 0},
      {"acquire twice", kNoOwner, true, true, kOk, true, 0},
      {"acquire a foreign hold", 4242, false, true, kErrBusy, false, 4242},
      {"release our hold", kNoOwner, true, false, kOk, false, kNoOwner},
      {"release a free device", kNoOwner, false, false, kOk, false, kNoOwner},
      {"release a foreign hold", 4242, false, false, kOk, false, 4242},
  };
  // The order of the steps matters: this process acquires first, then a foreign owner is set, and
  // only then comes the call under test.
  for (const auto& c : cases) {
    Rig rig({device("d", {{48000, 48000}})});
    const Pid self = rig.sys.process_id();
    // A starting value that the checked call has to overwrite when nothing was acquired before.
    Pid owner = -7;
    if (c.acquire_first) {
      ASSERT_EQ(rig.sys.acquire_hog(rig.id("d"), owner), kOk);
    }
    if (c.foreign != kNoOwner) {
      ASSERT_EQ(rig.sys.set_foreign_owner("d", c.foreign), kOk);
    }
    // Both calls report the resulting owner through the argument. Releasing a foreign hold returns
    // kOk and still gives 4242, so a caller must look at the owner and not just at the status.
    const Status s = c.checked_is_acquire ? rig.sys.acquire_hog(rig.id("d"), owner)
                                          : rig.sys.release_hog(rig.id("d"), owner);
    const Pid want = c.owner_is_self ? self : c.owner;
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_EQ(owner, want) << c.name;
    // Reads the owner again from the device, so a call that reported one owner and stored another
    // would be caught.
    Pid read = -7;
    ASSERT_EQ(rig.sys.hog_owner(rig.id("d"), read), kOk);
    EXPECT_EQ(read, want) << c.name;
  }
}

TEST(ExclusiveAccess, ForeignHoldKeepsOurIoOff) {
  auto spec = device("d", {{48000, 48000}});
  spec.exclusive_owner = 4242;
  Rig rig({spec});
  IoProcId proc = 0;
  // Registering the callback works despite the foreign hold; it is starting that is refused.
  ASSERT_EQ(rig.sys.create_io_proc(rig.id("d"), [](void*, const IoCycle&, BufferList&) { return kOk; }, nullptr,
                                   proc),
            kOk);
  EXPECT_EQ(rig.sys.start(rig.id("d"), proc), kErrBusy);
  ASSERT_EQ(rig.sys.set_foreign_owner("d", kNoOwner), kOk);
  // The same proc starts once the hold is gone, so the earlier refusal did not invalidate it.
  EXPECT_EQ(rig.sys.start(rig.id("d"), proc), kOk);
  EXPECT_EQ(rig.sys.stop(rig.id("d"), proc), kOk);
}

// Element 0 is the main volume and channels count from 1. With channel volumes {0.8, 0.6}, element
// 2 therefore reads 0.6 and element 3 does not exist.
TEST(Volume, MainElementAndChannelElements) {
  auto with_main = device("main", {{48000, 48000}});
  with_main.volume = 0.25f;
  auto channels_only = device("channels", {{48000, 48000}});
  channels_only.channel_volumes = {0.8f, 0.6f};
  Rig rig({with_main, channels_only, device("none", {{48000, 48000}})});
  float v = -1;
  EXPECT_TRUE(rig.sys.has_volume(rig.id("main"), 0));
  EXPECT_EQ(rig.sys.volume_scalar(rig.id("main"), 0, v), kOk);
  EXPECT_EQ(v, 0.25f);
  EXPECT_FALSE(rig.sys.has_volume(rig.id("channels"), 0));
  EXPECT_TRUE(rig.sys.has_volume(rig.id("channels"), 2));
  EXPECT_FALSE(rig.sys.has_volume(rig.id("channels"), 3));
  EXPECT_EQ(rig.sys.volume_scalar(rig.id("channels"), 2, v), kOk);
  EXPECT_EQ(v, 0.6f);
  // A device with neither kind of volume fails the read instead of returning a made-up level.
  EXPECT_EQ(rig.sys.volume_scalar(rig.id("none"), 0, v), kErrUnsupported);
}

TEST(DeviceList, InputOnlyNamelessAndDefaultDevices) {
  auto input = device("in", {{48000, 48000}});
  input.output = false;
  auto nameless = device("anon", {{48000, 48000}});
  nameless.name.reset();
  auto def = device("def", {{48000, 48000}});
  def.is_default = true;
  Rig rig({input, nameless, def});
  std::vector<DeviceId> all;
  ASSERT_EQ(rig.sys.devices(all), kOk);
  EXPECT_EQ(all.size(), 3u);
  std::vector<StreamId> streams;
  // An input-only device is a valid object, so the call succeeds with an empty list.
  ASSERT_EQ(rig.sys.output_streams(rig.id("in"), streams), kOk);
  EXPECT_TRUE(streams.empty());
  std::string name;
  // A missing name is an error of its own kind, distinct from the unknown-object error for a
  // device that is gone.
  EXPECT_EQ(rig.sys.name(rig.id("anon"), name), kErrUnsupported);
  DeviceId d = 0;
  ASSERT_EQ(rig.sys.default_output_device(d), kOk);
  EXPECT_EQ(d, rig.id("def"));
  // The default can be moved to any device with an output, even one without a name.
  ASSERT_EQ(rig.sys.set_default_device("anon"), kOk);
  ASSERT_EQ(rig.sys.default_output_device(d), kOk);
  EXPECT_EQ(d, rig.id("anon"));
  EXPECT_EQ(rig.sys.set_default_device("in"), kErrUnknownObject);  // an input cannot be the output default
}

// Each row applies one change to a new system and counts the callbacks for a single property.
// Setting the current rate again or asking for an unlisted one must stay silent.
TEST(Listeners, EachChangeRaisesItsPropertyOnce) {
  struct Case {
    const char* name;
    bool on_system;  // else on device "d"
    Prop prop;
    std::function<void(VirtualSystem&, DeviceId)> change;
    int expected;
  };
  const Case cases[] = {
      {"rate change", false, Prop::NominalRate, [](VirtualSystem& s, DeviceId d) { s.set_nominal_rate(d, 96000); }, 1},
      {"same rate again", false, Prop::NominalRate, [](VirtualSystem& s, DeviceId d) { s.set_nominal_rate(d, 48000); },
       0},
      {"refused rate", false, Prop::NominalRate, [](VirtualSystem& s, DeviceId d) { s.set_nominal_rate(d, 44100); },
       0},
      {"hog taken and given back", false, Prop::HogMode,
       [](VirtualSystem& s, DeviceId d) {
         Pid o;
         // Taking and giving back are two changes of owner, hence the expected count of 2.
         s.acquire_hog(d, o);
         s.release_hog(d, o);
       },
       2},
      {"foreign hold", false, Prop::HogMode, [](VirtualSystem& s, DeviceId) { s.set_foreign_owner("d", 4242); }, 1},
      {"device removed", false, Prop::Alive, [](VirtualSystem& s, DeviceId) { s.remove_device("d"); }, 1},
      {"device added", true, Prop::DeviceList,
       [](VirtualSystem& s, DeviceId) { s.add_device(device("e", {{48000, 48000}})); }, 1},
      {"device removed (list)", true, Prop::DeviceList, [](VirtualSystem& s, DeviceId) { s.remove_device("d"); }, 1},
      {"default changed", true, Prop::DefaultOutputDevice,
       [](VirtualSystem& s, DeviceId) {
         // Adding a device leaves the default alone, so the single callback comes from the second
         // call.
         s.add_device(device("e", {{48000, 48000}}));
         s.set_default_device("e");
       },
       1},
      {"default removed", true, Prop::DefaultOutputDevice, [](VirtualSystem& s, DeviceId) { s.remove_device("d"); },
       1},
  };
  for (const auto& c : cases) {
    auto spec = device("d", {{48000, 48000}, {96000, 96000}});
    // Makes removing "d" a change of the default device as well, which the last row depends on.
    spec.is_default = true;
    Rig rig({spec});
    const DeviceId d = rig.id("d");
    std::atomic<int> generation{0};
    ListenerToken t = 0;
    ASSERT_EQ(rig.sys.add_listener(c.on_system ? kSystemObject : d, c.prop, [&] { ++generation; }, t), kOk) << c.name;
    c.change(rig.sys, d);
    // Without the drain the count could be read before the callbacks have run.
    rig.sys.drain_listeners();
    EXPECT_EQ(generation.load(), c.expected) << c.name;
  }
}

// Two listeners on different properties record the thread they ran on, then one of them is
// removed.
TEST(Listeners, RunOnOneBackgroundThreadAndStopAfterRemoval) {
  Rig rig({device("d", {{48000, 48000}, {96000, 96000}})});
  const DeviceId d = rig.id("d");
  std::atomic<int> calls{0};
  std::thread::id seen_a, seen_b;
  ListenerToken a = 0, b = 0;
  ASSERT_EQ(rig.sys.add_listener(d, Prop::NominalRate, [&] { seen_a = std::this_thread::get_id(); ++calls; }, a), kOk);
  ASSERT_EQ(rig.sys.add_listener(d, Prop::HogMode, [&] { seen_b = std::this_thread::get_id(); ++calls; }, b), kOk);
  Pid o;
  rig.sys.set_nominal_rate(d, 96000);
  rig.sys.acquire_hog(d, o);
  // The thread ids are plain variables written by the callbacks, so they may be read only once the
  // drain has returned.
  rig.sys.drain_listeners();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(seen_a, seen_b);
  EXPECT_NE(seen_a, std::this_thread::get_id());

  ASSERT_EQ(rig.sys.remove_listener(a), kOk);
  // A token is good for one removal; using it again reports an unknown object.
  EXPECT_EQ(rig.sys.remove_listener(a), kErrUnknownObject);
  // The device is at 96000 here, so this is a real change, and an unchanged count of 2 means the
  // removed listener was not called.
  rig.sys.set_nominal_rate(d, 48000);
  rig.sys.drain_listeners();
  EXPECT_EQ(calls.load(), 2);

  ListenerToken bad = 0;
  // A listener cannot be attached to an id that belongs to no object.
  EXPECT_EQ(rig.sys.add_listener(9999, Prop::NominalRate, [] {}, bad), kErrUnknownObject);
}

// The last argument of inject_fault is the number of calls that fail: 1 and 2 run out by
// themselves, while -1 lasts until clear_faults.
TEST(FaultInjection, FailedOperationsChangeNothingAndExpire) {
  Rig rig({device("d", {{48000, 48000}, {96000, 96000}}, SampleKind::S32, 2)});
  rig.sys.inject_fault("d", VirtualOp::SetPhysicalFormat, -50, 1);
  rig.sys.inject_fault("d", VirtualOp::ReadHogOwner, -51, -1);
  rig.sys.inject_fault("", VirtualOp::ReadDeviceList, -52, 2);
  const StreamFormat f96 = pcm_format(SampleKind::S32, 2, 96000);
  EXPECT_EQ(rig.sys.set_physical_format(rig.stream("d"), f96), -50);
  // The rate would have moved to 96000 together with the format, so 48000 shows that the failed
  // call had no partial effect.
  EXPECT_EQ(rig.rate("d"), 48000);
  EXPECT_EQ(rig.sys.set_physical_format(rig.stream("d"), f96), kOk);  // the fault was for one call
  EXPECT_EQ(rig.rate("d"), 96000);
  Pid owner;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.sys.hog_owner(rig.id("d"), owner), -51);  // every call
  std::vector<DeviceId> list;
  EXPECT_EQ(rig.sys.devices(list), -52);
  EXPECT_EQ(rig.sys.devices(list), -52);
  EXPECT_EQ(rig.sys.devices(list), kOk);
  // Ends the unlimited fault; the two counted ones are already used up.
  rig.sys.clear_faults();
  EXPECT_EQ(rig.sys.hog_owner(rig.id("d"), owner), kOk);
}

TEST(Objects, StaleAndUnknownIdsFailCleanly) {
  Rig rig({device("d", {{48000, 48000}})});
  // Both ids are fetched before the removal, because afterwards the uid no longer leads to them.
  const DeviceId d = rig.id("d");
  const StreamId s = rig.stream("d");
  ASSERT_EQ(rig.sys.remove_device("d"), kOk);
  double r;
  StreamFormat f;
  std::string text;
  DeviceId again = 0;
  EXPECT_EQ(rig.sys.nominal_rate(d, r), kErrUnknownObject);
  EXPECT_EQ(rig.sys.physical_format(s, f), kErrUnknownObject);
  // The system object takes listeners but is not a device, so it has no uid to report.
  EXPECT_EQ(rig.sys.uid(kSystemObject, text), kErrUnknownObject);
  EXPECT_EQ(rig.sys.device_for_uid("d", again), kErrUnknownObject);
  // A new device with the same uid is a new object.
  ASSERT_EQ(rig.sys.add_device(device("d", {{48000, 48000}}), &again), kOk);
  // Ids are not tied to the uid: code that kept the old one must look the device up again.
  EXPECT_NE(again, d);
}

}  // namespace
}  // namespace kavro::hw
