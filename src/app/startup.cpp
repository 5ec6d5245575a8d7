#include "src/app/startup.hpp"

#include <memory>

#include <fmt/format.h>

#include "kavro-engine/src/player.hpp"
#include "platform/nowplaying/now_playing.hpp"
#include "src/app/app_paths.hpp"
#include "src/app/desktop/menus.hpp"
#include "src/app/head_tracker.hpp"
#include "src/app/motion_bridge.hpp"
#include "src/app/playback/routing.hpp"
#include "src/app/online_setup.hpp"
#include "src/app/preferences.hpp"
#include "src/app/process_cells.hpp"
#include "src/app/remote_commands.hpp"
#include "src/app/startup_jobs.hpp"
#include "src/app/ui_event_sink.hpp"
#include "src/app/watch_reconcile.hpp"
#include "src/common/startup_trace.hpp"
#include "src/library/head_tracker_setting.hpp"
#include "src/library/library_db.hpp"
#include "src/scan/ogg_capability.hpp"

namespace kavro::app {

namespace {

using library::LibraryDb;

// The steps below that have no body yet belong to subsystems still to come.
// Each is called where the start-up order puts it, so that filling it in is
// all it takes.

// Builds the application menu for locale "en" with the artwork-only mark off
// and installs it. A renderer registered earlier (the native window) shows
// it at once.
Status build_and_install_app_menu(const AppHandle& app) {
  auto menu = app.state().get<menus::AppMenu>();
  if (!menu) {
    menu = std::make_shared<menus::AppMenu>();
    app.state().manage(menu);
  }
  menu->install(menus::build_app_menu("en", false));
  return {};
}

// Makes the native engine the player façade's preferred render path. The
// façade takes any choice (it only records it), so there is no failure to
// report here.
void select_product_engine(const AppHandle& app) {
  if (auto player = app.state().get<engine::ZazevAdaduv>()) player->set_engine(engine::EngineKind::Engine);
}

// The engine's sink interface over the command layer's event sink.
class EngineEvents final : public engine::EventSink {
 public:
  explicit EngineEvents(std::shared_ptr<UiEventSink> sink) : sink_(std::move(sink)) {}
  void position(double position, double duration) override { sink_->position(position, duration); }
  void playing() override { sink_->playing(); }
  void paused() override { sink_->paused(); }
  void ended() override { sink_->ended(); }

 private:
  std::shared_ptr<UiEventSink> sink_;
};

// Gives the event sink to the player façade.
void give_event_sink_to_player(const AppHandle& app, const std::shared_ptr<UiEventSink>& sink) {
  if (auto player = app.state().get<engine::ZazevAdaduv>()) player->init(std::make_shared<EngineEvents>(sink));
}

// Probes the two Ogg/Opus samples in the resource folder and caches the
// result; without a resource folder the probe is skipped and runs on the
// first Ogg query instead.
void probe_ogg_capability(const AppHandle&) {
  if (auto dir = scan::ogg_capability::find_resource_dir()) {
    scan::ogg_capability::init_from_resource_dir(*dir);
  }
}

// Takes the routing lock and gives back the exclusive access the routing state
// records.
void release_exclusive_access_at_exit(const AppHandle& app) {
  auto prefs = app.state().get<playback::PlaybackPrefs>();
  if (!prefs) return;
  playback::RoutingGuard routing = playback::lock_routing_for_exit(*prefs);
  (void)playback::release_recorded_hog(*routing);
}

}  // namespace

Status setup(const AppHandle& app, const DataDirResolver& data_dir) {
  if (auto s = build_and_install_app_menu(app); !s) return s;

  select_product_engine(app);

  auto sink = std::make_shared<UiEventSink>(app);
  app.state().manage(sink);
  give_event_sink_to_player(app, sink);

  APP_HANDLE.set(app);
  // Only now: a media key pressed from here on finds the handle.
  nowplaying::kavro_np_register_commands(remote_cb);

  auto dir = data_dir();
  if (!dir) return err(fmt::format("no app_data_dir: {}", dir.error()));
  const std::string path = *dir + "/" + kLibraryDbName;
  auto opened = LibraryDb::open(path);
  if (!opened) return err(fmt::format("failed to open library db at {}: {}", path, opened.error()));
  std::shared_ptr<LibraryDb> db = std::move(opened).value();
  startup_mark("library open");
  // The page says what the user can do; every operation that meets the
  // damage tells it again, for a page that opens later.
  db->on_damage([events = app.emitter(), path] {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["path"] = path;
    events("library:damaged", payload);
  });

  // Each registered before the next is read.
  app.state().manage(EqPrefs::from_db(*db));
  app.state().manage(MultichPrefs::from_db(*db));
  app.state().manage(LfePrefs::from_db(*db));
  app.state().manage(CrossfeedPrefs::from_db(*db));
  app.state().manage(HeadTrackingPrefs::from_db(*db));
  {
    auto port = library::get_head_tracker_port(*db);
    install_head_tracker(head_tracker_port_from_setting(port ? *port : std::nullopt));
  }
  app.state().manage(db);
  install_online_services(app, db);

  probe_ogg_capability(app);
  start_folder_watcher(app, db);
  start_background_jobs_after(app, db, kBackgroundJobsGrace);
  return {};
}

void on_app_exit(const AppHandle& app, RunEvent event) {
  if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
  raise_cancel_flags();
  if (const auto* watcher = WATCH_MANAGER.get(); watcher != nullptr && *watcher) {
    (*watcher)->raise_stop_flag();
  }
  release_exclusive_access_at_exit(app);
  motion_bridge_stop();
  // Look-ups still waiting at a gate are dropped, not sent on the way out.
  if (auto online = app.state().get<online::OnlineServices>()) online->shutdown();
}

}  // namespace kavro::app
