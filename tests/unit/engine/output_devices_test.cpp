// Output devices by uid: the device list, rates, channels, exclusive access,
// volume, the change listeners, and the device accessors.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavro-engine/native/device_access.hpp"
#include "kavro-engine/native/output_devices.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::engine::test {
namespace {

std::string list_text(size_t capacity = 8192) {
  // Filled with 'x' instead of zeros, so that a terminator found at index n must have been written
  // by the call.
  std::vector<char> buf(capacity, 'x');
  const int32_t n = atmos_list_output_devices(buf.data(), buf.size());
  EXPECT_GE(n, 0);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
  return std::string(buf.data(), static_cast<size_t>(n));
}

TEST(DeviceList, ListsOutputDevicesWithNameTransportAndDefault) {
  auto usb = device("usb-dac");
  usb.transport = hw::Transport::Usb;
  usb.name = "USB DAC \"Pro\"";
  auto nameless = device("nameless");
  nameless.name = std::nullopt;
  nameless.transport = hw::Transport::BluetoothLE;
  auto mic = device("mic");
  // Input only, and therefore left out of the count below: three named devices plus the five added
  // in the loop.
  mic.output = false;
  std::vector<hw::VirtualDeviceSpec> specs = {device("speakers"), usb, nameless, mic};
  specs[0].transport = hw::Transport::BuiltIn;
  // Several transports share a text: Virtual and Other both read "other", and the BluetoothLE
  // device above is expected as "bluetooth", the same as Bluetooth.
  const std::pair<hw::Transport, const char*> more[] = {{hw::Transport::Hdmi, "hdmi"},
                                                        {hw::Transport::Bluetooth, "bluetooth"},
                                                        {hw::Transport::AirPlay, "airplay"},
                                                        {hw::Transport::Virtual, "other"},
                                                        {hw::Transport::Other, "other"}};
  for (size_t i = 0; i < std::size(more); ++i) {
    specs.push_back(device("t" + std::to_string(i)));
    specs.back().transport = more[i].first;
  }
  VirtualAudio audio(specs);
  // A device other than the first becomes the default, so a list that simply marked its first
  // entry would fail.
  ASSERT_EQ(audio->set_default_device("usb-dac"), hw::kOk);

  const auto list = nlohmann::json::parse(list_text());
  ASSERT_EQ(list.size(), 3u + std::size(more)) << "the input-only device is not listed";
  // Looks an entry up by uid, so these checks do not depend on the order of the list. A missing
  // uid is recorded as a failure and yields a null value, which lets the remaining checks run.
  auto entry = [&](const std::string& uid) {
    for (const auto& e : list) {
      if (e["uid"] == uid) return e;
    }
    ADD_FAILURE() << uid << " missing";
    return nlohmann::json();
  };
  EXPECT_EQ(entry("speakers"), nlohmann::json({{"uid", "speakers"}, {"name", "speakers"}, {"transport", "builtin"},
                                               {"isDefault", false}}));
  EXPECT_EQ(entry("usb-dac"), nlohmann::json({{"uid", "usb-dac"}, {"name", "USB DAC \"Pro\""}, {"transport", "usb"},
                                              {"isDefault", true}}));
  EXPECT_EQ(entry("nameless")["name"], "Unknown Device");
  EXPECT_EQ(entry("nameless")["transport"], "bluetooth");
  for (size_t i = 0; i < std::size(more); ++i) EXPECT_EQ(entry("t" + std::to_string(i))["transport"], more[i].second);
  // A transport that cannot be read is "other".
  audio->inject_fault("speakers", hw::VirtualOp::ReadTransport, hw::kErrHardware);
  // Entry 0 is "speakers", the first device specified. It stays in the list although its transport
  // cannot be read.
  EXPECT_EQ(nlohmann::json::parse(list_text())[0]["transport"], "other");
}

TEST(DeviceList, AListThatDoesNotFitIsEmpty) {
  std::vector<hw::VirtualDeviceSpec> specs;
  // Each uid is 38 to 40 characters long and appears twice in its entry, as uid and as name. The
  // 200 entries therefore need more than 15000 bytes, well over the 8192 offered.
  for (int i = 0; i < 200; ++i) specs.push_back(device("device-with-a-long-unique-identifier-" + std::to_string(i)));
  VirtualAudio audio(specs);
  // The whole list gives way to "[]" instead of being cut off in the middle, so the caller still
  // receives valid JSON.
  EXPECT_EQ(list_text(8192), "[]");
  EXPECT_GT(output_devices_json().size(), 8192u) << "the unbounded list still has everything";
  EXPECT_EQ(nlohmann::json::parse(output_devices_json()).size(), 200u);
  // Unreadable list, no buffer.
  audio->inject_fault("", hw::VirtualOp::ReadDeviceList, hw::kErrHardware);
  EXPECT_EQ(list_text(), "[]");
  EXPECT_EQ(atmos_list_output_devices(nullptr, 100), 0);
  // One byte has room for the terminator but not for "[]", so the result is length 0 and an empty
  // string.
  char one[1] = {'x'};
  EXPECT_EQ(atmos_list_output_devices(one, 1), 0);
  EXPECT_EQ(one[0], '\0');
}

TEST(DeviceRates, SetOnlyWhatTheDeviceOffers) {
  // Each pair is the lowest and highest rate of a range. {48000, 48000} is a single rate, while
  // {8000, 192000} below accepts anything between, such as 88200.
  auto discrete = device("discrete", hw::SampleKind::S32, 2, {{48000, 48000}, {96000, 96000}});
  auto continuous = device("continuous", hw::SampleKind::S32, 2, {{8000, 192000}});
  VirtualAudio audio({discrete, continuous});
  struct Case {
    const char* uid;
    double rate;
    int32_t result;
    double after;
    // How often the call set the rate on the device. Zero shows that the request was turned down
    // before the device was touched.
    uint64_t writes;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // -1 stands for a rate that is not a positive number or for an unknown device, -2 for a rate the
  // device does not offer. The rows run in order on the same devices, so "discrete" stays at 96000
  // once its last row has succeeded.
  const Case cases[] = {
      {"discrete", 0, -1, 48000, 0},     {"discrete", -44100, -1, 48000, 0}, {"discrete", nan, -1, 48000, 0},
      {"discrete", 44100, -2, 48000, 0}, {"discrete", 96000, 0, 96000, 1},   {"continuous", 88200, 0, 88200, 1},
      {"nowhere", 48000, -1, -1, 0},
  };
  for (const Case& c : cases) {
    // The write counter runs on across rows, so each row compares the difference.
    const uint64_t before = audio->writes(c.uid).nominal_rate;
    EXPECT_EQ(engine_set_device_sample_rate(c.uid, c.rate), c.result) << c.uid << " " << c.rate;
    EXPECT_EQ(engine_get_device_sample_rate(c.uid), c.after) << c.uid << " " << c.rate;
    EXPECT_EQ(audio->writes(c.uid).nominal_rate - before, c.writes) << c.uid << " " << c.rate;
  }
  // The default device when no uid is given; a refusal passes the device's status on.
  EXPECT_EQ(engine_get_device_sample_rate(nullptr), 96000);
  // An empty uid means the default device just as null does; 96000 is the rate the table left on
  // "discrete".
  EXPECT_EQ(engine_get_device_sample_rate(""), 96000);
  ASSERT_EQ(audio->refuse_rate("discrete", 48000, hw::kErrHardware), hw::kOk);
  EXPECT_EQ(engine_set_device_sample_rate("discrete", 48000), hw::kErrHardware);
  audio->inject_fault("discrete", hw::VirtualOp::ReadAvailableRates, hw::kErrHardware);
  // The device does offer 96000, but with its rate list unreadable the answer is the same -2 as
  // for a rate not offered.
  EXPECT_EQ(engine_set_device_sample_rate("discrete", 96000), -2);
  audio->inject_fault("discrete", hw::VirtualOp::ReadNominalRate, hw::kErrHardware);
  EXPECT_EQ(engine_get_device_sample_rate("discrete"), -1.0);
}

TEST(DeviceChannelsAndVolume, ReadTheStreamConfigurationAndTheVolumeControls) {
  auto main_volume = device("main", hw::SampleKind::S32, 8);
  main_volume.volume = 1.7f;  // out of range: clamped
  auto channel_volumes = device("channels");
  channel_volumes.channel_volumes = {0.8f, 0.6f};
  auto one_channel = device("one");
  // A single channel value is not enough: this device gives -1, the same as one with no volume
  // control at all.
  one_channel.channel_volumes = {0.8f};
  VirtualAudio audio({main_volume, channel_volumes, one_channel, device("none")});
  EXPECT_EQ(engine_get_device_output_channels("main"), 8);
  EXPECT_EQ(engine_get_device_output_channels("channels"), 2);
  EXPECT_EQ(engine_get_device_output_channels("nowhere"), -1);
  audio->inject_fault("main", hw::VirtualOp::ReadStreamConfiguration, hw::kErrHardware);
  EXPECT_EQ(engine_get_device_output_channels("main"), -2);

  EXPECT_EQ(engine_get_device_output_volume("main"), 1.0f);
  EXPECT_EQ(engine_get_device_output_volume("channels"), 0.6f);
  EXPECT_EQ(engine_get_device_output_volume("one"), -1.0f);
  EXPECT_EQ(engine_get_device_output_volume("none"), -1.0f);
  // The codes are the reverse of those for the channel count. Here an unknown device is -2 and a
  // failed read is -1; there an unknown device is -1 and a failed read is -2.
  EXPECT_EQ(engine_get_device_output_volume("nowhere"), -2.0f);
  audio->inject_fault("main", hw::VirtualOp::ReadVolume, hw::kErrHardware);
  EXPECT_EQ(engine_get_device_output_volume("main"), -1.0f);
}

TEST(DeviceHog, TakesAndGivesBackOnlyWhatIsFreeOrOurs) {
  VirtualAudio audio({device("dac")});
  const int32_t self = audio->process_id();
  struct Step {
    const char* what;
    hw::Pid foreign;  // another process's hold before the call (kNoOwner: none)
    int32_t on;
    // Also the owner expected when it is read back afterwards: our own process id, the other
    // process's id, or -1 when the device is free.
    int32_t result;
    uint64_t writes;  // hog writes the call made
  };
  // The steps build on one another: "on again" and "off when ours" need the hold that "on when
  // free" took, so their order matters.
  const Step steps[] = {
      {"off while nobody holds it", hw::kNoOwner, 0, -1, 0},
      {"on while another process holds it", 4242, 1, 4242, 0},
      {"off while another process holds it", 4242, 0, 4242, 0},
      {"on when free", hw::kNoOwner, 1, self, 1},
      {"on again", hw::kNoOwner, 1, self, 0},
      {"off when ours", hw::kNoOwner, 0, -1, 1},
  };
  for (const Step& s : steps) {
    if (s.foreign != hw::kNoOwner) {
      ASSERT_EQ(audio->set_foreign_owner("dac", s.foreign), hw::kOk);
    } else if (engine_device_hog_owner("dac") != self) {
      // Clears a leftover foreign hold but leaves our own alone; clearing that too would turn "on
      // again" into a first acquisition with one write instead of none.
      ASSERT_EQ(audio->set_foreign_owner("dac", hw::kNoOwner), hw::kOk);
    }
    const uint64_t before = audio->writes("dac").hog;
    EXPECT_EQ(engine_set_hog_mode("dac", s.on), s.result) << s.what;
    EXPECT_EQ(audio->writes("dac").hog - before, s.writes) << s.what;
    EXPECT_EQ(engine_device_hog_owner("dac"), s.result) << s.what;
  }
  EXPECT_EQ(engine_set_hog_mode("nowhere", 1), -2);
  EXPECT_EQ(engine_device_hog_owner("nowhere"), -2);
  audio->inject_fault("dac", hw::VirtualOp::AcquireHog, hw::kErrHardware);
  // The last step released the device, so this call really tries to take it, and the injected
  // failure comes back as -2 instead of an owner.
  EXPECT_EQ(engine_set_hog_mode("dac", 1), -2);
  audio->inject_fault("dac", hw::VirtualOp::ReadHogOwner, hw::kErrHardware);
  EXPECT_EQ(engine_device_hog_owner("dac"), -2);
}

TEST(DeviceListeners, CountChangesOfTheWatchedDeviceAndTheSystem) {
  VirtualAudio audio({device("a"), device("b")});
  // Notices of a change can arrive after the call that caused it, so the generation is compared
  // once the pending ones have been delivered.
  auto settle = [&] { audio->drain_listeners(); };
  const hw::DeviceId a = audio.id("a");
  engine_device_listeners_install("a");
  // If a second set were installed, the rate and hog steps below would raise the generation by 2
  // instead of 1.
  engine_device_listeners_install("a");  // the same device twice: one set of listeners
  struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t raised;
  };
  const Step steps[] = {
      {"rate of the watched device", [&] { audio->set_nominal_rate(a, 96000); }, 1},
      {"hog of the watched device", [&] { audio->set_foreign_owner("a", 777); }, 1},
      {"rate of another device", [&] { audio->set_nominal_rate(audio.id("b"), 96000); }, 0},
      {"default device", [&] { audio->set_default_device("b"); }, 1},
      {"device list", [&] { audio->add_device(device("c")); }, 1},
  };
  for (const Step& s : steps) {
    // Without this, a late notice from the step before would be counted in this one.
    settle();
    const uint64_t before = engine_device_generation();
    s.change();
    settle();
    EXPECT_EQ(engine_device_generation() - before, s.raised) << s.what;
  }
  // Watching "b" instead; "a" no longer counts.
  engine_device_listeners_install("b");
  engine_device_listeners_install(nullptr);  // keeps watching "b"
  uint64_t before = engine_device_generation();
  audio->set_nominal_rate(a, 44100);
  audio->set_nominal_rate(audio.id("b"), 44100);
  settle();
  // Two rates changed but the generation rose by one, that of "b".
  EXPECT_EQ(engine_device_generation() - before, 1u);
  engine_device_listeners_remove();
  // Read again after the removal, so the check asks whether later changes leave the number alone,
  // not whether removing the listeners does.
  before = engine_device_generation();
  audio->set_nominal_rate(audio.id("b"), 48000);
  settle();
  EXPECT_EQ(engine_device_generation(), before);
}

// ---- accessors ----

TEST(DeviceAccess, ResolvesUidsByExactBytes) {
  VirtualAudio audio({device("dac"), device("dac-2"), device("Dac")});
  struct Case {
    const char* uid;
    const char* device;  // nullptr: none
  };
  for (const Case& c : {Case{"dac", "dac"}, Case{"Dac", "Dac"}, Case{"dac-2", "dac-2"}, Case{"da", nullptr},
                        Case{"dac ", nullptr}, Case{"", nullptr}}) {
    const auto r = resolve_uid(c.uid);
    ASSERT_TRUE(r.ok()) << c.uid;
    // A uid that matches nothing is not an error: the call succeeds with kNoObject. A prefix
    // ("da"), a trailing space ("dac ") and a different case ("Dac" against "dac") do not match.
    EXPECT_EQ(*r.value, c.device ? audio.id(c.device) : hw::kNoObject) << c.uid;
  }
  audio->inject_fault("dac", hw::VirtualOp::ReadUid, hw::kErrHardware);
  EXPECT_EQ(*resolve_uid("dac").value, hw::kNoObject) << "a device whose uid cannot be read is skipped";
  EXPECT_EQ(*resolve_uid("Dac").value, audio.id("Dac"));
  // One unreadable uid was skipped above, but without the device list there is nothing to search,
  // so this is an error. The message gives the status in decimal and as 32-bit hex: -50 is 2^32 -
  // 50, or ffffffce.
  audio->inject_fault("", hw::VirtualOp::ReadDeviceList, -50);
  const auto failed = resolve_uid("dac");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error.text(),
            "DoP setup: step ResolveUid failed with OSStatus -50 (ffffffce): AudioObjectGetPropertyData(devices)");
}

TEST(DeviceAccess, ReadsTheFirstStreamAndItsPhysicalFormats) {
  auto dop = device("dop", hw::SampleKind::S24Packed, 2, {{44100, 44100}, {176400, 176400}});
  dop.dop = true;
  auto mic = device("mic");
  mic.output = false;
  VirtualAudio audio({dop, mic});
  EXPECT_FALSE(first_output_stream(audio.id("mic")).has_value());
  // An id that belongs to no device gives an empty result, the same as a device without output
  // streams.
  EXPECT_FALSE(first_output_stream(9999).has_value());
  const auto stream = first_output_stream(audio.id("dop"));
  ASSERT_TRUE(stream.has_value());

  const auto current = read_stream_physical_format(*stream);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current.value, hw::pcm_format(hw::SampleKind::S24Packed, 2, 44100));
  EXPECT_TRUE(is_mixable(*current.value));
  // Two channels of packed 24-bit samples take 2 * 3 = 6 bytes per frame. The 32-bit format
  // further down takes 2 * 4 = 8.
  EXPECT_EQ(format_as_string(*current.value), "rate=44100 fmtID=0x6c70636d flags=0x000c bpf=6 bpp=6 ch=2 bits=24");

  const auto offered = read_available_physical_formats(*stream);
  ASSERT_TRUE(offered.ok());
  size_t exclusive = 0;
  for (const auto& rf : *offered.value) {
    if (is_mixable(rf.format)) continue;
    ++exclusive;
    // This is 0x0C, the flags of the mixable format above, with the non-mixable bit 0x40 added.
    EXPECT_EQ(rf.format.flags, 0x4Cu);  // DoP's int32 stereo format
  }
  EXPECT_EQ(exclusive, 2u);
  // A rate of a million must come out in full digits; default floating-point stream output would
  // shorten it to 1e+06.
  hw::StreamFormat big = hw::pcm_format(hw::SampleKind::S32, 2, 1000000, false);
  EXPECT_EQ(format_as_string(big), "rate=1000000 fmtID=0x6c70636d flags=0x004c bpf=8 bpp=8 ch=2 bits=32");

  audio->inject_fault("dop", hw::VirtualOp::ReadPhysicalFormat, hw::kErrHardware);
  const auto failed = read_stream_physical_format(*stream);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error.step, DopSetupStep::StreamPhysicalFormatReadback);
  EXPECT_EQ(failed.error.context, "stream " + std::to_string(*stream));
}

}  // namespace
}  // namespace kavro::engine::test
