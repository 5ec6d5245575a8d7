// The virtual backend's environment interface and the choice of backend.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/audio/alsa_system.hpp"
#include "platform/audio/virtual_system.hpp"
#include "tests/support/test_support.hpp"

namespace kavro::hw {
namespace {

using kavro::test::ScopedEnv;

// Checks the JSON device list at three levels: the parser alone, the reader of the environment
// variable, and the factory that picks a backend. The parser reports a bad list as an error, while
// the environment reader logs that error and carries on with the default device. The last tests
// look at that default device through VirtualSystem and at the choice between virtual and ALSA
// output. Environment variables and the stderr capture belong to the whole process, so these tests
// must not run side by side in one process.
TEST(VirtualDeviceList, EveryKeyIsReadWithItsDefault) {
  auto parsed = parse_virtual_devices(R"([
    {"uid": "a", "name": "Desk DAC", "channels": 12, "rates": [48000, 96000], "format": "s24",
     "default": true, "dop": true, "volume": 0.5, "exclusiveOwnerPid": 4242},
    {"uid": "b"}
  ])");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& v = parsed.value();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].uid, "a");
  EXPECT_EQ(v[0].name, "Desk DAC");
  EXPECT_EQ(v[0].channels, 12u);
  // A plain number in the list becomes a range whose two ends are equal, so 48000 is read as
  // {48000, 48000}.
  EXPECT_EQ(v[0].rates, (std::vector<RateRange>{{48000, 48000}, {96000, 96000}}));
  EXPECT_EQ(v[0].format, SampleKind::S24Packed);
  EXPECT_TRUE(v[0].is_default);
  EXPECT_TRUE(v[0].dop);
  EXPECT_EQ(v[0].volume, 0.5f);
  EXPECT_EQ(v[0].exclusive_owner, 4242);

  // Only the uid is required: a stereo s32 device named after it, 44.1k to 384k, no volume, free.
  EXPECT_EQ(v[1].name, "b");
  EXPECT_EQ(v[1].channels, 2u);
  EXPECT_EQ(v[1].format, SampleKind::S32);
  EXPECT_EQ(v[1].rates, default_virtual_device().rates);
  EXPECT_FALSE(v[1].volume.has_value());
  EXPECT_EQ(v[1].exclusive_owner, kNoOwner);
  EXPECT_FALSE(v[1].is_default);
}

TEST(VirtualDeviceList, MalformedListsAreRefusedWithTheirCause) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  // Messages count devices from 1, and a repeated uid is blamed on the later entry, hence "device
  // 2" in the last case. The "rate" case shows that a misspelt key is refused rather than quietly
  // leaving "rates" at its default.
  const Case cases[] = {
      {"[{\"uid\": \"a\"", "not valid JSON"},
      {"{\"uid\": \"a\"}", "not a JSON list"},
      {"[42]", "device 1: not an object"},
      {"[{\"name\": \"x\"}]", "device 1: \"uid\" is missing"},
      {"[{\"uid\": \"\"}]", "\"uid\" must be a non-empty string"},
      {"[{\"uid\": \"a\", \"channels\": 0}]", "\"channels\" must be an integer"},
      {"[{\"uid\": \"a\", \"channels\": 2.5}]", "\"channels\" must be an integer"},
      {"[{\"uid\": \"a\", \"rates\": []}]", "\"rates\" must be a non-empty list"},
      {"[{\"uid\": \"a\", \"rates\": [-44100]}]", "\"rates\" must hold positive numbers"},
      {"[{\"uid\": \"a\", \"format\": \"s8\"}]", "\"format\" must be one of"},
      {"[{\"uid\": \"a\", \"volume\": 1.5}]", "\"volume\" must be a number from 0 to 1"},
      {"[{\"uid\": \"a\", \"dop\": \"yes\"}]", "\"dop\" must be true or false"},
      {"[{\"uid\": \"a\", \"exclusiveOwnerPid\": -3}]", "\"exclusiveOwnerPid\" must be a process id"},
      {"[{\"uid\": \"a\", \"rate\": [48000]}]", "device 1: unknown key \"rate\""},
      {"[{\"uid\": \"a\"}, {\"uid\": \"a\"}]", "device 2: uid \"a\" is used twice"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_virtual_devices(c.json);
    ASSERT_FALSE(parsed.ok()) << c.json;
    // Looks for a part of the message only, so the wording around it may change without breaking
    // the case.
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.json << " -> " << parsed.error();
  }
}

TEST(VirtualDeviceList, EnvironmentFallsBackToTheDefaultDeviceOnAMalformedList) {
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string> uids;
    bool logs;
  };
  // An empty list and a broken one end differently: "[]" is valid and gives no devices without a
  // log line, while the cut-off list brings back "virtual-dac" and logs why.
  const Case cases[] = {
      {nullptr, {"virtual-dac"}, false},
      {"[{\"uid\": \"x\"}, {\"uid\": \"y\"}]", {"x", "y"}, false},
      {"[]", {}, false},  // a machine with no device at all
      {"[{\"uid\": ", {"virtual-dac"}, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KAVRO_VIRTUAL_DEVICES", c.env);
    // The capture has to start before the environment is read and end before the next round,
    // because googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const VirtualOptions o = virtual_options_from_env();
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> uids;
    for (const auto& d : o.devices) uids.push_back(d.uid);
    EXPECT_EQ(uids, c.uids) << (c.env ? c.env : "(unset)");
    // Compares presence with `logs`, so it fails both when the message is missing for a broken
    // list and when it appears for a good one.
    EXPECT_EQ(log.find("[audio] KAVRO_VIRTUAL_DEVICES: not valid JSON") != std::string::npos, c.logs) << log;
  }
}

TEST(VirtualDeviceList, DefaultDeviceIsStereoS32From44kTo384k) {
  VirtualSystem sys(VirtualOptions{{default_virtual_device()}, "", false, ClockMode::Manual, 512});
  DeviceId dev = 0;
  ASSERT_EQ(sys.default_output_device(dev), kOk);
  std::string uid;
  ASSERT_EQ(sys.uid(dev, uid), kOk);
  EXPECT_EQ(uid, "virtual-dac");
  std::vector<RateRange> rates;
  ASSERT_EQ(sys.available_nominal_rates(dev, rates), kOk);
  ASSERT_FALSE(rates.empty());
  // Reading only the two ends relies on the rates being listed in ascending order.
  EXPECT_EQ(rates.front().min, 44100);
  EXPECT_EQ(rates.back().max, 384000);
  std::vector<uint32_t> channels;
  ASSERT_EQ(sys.output_stream_configuration(dev, channels), kOk);
  EXPECT_EQ(channels, std::vector<uint32_t>{2});
  std::vector<StreamId> streams;
  ASSERT_EQ(sys.output_streams(dev, streams), kOk);
  StreamFormat f;
  ASSERT_EQ(sys.physical_format(streams.at(0), f), kOk);
  // Before anyone sets a format, the stream starts at the lowest of its rates, 44100.
  EXPECT_EQ(f, pcm_format(SampleKind::S32, 2, 44100));
}

TEST(BackendChoice, EnvironmentNamesTheBackendElseHardwareDecides) {
  {
    ScopedEnv audio("KAVRO_AUDIO", "virtual");
    ScopedEnv list("KAVRO_VIRTUAL_DEVICES", "[{\"uid\": \"only\"}]");
    auto sys = make_audio_system_from_env();
    EXPECT_EQ(sys->backend_name(), "virtual");
    DeviceId dev = 0;
    EXPECT_EQ(sys->device_for_uid("only", dev), kOk);
  }
  {
    // With both variables unset, the result depends on the machine. The test therefore asks for
    // the ALSA device count itself and checks the matching branch, so it can pass with or without
    // a sound card.
    ScopedEnv audio("KAVRO_AUDIO", nullptr);
    ScopedEnv list("KAVRO_VIRTUAL_DEVICES", nullptr);
    testing::internal::CaptureStderr();
    auto sys = make_audio_system_from_env();
    const std::string log = testing::internal::GetCapturedStderr();
    if (alsa_output_device_count() == 0) {
      EXPECT_EQ(sys->backend_name(), "virtual");
      EXPECT_NE(log.find("[audio] no ALSA output device; using the virtual device"), std::string::npos) << log;
      DeviceId dev = 0;
      // The fallback also uses the default list, so its device is found under the default uid.
      EXPECT_EQ(sys->device_for_uid("virtual-dac", dev), kOk);
    } else {
      EXPECT_EQ(sys->backend_name(), "alsa");
      // With hardware present, the fallback message must not appear either.
      EXPECT_EQ(log.find("no ALSA output device"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace kavro::hw
