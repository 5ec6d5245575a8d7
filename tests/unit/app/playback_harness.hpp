// The playback commands as the player runs them, on virtual output devices:
// the dispatcher with the player and equaliser tables, the player façade on
// the native engine, the playback state, the preference objects and a
// library database in a private directory.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro-engine/src/player.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/diag.hpp"
#include "src/app/playback/routing.hpp"
#include "src/app/preferences.hpp"
#include "src/library/library_db.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"
#include "tests/unit/engine/engine_test_util.hpp"

namespace kavro::app::testing {

// Discards the player's events. The tests read state back through commands instead, so no event
// has to be collected or waited for.
class QuietSink final : public engine::EventSink {
 public:
  void position(double, double) override {}
  void playing() override {}
  void paused() override {}
  void ended() override {}
};

// Puts one player, its preferences and a new database behind the command layer. The database lives
// in a temporary directory of its own, so settings stored by one instance don't reach another,
// while a second open of db_path() sees what this one wrote.
class PlaybackLayer {
 public:
  explicit PlaybackLayer(std::vector<hw::VirtualDeviceSpec> devices,
                         std::vector<std::span<const CommandDef>> more_tables = {})
      : audio_(std::move(devices)), layer_(tables_with(std::move(more_tables))) {
    db_path_ = dir_.file("library.db");
    auto opened = library::LibraryDb::open(db_path_);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    db_ = std::move(opened).value();
    player_ = std::make_shared<engine::ZazevAdaduv>(std::chrono::milliseconds(5));
    player_->set_engine(engine::EngineKind::Engine);
    player_->init(std::make_shared<QuietSink>());
    prefs_ = std::make_shared<playback::PlaybackPrefs>();
    // The commands get the same shared objects that this class keeps, so player(), prefs() and
    // db() show what a command just changed.
    auto& state = layer_.app().state();
    state.manage(player_);
    state.manage(prefs_);
    state.manage(EqPrefs::from_db(*db_));
    state.manage(MultichPrefs::from_db(*db_));
    state.manage(LfePrefs::from_db(*db_));
    state.manage(CrossfeedPrefs::from_db(*db_));
    state.manage(HeadTrackingPrefs::from_db(*db_));
    state.manage(db_);
  }

  // Stops the player while the virtual devices still exist: this body runs before the members go,
  // and audio_, declared first, is destroyed last.
  ~PlaybackLayer() { player_->stop(); }

  Result<json> call(const std::string& name, json args = json::object()) { return layer_.call(name, std::move(args)); }

  // The reply value of a command that must succeed.
  json ok(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
    // A failed expectation doesn't end the test; the caller goes on with a null value.
    return r.ok() ? *r : json();
  }

  json status(std::optional<double> file_sr = std::nullopt) {
    // With no rate the key is still sent, as null.
    return ok("player_playback_status", {{"fileSr", file_sr ? json(*file_sr) : json(nullptr)}});
  }

  double device_rate(const std::string& uid) {
    auto hz = engine::get_device_sample_rate(uid);
    // -1 stands for a rate that could not be read, so a comparison with a real rate fails.
    return hz ? *hz : -1;
  }

  std::optional<int32_t> owner(const std::string& uid) {
    auto o = engine::device_hog_owner_pid(uid);
    // A failed query and a device without an owner both come back as nullopt.
    return o ? *o : std::nullopt;
  }

  // Static because the constructor calls it while the members are still being initialised.
  static std::vector<std::span<const CommandDef>> tables_with(
      std::vector<std::span<const CommandDef>> more) {
    more.insert(more.begin(), {commands::player_commands(), commands::eq_commands()});
    return more;
  }

  // Matches part of a line anywhere in the shared log buffer, so callers can leave out a message's
  // changing tail.
  static bool ring_has(const std::string& text) {
    const auto lines = diag::LOG_BUFFER().lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  engine::test::VirtualAudio& audio() { return audio_; }
  hw::VirtualSystem& sys() { return audio_.sys(); }
  AppHandle& app() { return layer_.app(); }
  engine::ZazevAdaduv& player() { return *player_; }
  playback::PlaybackPrefs& prefs() { return *prefs_; }
  library::LibraryDb& db() { return *db_; }
  const std::string& db_path() const { return db_path_; }
  template <class T>
  std::shared_ptr<T> state() {
    return layer_.app().state().get<T>();
  }

 private:
  // The order of these members matters: the devices are set up before the command layer and
  // outlive the player.
  engine::test::VirtualAudio audio_;
  kavro::test::TempDir dir_;
  CommandLayer layer_;
  std::string db_path_;
  std::shared_ptr<library::LibraryDb> db_;
  std::shared_ptr<engine::ZazevAdaduv> player_;
  std::shared_ptr<playback::PlaybackPrefs> prefs_;
};

}  // namespace kavro::app::testing
