/*
 * Drives start-up and exit against real SQLite libraries in temporary folders or in memory. Most
 * setup tests follow one path: rows are written through a first database handle, that handle is
 * dropped, then setup() opens the same file through a resolver and the results are read back from
 * the application's StateRegistry. Two tests skip setup() and load the preference objects directly
 * with from_db. The gate tests park bridge calls before setup() runs and then open or fail the
 * gate themselves. The diagnostics ring, the watcher cell and the cancel flags are shared by the
 * whole process, so tests on them compare with a value taken beforehand or allow for an earlier
 * run.
 */
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/app/app_handle.hpp"
#include "src/app/app_paths.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/diag.hpp"
#include "src/app/preferences.hpp"
#include "src/app/process_cells.hpp"
#include "src/app/runtime.hpp"
#include "src/app/startup.hpp"
#include "src/app/ui_event_sink.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/watch_manager.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

namespace fs = std::filesystem;
using kavro::test::TempDir;
using library::LibraryDb;
using Setting = std::optional<std::string>;

// The application handle without a main loop: setup needs none.
struct Bare {
  // Must stay declared before app, which is built from it: members are initialised in declaration
  // order and destroyed in reverse, so the runtime also outlives the handle.
  Runtime runtime{Runtime::Options{1, 1}};
  AppHandle app{runtime, [] {}};
};

// Writes the row with plain SQL, so a test can store text that is not a valid setting. An empty
// optional leaves the key absent, which is a different case from storing "". The ASSERT macros
// return only from the lambda, so after a failed write the calling test still goes on.
void store(LibraryDb& db, const char* key, const Setting& value) {
  if (!value) return;
  db.with_conn([&](library::sqlite::Connection& c) {
    auto stmt = c.prepare("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    ASSERT_TRUE(stmt->bind(1, std::string_view(key)).ok());
    ASSERT_TRUE(stmt->bind(2, std::string_view(*value)).ok());
    ASSERT_TRUE(stmt->execute().ok());
  });
}

TEST(Setup, StoredSettingsBecomeThePreferenceObjects) {
  struct Case {
    Setting multich, crossfeed, lfe, head_tracking;
    uint8_t mode, crossfeed_mode, lfe_index;
    bool tracking;
  };
  // Matching is exact: "Spatial" and "spatial " both end at mode 0, the same as an absent key. The
  // gain texts "off", "0", "-3", "-6" and "-10" go with indexes 0 to 4, and the unknown "-12"
  // falls back to 3, the index of an absent key. Head tracking is on unless the text is exactly
  // "off"; "OFF", "Off", "0" and "" leave it on.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, 3, true},
      {"spatial", "mild", "off", "off", 2, 1, 0, false},
      {"Spatial", "Strong", "-12", "OFF", 0, 0, 3, true},
      {"binaural", "medium", "0", "0", 1, 2, 1, true},
      {"downmix", "strong", "-3", "on", 0, 3, 2, true},
      {"spatial ", "off", "-10", "", 0, 0, 4, true},
      {"", "", "-6", "Off", 0, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.multich.value_or("-"), c.crossfeed.value_or("-"),
                             c.lfe.value_or("-"), c.head_tracking.value_or("-")));
    TempDir data;
    {
      // The inner block drops this handle before setup() opens the file. The name has to be the
      // one setup() looks for in the data directory, or it would start from an empty library and
      // every row would show defaults.
      auto db = LibraryDb::open(data.file("kavro-player-library.db"));
      ASSERT_TRUE(db.ok()) << db.error();
      store(**db, "multich_out", c.multich);
      store(**db, "crossfeed_mode", c.crossfeed);
      store(**db, "lfe_downmix_gain", c.lfe);
      store(**db, "spatial_head_tracking", c.head_tracking);
    }
    Bare bare;
    auto s = setup(bare.app, [&]() -> Result<std::string> { return data.path().string(); });
    ASSERT_TRUE(s.ok()) << s.error();
    const StateRegistry& state = bare.app.state();
    // get() yields a null pointer for a type that was not registered, so presence is asserted
    // before the pointers are dereferenced below.
    ASSERT_TRUE(state.get<MultichPrefs>() && state.get<CrossfeedPrefs>() && state.get<LfePrefs>() &&
                state.get<HeadTrackingPrefs>() && state.get<EqPrefs>() && state.get<LibraryDb>() &&
                state.get<UiEventSink>());
    EXPECT_EQ(state.get<MultichPrefs>()->mode(), c.mode);
    EXPECT_EQ(state.get<MultichPrefs>()->notice(), std::nullopt);
    EXPECT_EQ(state.get<CrossfeedPrefs>()->mode(), c.crossfeed_mode);
    EXPECT_EQ(state.get<LfePrefs>()->index(), c.lfe_index);
    EXPECT_EQ(state.get<HeadTrackingPrefs>()->enabled(), c.tracking);
    EXPECT_FALSE(state.get<EqPrefs>()->enabled());
    EXPECT_FALSE(state.get<EqPrefs>()->armed());
  }
}

TEST(Setup, TheEqualiserPreferenceNeedsBothHalvesOfAProfile) {
  auto db = LibraryDb::open(":memory:");
  ASSERT_TRUE(db.ok()) << db.error();
  store(**db, "eq_enabled", "1");
  store(**db, "eq_profile_id", "autoeq/x/y");
  // With an id but no parameters the profile counts as absent: the id is dropped as well, and the
  // preference is enabled without being armed.
  auto half = EqPrefs::from_db(**db);
  EXPECT_TRUE(half->enabled());
  EXPECT_FALSE(half->profile_id());
  EXPECT_FALSE(half->armed());

  store(**db, "eq_profile_params", R"({"filters":[],"preamp_db":0.0})");
  auto whole = EqPrefs::from_db(**db);
  EXPECT_EQ(whole->profile_id(), "autoeq/x/y");
  EXPECT_TRUE(whole->armed());
  // Armed needs both the switch and a complete profile, so turning the switch off is enough to
  // disarm.
  whole->set_enabled(false);
  EXPECT_FALSE(whole->armed());
}

TEST(Setup, UnreadableSettingsKeepTheDefaultsAndSaySo) {
  auto db = LibraryDb::open(":memory:");
  ASSERT_TRUE(db.ok()) << db.error();
  (*db)->with_conn(
      [](library::sqlite::Connection& c) { ASSERT_TRUE(c.exec("DROP TABLE app_settings").ok()); });
  // The ring belongs to the process and may already hold lines from earlier work, so only the
  // growth from here is checked.
  const size_t ring_before = diag::LOG_BUFFER().lines().size();

  ::testing::internal::CaptureStderr();
  // The order of these five loads fixes the order of the captured lines. The equaliser falls back
  // without a line, which is why four prefixes are expected from five loads.
  auto eq = EqPrefs::from_db(**db);
  auto multich = MultichPrefs::from_db(**db);
  auto lfe = LfePrefs::from_db(**db);
  auto crossfeed = CrossfeedPrefs::from_db(**db);
  auto tracking = HeadTrackingPrefs::from_db(**db);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(eq->enabled());
  EXPECT_FALSE(eq->profile_id());
  EXPECT_EQ(multich->mode(), kMultichDownmix);
  EXPECT_EQ(lfe->index(), kLfeGainDefault);
  EXPECT_EQ(crossfeed->mode(), 0);
  EXPECT_TRUE(tracking->enabled());

  std::vector<std::string> lines;
  // Collects only text ended by a newline. For "a\nb\n" the first pass finds 1 and takes "a", the
  // second starts at 2, finds 3 and takes "b", and the search from 4 ends the loop.
  for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(err.substr(at, nl - at));
  }
  const std::vector<std::string> prefixes = {
      "[render-mode] cannot read the stored multichannel output preference, using the default: ",
      "[lfe] cannot read the stored LFE downmix gain, using the default: ",
      "[crossfeed] cannot read the stored crossfeed mode, using the default: ",
      "[head-tracking] cannot read the stored preference, using the default (on): ",
  };
  ASSERT_EQ(lines.size(), prefixes.size()) << err;
  for (size_t i = 0; i < lines.size(); ++i) {
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test.
    EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
    EXPECT_GT(lines[i].size(), prefixes[i].size()) << "the cause follows";
  }

  // Three of them also go to the diagnostics ring, as "[ms] text".
  const auto ring = diag::LOG_BUFFER().lines();
  // A ring that is already full keeps its size while old lines drop out: from 10 lines it grows to
  // 13 if the limit allows, but at kRingLines it stays there. The new lines are therefore found by
  // counting back from the end.
  ASSERT_EQ(ring.size(), std::min<size_t>(ring_before + 3, diag::kRingLines));
  for (size_t i = 0; i < 3; ++i) {
    const std::string& line = ring[ring.size() - 3 + i];
    // The first "] " closes the time stamp, even though the text has a bracketed tag of its own.
    // In "[12] text" it is found at 3, so the text starts at 5.
    const std::string text = line.substr(line.find("] ") + 2);
    // The offset of one skips the multichannel line, which goes to stderr but not to the ring.
    EXPECT_EQ(text, lines[i + 1]);
  }
}

TEST(Setup, AMissingDataDirectoryStopsStartUpBeforeAnythingIsRegistered) {
  TempDir tmp;
  kavro::test::write_file(tmp.path() / "file", "not a directory");
  // A path below a regular file can never be created as a directory, whatever rights the test runs
  // with.
  const std::string under_a_file = (tmp.path() / "file" / "data").string();
  struct Case {
    const char* what;
    DataDirResolver resolver;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no data directory", []() -> Result<std::string> { return err("HOME is not set"); },
       "no app_data_dir: HOME is not set"},
      {"a data directory that cannot be made",
       [&]() -> Result<std::string> { return under_a_file; },
       fmt::format("failed to open library db at {}/kavro-player-library.db: ", under_a_file)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bare bare;
    auto s = setup(bare.app, c.resolver);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind(c.error_prefix, 0), 0u) << s.error();
    const StateRegistry& state = bare.app.state();
    // The library is registered no earlier than the preferences are: a failed start leaves none of
    // these types behind, so a caller sees null rather than a half-built state.
    EXPECT_FALSE(state.get<LibraryDb>());
    EXPECT_FALSE(state.get<EqPrefs>());
    EXPECT_FALSE(state.get<MultichPrefs>());
    EXPECT_FALSE(state.get<LfePrefs>());
    EXPECT_FALSE(state.get<CrossfeedPrefs>());
    EXPECT_FALSE(state.get<HeadTrackingPrefs>());
  }
}

TEST(Setup, StoredWatchFoldersAreWatchedAgain) {
  TempDir data;
  const fs::path present = data.path() / "music";
  const fs::path later = data.path() / "usb";
  fs::create_directories(present);
  fs::create_directories(later);
  {
    auto db = LibraryDb::open(data.file("kavro-player-library.db"));
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE((*db)->add_watch_folder(present.string()).ok());
    ASSERT_TRUE((*db)->add_watch_folder(later.string()).ok());
  }
  // Removed only after its row was stored, so setup() meets a stored folder that does not exist.
  // An absent folder must not fail the start; it is listed as offline instead.
  fs::remove(later);  // its volume is not there at start

  Bare bare;
  ::testing::internal::CaptureStderr();
  auto s = setup(bare.app, [&]() -> Result<std::string> { return data.path().string(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.error();
  auto watcher = bare.app.state().get<watch::WatchManager>();
  ASSERT_TRUE(watcher);
  // Both lists are compared whole, so a folder that showed up in both of them would fail here.
  EXPECT_EQ(watcher->watched_roots(), std::vector<std::string>{present.string()});
  EXPECT_EQ(watcher->offline_roots(), std::vector<std::string>{later.string()});
  EXPECT_NE(log.find("[watch] cannot watch " + later.string() + ": No such file or directory\n"),
            std::string::npos)
      << log;
  // The flag only asks for the stop; the wait then gives the watcher up to five seconds to finish
  // before the temporary folder is deleted.
  watcher->raise_stop_flag();
  EXPECT_TRUE(watcher->wait_stopped(std::chrono::seconds(5)));
}

// With a window the bridge serves while the library opens: the page's first
// calls wait at the gate and are answered from the library once it is open,
// or with the reason it did not open.
void wait_until_waiting(testing::ShellHarness& shell, size_t calls) {
  // Polls for at most 500 times 10 ms, about five seconds. The check after the loop wants the
  // exact number, so a surplus call fails too.
  for (int i = 0; i < 500 && shell.gate().waiting() < calls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(shell.gate().waiting(), calls);
}

void send(kavro::test::WsTestClient& page, int id, const char* cmd) {
  // Sends without reading a reply: a call held at the gate has none yet, and waiting for it here
  // would block the test before it could open the gate.
  ASSERT_TRUE(page.send_text(
      nlohmann::ordered_json({{"id", id}, {"cmd", cmd}, {"args", json::object()}}).dump()));
}

TEST(StartupGate, CallsMadeWhileTheLibraryOpensAreAnsweredFromIt) {
  TempDir data;
  const fs::path music = data.path() / "music";
  fs::create_directories(music);
  {
    auto db = LibraryDb::open(data.file(kLibraryDbName));
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE((*db)->add_watch_folder(music.string()).ok());
  }
  testing::ShellHarness shell(commands::all_command_tables(), {}, /*gated=*/true);
  auto page = shell.page();
  ASSERT_TRUE(page.open());
  send(page, 1, "watch_folder_list");
  send(page, 2, "app:info");
  send(page, 3, "playlist_list");
  // All three calls must be parked before setup() starts. Otherwise one could arrive after the
  // gate opens and pass without ever having waited. "app:info" is counted too, so the gate holds
  // more than library queries.
  wait_until_waiting(shell, 3);

  ::testing::internal::CaptureStderr();
  auto s = setup(shell.app(), [&]() -> Result<std::string> { return data.path().string(); });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.error();
  // setup() leaves the gate alone; whoever calls it opens or fails the gate according to the
  // result.
  shell.gate().open();
  EXPECT_EQ(shell.gate().waiting(), 0u);

  // The shell's own operation may come back before the commands.
  std::map<int, nlohmann::ordered_json> replies;
  // Replies are filed by id because their order is not relied on, and messages without an id are
  // passed over. A read that gives nothing ends the test instead of looping forever.
  while (replies.size() < 3) {
    auto msg = page.read_json();
    ASSERT_TRUE(msg) << "a call was not answered";
    if (msg->contains("id")) replies[(*msg)["id"].get<int>()] = *msg;
  }
  const auto& folders = replies[1];
  ASSERT_EQ(folders["ok"], true) << folders.dump();
  ASSERT_EQ(folders["value"].size(), 1u) << folders.dump();
  EXPECT_EQ(folders["value"][0]["path"], music.string());
  EXPECT_EQ(replies[2]["value"]["name"], "KAVRO Player Tolvane");
  EXPECT_EQ(replies[3]["ok"], true) << replies[3].dump();
  // Once open, a call goes straight through.
  auto again = page.call(4, "watch_folder_list");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["value"].size(), 1u);

  if (auto watcher = shell.app().state().get<watch::WatchManager>()) {
    watcher->raise_stop_flag();
    EXPECT_TRUE(watcher->wait_stopped(std::chrono::seconds(5)));
  }
}

TEST(StartupGate, ALibraryThatCannotOpenAnswersEveryCallWithWhy) {
  TempDir tmp;
  kavro::test::write_file(tmp.path() / "file", "not a directory");
  testing::ShellHarness shell(commands::all_command_tables(), {}, /*gated=*/true);
  auto page = shell.page();
  ASSERT_TRUE(page.open());
  send(page, 1, "watch_folder_list");
  wait_until_waiting(shell, 1);

  auto s = setup(shell.app(),
                 [&]() -> Result<std::string> { return (tmp.path() / "file" / "data").string(); });
  ASSERT_FALSE(s.ok());
  // The error text of setup() is handed on unchanged and becomes the error of the parked call.
  shell.gate().fail(s.error());
  shell.gate().open();  // too late: the failure stands

  auto first = page.reply_to(1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["ok"], false);
  EXPECT_EQ((*first)["error"], s.error());
  EXPECT_EQ((*first)["error"].get<std::string>().rfind("failed to open library db at ", 0), 0u);
  // A call made after the failure gets the same text at once, even one that is not a library
  // query.
  auto later = page.call(2, "app:info");
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["error"], s.error());
}

// Stands in for the real watcher and only counts stop requests. Its wait reports success
// immediately, so an exit handler that waits on it is not held up.
class CountingWatcher : public WatcherControl {
 public:
  void raise_stop_flag() override { stops.fetch_add(1); }
  bool wait_stopped(std::chrono::milliseconds) override { return true; }
  std::atomic<int> stops{0};
};

TEST(ExitHandler, RaisesEveryCancelFlagAndStopsTheWatcherOnBothExitEvents) {
  Bare bare;
  // The cell is filled once per process; a repeated run finds its own watcher.
  // A setup that ran earlier in this process has filled it with the real
  // watcher (each test normally runs in a process of its own).
  static const auto watcher = std::make_shared<CountingWatcher>();
  WATCH_MANAGER.set(watcher);
  if (WATCH_MANAGER.get()->get() != watcher.get()) {
    GTEST_SKIP() << "the watcher cell holds an earlier setup's watcher";
  }
  // The static watcher keeps its count when the test is repeated in one process: a second run
  // starts at 2 and expects 3, then 4. Hence the comparison with a starting value rather than with
  // zero.
  const int before = watcher->stops.load();

  // An event that is not an exit must leave the watcher running.
  on_app_exit(bare.app, RunEvent::Other);
  EXPECT_EQ(watcher->stops.load(), before);

  on_app_exit(bare.app, RunEvent::ExitRequested);
  for (const std::atomic<bool>* flag :
       {&SAMPLE_RATE_BACKFILL_CANCEL, &CHANNELS_BACKFILL_CANCEL, &DSF_TAGS_BACKFILL_CANCEL,
        &EXT_TAGS_BACKFILL_CANCEL, &INTEGRITY_BACKFILL_CANCEL, &LOUDNESS_ANALYSIS_CANCEL,
        &DISC_NUMBER_BACKFILL_CANCEL}) {
    EXPECT_TRUE(flag->load());
  }
  EXPECT_EQ(watcher->stops.load(), before + 1);

  // The final exit event runs it again; nothing breaks and the flags stay up.
  on_app_exit(bare.app, RunEvent::Exit);
  // The handler does not remember that it already ran, so a normal exit with both events asks the
  // watcher to stop twice. Stopping must therefore be harmless to repeat.
  EXPECT_EQ(watcher->stops.load(), before + 2);
  EXPECT_TRUE(LOUDNESS_ANALYSIS_CANCEL.load());
}

}  // namespace
}  // namespace kavro::app
