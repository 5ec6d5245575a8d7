// The integrity commands through the dispatcher, and the start-up jobs
// through the bridge: the passes run in the background while the player's
// commands keep answering at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kavro-engine/src/player.hpp"
#include "platform/system/thread_priority.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/startup_jobs.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using library::LibraryDb;
using testing::CommandLayer;
using testing::ShellHarness;

// `seconds` of stereo 16-bit noise-like samples; `seed` makes each file its own.
std::string wav(int seed, double seconds) {
  std::vector<int32_t> samples(static_cast<size_t>(2 * 44100 * seconds));
  uint32_t x = 12345U + static_cast<uint32_t>(seed);
  for (auto& s : samples) {
    x = x * 1664525U + 1013904223U;
    s = static_cast<int32_t>(x >> 18) - 8192;
  }
  return kavro::test::wav_pcm(44100, 2, 16, samples);
}

std::string text_of(const Result<json>& r) {
  return r.ok() ? r.value().dump() : "error: " + r.error();
}

class IntegrityCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = LibraryDb::open(dir_.file("library.db"));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    ASSERT_TRUE(layer_.app().state().manage(db_));
  }
  Result<json> call(const std::string& name, json args = json::object()) {
    return layer_.call(name, std::move(args));
  }

  kavro::test::TempDir dir_;
  std::shared_ptr<LibraryDb> db_;
  CommandLayer layer_{{commands::integrity_commands()}};
};

TEST_F(IntegrityCommands, ListAnalyseAndDetail) {
  EXPECT_EQ(text_of(call("library_integrity_all")), "[]");
  fs::create_directories(dir_.path() / "a");
  fs::create_directories(dir_.path() / "b");
  const std::string track = (dir_.path() / "a" / "song.wav").string();
  const std::string stranger = (dir_.path() / "b" / "song.wav").string();
  kavro::test::write_file(track, wav(1, 2.0));
  kavro::test::write_file(stranger, wav(2, 2.0));
  ASSERT_TRUE(db_->import_file(track).ok());

  // The same file name in another folder is not the library's track.
  EXPECT_EQ(text_of(call("library_integrity_analyze", {{"path", stranger}})),
            "error: not an imported track: " + stranger);
  EXPECT_EQ(text_of(call("library_integrity_detail", {{"path", stranger}})), "null");

  const Result<json> report = call("library_integrity_analyze", {{"path", track}});
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ((*report)["codec"], "pcm_s16le");
  EXPECT_EQ((*report)["engineVersion"], 1);
  EXPECT_EQ(text_of(call("library_integrity_detail", {{"path", track}})), report->dump());
  const Result<json> all = call("library_integrity_all");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1U);
  EXPECT_EQ((*all)[0]["path"], track);
  EXPECT_EQ((*all)[0]["verdict"], (*report)["verdict"]);
  EXPECT_TRUE((*all)[0]["codes"].is_array());

  // Changed on disk: the stored report no longer counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  kavro::test::write_file(track, wav(3, 3.0));
  EXPECT_EQ(text_of(call("library_integrity_detail", {{"path", track}})), "null");
  EXPECT_EQ(text_of(call("library_integrity_analyze", {{"path", dir_.file("none.wav")}})),
            "error: not an imported track: " + dir_.file("none.wav"));
}

class NoEvents final : public engine::EventSink {
 public:
  void position(double, double) override {}
  void playing() override {}
  void paused() override {}
  void ended() override {}
};

TEST(StartupJobsBridge, PassesRunWhileThePlayerAnswers) {
  kavro::test::TempDir dir;
  auto db = LibraryDb::open(dir.file("library.db"));
  ASSERT_TRUE(db.ok()) << db.error();
  for (int i = 0; i < 40; ++i) {
    const std::string p = dir.file(fmt::format("t{:02}.wav", i));
    kavro::test::write_file(p, wav(i, 8.0));
    ASSERT_TRUE((*db)->import_file(p).ok());
  }
  ShellHarness shell(commands::all_command_tables());
  ASSERT_TRUE(shell.app().state().manage(*db));
  auto player = std::make_shared<engine::ZazevAdaduv>();
  player->set_engine(engine::EngineKind::Engine);
  player->init(std::make_shared<NoEvents>());
  ASSERT_TRUE(shell.app().state().manage(player));
  auto page = shell.page();
  ASSERT_TRUE(page.open());
  // The passes send their progress from the thread they run on: every one
  // of those must be at the lowest priority, so that decoding whole files
  // never takes the processor from playback or the page.
  std::atomic<int> from_idle{0}, from_other{0};
  const uint64_t priority_check =
      shell.app().events().listen([&](std::string_view event, const json&) {
        if (event != "analysis:progress") return;
        (sys::this_thread_is_idle() ? from_idle : from_other).fetch_add(1);
      });

  start_background_jobs(shell.app(), *db);
  using Clock = std::chrono::steady_clock;
  std::vector<double> latencies_ms;
  size_t progress_events = 0;
  bool loudness_done = false;
  for (int id = 1; id < 400 && !loudness_done; ++id) {
    const auto t0 = Clock::now();
    ASSERT_TRUE(page.send_text(
        json({{"id", id}, {"cmd", "player_pause"}, {"args", json::object()}}).dump()));
    for (;;) {
      auto msg = page.read_json();
      ASSERT_TRUE(msg) << "connection ended";
      if (msg->contains("event")) {
        if ((*msg)["event"] == "analysis:progress") {
          ++progress_events;
          const auto& p = (*msg)["payload"];
          if (p["pass"] == "loudness" && p["processed"] == p["total"]) loudness_done = true;
        }
        continue;
      }
      if ((*msg)["id"] == id) {
        EXPECT_EQ((*msg)["error"], "No audio file is loaded");
        latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On a slow machine the passes outlast the requests: wait for their end.
  // At idle priority they get the processor only when nothing else wants
  // it, so a busy machine (other tests beside this one) holds them back.
  while (!loudness_done) {
    auto msg = page.read_json(std::chrono::minutes(4));
    ASSERT_TRUE(msg) << "the loudness pass did not finish";
    if (msg->contains("event") && (*msg)["event"] == "analysis:progress") {
      ++progress_events;
      const auto& p = (*msg)["payload"];
      if (p["pass"] == "loudness" && p["processed"] == p["total"]) loudness_done = true;
    }
  }
  EXPECT_GE(progress_events, 80U);
  shell.app().events().unlisten(priority_check);
  EXPECT_GE(from_idle.load(), 80);
  EXPECT_EQ(from_other.load(), 0) << "a pass ran at ordinary priority";
  ASSERT_GE(latencies_ms.size(), 5U);
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms[latencies_ms.size() / 2];
  std::printf("[latency] %zu requests during the start-up passes: median %.2f ms, max %.2f ms\n",
              latencies_ms.size(), median, latencies_ms.back());
  EXPECT_LT(median, 50.0);
  // What the passes stored.
  auto all = (*db)->integrity_all();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 40U);
  auto rows = (*db)->all_tracks();
  ASSERT_TRUE(rows.ok());
  for (const auto& r : *rows) EXPECT_TRUE(r.loudness_lufs.has_value()) << r.path;
}

}  // namespace
}  // namespace kavro::app
