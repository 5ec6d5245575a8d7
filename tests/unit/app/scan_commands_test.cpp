// The scan, import, missing-check and video-probe commands through the
// dispatcher (and, for the latency check, through the bridge): their replies,
// their events, their texts for bad input, and that a library scan never
// holds up the other commands.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro-engine/src/player.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/preferences.hpp"
#include "src/app/progress_pacer.hpp"
#include "src/app/startup_jobs.hpp"
#include "src/library/library_db.hpp"
#include "src/library/sqlite.hpp"
#include "tests/support/audio_bytes.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using library::LibraryDb;
using testing::CommandLayer;
using testing::ShellHarness;
using Strings = std::vector<std::string>;

// A 20 ms stereo WAV; `seed` makes each file's samples its own.
std::string small_wav(int seed) {
  std::vector<int32_t> samples(2 * 882);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int32_t>((i * 37 + seed) % 2000) - 1000;
  return kavro::test::wav_pcm(44100, 2, 16, samples);
}

std::string text_of(const Result<json>& r) {
  return r.ok() ? r.value().dump() : "error: " + r.error();
}

// Every event the application sent, as "name payload".
class EventLog {
 public:
  explicit EventLog(AppHandle& app) : app_(app) {
    id_ = app.events().listen([this](std::string_view event, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + payload.dump());
    });
  }
  ~EventLog() { app_.events().unlisten(id_); }
  Strings take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  AppHandle& app_;
  uint64_t id_ = 0;
  std::mutex mutex_;
  Strings events_;
};

class ScanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    music_ = dir_.path() / "music";
    fs::create_directories(music_);
    auto db = LibraryDb::open(dir_.file("library.db"));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    ASSERT_TRUE(layer_.app().state().manage(db_));
  }

  fs::path add(const std::string& name, std::string_view bytes) {
    const fs::path p = music_ / name;
    fs::create_directories(p.parent_path());
    kavro::test::write_file(p, bytes);
    return p;
  }

  Result<json> call(const std::string& name, json args = json::object()) {
    return layer_.call(name, std::move(args));
  }

  // Every stored track's path and title, to see that failures change nothing.
  Strings library() {
    Strings out;
    auto rows = db_->all_tracks();
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.path + " " + r.title.value_or("-"));
    }
    return out;
  }

  kavro::test::TempDir dir_;
  fs::path music_;
  std::shared_ptr<LibraryDb> db_;
  CommandLayer layer_{{commands::scan_commands(), commands::library_commands()}};
};

TEST_F(ScanCommands, ScanReportsEachFileAndRepliesTheSummary) {
  add("a/one.wav", small_wav(1));
  add("a/two.wav", small_wav(2));
  add("b/broken.flac", std::string(3000, 'j'));
  add("b/notes.txt", "not audio");
  EventLog events(layer_.app());

  const Result<json> reply = call("library_scan", {{"folder", music_.string()}});
  EXPECT_EQ(text_of(reply), R"({"scanned":2,"skipped":1,"albums":1,"tracks":2})");
  // The first and the last file always; the one between only when the scan
  // took longer than the pace allows.
  Strings seen = events.take();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), R"(scan:progress {"processed":1,"total":3})");
  EXPECT_EQ(seen.back(), R"(scan:progress {"processed":3,"total":3})");
  if (seen.size() == 3) EXPECT_EQ(seen[1], R"(scan:progress {"processed":2,"total":3})");
  EXPECT_LE(seen.size(), 3u);

  // Nothing to scan: a folder without audio.
  const Strings before = library();
  fs::create_directories(music_ / "empty");
  EXPECT_EQ(text_of(call("library_scan", {{"folder", (music_ / "empty").string()}})),
            R"({"scanned":0,"skipped":0,"albums":1,"tracks":2})");

  // A folder that cannot be walked is an error, never an empty import.
  const fs::path locked = music_ / "locked";
  fs::create_directories(locked / "inner");
  kavro::test::write_file(locked / "inner" / "x.wav", small_wav(9));
  fs::permissions(locked, fs::perms::owner_write);
  const bool can_lock = ::access(locked.c_str(), R_OK) != 0;  // not when running as root
  const std::vector<std::pair<fs::path, std::string>> unusable = {
      {dir_.path() / "absent", "folder not found: " + (dir_.path() / "absent").string()},
      {music_ / "b" / "notes.txt",
       "not an audio file or folder: " + (music_ / "b" / "notes.txt").string()},
      {music_ / "b" / "notes.txt" / "x",
       "folder not found: " + (music_ / "b" / "notes.txt" / "x").string()},
      {"", "folder not found: "},
      {locked, "cannot read folder " + locked.string() + ": Permission denied"},
  };
  for (const auto& [folder, text] : unusable) {
    if (folder == locked && !can_lock) continue;
    EXPECT_EQ(text_of(call("library_scan", {{"folder", folder.string()}})), "error: " + text)
        << folder;
  }
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(library(), before);
}

// One folder however it is spelt: each spelling finds the files stored by
// the first, so nothing is stored twice; and a dropped audio file is a root
// that yields that file alone, while other kinds of root are refused.
TEST_F(ScanCommands, RootsAreSpeltOneWayAndAnAudioFileIsARootOfItsOwn) {
  add("a/one.wav", small_wav(1));
  add("a/two.wav", small_wav(2));
  fs::create_directories(music_ / "x");
  const std::string m = music_.string();
  EXPECT_EQ(text_of(call("library_scan", {{"folder", m}})),
            R"({"scanned":2,"skipped":0,"albums":1,"tracks":2})");
  for (const std::string& spelt : {m + "//", m + "/./", m + "/x/..", m + "/./a/../"}) {
    EXPECT_EQ(text_of(call("library_scan", {{"folder", spelt}})),
              R"({"scanned":0,"skipped":2,"albums":1,"tracks":2})")
        << spelt;
  }
  const Strings paths = {(music_ / "a" / "one.wav").string() + " one",
                         (music_ / "a" / "two.wav").string() + " two"};
  EXPECT_EQ(library(), paths);

  // A dropped file: that file alone; again through another spelling, the same row.
  const fs::path three = add("b/three.wav", small_wav(3));
  EXPECT_EQ(text_of(call("library_scan", {{"folder", three.string()}})),
            R"({"scanned":1,"skipped":0,"albums":2,"tracks":3})");
  EXPECT_EQ(text_of(call("library_scan", {{"folder", m + "/b/./three.wav"}})),
            R"({"scanned":0,"skipped":1,"albums":2,"tracks":3})");
  const Result<json> row = call("library_import_file", {{"path", m + "//b/./three.wav"}});
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row.value()["path"], three.string());

  // Not a file or folder the scan can take.
  const fs::path fifo = music_ / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& root : {fifo.string(), std::string("/dev/null")}) {
    EXPECT_EQ(text_of(call("library_scan", {{"folder", root}})),
              "error: not an audio file or folder: " + root);
  }
  EXPECT_EQ(library().size(), 3U);
}

TEST_F(ScanCommands, ImportRepliesTheRowNullOrTheReadersText) {
  const fs::path good = add("good.wav", small_wav(3));
  const Result<json> row = call("library_import_file", {{"path", good.string()}});
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row.value()["path"], good.string());
  EXPECT_EQ(row.value()["sampleRate"], 44100);
  const Strings before = library();

  // Not a kind the library imports: null, and the file is never opened.
  EXPECT_EQ(text_of(call("library_import_file", {{"path", add("cover.jpg", "jpeg").string()}})),
            "null");
  EXPECT_EQ(text_of(call("library_import_file", {{"path", (music_ / "absent.txt").string()}})),
            "null");

  // An audio name whose file is missing or is not audio: the reader's text.
  const std::vector<std::pair<fs::path, std::string>> bad = {
      {music_ / "absent.flac", "error: cannot open file: No such file or directory"},
      {add("junk.flac", std::string(4000, 'x')), "error: not a valid FLAC file"},
      {add("empty.mp3", ""), "error: not a valid MPEG audio file"},
  };
  for (const auto& [path, text] : bad) {
    EXPECT_EQ(text_of(call("library_import_file", {{"path", path.string()}})), text) << path;
  }
  EXPECT_EQ(library(), before);

  // Arguments are checked before anything runs.
  EXPECT_EQ(text_of(call("library_import_file", {{"path", 5}})),
            "error: invalid args `path` for command `library_import_file`: invalid type: integer "
            "`5`, expected a string");
}

// A scan reports every file to its sink, but the pages get at most about
// twenty events a second: the first, the last (exact counts, so the page
// ends on the true total) and, between them, the latest count once the pace
// allows. Each report to a page was a serialised event for a count the page
// would overwrite at once.
TEST(ScanProgressPace, FirstAndLastAlwaysGoOutAndTheRestAtMostEveryInterval) {
  using Clock = ProgressPacer::Clock;
  Clock::time_point now{};
  ProgressPacer pacer(std::chrono::milliseconds(50), [&] { return now; });
  struct Report {
    int at_ms;
    uint64_t processed, total;
    bool sent;
  };
  const Report reports[] = {
      {0, 1, 100, true},     // the first
      {10, 2, 100, false},   // too soon
      {49, 3, 100, false},   //
      {50, 4, 100, true},    // one interval after the last sent
      {60, 5, 100, false},   //
      {70, 1, 7, true},      // a new total (another phase of the job)
      {75, 2, 7, false},     //
      {80, 7, 7, true},      // the last, however soon
      {81, 100, 100, true},  // a last again: always sent
  };
  for (const Report& r : reports) {
    now = Clock::time_point{} + std::chrono::milliseconds(r.at_ms);
    EXPECT_EQ(pacer.due(r.processed, r.total), r.sent)
        << r.processed << "/" << r.total << " at " << r.at_ms << " ms";
  }
}

TEST_F(ScanCommands, AFolderOfManyFilesSendsFewProgressEventsEndingOnTheTotal) {
  constexpr int kFiles = 400;
  const std::string wav = small_wav(9);
  for (int i = 0; i < kFiles; ++i) add(fmt::format("d{}/{:03}.wav", i / 50, i), wav);
  EventLog events(layer_.app());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(call("library_scan", {{"folder", music_.string()}})),
            fmt::format(R"({{"scanned":{0},"skipped":0,"albums":8,"tracks":{0}}})", kFiles));
  const double elapsed_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Strings seen = events.take();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), fmt::format(R"(scan:progress {{"processed":1,"total":{}}})", kFiles));
  EXPECT_EQ(seen.back(), fmt::format(R"(scan:progress {{"processed":{0},"total":{0}}})", kFiles));
  // Counts only go up, and no more than one event per interval got through
  // besides the first and the last.
  uint64_t last = 0;
  for (const std::string& e : seen) {
    const json payload = json::parse(e.substr(e.find('{')));
    EXPECT_GT(payload["processed"].get<uint64_t>(), last) << e;
    last = payload["processed"].get<uint64_t>();
  }
  EXPECT_LE(seen.size(), 2 + static_cast<size_t>(elapsed_s * 20) + 1);
  EXPECT_LT(seen.size(), static_cast<size_t>(kFiles) / 4);
}

TEST_F(ScanCommands, ASecondScanIsRefusedWhileOneRuns) {
  add("one.wav", small_wav(4));
  add("two.wav", small_wav(5));

  // The first scan stops at its first progress event until the test lets it go.
  std::mutex mutex;
  std::condition_variable cv;
  bool in_scan = false;
  bool release = false;
  const uint64_t hold = layer_.app().events().listen([&](std::string_view, const json&) {
    std::unique_lock lock(mutex);
    in_scan = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto first = std::async(std::launch::async, [&] {
    return call("library_scan", {{"folder", music_.string()}});
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_scan; }));
  }

  EXPECT_EQ(text_of(call("library_scan", {{"folder", music_.string()}})),
            "error: " + std::string(commands::kScanAlreadyRunning));
  // The other commands still run meanwhile.
  EXPECT_EQ(text_of(call("library_import_file", {{"path", (music_ / "x.txt").string()}})), "null");

  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(text_of(first.get()), R"({"scanned":2,"skipped":0,"albums":1,"tracks":2})");
  layer_.app().events().unlisten(hold);

  // Once it has ended, the next scan runs.
  EXPECT_EQ(text_of(call("library_scan", {{"folder", music_.string()}})),
            R"({"scanned":0,"skipped":2,"albums":1,"tracks":2})");
}

// Files named in disc-then-track order would hide the fault: the names here
// interleave the discs, and only the tags tell them apart.
TEST_F(ScanCommands, AMultiDiscAlbumComesInDiscThenTrackOrder) {
  struct File {
    const char* name;
    const char* track;
    const char* disc;  // nullptr: no disc frame
  };
  const File files[] = {
      {"a.wav", "2", "2/2"}, {"b.wav", "1", "2/2"},   {"c.wav", "2", "1/2"},
      {"d.wav", "1", "1"},   {"e.wav", "3", nullptr}, {"f.wav", "3", "0"},
  };
  int seed = 20;
  for (const File& f : files) {
    std::vector<std::pair<std::string, std::string>> frames = {
        {"TIT2", f.name}, {"TALB", "Two Discs"}, {"TPE1", "Ensemble"}, {"TRCK", f.track}};
    if (f.disc != nullptr) frames.emplace_back("TPOS", f.disc);
    add(f.name, kavro::test::wav_with_id3(small_wav(seed++), kavro::test::id3v23_tag(frames)));
  }
  ASSERT_EQ(text_of(call("library_scan", {{"folder", music_.string()}})),
            R"({"scanned":6,"skipped":0,"albums":1,"tracks":6})");

  // Disc 1, disc 2, then the tracks that name no disc (a disc 0 is none).
  const Strings expected = {"d.wav disc 1 track 1", "c.wav disc 1 track 2", "b.wav disc 2 track 1",
                            "a.wav disc 2 track 2", "e.wav disc - track 3", "f.wav disc - track 3"};
  const auto order = [](const json& rows) {
    Strings out;
    for (const json& r : rows) {
      out.push_back(fmt::format("{} disc {} track {}", r["title"].get<std::string>(),
                                r["disc"].is_null() ? "-" : r["disc"].dump(), r["trackNo"].dump()));
    }
    return out;
  };
  const Result<json> all = call("library_all_tracks");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(order(*all), expected);
  const Result<json> album = call("library_tracks", {{"albumId", (*all)[0]["albumId"]}});
  ASSERT_TRUE(album.ok()) << album.error();
  EXPECT_EQ(order(*album), expected);
  // The two keys come after the record's first 24, disc then the codec code.
  ASSERT_EQ((*album)[0].size(), 26u);
  auto it = (*album)[0].end();
  EXPECT_EQ((--it).key(), "formatId");
  EXPECT_EQ(it.value(), "lpcm");
  EXPECT_EQ((--it).key(), "disc");
  EXPECT_EQ((--it).key(), "loudnessTp");

  // Tracks stored before disc numbers were kept have none; one run of the
  // start-up job reads them, and the album is in disc order again.
  db_->with_conn([](library::sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("UPDATE tracks SET disc_no = NULL").ok());
  });
  const Result<json> before = call("library_tracks", {{"albumId", (*all)[0]["albumId"]}});
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_NE(order(*before), expected);
  disc_number_backfill_job(layer_.app(), db_);
  const Result<json> after = call("library_tracks", {{"albumId", (*all)[0]["albumId"]}});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(order(*after), expected);
}

TEST_F(ScanCommands, CheckMissingRepliesItsCounts) {
  const fs::path kept = add("kept.wav", small_wav(6));
  const fs::path gone = add("gone.wav", small_wav(7));
  ASSERT_TRUE(call("library_scan", {{"folder", music_.string()}}).ok());
  fs::remove(gone);
  EXPECT_EQ(text_of(call("library_check_missing")),
            R"({"checked":2,"newlyMissing":1,"restored":0,"missingTotal":1,)"
            R"("skippedUnmounted":0,"skippedUnreadable":0})");
  add("gone.wav", small_wav(7));
  EXPECT_EQ(text_of(call("library_check_missing")),
            R"({"checked":2,"newlyMissing":0,"restored":1,"missingTotal":0,)"
            R"("skippedUnmounted":0,"skippedUnreadable":0})");
  (void)kept;
}

TEST_F(ScanCommands, VideoProbeRepliesTheAnswerOrTheProbesText) {
  EXPECT_EQ(
      text_of(call("probe_has_video_track", {{"path", kavro::test::fixture("video_only.mp4")}})),
      "true");
  EXPECT_EQ(text_of(call("probe_has_video_track", {{"path", kavro::test::fixture("aac.m4a")}})),
            "false");
  EXPECT_EQ(text_of(call("probe_has_video_track", {{"path", (music_ / "absent.mp4").string()}})),
            "error: open failed: No such file or directory");
}

TEST(ScanCommandsState, LibraryCommandsNeedTheDatabase) {
  CommandLayer layer({commands::scan_commands()});
  EXPECT_EQ(text_of(layer.call("library_check_missing")),
            "error: state not managed for field `db` on command `library_check_missing`. You must "
            "call `.manage()` before using this command");
}

class NoEvents final : public engine::EventSink {
 public:
  void position(double, double) override {}
  void playing() override {}
  void paused() override {}
  void ended() override {}
};

// Player commands are answered promptly while a 50,000-file import runs:
// the files are read on the blocking pool with the library free, and the
// tens of thousands of progress events go out without holding up the main
// loop or the bridge. One command only asks the player; the other also
// stores a setting in the library the scan is filling.
TEST(ScanCommandsBridge, PlayerCommandsStayPromptDuringAFiftyThousandFileImport) {
  kavro::test::TempDir dir;
  const fs::path music = dir.path() / "music";
  const fs::path sources = dir.path() / "sources";
  constexpr int kFiles = 50'000, kSources = 10, kPerFolder = 100;
  // Hard links of a few tiny files: cheap to make, yet each is a file of
  // its own to the scan.
  fs::create_directories(sources);
  for (int s = 0; s < kSources; ++s) {
    kavro::test::write_file(sources / fmt::format("{}.wav", s), small_wav(s));
  }
  for (int i = 0; i < kFiles; ++i) {
    const fs::path folder = music / fmt::format("{:03}", i / kPerFolder);
    if (i % kPerFolder == 0) fs::create_directories(folder);
    fs::create_hard_link(sources / fmt::format("{}.wav", i % kSources),
                         folder / fmt::format("{:05}.wav", i));
  }
  auto db = LibraryDb::open(dir.file("library.db"));
  ASSERT_TRUE(db.ok()) << db.error();

  ShellHarness shell(commands::all_command_tables());
  ASSERT_TRUE(shell.app().state().manage(*db));
  // The player with nothing loaded: "player_pause" is refused at once, and
  // that refusal is the answer timed here.
  auto player = std::make_shared<engine::ZazevAdaduv>();
  player->set_engine(engine::EngineKind::Engine);
  player->init(std::make_shared<NoEvents>());
  ASSERT_TRUE(shell.app().state().manage(player));
  ASSERT_TRUE(shell.app().state().manage(CrossfeedPrefs::from_db(**db)));
  auto page = shell.page();
  ASSERT_TRUE(page.open());

  ASSERT_TRUE(page.send_text(
      json({{"id", 1}, {"cmd", "library_scan"}, {"args", {{"folder", music.string()}}}}).dump()));
  // Wait until the scan is under way.
  size_t events = 0;
  while (events == 0) {
    auto msg = page.read_json();
    ASSERT_TRUE(msg) << "no progress from the scan";
    if (msg->contains("event")) ++events;
  }

  // Requests one after another until the scan replies, so every phase of
  // it is sampled; each latency is from sending to reading the reply
  // (progress events in between are read too, as a page would).
  using Clock = std::chrono::steady_clock;
  const Strings modes = {"mild", "off"};
  std::vector<double> latencies_ms;
  std::optional<json> scan_reply;
  for (int id = 2; !scan_reply; ++id) {
    const bool pause = id % 2 == 0;
    const json request =
        pause ? json({{"id", id}, {"cmd", "player_pause"}, {"args", json::object()}})
              : json({{"id", id},
                      {"cmd", "player_set_crossfeed_mode"},
                      {"args", {{"value", modes[static_cast<size_t>(id / 2) % 2]}}}});
    const auto t0 = Clock::now();
    ASSERT_TRUE(page.send_text(request.dump()));
    for (;;) {
      auto msg = page.read_json();
      ASSERT_TRUE(msg) << "connection ended";
      if (msg->contains("event")) {
        ++events;
      } else if ((*msg)["id"] == 1) {
        scan_reply = *msg;
      } else if ((*msg)["id"] == id) {
        if (pause) {
          EXPECT_EQ((*msg)["ok"], false) << msg->dump();
          EXPECT_EQ((*msg)["error"], "No audio file is loaded");
        } else {
          EXPECT_EQ((*msg)["ok"], true) << msg->dump();
        }
        if (!scan_reply) {
          latencies_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ((*scan_reply)["value"]["scanned"], kFiles) << scan_reply->dump();
  EXPECT_EQ((*scan_reply)["value"]["tracks"], kFiles);

  ASSERT_GE(latencies_ms.size(), 5u) << "the scan ended before enough requests were answered";
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms[latencies_ms.size() / 2];
  const double p90 = latencies_ms[latencies_ms.size() * 9 / 10];
  std::printf("[latency] %zu requests during the scan: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              latencies_ms.size(), median, p90, latencies_ms.back());
  // The median is the bound: single slow replies on a loaded machine are
  // scheduling noise, but a command held up by the scan is slow every time.
  EXPECT_LT(median, 50.0);
}

}  // namespace
}  // namespace kavro::app
