// The player façade through the virtual output device: which render path a
// file takes, transport and volume reaching the native engine, the texts of
// native results, and the events the observer sends while a file plays.
#include <atomic>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavro-engine/src/player.hpp"
#include "tests/unit/engine/dop_test_util.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::engine::test {
namespace {

using namespace std::chrono_literals;
using kavro::test::fixture;
using kavro::test::TempDir;

// The observer interval given to each player here. It also sets how long the "nothing happens"
// checks take: let_observer_run sleeps for 20 intervals, 100 ms.
constexpr auto kFastObserver = 5ms;

// Records the sink's calls from the observer thread.
class RecordingSink : public EventSink {
 public:
  void position(double, double) override { add("position"); }
  void playing() override { add("playing"); }
  void paused() override { add("paused"); }
  void ended() override { add("ended"); }

  // Returns a copy, so the caller can look through it without the lock while the observer thread
  // goes on adding events.
  std::vector<std::string> events() {
    std::lock_guard lock(lock_);
    return events_;
  }
  size_t count(const std::string& name) {
    const auto e = events();
    return static_cast<size_t>(std::count(e.begin(), e.end(), name));
  }
  // Waits until `name` has been sent `n` times; false after a generous bound.
  bool wait_for(const std::string& name, size_t n = 1) {
    std::unique_lock lock(lock_);
    // Counts everything kept since the last clear(), not just new events, so waiting for a second
    // "playing" needs n = 2. An event that arrived before the wait began is found at once, because
    // the condition is tested before sleeping.
    return changed_.wait_for(lock, 5s, [&] { return static_cast<size_t>(std::count(events_.begin(), events_.end(), name)) >= n; });
  }
  void clear() {
    std::lock_guard lock(lock_);
    events_.clear();
  }

 private:
  void add(std::string e) {
    {
      std::lock_guard lock(lock_);
      events_.push_back(std::move(e));
    }
    // Called once the lock is released, so a woken waiter can take it straight away.
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A few observer cycles, for checks that something does not happen.
void let_observer_run() { std::this_thread::sleep_for(kFastObserver * 20); }

// Turns the device's clock until `sink` has seen `n` ends; false after a
// generous bound. Cycles the renderer has nothing for produce nothing.
bool crank_until_ended(VirtualAudio& audio, RecordingSink& sink, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // "ended" comes from the observer thread while this thread turns the clock, so the count is read
  // afresh before each cycle.
  while (sink.count("ended") < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    uint32_t produced = 0;
    if (audio->run_cycles("dac", 1, 512, &produced) != hw::kOk) return false;
    // An empty cycle means the renderer has nothing ready or the file is over. The short sleep
    // gives the other threads time to fill up or to notice the end, instead of spinning here.
    if (produced == 0) std::this_thread::sleep_for(200us);
  }
  return true;
}

// Cycles past the end, which produce nothing.
void crank(VirtualAudio& audio, uint32_t cycles) { ASSERT_EQ(audio->run_cycles("dac", cycles, 512), hw::kOk); }

// A player with a sink attached and an engine chosen, ready to load. Tests declare it after their
// VirtualAudio, so it is destroyed first and the device outlives the player.
struct Facade {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Declared after the sink, so it is destroyed before this struct lets go of the sink.
  ZazevAdaduv player{kFastObserver};
  explicit Facade(EngineKind preferred = EngineKind::Engine) {
    // Has to come before the first load, which is refused with "No app handle" while no sink is
    // set.
    player.init(sink);
    player.set_engine(preferred);
  }
};

// Puts a fixture under a name of the test's choosing, so that the extension and the content can be
// made to disagree.
std::string copy_as(const TempDir& dir, const std::string& from, const std::string& name) {
  const std::string to = dir.file(name);
  std::filesystem::copy_file(fixture(from), to);
  return to;
}

std::string dsf_file(const TempDir& dir, const std::string& name) {
  DsfSpec spec;
  spec.channels = pattern_channels(8192);
  kavro::test::write_file(dir.file(name), build_dsf(spec));
  return dir.file(name);
}

TEST(PlayerRouting, EachFileTakesItsRenderPath) {
  VirtualAudio audio({device("dac")});
  TempDir dir;
  struct Case {
    std::string path;
    EngineKind preferred;
    const char* path_name;  // after a successful load
    const char* error;      // or the load's error
  };
  // A final .dsf extension in any letter case leads to "dop" even when System is preferred, while
  // "a.dsf.flac" and "x.ds" do not. The eac3 file goes to "system" although Engine is preferred.
  // Preferring Dop for a wav fails instead of falling back to another path. The length 7 in the
  // last row keeps the nul inside the string, where the literal alone would end at "a".
  const Case cases[] = {
      {fixture("pcm16_44k.wav"), EngineKind::Engine, "engine", nullptr},
      {fixture("pcm24_96k.flac"), EngineKind::Engine, "engine", nullptr},
      {copy_as(dir, "pcm24_96k.flac", "a.dsf.flac"), EngineKind::Engine, "engine", nullptr},
      {copy_as(dir, "pcm16_44k.wav", "x.ds"), EngineKind::Engine, "engine", nullptr},
      {dir.file("a.DSF"), EngineKind::Engine, nullptr, "DoP load failed: DoP load: I/O error: No such file or directory"},
      {dsf_file(dir, "b.DsF"), EngineKind::Engine, "dop", nullptr},
      {dsf_file(dir, "c.dsf"), EngineKind::System, "dop", nullptr},
      {fixture("eac3_51.mp4"), EngineKind::Engine, "system", nullptr},
      {fixture("pcm16_44k.wav"), EngineKind::System, "system", nullptr},
      {dir.file("missing.wav"), EngineKind::System, nullptr, "AVFoundation could not create a player for this file"},
      {fixture("pcm16_44k.wav"), EngineKind::Dop, nullptr, "DoP (DSD-over-PCM) backend could not load this .dsf file"},
      {dir.file("missing.wav"), EngineKind::Engine, nullptr, "Engine v2 could not create a player for this file"},
      {std::string("a\0b.wav", 7), EngineKind::Engine, nullptr, "nul byte found in provided data at position: 1"},
  };
  for (const Case& c : cases) {
    Facade f(EngineKind::Engine);
    // A file already playing is ended by any load that gets past the sink check.
    ASSERT_TRUE(f.player.load(fixture("pcm16_44k.wav")).ok());
    // Set after the first load, so each case starts from a file that was loaded with Engine
    // preferred.
    f.player.set_engine(c.preferred);
    if (c.preferred == EngineKind::Engine) {
      ASSERT_TRUE(f.player.load(fixture("pcm16_44k.wav")).ok());
    }
    auto r = f.player.load(c.path);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
      // The file loaded earlier is gone as well: a failed load leaves the player empty, not on its
      // previous file.
      EXPECT_EQ(f.player.render_path(), "none") << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(f.player.render_path(), c.path_name) << c.path;
      EXPECT_GT(r->duration, 0.0) << c.path;
      EXPECT_EQ(r->position, 0.0) << c.path;
    }
  }
}

TEST(PlayerRouting, RenderPathChoiceIgnoresCaseOfExtensionAndFormatId) {
  struct Case {
    const char* path;
    const char* format_id;
    EngineKind expected;
  };
  // "dsf" without a dot has no extension, but ".dsf" counts as one.
  // std::filesystem::path::extension() would be empty for ".dsf", so using it here would change
  // that case. The format id ignores letter case but must match in full: "EC-3" selects System,
  // "ec-3 " with a trailing space does not.
  const Case cases[] = {
      {"a.DsF", "????", EngineKind::Dop},      {"a.dsf.flac", "fLaC", EngineKind::Engine},
      {"dsf", "", EngineKind::Engine},         {".dsf", "", EngineKind::Dop},
      {"m.mp4", "EC-3", EngineKind::System},   {"m.mp4", "ec-3 ", EngineKind::Engine},
      {"m.mp4", "ac-3", EngineKind::Engine},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_render_path(c.path, c.format_id, EngineKind::Engine), c.expected) << c.path << " " << c.format_id;
  }
}

TEST(PlayerLoad, WithoutSinkKeepsThePreviousFilePlaying) {
  VirtualAudio audio({device("dac")});
  ZazevAdaduv player{kFastObserver};
  player.set_engine(EngineKind::Engine);
  auto r = player.load(fixture("pcm16_44k.wav"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No app handle");

  auto sink = std::make_shared<RecordingSink>();
  player.init(sink);
  ASSERT_TRUE(player.load(fixture("pcm16_44k.wav")).ok());
  ASSERT_TRUE(player.play().ok());
  // Takes the sink away during playback. The next load must be refused before it touches the
  // current file, or the two checks after it would find playback stopped.
  player.init(nullptr);
  EXPECT_EQ(player.load(fixture("pcm24_96k.flac")).error(), "No app handle");
  EXPECT_TRUE(player.is_playing());
  EXPECT_EQ(player.render_path(), "engine");
}

TEST(PlayerTransport, EmptySlotRefusesEveryFileOperation) {
  ZazevAdaduv player{kFastObserver};
  const std::string none = "No audio file is loaded";
  // The player calls happen here, in order, while the list is being built; the loop afterwards
  // compares the stored results.
  const std::vector<std::pair<const char*, Status>> calls = {
      {"play", player.play()},
      {"pause", player.pause()},
      {"seek", player.seek(1)},
      {"set_volume", player.set_volume(50)},
      {"set_output_limiter", player.set_output_limiter(true)},
      {"set_render_mode", player.set_render_mode(3)},
      {"set_spatial_head_tracking", player.set_spatial_head_tracking(true)},
      {"set_head_pose", player.set_head_pose(0, 0, 0)},
      {"set_eq_enabled", player.set_eq_enabled(true)},
      {"set_crossfeed_mode", player.set_crossfeed_mode(1)},
      {"set_lfe_downmix_gain", player.set_lfe_downmix_gain(0.0f)},
      {"set_output_device", player.set_output_device(std::nullopt)},
  };
  for (const auto& [name, status] : calls) EXPECT_EQ(status.error(), none) << name;
  // Tested on its own because a successful call returns a pair of counts, not a plain Status.
  EXPECT_EQ(player.set_eq_params(R"({"preamp_db":0,"filters":[]})").error(), none);
  // Argument checks come first, loaded or not.
  EXPECT_EQ(player.set_crossfeed_mode(4).error(), "Crossfeed mode must be 0 (off) through 3 (strong)");
  EXPECT_EQ(player.set_lfe_downmix_gain(std::numeric_limits<float>::infinity()).error(),
            "LFE downmix gain must be a finite dB value");
  EXPECT_FALSE(player.set_eq_params("not json").ok());
  // Bad JSON is reported as such even with nothing loaded, which shows that the text is parsed
  // before the player looks for a file.
  EXPECT_NE(player.set_eq_params("not json").error(), none);
  // Queries answer plainly.
  EXPECT_FALSE(player.position());
  EXPECT_FALSE(player.is_playing());
  EXPECT_EQ(player.render_path(), "none");
  EXPECT_EQ(player.underrun_count(), 0u);
  EXPECT_FALSE(player.meter_json());
  EXPECT_FALSE(player.meter_channel_count());
  player.stop();  // nothing loaded: still fine
}

TEST(PlayerTransport, ForwardsToTheNativeEngine) {
  VirtualAudio audio({device("dac")});
  Facade f;
  ASSERT_TRUE(f.player.load(fixture("pcm16_44k.wav")).ok());
  ASSERT_TRUE(f.player.play().ok());
  EXPECT_TRUE(f.player.is_playing());
  ASSERT_TRUE(run_produced(audio, "dac", 8));
  // Eight cycles of 512 frames are 4096 frames, about 0.0929 s at 44.1 kHz. Playback advances with
  // the cycles the test runs, not with the wall clock, so the tolerance can be this tight.
  EXPECT_NEAR(f.player.position()->position, 8 * 512 / 44100.0, 1e-9);
  ASSERT_TRUE(f.player.pause().ok());
  EXPECT_FALSE(f.player.is_playing());

  struct Seek {
    double target, expected;
  };
  // Targets are clamped to the file: a negative one and NaN go to 0, and 99 goes to the end at 0.5
  // s. The tolerance is one frame.
  for (const Seek& s : {Seek{-3.0, 0.0}, Seek{0.25, 0.25}, Seek{std::nan(""), 0.0}, Seek{99.0, 0.5}}) {
    ASSERT_TRUE(f.player.seek(s.target).ok());
    EXPECT_NEAR(f.player.position()->position, s.expected, 1.0 / 44100) << s.target;
  }

  EXPECT_TRUE(f.player.set_eq_enabled(true).ok());
  EXPECT_TRUE(f.player.eq_enabled());
  EXPECT_TRUE(f.player.set_crossfeed_mode(2).ok());
  EXPECT_EQ(f.player.crossfeed_mode(), 2u);
  const auto eq = f.player.set_eq_params(
      R"({"preamp_db":-3,"filters":[["PK",1000,3,1],["LSC",100,2,0.7],["hsc",8000,-2,0.7]]})");
  ASSERT_TRUE(eq.ok()) << eq.error();
  // Both counts are 3 because each of the three filters is accepted, the lower-case "hsc" among
  // them.
  EXPECT_EQ(*eq, (std::pair<size_t, size_t>{3, 3}));
  EXPECT_TRUE(f.player.set_render_mode(3).ok());
  EXPECT_EQ(f.player.render_mode(), 3u);
  const auto meters = f.player.meter_json();
  ASSERT_TRUE(meters);
  EXPECT_NE(meters->find("\"available\""), std::string::npos);

  f.player.stop();
  EXPECT_EQ(f.player.render_path(), "none");
  EXPECT_EQ(f.player.play().error(), "No audio file is loaded");
}

TEST(PlayerVolume, PercentIsClampedToUnityAndSilence) {
  struct Case {
    double percent;
    bool unity;  // else silence
  };
  for (const Case c : {Case{150.0, true}, Case{100.0, true}, Case{-5.0, false}, Case{0.0, false}}) {
    // Each case gets a fresh device, so the capture holds the output of that case and no other.
    VirtualAudio audio({device("dac")});
    Facade f;
    ASSERT_TRUE(f.player.load(fixture("pcm16_44k.wav")).ok());
    // Turned off because the unity cases compare the captured bytes with the reference exactly,
    // which leaves no room for processing.
    ASSERT_TRUE(f.player.set_output_limiter(false).ok());
    ASSERT_TRUE(f.player.set_volume(c.percent).ok());
    ASSERT_TRUE(f.player.play().ok());
    ASSERT_TRUE(run_produced(audio, "dac", 20));
    const auto cap = audio.captured("dac");
    // Twenty cycles of 512 frames at 8 bytes each, two channels of 32 bits, make 81920 bytes. The
    // capture may be longer; the unity comparison uses this much.
    ASSERT_GE(cap.size(), 20u * 512 * 8);
    if (c.unity) {
      const auto ref = reference_s32(fixture("pcm16_44k.wav"));
      ASSERT_GE(ref.size(), 20u * 512 * 8);
      // The same reference serves for 100 and 150 percent, so a volume above 100 must not amplify.
      EXPECT_TRUE(std::equal(cap.begin(), cap.begin() + 20 * 512 * 8, ref.begin())) << c.percent;
    } else {
      EXPECT_TRUE(std::all_of(cap.begin(), cap.end(), [](uint8_t b) { return b == 0; })) << c.percent;
    }
  }
}

TEST(PlayerErrors, NativeResultTexts) {
  struct Case {
    NativeCall call;
    int32_t code;
    const char* text;  // null: success
  };
  // The same code can have a different text for each call: -8 is a failed mode switch for
  // SetRenderMode and a device that would not open for SetOutputDevice. A code without its own
  // text falls back to the native function's name and the number. SetEqParams with 4 is a success,
  // so failure has to be tested as below zero, not as non-zero.
  const Case cases[] = {
      {NativeCall::SetRenderMode, 0, nullptr},
      {NativeCall::SetRenderMode, -8, "Output device re-init failed during mode switch; previous mode restored"},
      {NativeCall::SetRenderMode, -7, "Spatial mixer initialisation failed"},
      {NativeCall::SetRenderMode, -6, "Head tracking unavailable on current output device"},
      {NativeCall::SetRenderMode, -1, "zezuz2_set_render_mode failed: -1"},
      {NativeCall::SetSpatialHeadTracking, -7, "Spatial mixer initialisation failed"},
      {NativeCall::SetSpatialHeadTracking, -6, "Head tracking unavailable on current output device"},
      {NativeCall::SetSpatialHeadTracking, -2, "zezuz2_set_spatial_head_tracking failed: -2"},
      {NativeCall::SetHeadPose, -2, "No spatial mixer is running (head pose applies to Spatial/Binaural)"},
      {NativeCall::SetHeadPose, -3, "Head pose rejected by the spatial mixer (yaw)"},
      {NativeCall::SetHeadPose, -4, "Head pose rejected by the spatial mixer (pitch)"},
      {NativeCall::SetHeadPose, -5, "Head pose rejected by the spatial mixer (roll)"},
      {NativeCall::SetHeadPose, -9, "zezuz2_set_head_pose failed: -9"},
      {NativeCall::SetEqParams, 4, nullptr},
      {NativeCall::SetEqParams, -2, "Engine rejected the EQ preset payload"},
      {NativeCall::SetEqParams, -1, "zezuz2_eq_set_params failed: -1"},
      {NativeCall::SetOutputDevice, -1, "No output device answers to this uid"},
      {NativeCall::SetOutputDevice, -8, "Output device could not be opened; playback stays on the previous device"},
  };
  for (const Case& c : cases) {
    const auto text = native_error_text(c.call, c.code);
    if (c.text) {
      ASSERT_TRUE(text) << c.code;
      EXPECT_EQ(*text, c.text);
    } else {
      EXPECT_FALSE(text) << c.code;
    }
  }
}

// The engine's own refusals reach the caller as their texts.
TEST(PlayerErrors, EngineRefusalsReachTheCaller) {
  VirtualAudio audio({device("dac"), device("other")});
  Facade f;
  ASSERT_TRUE(f.player.load(fixture("pcm16_44k.wav")).ok());
  EXPECT_EQ(f.player.set_head_pose(10, 0, 0).error(),
            "No spatial mixer is running (head pose applies to Spatial/Binaural)");
  // In this mode a spatial mixer is running: the pose refused just before is accepted further
  // down, while head tracking is still refused because of the device.
  ASSERT_TRUE(f.player.set_render_mode(1).ok());
  EXPECT_EQ(f.player.set_spatial_head_tracking(true).error(), "Head tracking unavailable on current output device");
  EXPECT_TRUE(f.player.set_head_pose(10, 0, 0).ok());
  // Back to mode 0, so that the device changes below are tried without the spatial mixer.
  ASSERT_TRUE(f.player.set_render_mode(0).ok());
  EXPECT_EQ(f.player.set_output_device("nobody").error(), "No output device answers to this uid");
  EXPECT_TRUE(f.player.set_output_device("other").ok());
  EXPECT_TRUE(f.player.set_output_device(std::nullopt).ok());
}

TEST(PlayerDevices, UidRulesAndTexts) {
  VirtualAudio audio({device("dac", hw::SampleKind::S32, 2, {{44100, 44100}, {96000, 96000}})});
  EXPECT_EQ(set_device_sample_rate("dac", 48000).error(), "device does not support sample rate 48000");
  // The rate appears in the message without a needless ".0", as in 48000 above, but keeps a real
  // fraction.
  EXPECT_EQ(set_device_sample_rate("dac", 44100.5).error(), "device does not support sample rate 44100.5");
  EXPECT_TRUE(set_device_sample_rate(std::nullopt, 96000).ok());
  // Both nullopt and the empty string mean the default device, so this reads back the rate set on
  // the line before.
  EXPECT_EQ(*get_device_sample_rate(""), 96000.0);
  // The explicit length 4 keeps the nul inside the view; built from the literal alone it would end
  // after "da" and the uid would merely be unknown.
  EXPECT_EQ(get_device_sample_rate(std::string_view("da\0c", 4)).error(),
            "nul byte found in provided data at position: 2");
  EXPECT_EQ(get_device_sample_rate("nobody").error(), "engine_get_device_sample_rate failed");
  EXPECT_EQ(get_device_output_channels("nobody").error(), "no such output device: nobody");
  EXPECT_EQ(*get_device_output_channels("dac"), 2u);
  const auto list = list_output_devices();
  ASSERT_TRUE(list.ok());
  EXPECT_NE(list->find("\"dac\""), std::string::npos);
  EXPECT_EQ(*ZazevAdaduv::device_physical_bit_depth("dac"), std::optional<uint32_t>(32));
  EXPECT_EQ(device_physical_bit_depth("nobody").error(), "no such output device: nobody");
  // The call succeeds and the optional inside is empty: a device held by nobody is an answer, not
  // an error.
  EXPECT_EQ(*ZazevAdaduv::device_hog_owner_pid("dac"), std::nullopt);
  EXPECT_EQ(*set_hog_mode("dac", true), true);
  EXPECT_EQ(*ZazevAdaduv::device_hog_owner_pid("dac"), std::optional<int32_t>(static_cast<int32_t>(getpid())));
  // The true says that the request was carried out, not that the device is now held, so releasing
  // returns it too.
  EXPECT_EQ(*set_hog_mode("dac", false), true);
}

TEST(PlayerObserver, EventTranscriptOfAPlaySession) {
  VirtualAudio audio({device("dac")});
  Facade f;
  auto& sink = *f.sink;
  const auto loaded = f.player.load(fixture("pcm16_44k.wav"));  // 0.5 s
  ASSERT_TRUE(loaded.ok());
  let_observer_run();
  EXPECT_TRUE(sink.events().empty()) << "a loaded file that is not playing sends nothing";

  ASSERT_TRUE(f.player.play().ok());
  ASSERT_TRUE(sink.wait_for("playing"));
  const auto first = sink.events();
  // The first cycle that sees playback sends the position before "playing", so both are present
  // once the wait above has ended.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], "position");
  EXPECT_EQ(first[1], "playing");

  ASSERT_TRUE(f.player.pause().ok());
  ASSERT_TRUE(sink.wait_for("paused"));
  // Events from the playing phase are counted in here, so the later comparison catches any further
  // event, a stray position included.
  const size_t at_pause = sink.events().size();
  let_observer_run();
  EXPECT_EQ(sink.events().size(), at_pause) << "nothing follows a pause";
  EXPECT_EQ(sink.events().back(), "paused");

  // Played to the end: "ended" once, then nothing more but positions.
  ASSERT_TRUE(f.player.play().ok());
  // Asks for two because the "playing" from the first start is still in the record.
  ASSERT_TRUE(sink.wait_for("playing", 2));
  ASSERT_TRUE(crank_until_ended(audio, sink, 1));
  // Extra device cycles and then extra observer cycles give a repeated "ended" the chance to show
  // up before the count is checked.
  crank(audio, 4);
  let_observer_run();
  EXPECT_EQ(sink.count("ended"), 1u);

  // A seek back clears the engine's end of stream, which re-arms "ended"
  // even in a file shorter than the one-second distance.
  ASSERT_TRUE(f.player.seek(0).ok());
  // Reaching the end does not stop the transport, so the seek alone resumes playback and no second
  // play() is needed.
  ASSERT_TRUE(f.player.is_playing());
  // The observer has to see the position back near 0 before the clock is turned. The cranking can
  // run through the half second of audio quickly, and a missed look would leave "ended" unarmed.
  let_observer_run();
  ASSERT_TRUE(crank_until_ended(audio, sink, 2));

  // Played past the end, a seek back into the last 0.1 s while playing ends
  // at the next cycle.
  crank(audio, 8);
  let_observer_run();
  ASSERT_EQ(sink.count("ended"), 2u);
  // The file lasts 0.5 s, so its last tenth begins at 0.4 and 0.45 lies inside it. No device cycle
  // is needed: the new position is enough for the observer.
  ASSERT_TRUE(f.player.seek(0.45).ok());
  EXPECT_TRUE(sink.wait_for("ended", 3));

  // After stop nothing more arrives; a new load sends nothing until played.
  f.player.stop();
  // Relies on stop() having ended the observer's calls; an event delivered after this line would
  // fail the check below.
  sink.clear();
  let_observer_run();
  EXPECT_TRUE(sink.events().empty());
  ASSERT_TRUE(f.player.load(fixture("pcm24_96k.flac")).ok());
  let_observer_run();
  EXPECT_TRUE(sink.events().empty());
}

// "ended" starts the next file, so it must not come while the file still has
// samples to play: the position at that moment is the whole file.
TEST(PlayerObserver, EndedComesOnlyOnceTheLastSamplesHavePlayed) {
  VirtualAudio audio({device("dac")});
  auto sink = std::make_shared<RecordingSink>();
  ZazevAdaduv player{kFastObserver};
  // Written on the observer thread and read by the test, hence atomic. The -1 stays if no position
  // could be read at the end, and then the final comparison fails.
  std::atomic<double> at_end{-1};
  struct PositionAtEnd : EventSink {
    ZazevAdaduv* player = nullptr;
    std::shared_ptr<RecordingSink> inner;
    std::atomic<double>* at_end = nullptr;
    void position(double p, double d) override { inner->position(p, d); }
    void playing() override { inner->playing(); }
    void paused() override { inner->paused(); }
    void ended() override {
      // The position is stored before the event is passed on, so it is in place by the time the
      // test sees the count reach 1. It also means that position() must be callable from inside a
      // sink call; holding a lock it needs around the callback would hang here.
      if (auto pos = player->position()) at_end->store(pos->position);
      inner->ended();
    }
  };
  auto probe = std::make_shared<PositionAtEnd>();
  probe->player = &player;
  probe->inner = sink;
  probe->at_end = &at_end;
  // The probe stands between the player and the recording sink and passes each call on, so the
  // usual counting still works.
  player.init(probe);
  player.set_engine(EngineKind::Engine);
  const auto loaded = player.load(fixture("pcm16_44k.wav"));  // 0.5 s
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(player.play().ok());
  // A little faster than real time, with the observer looking between cycles.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sink->count("ended") == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(audio->run_cycles("dac", 1, 512), hw::kOk);
    // One cycle is 512 / 44100 s, about 11.6 ms of audio. Sleeping 6 ms outlasts the 5 ms observer
    // interval, so an "ended" sent too early would be caught with the position it came at.
    std::this_thread::sleep_for(6ms);
  }
  ASSERT_EQ(sink->count("ended"), 1u);
  EXPECT_GE(at_end.load(), loaded->duration - 1e-6) << "ended with samples left to play";
  // Stops the observer before the locals go: at_end was declared after the player and is destroyed
  // before it, while the probe still points to it.
  player.stop();
}

// A file cut short: its header promises more audio than there is. The end
// of the decoded audio still counts as the end, exactly once.
TEST(PlayerObserver, TruncatedFileEndsOnceAtTheRealEnd) {
  VirtualAudio audio({device("dac")});
  TempDir dir;
  const std::string path = copy_as(dir, "pcm24_96k.flac", "cut.flac");
  // Cutting the tail leaves the header at the front intact, so the file still states its full
  // duration.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  Facade f;
  const auto loaded = f.player.load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(f.player.play().ok());
  const double stated = loaded->duration;
  ASSERT_TRUE(crank_until_ended(audio, *f.sink, 1));
  // The observer also ends a file within 0.1 s of the stated duration. Being further away than
  // that proves that the end of stream triggered the event.
  EXPECT_LT(f.player.position()->position, stated - 0.1) << "the end came from the audio, not the header";
  crank(audio, 8);
  let_observer_run();
  EXPECT_EQ(f.sink->count("ended"), 1u);
  EXPECT_TRUE(f.player.is_playing());
}


TEST(PlayerDop, DsfPlaysAsDopThroughTheFacade) {
  VirtualAudio audio({dop_device("dac")});
  TempDir dir;
  // Taken before the player exists and compared after stop(), so whatever DoP playback changes on
  // the device has to be put back.
  const auto before = snapshot(audio, "dac");
  Facade f;
  auto loaded = f.player.load(dsf_file(dir, "a.dsf"));
  ASSERT_TRUE(loaded) << loaded.error();
  // DSD64 runs at 64 * 44100 = 2822400 bits per second per channel. DoP packs 16 of them into each
  // frame, which gives 2822400 / 16 = 176400.
  EXPECT_EQ(f.player.dop_info(), (std::pair<std::string, uint32_t>{"DSD64", 176400}));
  // Before playback the meter already names both channels, with zero levels and sequence 0.
  EXPECT_EQ(f.player.meter_json(),
            R"({"available":true,"mode":"stereo","sequence":0,"channels":[{"label":"L","rms":0.00000,"peak":0.00000},)"
            R"({"label":"R","rms":0.00000,"peak":0.00000}]})");
  EXPECT_TRUE(f.player.set_volume(10).ok());
  EXPECT_TRUE(f.player.set_output_limiter(true).ok());
  // Volume and limiter calls are accepted on this path, but a render mode is refused with a text
  // that names the engine it needs.
  EXPECT_EQ(f.player.set_render_mode(3).error(), "Render mode requires Engine v2");
  EXPECT_TRUE(f.player.set_output_device(std::nullopt).ok());
  ASSERT_TRUE(f.player.play().ok());
  ASSERT_TRUE(f.sink->wait_for("playing"));
  ASSERT_TRUE(crank_until_ended(audio, *f.sink, 1));
  EXPECT_EQ(f.player.underrun_count(), 0u);
  const auto meter = nlohmann::json::parse(*f.player.meter_json());
  EXPECT_EQ(meter["sequence"], 1);
  EXPECT_GT(meter["channels"][0]["peak"].get<double>(), 0.0);
  EXPECT_EQ(f.player.meter_channel_count(), 2u);
  f.player.stop();
  EXPECT_EQ(f.player.dop_info(), std::nullopt);
  EXPECT_EQ(snapshot(audio, "dac"), before);
}

TEST(PlayerDop, DeviceWithoutDopIsReportedAndLeftAlone) {
  VirtualAudio audio({device("dac")});
  TempDir dir;
  const auto before = snapshot(audio, "dac");
  Facade f;
  // Loading succeeds even though the device cannot play DoP: the capability is checked in play(),
  // where the error below appears.
  ASSERT_TRUE(f.player.load(dsf_file(dir, "a.dsf")));
  EXPECT_EQ(f.player.play().error(),
            "DoP play failed (DSD_DEVICE_UNSUPPORTED): device \"dac\" cannot DoP at 176400 Hz: DoP: device \"dac\" "
            "does not advertise an int32 / non-mixable 32-bit 2-ch physical format at 176.4 kHz");
  // The refused play must leave the device's settings as they were, with no half-finished switch
  // to another format.
  EXPECT_EQ(snapshot(audio, "dac"), before);
  EXPECT_EQ(f.player.set_output_device("nowhere").error(),
            "DoP set_output_device failed: DoP: no output device with uid \"nowhere\"");
}

// PCM, then DSD, then PCM again in one queue: the DoP stretch of the
// device's capture holds DoP words only, and PCM finds a mixable format.
TEST(PlayerDop, PcmDsdPcmKeepsTheDopStretchPure) {
  VirtualAudio audio({dop_device("dac")});
  TempDir dir;
  Facade f;
  for (const std::string& path : {fixture("pcm16_44k.wav"), dsf_file(dir, "a.dsf"), fixture("pcm16_44k.wav")}) {
    // Removes the "ended" of the file before; otherwise the wait for one end would return before
    // this file had played.
    f.sink->clear();
    ASSERT_TRUE(f.player.load(path)) << path;
    ASSERT_TRUE(f.player.set_output_device("dac")) << path;
    ASSERT_TRUE(f.player.play()) << path;
    ASSERT_TRUE(crank_until_ended(audio, *f.sink, 1)) << path;
  }
  const auto words = dop_words(audio, "dac");
  ASSERT_EQ(words.size(), 8192u);
  for (size_t i = 0; i < words.size(); ++i) {
    // A DoP word fills the upper 24 bits of the 32-bit sample: the marker 0x05 or 0xFA in the top
    // byte, two bytes of DSD data, and a low byte of zero.
    const uint32_t marker = words[i] >> 24;
    ASSERT_TRUE(marker == 0x05 || marker == 0xFA) << i;
    ASSERT_EQ(words[i] & 0xFF, 0u) << i;
  }
  const auto segments = audio->capture("dac");
  // The last segment belongs to the second PCM file, so the non-mixable flag that DoP needed must
  // be cleared by then.
  EXPECT_EQ(segments.back().format.flags & hw::kFormatNonMixable, 0u);
}

TEST(PlayerDop, RoutingPcmHealsAFormatLeftNonMixable) {
  VirtualAudio audio({dop_device("dac")});
  const auto stream = *first_output_stream(audio.id("dac"));
  // Sets the DoP format by hand, to stand for a device left in it by an earlier session.
  ASSERT_EQ(audio->set_physical_format(stream, dop_physical_format(176400)), hw::kOk);
  Facade f;
  ASSERT_TRUE(f.player.load(fixture("pcm16_44k.wav")));
  ASSERT_TRUE(f.player.set_output_device("dac"));
  hw::StreamFormat now;
  // Nothing has been played, so the format must have been put right by the load or by choosing the
  // device, before play() could do it.
  audio->physical_format(stream, now);
  EXPECT_TRUE(is_mixable(now));
}


TEST(PlayerSystem, Eac3PlaysOnTheSystemPathWithSixMeterChannels) {
  // Six float channels at 48 kHz, enough to take the six channels of the file.
  VirtualAudio audio({device("dac", hw::SampleKind::F32, 6, {{48000, 48000}})});
  Facade f;
  auto loaded = f.player.load(fixture("eac3_51.mp4"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(f.player.render_path(), "system");
  EXPECT_EQ(f.player.dop_info(), std::nullopt);
  // The system path refuses both the render mode and the EQ, each with its own text, yet accepts
  // the limiter.
  EXPECT_EQ(f.player.set_render_mode(3).error(), "Render mode requires Engine v2");
  EXPECT_EQ(f.player.set_eq_enabled(true).error(), "Parametric EQ requires Engine v2");
  EXPECT_TRUE(f.player.set_output_limiter(true).ok());
  // The wording for an unknown uid is the engine's here, unlike the longer DoP message for the
  // same mistake.
  EXPECT_EQ(f.player.set_output_device("nowhere").error(), "No output device answers to this uid");
  ASSERT_TRUE(f.player.set_output_device("dac").ok());
  ASSERT_TRUE(f.player.play().ok());
  ASSERT_TRUE(crank_until_ended(audio, *f.sink, 1));
  EXPECT_EQ(f.player.meter_channel_count(), 6u);
  EXPECT_EQ(f.player.underrun_count(), 0u);
}

}  // namespace
}  // namespace kavro::engine::test
