// The `pipewire` backend against a private PipeWire server with a null sink
// (skipped when pipewire, wireplumber or dbus-run-session are missing): the
// sink as a device, the graph clock as its nominal rate, bit-exact shared
// playback at the file's rate, the rate given back, and sinks that come and
// go while we play.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/output_unit.hpp"
#include "platform/audio/pipewire_system.hpp"
#include "tests/support/private_pipewire.hpp"
#include "tests/support/private_session_bus.hpp"
#include "tests/support/reservation_holder.hpp"
#include "tests/unit/platform/audio_test_util.hpp"

namespace kavro::hw {
namespace {

using kavro::test::Child;
using kavro::test::PrivatePipeWire;
using kavro::test::ScopedEnv;
using test::BlockSource;
using test::read_wav;
using namespace std::chrono_literals;

std::string uid_of(AudioSystem& sys, DeviceId dev) {
  std::string u;
  return sys.uid(dev, u) == kOk ? u : "";
}

DeviceId find(AudioSystem& sys, const std::string& uid) {
  DeviceId dev = 0;
  return sys.device_for_uid(uid, dev) == kOk ? dev : 0;
}

double rate_of(AudioSystem& sys, DeviceId dev) {
  double r = 0;
  return sys.nominal_rate(dev, r) == kOk ? r : -1;
}

// Stereo noise whose values are 24-bit integers scaled by 2^-23, as a
// decoder hands out a 24-bit file: every value survives float arithmetic.
// No sample is 0, so silence in a recording is never ours.
std::vector<std::vector<float>> noise(size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> dist(-(1 << 22), (1 << 22) - 1);
  std::vector<std::vector<float>> out(2, std::vector<float>(frames));
  for (auto& ch : out) {
    for (auto& v : ch) {
      const int32_t x = dist(rng);
      v = static_cast<float>(x == 0 ? 1 : x) / static_cast<float>(1 << 23);  // never silent
    }
  }
  return out;
}

class PipeWireBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PrivatePipeWire();
    if (!server_->ok()) return;
    env_runtime_ = new ScopedEnv("PIPEWIRE_RUNTIME_DIR", server_->runtime_dir());
    env_remote_ = new ScopedEnv("PIPEWIRE_REMOTE", std::nullopt);
  }
  static void TearDownTestSuite() {
    delete env_remote_;
    delete env_runtime_;
    delete server_;
    env_remote_ = nullptr;
    env_runtime_ = nullptr;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << "no private PipeWire server: " << server_->why_not();
    sys_ = std::make_unique<PipeWireSystem>(PipeWireOptions{});
    ASSERT_TRUE(sys_->connected()) << sys_->last_error();
    // The session manager names the default sink a moment after it starts.
    const bool named = PrivatePipeWire::wait_for(
        [&] {
          DeviceId d = 0;
          return sys_->default_output_device(d) == kOk &&
                 uid_of(*sys_, d) == PrivatePipeWire::kSink;
        },
        5s);
    if (!named && !server_->running())
      GTEST_SKIP() << "the private server stopped; see " << server_->log_path();
    ASSERT_TRUE(named) << "see " << server_->log_path();
    sink_ = find(*sys_, PrivatePipeWire::kSink);
  }

  void TearDown() override { sys_.reset(); }

  static PrivatePipeWire* server_;
  static ScopedEnv* env_runtime_;
  static ScopedEnv* env_remote_;
  std::unique_ptr<PipeWireSystem> sys_;
  DeviceId sink_ = 0;
};

PrivatePipeWire* PipeWireBackend::server_ = nullptr;
ScopedEnv* PipeWireBackend::env_runtime_ = nullptr;
ScopedEnv* PipeWireBackend::env_remote_ = nullptr;

TEST_F(PipeWireBackend, SinkIsAnOutputDeviceOnTheGraphClock) {
  std::string name;
  ASSERT_EQ(sys_->name(sink_, name), kOk);
  EXPECT_EQ(name, "Kavro test sink");
  Transport t{};
  ASSERT_EQ(sys_->transport(sink_, t), kOk);
  EXPECT_EQ(t, Transport::Virtual);
  std::vector<uint32_t> channels;
  ASSERT_EQ(sys_->output_stream_configuration(sink_, channels), kOk);
  EXPECT_EQ(channels, std::vector<uint32_t>{2});
  EXPECT_EQ(rate_of(*sys_, sink_), 48000);

  // The server shares the sink: nobody owns it, and it cannot be taken.
  Pid owner = 0;
  ASSERT_EQ(sys_->hog_owner(sink_, owner), kOk);
  EXPECT_EQ(owner, kNoOwner);
  EXPECT_EQ(sys_->acquire_hog(sink_, owner), kErrUnsupported);
  EXPECT_EQ(sys_->release_hog(sink_, owner), kOk);

  EXPECT_EQ(sys_->set_nominal_rate(sink_, std::nan("")), kErrBadParameter);
  EXPECT_EQ(sys_->set_nominal_rate(sink_, 0), kErrBadParameter);
  EXPECT_EQ(sys_->set_nominal_rate(sink_, 12345), kErrUnsupported);
  EXPECT_EQ(rate_of(*sys_, sink_), 48000);
}

TEST_F(PipeWireBackend, PlaysBitExactAtTheForcedRateAndGivesTheRateBack) {
  // Another client sees the graph clock the way desktop tools do.
  PipeWireSystem observer(PipeWireOptions{});
  ASSERT_TRUE(observer.connected());
  const DeviceId seen = find(observer, PrivatePipeWire::kSink);
  ASSERT_NE(seen, 0u);

  // Bit-perfect off: the graph stays at 48 kHz and a 96 kHz stream is converted.
  {
    BlockSource src;
    src.samples = noise(4800, 1);
    OutputUnit unit(*sys_);
    ASSERT_EQ(unit.set_current_device(sink_), kOk);
    ASSERT_EQ(unit.set_client_format(96000, 2), kOk);
    ASSERT_EQ(unit.set_render_callback(&BlockSource::render, &src), kOk);
    ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
    EXPECT_TRUE(unit.converting());
    EXPECT_EQ(rate_of(*sys_, sink_), 48000);
  }

  ASSERT_EQ(sys_->set_nominal_rate(sink_, 96000), kOk);
  EXPECT_EQ(rate_of(*sys_, sink_), 96000);
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return rate_of(observer, seen) == 96000; }, 2s));

  const std::string wav = (server_->dir() / "monitor.wav").string();
  Child recorder = server_->spawn({"/usr/bin/pw-record", "--target", PrivatePipeWire::kSink, "-P",
                                   "{ stream.capture.sink = true }", "--rate", "96000",
                                   "--channels", "2", "--format", "f32", "--latency", "1024", wav});
  // Recording has begun once silence flows into the file.
  ASSERT_TRUE(PrivatePipeWire::wait_for(
      [&] { return std::filesystem::exists(wav) && std::filesystem::file_size(wav) > 8192; }, 5s))
      << "see " << server_->log_path();

  BlockSource src;
  src.samples = noise(96000, 7);
  {
    OutputUnit unit(*sys_);
    ASSERT_EQ(unit.set_current_device(sink_), kOk);
    ASSERT_EQ(unit.set_client_format(96000, 2), kOk);
    ASSERT_EQ(unit.set_render_callback(&BlockSource::render, &src), kOk);
    ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
    EXPECT_FALSE(unit.converting());
    ASSERT_EQ(unit.start(), kOk) << unit.last_error();
    ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return src.done.load(); }, 5s));
    EXPECT_EQ(rate_of(*sys_, sink_), 96000);
    EXPECT_EQ(unit.drain(), kOk);
    std::this_thread::sleep_for(200ms);
  }
  recorder.stop(SIGINT);

  // The stream is gone: the rate found before comes back.
  EXPECT_TRUE(PrivatePipeWire::wait_for([&] { return rate_of(observer, seen) == 48000; }, 2s))
      << rate_of(observer, seen);

  const auto rec = read_wav(wav);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->rate, 96000u);
  ASSERT_EQ(rec->channels, 2u);
  ASSERT_EQ(rec->container_bits, 32u);
  const size_t frames = rec->data.size() / 8;
  std::vector<float> got(frames * 2);
  std::memcpy(got.data(), rec->data.data(), frames * 8);
  // Silent frames are the recording before and after us, and the cycles a
  // starved machine could not fill in time. A recorder that is late itself
  // loses whole cycles of what it is sent (it runs without real-time
  // priority here). So: every frame recorded must be ours, in order and
  // unchanged; cycles may be missing, but not many.
  std::vector<std::array<float, 2>> ours;
  for (size_t i = 0; i < frames; ++i) {
    if (got[i * 2] != 0.0f || got[i * 2 + 1] != 0.0f) ours.push_back({got[i * 2], got[i * 2 + 1]});
  }
  const size_t total = src.samples[0].size();
  const auto played = [&](size_t k) {
    return std::array<float, 2>{src.samples[0][k], src.samples[1][k]};
  };
  size_t next = 0;  // the played frame the next recorded one should be
  size_t foreign = 0;
  size_t missing = 0;
  for (const auto& frame : ours) {
    if (next < total && frame == played(next)) {
      ++next;
      continue;
    }
    size_t k = next;
    while (k < total && !(frame == played(k))) ++k;
    if (k == total) {
      ++foreign;
      continue;
    }
    missing += k - next;
    next = k + 1;
  }
  missing += total - next;
  EXPECT_EQ(foreign, 0u) << "recorded frames that were never played, or were changed";
  EXPECT_LE(missing, total / 4) << "of " << total << " frames played";
  EXPECT_GE(ours.size(), total - total / 4);
}

TEST_F(PipeWireBackend, SinksThatComeAndGoChangeTheListAndStopPlayback) {
  std::atomic<int> list_changes{0};
  ListenerToken list_token = 0;
  ASSERT_EQ(sys_->add_listener(
                kSystemObject, Prop::DeviceList, [&] { ++list_changes; }, list_token),
            kOk);

  const std::string uid = "kavro-hotplug";
  ASSERT_EQ(server_->tool({"/usr/bin/pw-cli", "create-node", "adapter",
                           "{ factory.name = support.null-audio-sink node.name = " + uid +
                               " node.description = Hotplug media.class = Audio/Sink "
                               "audio.position = [ FL FR ] audio.rate = 48000 "
                               "object.linger = true }"}),
            0);
  const auto added = std::chrono::steady_clock::now();
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return find(*sys_, uid) != 0; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - added, 1s);
  EXPECT_TRUE(PrivatePipeWire::wait_for([&] { return list_changes.load() > 0; }, 1s));
  const DeviceId dev = find(*sys_, uid);

  // A sink that runs only at 48 kHz offers only that: the graph is not forced
  // to a rate the server would convert back from.
  std::vector<RateRange> rates;
  EXPECT_TRUE(PrivatePipeWire::wait_for(
      [&] { return sys_->available_nominal_rates(dev, rates) == kOk && rates.size() == 1; }, 1s));
  EXPECT_EQ(rates, (std::vector<RateRange>{{48000, 48000}}));
  EXPECT_EQ(sys_->set_nominal_rate(dev, 96000), kErrUnsupported);

  std::atomic<int> alive_changes{0};
  ListenerToken alive_token = 0;
  ASSERT_EQ(sys_->add_listener(
                dev, Prop::Alive, [&] { ++alive_changes; }, alive_token),
            kOk);

  BlockSource src;
  src.samples = noise(48000 * 20, 3);
  OutputUnit unit(*sys_);
  ASSERT_EQ(unit.set_current_device(dev), kOk);
  ASSERT_EQ(unit.set_client_format(48000, 2), kOk);
  ASSERT_EQ(unit.set_render_callback(&BlockSource::render, &src), kOk);
  ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
  ASSERT_EQ(unit.start(), kOk);
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return unit.cycles() > 0; }, 5s))
      << "see " << server_->log_path();

  const int before = list_changes.load();
  ASSERT_EQ(server_->tool({"/usr/bin/pw-cli", "destroy", uid}), 0);
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return find(*sys_, uid) == 0; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - removed, 1s);
  EXPECT_TRUE(PrivatePipeWire::wait_for(
      [&] { return alive_changes.load() > 0 && list_changes.load() > before; }, 1s));
  // The unit knows its device has gone: whoever plays through it stops.
  EXPECT_TRUE(PrivatePipeWire::wait_for([&] { return unit.device_lost(); }, 1s));
  EXPECT_FALSE(unit.running());
  // Nothing pulls any more, and tearing the unit down does not wait for it.
  const uint64_t cycles = unit.cycles();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(unit.cycles(), cycles);
  const auto t0 = std::chrono::steady_clock::now();
  unit.uninitialize();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  sys_->remove_listener(alive_token);
  sys_->remove_listener(list_token);
}

// The unique name owning a reservation name, or "" when nobody does.
std::string reservation_owner(kavro::test::BusClient& client, const std::string& service) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string out;
  if (sd_bus_call_method(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", &e, &reply, "s",
                         service.c_str()) >= 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(reply, "s", &name) >= 0 && name) out = name;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  return out;
}

std::string sink_props(const std::string& uid) {
  return "{ factory.name = support.null-audio-sink node.name = " + uid +
         " node.description = Card media.class = Audio/Sink audio.position = [ FL FR ] "
         "object.linger = true }";
}

// Exclusive access to a card's sink: the card is asked for through the
// reservation (a stand-in server agrees), its PCM (here a file plugin) gets
// the samples unchanged, the sink keeps its uid and id while the server has
// withdrawn it, and release gives the card back and plays through the server
// again.
TEST_F(PipeWireBackend, ExclusiveTakesTheCardThroughTheReservationAndGivesItBack) {
  kavro::test::PrivateSessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.why_not();
  kavro::test::ReservationHolder holder(bus.address(), kavro::test::Answer::Agree, "Audio7");
  ASSERT_TRUE(holder.ok());
  kavro::test::BusClient client(bus.address());
  const std::string service = "org.freedesktop.ReserveDevice1.Audio7";
  const std::string server_name = reservation_owner(client, service);
  ASSERT_FALSE(server_name.empty());

  const std::string uid = "kavro-card-sink";
  ASSERT_EQ(server_->tool({"/usr/bin/pw-cli", "create-node", "adapter", sink_props(uid)}), 0);
  const std::string out = (server_->dir() / "card.raw").string();
  PipeWireOptions o;
  o.reservation.bus_address = bus.address();
  o.reservation.timeout = 500ms;
  o.exclusive_pcm = [&](const std::string& sink, int, int) -> std::optional<AlsaPcmSpec> {
    if (sink != uid) return std::nullopt;
    AlsaPcmSpec spec;
    spec.pcm = "kavro_card";
    spec.config = fmt::format(
        "pcm.kavro_card {{ type file slave {{ pcm {{ type null }} }} file \"{}\" format \"raw\" "
        "}}\n",
        out);
    spec.reserve = "Audio7";
    return spec;
  };
  PipeWireSystem sys(o);
  ASSERT_TRUE(sys.connected()) << sys.last_error();
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return find(sys, uid) != 0; }, 2s));
  const DeviceId dev = find(sys, uid);
  std::vector<StreamId> streams;
  ASSERT_EQ(sys.output_streams(dev, streams), kOk);

  Pid owner = 0;
  const DeviceId plain = find(sys, PrivatePipeWire::kSink);
  EXPECT_EQ(sys.acquire_hog(plain, owner), kErrUnsupported) << "a sink without a card";

  ASSERT_EQ(sys.acquire_hog(dev, owner), kOk);
  EXPECT_EQ(owner, sys.process_id());
  EXPECT_EQ(holder.requests(), 1);
  const std::string ours = reservation_owner(client, service);
  EXPECT_FALSE(ours.empty());
  EXPECT_NE(ours, server_name);
  ASSERT_EQ(sys.hog_owner(dev, owner), kOk);
  EXPECT_EQ(owner, sys.process_id());
  ASSERT_EQ(sys.acquire_hog(dev, owner), kOk) << "held already";
  EXPECT_EQ(holder.requests(), 1);

  // The server withdraws the sink of a card it let go: the device stays.
  ASSERT_EQ(server_->tool({"/usr/bin/pw-cli", "destroy", uid}), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(find(sys, uid), dev);

  ASSERT_EQ(sys.set_physical_format(streams[0], pcm_format(SampleKind::S32, 2, 48000)), kOk);
  StreamFormat phys;
  ASSERT_EQ(sys.physical_format(streams[0], phys), kOk);
  EXPECT_EQ(phys, pcm_format(SampleKind::S32, 2, 48000));

  std::vector<uint8_t> expect;
  test::BlockSource source;
  source.samples.assign(2, {});
  for (int i = 0; i < 3000; ++i) {
    const int32_t l = ((i * 7919) % (1 << 23)) - (1 << 22);
    const int32_t r = -l - 1;
    source.samples[0].push_back(static_cast<float>(l) / static_cast<float>(1 << 23));
    source.samples[1].push_back(static_cast<float>(r) / static_cast<float>(1 << 23));
    test::put_int(expect, int64_t{l} * 256, 4);
    test::put_int(expect, int64_t{r} * 256, 4);
  }
  source.not_ready_after_end = true;
  {
    OutputUnit unit(sys);
    ASSERT_EQ(unit.set_current_device(dev), kOk);
    ASSERT_EQ(unit.set_client_format(48000, 2), kOk);
    ASSERT_EQ(unit.set_render_callback(&test::BlockSource::render, &source), kOk);
    ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
    ASSERT_EQ(unit.start(), kOk) << unit.last_error();
    ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return source.done.load(); }, 5s));
    ASSERT_EQ(unit.stop(), kOk);
  }

  // The server lists the sink again while we still hold the card: same device.
  ASSERT_EQ(server_->tool({"/usr/bin/pw-cli", "create-node", "adapter", sink_props(uid)}), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(find(sys, uid), dev);

  ASSERT_EQ(sys.release_hog(dev, owner), kOk);
  EXPECT_EQ(owner, kNoOwner);
  EXPECT_TRUE(reservation_owner(client, service).empty()) << "the name is free for the server";
  ASSERT_EQ(sys.hog_owner(dev, owner), kOk);
  EXPECT_EQ(owner, kNoOwner);
  ASSERT_EQ(sys.physical_format(streams[0], phys), kOk);
  EXPECT_EQ(phys.flags & kFormatFloat, kFormatFloat) << "the server's float format again";

  const std::string bytes = kavro::test::read_file(out);
  ASSERT_GE(bytes.size(), expect.size());
  EXPECT_TRUE(
      std::equal(expect.begin(), expect.end(), reinterpret_cast<const uint8_t*>(bytes.data())));

  // Shared playback through the server works again on the same device.
  test::BlockSource again;
  again.samples = noise(48000 * 5, 9);
  OutputUnit unit(sys);
  ASSERT_EQ(unit.set_current_device(dev), kOk);
  ASSERT_EQ(unit.set_client_format(48000, 2), kOk);
  ASSERT_EQ(unit.set_render_callback(&test::BlockSource::render, &again), kOk);
  ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
  ASSERT_EQ(unit.start(), kOk) << unit.last_error();
  EXPECT_TRUE(PrivatePipeWire::wait_for([&] { return unit.cycles() > 0; }, 5s))
      << "see " << server_->log_path();
  unit.uninitialize();
  server_->tool({"/usr/bin/pw-cli", "destroy", uid});
}

// The holder keeps the card: exclusive access is refused, the server's
// playback goes on as it was.
TEST_F(PipeWireBackend, ExclusiveIsRefusedWhileTheCardsHolderKeepsIt) {
  kavro::test::PrivateSessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.why_not();
  kavro::test::ReservationHolder holder(bus.address(), kavro::test::Answer::Refuse, "Audio7");
  ASSERT_TRUE(holder.ok());
  PipeWireOptions o;
  o.reservation.bus_address = bus.address();
  o.reservation.timeout = 500ms;
  o.exclusive_pcm = [&](const std::string&, int, int) -> std::optional<AlsaPcmSpec> {
    AlsaPcmSpec spec;
    spec.pcm = "kavro_null";
    spec.config = "pcm.kavro_null { type null }\n";
    spec.reserve = "Audio7";
    return spec;
  };
  PipeWireSystem sys(o);
  ASSERT_TRUE(sys.connected()) << sys.last_error();
  ASSERT_TRUE(
      PrivatePipeWire::wait_for([&] { return find(sys, PrivatePipeWire::kSink) != 0; }, 2s));
  const DeviceId dev = find(sys, PrivatePipeWire::kSink);

  test::BlockSource src;
  src.samples = noise(48000 * 20, 11);
  OutputUnit unit(sys);
  ASSERT_EQ(unit.set_current_device(dev), kOk);
  ASSERT_EQ(unit.set_client_format(48000, 2), kOk);
  ASSERT_EQ(unit.set_render_callback(&test::BlockSource::render, &src), kOk);
  ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
  ASSERT_EQ(unit.start(), kOk);
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return unit.cycles() > 0; }, 5s));

  Pid owner = 0;
  EXPECT_EQ(sys.acquire_hog(dev, owner), kErrBusy);
  EXPECT_NE(owner, sys.process_id());
  ASSERT_EQ(sys.hog_owner(dev, owner), kOk);
  EXPECT_EQ(owner, kNoOwner);
  const uint64_t cycles = unit.cycles();
  EXPECT_TRUE(PrivatePipeWire::wait_for([&] { return unit.cycles() > cycles + 2; }, 3s))
      << "playback through the server goes on";
  unit.uninitialize();
}

// A daemon that restarts: the backend finds it again, the sink comes back
// under its old id and playback starts on it again.
TEST(PipeWireDaemonRestart, ReconnectsAndPlaysAgain) {
  PrivatePipeWire server;
  if (!server.ok()) GTEST_SKIP() << "no private PipeWire server: " << server.why_not();
  ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", server.runtime_dir());
  ScopedEnv remote("PIPEWIRE_REMOTE", std::nullopt);
  PipeWireOptions o;
  o.reconnect_interval = 200ms;
  PipeWireSystem sys(o);
  ASSERT_TRUE(sys.connected()) << sys.last_error();
  ASSERT_TRUE(
      PrivatePipeWire::wait_for([&] { return find(sys, PrivatePipeWire::kSink) != 0; }, 5s));
  const DeviceId dev = find(sys, PrivatePipeWire::kSink);
  std::atomic<int> list_changes{0};
  ListenerToken token = 0;
  ASSERT_EQ(sys.add_listener(
                kSystemObject, Prop::DeviceList, [&] { ++list_changes; }, token),
            kOk);

  BlockSource src;
  src.samples = noise(48000 * 60, 13);
  OutputUnit unit(sys);
  ASSERT_EQ(unit.set_current_device(dev), kOk);
  ASSERT_EQ(unit.set_client_format(48000, 2), kOk);
  ASSERT_EQ(unit.set_render_callback(&BlockSource::render, &src), kOk);
  ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
  ASSERT_EQ(unit.start(), kOk);
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return unit.cycles() > 0; }, 5s))
      << "see " << server.log_path();

  server.kill_daemon();
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return !sys.connected(); }, 2s));
  EXPECT_EQ(find(sys, PrivatePipeWire::kSink), 0u);
  const int changes = list_changes.load();
  ASSERT_TRUE(server.restart_daemon()) << "see " << server.log_path();
  ASSERT_TRUE(PrivatePipeWire::wait_for(
      [&] { return sys.connected() && find(sys, PrivatePipeWire::kSink) != 0; }, 5s))
      << sys.last_error() << "; see " << server.log_path();
  EXPECT_EQ(find(sys, PrivatePipeWire::kSink), dev) << "the same device";
  EXPECT_GE(sys.connections(), 2u);
  EXPECT_TRUE(PrivatePipeWire::wait_for([&] { return list_changes.load() > changes; }, 1s));

  // The unit that played before the restart plays again once started.
  EXPECT_TRUE(unit.device_lost());
  const uint64_t cycles = unit.cycles();
  ASSERT_EQ(unit.start(), kOk) << unit.last_error();
  EXPECT_FALSE(unit.device_lost());
  EXPECT_TRUE(PrivatePipeWire::wait_for([&] { return unit.cycles() > cycles + 2; }, 5s))
      << "see " << server.log_path();
  unit.uninitialize();
  sys.remove_listener(token);
}

// A daemon that dies mid-track takes its sinks with it: playback stops, the
// list empties and nothing waits for cycles that will not come.
TEST(PipeWireDaemonDeath, StopsPlaybackAndEmptiesTheList) {
  PrivatePipeWire server;
  if (!server.ok()) GTEST_SKIP() << "no private PipeWire server: " << server.why_not();
  ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", server.runtime_dir());
  ScopedEnv remote("PIPEWIRE_REMOTE", std::nullopt);
  PipeWireSystem sys(PipeWireOptions{});
  ASSERT_TRUE(sys.connected()) << sys.last_error();
  ASSERT_TRUE(
      PrivatePipeWire::wait_for([&] { return find(sys, PrivatePipeWire::kSink) != 0; }, 5s));
  const DeviceId dev = find(sys, PrivatePipeWire::kSink);
  std::atomic<int> alive_changes{0};
  ListenerToken token = 0;
  ASSERT_EQ(sys.add_listener(
                dev, Prop::Alive, [&] { ++alive_changes; }, token),
            kOk);

  BlockSource src;
  src.samples = noise(48000 * 20, 5);
  OutputUnit unit(sys);
  ASSERT_EQ(unit.set_current_device(dev), kOk);
  ASSERT_EQ(unit.set_client_format(48000, 2), kOk);
  ASSERT_EQ(unit.set_render_callback(&BlockSource::render, &src), kOk);
  ASSERT_EQ(unit.initialize(), kOk) << unit.last_error();
  ASSERT_EQ(unit.start(), kOk);
  ASSERT_TRUE(PrivatePipeWire::wait_for([&] { return unit.cycles() > 0; }, 5s))
      << "see " << server.log_path();

  server.kill_daemon();
  EXPECT_TRUE(
      PrivatePipeWire::wait_for([&] { return !sys.connected() && alive_changes.load() > 0; }, 2s));
  std::vector<DeviceId> devs{1};
  ASSERT_EQ(sys.devices(devs), kOk);
  EXPECT_TRUE(devs.empty());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(unit.drain(), kOk);
  unit.uninitialize();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(sys.set_nominal_rate(dev, 96000), kErrUnknownObject);
  sys.remove_listener(token);
}

TEST(PipeWireWithoutDaemon, ConnectsToNothingQuicklyAndListsNoDevice) {
  kavro::test::TempDir dir;
  ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", dir.path().string());
  const auto t0 = std::chrono::steady_clock::now();
  PipeWireSystem sys(PipeWireOptions{});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(sys.connected());
  EXPECT_FALSE(sys.last_error().empty());
  std::vector<DeviceId> devs{1};
  ASSERT_EQ(sys.devices(devs), kOk);
  EXPECT_TRUE(devs.empty());
  DeviceId d = 0;
  EXPECT_EQ(sys.default_output_device(d), kErrUnknownObject);
}

}  // namespace
}  // namespace kavro::hw
