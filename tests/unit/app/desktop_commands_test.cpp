// The menu bar's model and commands, the manual, the desktop helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/app/commands/commands.hpp"
#include "src/app/desktop/browser_host.hpp"
#include "src/app/desktop/manual.hpp"
#include "src/app/desktop/menus.hpp"
#include "src/app/desktop/native_host.hpp"
#include "src/common/text.hpp"
#include "tests/support/test_support.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

using testing::CommandLayer;
using window::MenuBar;
using window::MenuItem;
using window::MenuRole;

// Exercises the desktop side of the application without a desktop: the menu model, the manual's
// window, the external opener and the main window's controls. Most tests build a CommandLayer from
// a command table, register in its state the object the commands work on, call commands by name
// with JSON, then look at what came out. The effects are caught by recorders: a log of sent
// events, fake window hosts and a script standing in for the system's opener. Order matters, since
// a command called before its menu or window host is registered answers with an error, and some
// tests check just that.
const MenuItem* find_item(const MenuBar& bar, std::string_view id) {
  for (const auto& top : bar.menus) {
    for (const auto& item : top.children) {
      if (item.id == id) return &item;
    }
  }
  return nullptr;
}

// Looks only at the direct children and returns the first match, or null. The pointer aims into
// `menu`, so it is valid only while that menu lives unchanged.
const MenuItem* find_role(const MenuItem& menu, MenuRole role) {
  for (const auto& item : menu.children) {
    if (item.role == role) return &item;
  }
  return nullptr;
}

// Every event the application sends, in order.
struct EventLog {
  // The listener holds `this`, so the log must stay where it was built until it is destroyed. It
  // hears only events sent after this point.
  explicit EventLog(AppHandle& app) : app_(app) {
    id_ = app.events().listen([this](std::string_view name, const json& payload) {
      std::lock_guard lock(mutex);
      // The name arrives as a view, so it is copied into a string that can outlive the call.
      events.emplace_back(std::string(name), payload);
    });
  }
  // Runs before the members are destroyed, so the listener is unregistered while the mutex and the
  // list it uses still exist.
  ~EventLog() { app_.events().unlisten(id_); }
  // Hands over the events and leaves the list empty, so each call returns just what was sent since
  // the one before. Tests use this to tie events to a single step.
  std::vector<std::pair<std::string, json>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  // A reference, not a share in ownership: the application must outlive the log, which is why
  // tests declare the log after the layer.
  AppHandle& app_;
  uint64_t id_;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

TEST(Menus, LabelTablesByLanguageCode) {
  struct Case {
    std::string code;
    std::string about;
  };
  // Codes are matched whole and by case. "cn" gives the simplified and "zh" the traditional text,
  // while "zh-Hant", "ZH" and "eng" are not taken as near matches and fall back to English, as do
  // unsupported and empty codes.
  const std::vector<Case> cases = {
      {"cn", "关于 KAVRO Player Tolvane"},        {"zh", "關於 KAVRO Player Tolvane"},
      {"de", "Über KAVRO Player Tolvane"},        {"ja", "KAVRO Player Tolvane について"},
      {"ko", "KAVRO Player Tolvane에 관하여"},    {"es", "Acerca de KAVRO Player Tolvane"},
      {"fr", "À propos de KAVRO Player Tolvane"}, {"en", "About KAVRO Player Tolvane"},
      {"zh-Hant", "About KAVRO Player Tolvane"},  {"ZH", "About KAVRO Player Tolvane"},
      {"it", "About KAVRO Player Tolvane"},       {"", "About KAVRO Player Tolvane"},
      {"eng", "About KAVRO Player Tolvane"},      {"DE", "About KAVRO Player Tolvane"},
  };
  for (const auto& c : cases) {
    const MenuBar bar = menus::build_app_menu(c.code, false);
    // Stops the test on a wrong count, as the lines below index the menus directly.
    ASSERT_EQ(bar.menus.size(), 6u) << c.code;
    EXPECT_EQ(bar.menus[0].label, "KAVRO Player Tolvane") << c.code;
    const MenuItem* about = find_role(bar.menus[0], MenuRole::About);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->label, c.about) << c.code;
  }
  // Every table is whole, and the German texts keep their space before "…".
  for (const char* code : {"en", "es", "fr", "de", "ko", "ja", "cn", "zh"}) {
    for (const auto label : menus::menu_labels(code)) EXPECT_FALSE(label.empty()) << code;
  }
  // Label tables are read by position, so an entry inserted earlier in the tables would shift this
  // index and the others used in these tests.
  EXPECT_EQ(menus::menu_labels("de")[1], "Einstellungen …");
  EXPECT_EQ(menus::menu_labels("fr")[25], "Placer dans le Dock");
}

TEST(Menus, TreeHoldsTheOwnItemsWithTheirShortcuts) {
  // The second argument is the initial mark of the artwork-only item; here it starts unchecked.
  const MenuBar bar = menus::build_app_menu("en", false);
  struct Case {
    const char* id;
    const char* label;
    // An empty string means the item has no shortcut.
    const char* accelerator;
  };
  const std::vector<Case> cases = {
      {"kavro-menu-settings", "Settings…", "CmdOrCtrl+,"},
      {"kavro-menu-new-playlist", "New Playlist", "CmdOrCtrl+N"},
      {"kavro-menu-new-folder", "New Playlist Folder", "CmdOrCtrl+Shift+N"},
      {"kavro-menu-open-file", "Open File…", "CmdOrCtrl+O"},
      {"kavro-menu-import", "Add Folder to Library…", "CmdOrCtrl+Shift+O"},
      {"kavro-menu-undo", "Undo", "CmdOrCtrl+Z"},
      {"kavro-menu-redo", "Redo", "CmdOrCtrl+Shift+Z"},
      {"kavro-menu-toggle-mini", "Mini Player", ""},
      {"kavro-menu-goto-current", "Go to Current Song", "CmdOrCtrl+L"},
      {"kavro-menu-show-artwork-only", "Show Only Albums With Artwork", ""},
      {"kavro-menu-manual", "KAVRO Player Tolvane Manual", ""},
      {"kavro-menu-report-problem", "Report a Problem…", ""},
      {"kavro-menu-export-diagnostics", "Export Diagnostics…", ""},
  };
  for (const auto& c : cases) {
    const MenuItem* item = find_item(bar, c.id);
    ASSERT_NE(item, nullptr) << c.id;
    EXPECT_EQ(item->label, c.label);
    EXPECT_EQ(item->accelerator, c.accelerator) << c.id;
    // Compares two truths, so it fails both when the artwork-only item is not a check item and
    // when some other listed item is one.
    EXPECT_EQ(item->kind == MenuItem::Kind::Check,
              std::string(c.id) == "kavro-menu-show-artwork-only");
  }
  // Close Window sits in File and in Window under the same title.
  for (const char* code : {"en", "de", "zh"}) {
    const MenuBar b = menus::build_app_menu(code, false);
    // Menus are found by position: 1 is File and 4 is Window. Both items must carry label 11 of
    // the language's table.
    const MenuItem* in_file = find_role(b.menus[1], MenuRole::CloseWindow);
    const MenuItem* in_window = find_role(b.menus[4], MenuRole::CloseWindow);
    ASSERT_TRUE(in_file != nullptr && in_window != nullptr);
    EXPECT_EQ(in_file->label, in_window->label);
    EXPECT_EQ(in_file->label, menus::menu_labels(code)[11]);
  }
}

TEST(Menus, EachOwnItemSendsExactlyItsEvent) {
  // No command table is needed, since this test calls the router directly and uses the layer only
  // for its application and events.
  CommandLayer layer({});
  EventLog log(layer.app());
  // Most event names repeat the tail of the id, but two do not: toggle-mini loses its "menu-"
  // part, and show-artwork-only becomes toggle-artwork-only. The names therefore cannot all be
  // derived from the ids.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"kavro-menu-open-file", "kavro://menu-open-file"},
      {"kavro-menu-import", "kavro://menu-import"},
      {"kavro-menu-new-playlist", "kavro://menu-new-playlist"},
      {"kavro-menu-new-folder", "kavro://menu-new-folder"},
      {"kavro-menu-undo", "kavro://menu-undo"},
      {"kavro-menu-redo", "kavro://menu-redo"},
      {"kavro-menu-settings", "kavro://menu-settings"},
      {"kavro-menu-toggle-mini", "kavro://toggle-mini"},
      {"kavro-menu-goto-current", "kavro://menu-goto-current"},
      {"kavro-menu-show-artwork-only", "kavro://toggle-artwork-only"},
      {"kavro-menu-manual", "kavro://menu-manual"},
      {"kavro-menu-report-problem", "kavro://menu-report-problem"},
      {"kavro-menu-export-diagnostics", "kavro://menu-export-diagnostics"},
  };
  for (const auto& [id, event] : routes) {
    EXPECT_TRUE(menus::route_menu_event(layer.app(), id));
    // Emptying the log after each item makes the count below apply to this item alone.
    const auto sent = log.take();
    ASSERT_EQ(sent.size(), 1u) << id;
    EXPECT_EQ(sent[0].first, event);
    EXPECT_TRUE(sent[0].second.is_null());
  }
  // Near misses: a trailing space, other case, the bare prefix, standard actions. The router
  // returns false for them, and the log is checked once after the loop to show that none sent an
  // event.
  for (const char* other :
       {"", "kavro-menu-open-file ", "KAVRO-MENU-UNDO", "cut", "quit", "kavro-menu"}) {
    EXPECT_FALSE(menus::route_menu_event(layer.app(), other));
  }
  EXPECT_TRUE(log.take().empty());
}

TEST(Menus, LocaleChangeKeepsTheArtworkOnlyMark) {
  CommandLayer layer({commands::desktop_commands()});
  // Before start-up installed a menu.
  auto r = layer.call("set_artwork_only_checked", json{{"checked", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "app menu is not set");

  // The test keeps its own share of the menu that the commands find in the state, so it can
  // inspect the very object they change.
  auto menu = std::make_shared<menus::AppMenu>();
  layer.app().state().manage(menu);
  std::vector<std::pair<std::string, bool>> rendered_checks;
  int rendered_menus = 0;
  // Set before the first install so that this one is counted too. The total of 3 below is the
  // install here plus the changes to "de" and "zh-Hant"; setting a mark does not render the menu
  // again.
  menu->set_renderer(
      {.show = [&](const MenuBar&) { ++rendered_menus; },
       .set_checked = [&](std::string_view id, bool on) { rendered_checks.emplace_back(id, on); }});
  menu->install(menus::build_app_menu("en", false));
  EventLog log(layer.app());

  ASSERT_TRUE(layer.call("set_artwork_only_checked", json{{"checked", true}}).ok());
  ASSERT_TRUE(layer.call("set_menu_locale", json{{"locale", "de"}}).ok());
  auto installed = menu->installed();
  ASSERT_TRUE(installed);
  // The German model was built after the mark was set, so a checked item here means the mark was
  // carried over from the menu it replaced.
  const MenuItem* check = find_item(*installed, menus::kArtworkOnlyId);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->label, "Nur Alben mit Cover anzeigen");
  EXPECT_TRUE(check->checked);
  EXPECT_EQ(installed->menus[0].label, "KAVRO Player Tolvane");

  ASSERT_TRUE(layer.call("set_artwork_only_checked", json{{"checked", false}}).ok());
  ASSERT_TRUE(layer.call("set_menu_locale", json{{"locale", "zh-Hant"}}).ok());
  // Read again because a language change installs a new model; `installed` still refers to the
  // German one until then. "zh-Hant" is no menu code, so the labels turn English.
  installed = menu->installed();
  EXPECT_EQ(find_item(*installed, menus::kArtworkOnlyId)->label, "Show Only Albums With Artwork");
  EXPECT_FALSE(find_item(*installed, menus::kArtworkOnlyId)->checked);

  // The renderer saw every menu and every mark; no event went to the pages.
  EXPECT_EQ(rendered_menus, 3);
  // One entry for each of the two mark commands. A mark carried over by a language change travels
  // inside the new menu and is not reported separately.
  const std::vector<std::pair<std::string, bool>> want = {{"kavro-menu-show-artwork-only", true},
                                                          {"kavro-menu-show-artwork-only", false}};
  EXPECT_EQ(rendered_checks, want);
  EXPECT_TRUE(log.take().empty());

  // A mark the user set in the rendered menu survives the next language.
  menu->note_checked(menus::kArtworkOnlyId, true);
  // The last command left the mark off, so only the note_checked call above can make it true after
  // this change.
  ASSERT_TRUE(layer.call("set_menu_locale", json{{"locale", "ja"}}).ok());
  EXPECT_TRUE(find_item(*menu->installed(), menus::kArtworkOnlyId)->checked);
}

TEST(Menus, PageMenuReadsTheInstalledModelAndRoutesItsChoices) {
  CommandLayer layer({commands::desktop_commands()});
  // Without a menu in the state the model is an error, not an empty list, so the page can tell the
  // two apart.
  auto none = layer.call("app_menu_model");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "app menu is not set");

  auto menu = std::make_shared<menus::AppMenu>();
  layer.app().state().manage(menu);
  menu->install(menus::build_app_menu("fr", true));
  auto model = layer.call("app_menu_model");
  ASSERT_TRUE(model.ok()) << model.error();
  // Refers into the reply held by `model`, which has to stay alive and unchanged while these
  // checks read it.
  const json& menus_json = (*model)["menus"];
  ASSERT_EQ(menus_json.size(), 6u);
  EXPECT_EQ(menus_json[0]["label"], "KAVRO Player Tolvane");
  EXPECT_EQ(menus_json[0]["kind"], "submenu");
  // Standard items are known by their role and have a null id; the application's own items, such
  // as Settings below, have an id and a null role. A page can tell by this which kind it got.
  EXPECT_EQ(menus_json[0]["items"][0]["role"], "about");
  EXPECT_TRUE(menus_json[0]["items"][0]["id"].is_null());
  EXPECT_EQ(menus_json[0]["items"][1]["kind"], "separator");
  const json& settings = menus_json[0]["items"][2];
  EXPECT_EQ(settings["id"], "kavro-menu-settings");
  EXPECT_EQ(settings["label"], "Réglages…");
  EXPECT_EQ(settings["accelerator"], "CmdOrCtrl+,");
  EXPECT_TRUE(settings["role"].is_null());
  const json& view = menus_json[3];
  EXPECT_EQ(view["label"], "Présentation");
  EXPECT_EQ(view["items"][2]["kind"], "check");
  EXPECT_EQ(view["items"][2]["checked"], true);
  // A missing shortcut is null in the JSON, whereas the C++ model holds an empty string.
  EXPECT_TRUE(view["items"][0]["accelerator"].is_null());

  // A later mark shows in the next read.
  ASSERT_TRUE(layer.call("set_artwork_only_checked", json{{"checked", false}}).ok());
  EXPECT_EQ((*layer.call("app_menu_model"))["menus"][3]["items"][2]["checked"], false);

  // Created only now, so nothing from the calls above can count among the events expected below.
  EventLog log(layer.app());
  ASSERT_TRUE(layer.call("app_menu_activate", json{{"id", "kavro-menu-toggle-mini"}}).ok());
  ASSERT_TRUE(layer.call("app_menu_activate", json{{"id", "kavro-menu-show-artwork-only"}}).ok());
  // Standard items and unknown ids are accepted and send nothing.
  for (const char* other : {"", "cut", "kavro-menu-undo ", "KAVRO-MENU-UNDO"})
    ASSERT_TRUE(layer.call("app_menu_activate", json{{"id", other}}).ok());
  const auto sent = log.take();
  // Six activations succeeded but only the first two sent anything, so success alone does not tell
  // the page that an id was known.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "kavro://toggle-mini");
  EXPECT_EQ(sent[1].first, "kavro://toggle-artwork-only");
  EXPECT_TRUE(sent[1].second.is_null());
  // Choosing the check item in the page leaves the mark to the page's answer.
  EXPECT_FALSE(menu->artwork_only_mark());
}

TEST(Menus, ArtworkOnlyItemMissingOrNotACheckItem) {
  menus::AppMenu menu;
  // Built with the mark on and kept untouched; the two damaged menus below are made from copies of
  // it.
  MenuBar bar = menus::build_app_menu("en", true);
  // Not a check item: the first one found decides.
  MenuBar plain = bar;
  for (auto& top : plain.menus) {
    for (auto& item : top.children) {
      if (item.id == menus::kArtworkOnlyId) item.kind = MenuItem::Kind::Action;
    }
  }
  menu.install(plain);
  auto s = menu.set_artwork_only_checked(true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "menu item kavro-menu-show-artwork-only exists but is not a check item");
  // Only the item's kind was changed, after the menu was built with the mark on. The mark still
  // reads false, since it counts only on a check item.
  EXPECT_FALSE(menu.artwork_only_mark());

  MenuBar without = bar;
  // Removes every child that has an id, the artwork-only item among them, and leaves those without
  // one. The search then finds nothing and gives a different error from the wrong-kind case.
  for (auto& top : without.menus)
    std::erase_if(top.children, [](const MenuItem& i) { return !i.id.empty(); });
  menu.install(without);
  s = menu.set_artwork_only_checked(true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "check menu item kavro-menu-show-artwork-only not found in any submenu");

  menu.install(bar);
  // The intact menu brings its own mark along: neither failed call above nor the two menus before
  // it left anything behind.
  EXPECT_TRUE(menu.artwork_only_mark());
}

// ---- manual ----

class FakeWindows final : public WindowHost {
 public:
  // Answers whether there was a window to bring to the front; false tells the caller to open one.
  // Requests are counted even when nothing is open.
  Result<bool> focus_manual() override {
    ++focus_requests;
    return open;
  }
  // Keeps the whole request for inspection and sets `open`, so that the next focus request
  // succeeds as it would with a real window.
  Status open_manual(const ManualWindowRequest& request) override {
    opened.push_back(request);
    open = true;
    return {};
  }
  bool open = false;
  int focus_requests = 0;
  std::vector<ManualWindowRequest> opened;
};

// The manuals as they lie in the source tree, not made-up ones, so a missing translation fails the
// test.
std::filesystem::path source_resources() {
  return std::filesystem::path(KAVRO_SOURCE_ROOT) / "resources";
}

TEST(Manual, LanguageChoiceAndViewerConfiguration) {
  // The manual has its own codes, distinct from the menu's: "cn" and "zh" select Chinese menus but
  // an English manual, which knows only "zh-Hans" and "zh-Hant". Case counts here too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ja", "ja"}, {"zh-Hans", "zh-Hans"}, {"zh-Hant", "zh-Hant"}, {"de", "de"}, {"cn", "en"},
      {"zh", "en"}, {"EN", "en"},           {"pt", "en"},           {"", "en"},   {"zh-hant", "en"},
  };
  for (const auto& [asked, chosen] : cases)
    EXPECT_EQ(manual::manual_language(asked), chosen) << asked;
  // The title stays English whatever the language, and the text comparison also fixes the order of
  // the keys.
  EXPECT_EQ(manual::viewer_config("de"),
            R"({"lang":"de","product":"kavro-player","title":"KAVRO Player Tolvane Manual"})");
  // The text goes in as base64 between single quotes, an alphabet without quotes or backslashes,
  // so it needs no escaping; QQ== is the letter A. The configuration goes in as a bare object
  // literal. Rendering waits until the viewer's document has been parsed.
  EXPECT_EQ(
      manual::init_script("QQ==", "{}"),
      "window.addEventListener('DOMContentLoaded',function(){renderBase64Markdown('QQ==',{});});");
}

TEST(Manual, EveryLanguageShipsItsText) {
  for (const char* lang : {"en", "ja", "ko", "de", "fr", "es", "zh-Hans", "zh-Hant"}) {
    auto request = manual::make_request(source_resources(), lang);
    ASSERT_TRUE(request.ok()) << lang << ": " << request.error();
    EXPECT_EQ(request->lang, lang);
    const std::string text =
        test::read_file(source_resources() / "manual" / (std::string(lang) + ".md"));
    // The quotes on both sides are part of the search, so the script has to hold the whole encoded
    // text and not merely begin with it.
    EXPECT_NE(request->init_script.find("'" + text::base64(text) + "'"), std::string::npos) << lang;
    EXPECT_NE(request->init_script.find(manual::viewer_config(lang)), std::string::npos);
    EXPECT_TRUE(request->viewer_url.starts_with("file:///")) << request->viewer_url;
    EXPECT_TRUE(request->viewer_url.ends_with("/manual/viewer.html"));
  }
}

TEST(Manual, OpensOnceThenOnlyFocusesAndReportsAMissingText) {
  test::TempDir dir;
  // Only the English text and the viewer are written, so any other language that is actually read
  // from this folder must fail.
  std::filesystem::create_directories(dir.path() / "manual");
  test::write_file(dir.path() / "manual" / "en.md", "# Hello\n");
  test::write_file(dir.path() / "manual" / "viewer.html", "<html><head></head></html>");
  FakeWindows windows;

  // Korean is asked for but missing: nothing opens, the path is named.
  auto s = manual::open_manual(windows, dir.path(), "ko");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "failed to read " + (dir.path() / "manual" / "ko.md").string() +
                           ": No such file or directory");
  EXPECT_TRUE(windows.opened.empty());

  // "cn" is not a manual language and falls back to English, whose text exists. "ko" above is one,
  // so its missing file is an error and not a reason to fall back.
  ASSERT_TRUE(manual::open_manual(windows, dir.path(), "cn").ok());
  ASSERT_EQ(windows.opened.size(), 1u);
  EXPECT_EQ(windows.opened[0].lang, "en");
  EXPECT_NE(windows.opened[0].init_script.find(R"({"lang":"en",)"), std::string::npos);
  // Open already: only brought to the front, in its first language.
  ASSERT_TRUE(manual::open_manual(windows, dir.path(), "zh-Hant").ok());
  // "zh-Hant" has no text in this folder and still succeeded: with a window open, no text is
  // needed.
  EXPECT_EQ(windows.opened.size(), 1u);
  // One request for each of the three calls, the failed Korean one included, so an open window is
  // looked for before the text is read.
  EXPECT_EQ(windows.focus_requests, 3);
}

TEST(Manual, BrowserPageCarriesTheScriptAndTheViewerFolder) {
  ManualWindowRequest request;
  request.viewer_url = "file:///usr/share/kavro/resources/manual/viewer.html";
  request.init_script = "window.x=1;";
  // The head tag has an attribute here, so the insertion point cannot be found by looking for a
  // bare tag.
  const std::string page =
      browser_manual_page("<html><head lang=\"en\"><title>t</title></head></html>", request);
  // Both additions come directly after the opening head tag, ahead of the page's own content. The
  // base is the viewer's folder with its closing slash, so relative links in the page resolve
  // there.
  EXPECT_EQ(page,
            "<html><head lang=\"en\">\n<base href=\"file:///usr/share/kavro/resources/manual/\">\n"
            "<script>window.x=1;</script>\n<title>t</title></head></html>");
}

// ---- openers ----

// An opener on PATH that records its arguments, one call per line.
class FakeOpener {
 public:
  // Puts the temporary folder in front of the old PATH, so the script written below is found
  // before any installed opener while other programs stay reachable.
  FakeOpener() : path_env_("PATH", (dir_.path().string() + ":" + std::getenv("PATH"))) {
    // The script joins its arguments with spaces and ends the line with a bar, so an unexpected
    // extra argument or trailing space would show in the comparison.
    const auto script = dir_.path() / "xdg-open";
    // One line per call in one write, so that openers running side by side
    // cannot mix their lines.
    test::write_file(script, "#!/bin/sh\nprintf '%s|\\n' \"$*\" >> \"" + log_path() + "\"\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string log_path() const { return dir_.file("calls"); }
  // The calls once `count` have arrived (or what came within 5 s).
  std::vector<std::string> calls(size_t count) const {
    // Openers run on their own and may write after the command has returned, so the file is
    // polled: 500 rounds of 10 ms make the 5 s. More than `count` lines are returned if they are
    // there, which lets callers notice surplus calls.
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i) {
      // Each round reads the file from its start, so the lines of the round before must go first.
      // Until the first opener writes, the file does not exist and the round yields nothing.
      out.clear();
      std::ifstream in(log_path());
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

 private:
  // Declared before path_env_, whose initialiser needs the folder's path; members are destroyed in
  // reverse, so the folder also outlasts the changed PATH.
  test::TempDir dir_;
  test::ScopedEnv path_env_;
};

// Children of this process that ended and were never waited for.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries of /proc that are not processes give no such line and are skipped, as is a process
    // that ends during the scan.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The program's name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is taken. In "123 (sh) Z 45" it is at 7, the state at 9 and the
    // parent's id from 11.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    // State Z is a process that has ended but not been waited for; the parent's id keeps other
    // programs' zombies out of the count.
    if (state == 'Z' && ppid == ::getpid()) ++zombies;
  }
  return zombies;
}

// Waits up to 200 rounds of 10 ms, 2 s in all, because a child may be reaped a little after it
// ends. Ask only once the openers are known to have started: before that, zero proves nothing.
bool no_zombies_soon() {
  for (int i = 0; i < 200; ++i) {
    if (zombie_children() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DesktopHelpers, DonationUrlOnlyExactlyTheOneAddress) {
  FakeOpener opener;
  CommandLayer layer({commands::desktop_commands()});
  const std::string url(commands::kDonationUrl);
  EXPECT_EQ(url.size(), 40u);
  // Surrounding blanks are dropped before the comparison, among them the ideographic and the
  // no-break space, so trimming has to know Unicode and not only ASCII.
  for (const std::string& accepted :
       {url, "  " + url + "\n", "\t" + url + "\u3000", "\u00a0" + url}) {
    auto r = layer.call("open_donation_url", json{{"url", accepted}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  }
  // Each pair is what is asked and what the error quotes. They differ in the fourth, where the
  // quoted text is already trimmed. A changed scheme, a closing slash, a capital in the host or a
  // query is enough for refusal.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://ko-fi.com/kavro_tolvane_measures", "http://ko-fi.com/kavro_tolvane_measures"},
      {url + "/", url + "/"},
      {"https://Ko-fi.com/kavro_tolvane_measures", "https://Ko-fi.com/kavro_tolvane_measures"},
      {" " + url + "?x=1 ", url + "?x=1"},
      {"", ""},
  };
  for (const auto& [asked, quoted] : refused) {
    auto r = layer.call("open_donation_url", json{{"url", asked}});
    ASSERT_FALSE(r.ok()) << asked;
    EXPECT_EQ(r.error(), "refusing to open non-whitelisted URL: " + quoted);
  }
  // Four addresses were accepted above. The log is read after the refused ones have been tried as
  // well, and each line must be the trimmed address alone.
  const auto calls = opener.calls(4);
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c, url + "|");
  EXPECT_TRUE(no_zombies_soon());
}

TEST(DesktopHelpers, RevealFallsBackToTheFolderAsAFileUri) {
  FakeOpener opener;
  // No session bus: no file manager to ask.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavro-test-bus");
  CommandLayer layer({commands::desktop_commands()});
  test::TempDir dir;
  // A leading dash, a space and a percent sign in one name. In the file URI the space becomes %20
  // and the percent sign %25, and the dash no longer stands at the start of the argument.
  const std::string odd = (dir.path() / "-n a%b").string();
  std::filesystem::create_directories(odd);
  // song.flac is never created; what gets opened is the folder that would contain it.
  ASSERT_TRUE(layer.call("reveal_in_finder", json{{"path", odd + "/song.flac"}}).ok());
  // A path that does not exist is not checked.
  ASSERT_TRUE(layer.call("reveal_in_finder", json{{"path", "/no/such/dir/track.flac"}}).ok());
  // The openers run side by side: their order is theirs.
  auto calls = opener.calls(2);
  std::sort(calls.begin(), calls.end());
  std::vector<std::string> want = {"file://" + dir.path().string() + "/-n%20a%25b|",
                                   "file:///no/such/dir|"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, want);
  // Only absolute paths are accepted, so a text that looks like an option ends in an error.
  auto r = layer.call("reveal_in_finder", json{{"path", "-rf"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to reveal in Finder: not an absolute path: -rf");
  EXPECT_TRUE(no_zombies_soon());
}

// ---- the main window's size and stacking ----

class FakeMainWindow final : public WindowHost {
 public:
  Result<bool> focus_manual() override { return false; }
  Status open_manual(const ManualWindowRequest&) override { return {}; }
  Result<MainWindowGeometry> main_window_geometry() override {
    // The scale is deliberately not 1, so a size divided or multiplied by it on its way to the
    // page would be noticed.
    return MainWindowGeometry{2560, 1640, 2.0};
  }
  Status set_main_window_size(int width, int height) override {
    calls.push_back(fmt::format("size {}x{}", width, height));
    return {};
  }
  Status set_main_window_resizable(bool on) override {
    calls.push_back(fmt::format("resizable {}", on));
    return {};
  }
  Status set_main_window_always_on_top(bool on) override {
    // Refuses before recording, so `calls` lists only what was carried out.
    if (refuse_on_top) return err("the window manager refused");
    calls.push_back(fmt::format("on top {}", on));
    return {};
  }
  bool refuse_on_top = false;
  std::vector<std::string> calls;
};

TEST(WindowCommands, ReachTheMainWindowOnlyWhereThereIsOne) {
  CommandLayer layer({commands::desktop_commands()});
  // The arguments are all valid, so an error in the rounds below can only come from the missing
  // window.
  const std::vector<std::pair<std::string, json>> calls = {
      {"window_outer_size", json::object()},
      {"window_scale_factor", json::object()},
      {"window_set_size", json{{"width", 420}, {"height", 164}}},
      {"window_set_resizable", json{{"resizable", false}}},
      {"window_set_always_on_top", json{{"alwaysOnTop", true}}},
  };
  // A page in a browser tab (no host, or the browser's stand-in) has no window.
  for (int round = 0; round < 2; ++round) {
    // Round 0 has no host in the state at all, round 1 the browser's; the page must get the same
    // error from both.
    if (round == 1) {
      layer.app().state().manage(
          std::shared_ptr<WindowHost>(std::make_shared<BrowserWindowHost>(layer.app())));
    }
    for (const auto& [name, args] : calls) {
      auto r = layer.call(name, args);
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error(), kNoWindowOfItsOwn) << name;
    }
  }

  CommandLayer native({commands::desktop_commands()});
  auto host = std::make_shared<FakeMainWindow>();
  // Converted to a pointer to the interface, so that the state receives that type and not the
  // fake's own. `host` remains for reading the recorded calls.
  native.app().state().manage(std::shared_ptr<WindowHost>(host));
  auto size = native.call("window_outer_size");
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(*size, (json{{"width", 2560}, {"height", 1640}}));
  EXPECT_EQ(*native.call("window_scale_factor"), json(2.0));
  // Sizes may arrive with fractions and are rounded to the nearest whole number: 419.6 becomes
  // 420, where cutting off would give 419.
  ASSERT_TRUE(native.call("window_set_size", json{{"width", 419.6}, {"height", 164}}).ok());
  ASSERT_TRUE(native.call("window_set_resizable", json{{"resizable", false}}).ok());
  ASSERT_TRUE(native.call("window_set_always_on_top", json{{"alwaysOnTop", true}}).ok());
  EXPECT_EQ(host->calls,
            (std::vector<std::string>{"size 420x164", "resizable false", "on top true"}));

  // Emptied so that the check after the loop shows that no bad size reached the window.
  host->calls.clear();
  // One bad side is enough for refusal. 1e9 would still fit an int, so the upper bound lies below
  // the type's own. NaN compares false with everything, so a test such as `h <= 0` alone would let
  // it through.
  for (const auto& [w, h] : std::vector<std::pair<double, double>>{
           {0, 164}, {420, -1}, {1e9, 164}, {420, std::numeric_limits<double>::quiet_NaN()}}) {
    auto r = native.call("window_set_size", json{{"width", w}, {"height", h}});
    EXPECT_FALSE(r.ok()) << w << "x" << h;
  }
  EXPECT_TRUE(host->calls.empty());
  host->refuse_on_top = true;
  auto refused = native.call("window_set_always_on_top", json{{"alwaysOnTop", true}});
  ASSERT_FALSE(refused.ok());
  // The host's own error text reaches the page unchanged.
  EXPECT_EQ(refused.error(), "the window manager refused");
}

TEST(DesktopHelpers, AppStatusAndExternalLinks) {
  CommandLayer layer({commands::desktop_commands()});
  auto r = layer.call("app_status");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "kavro-player-ready");
  EXPECT_TRUE(external_link_allowed("mailto:support@example.org?subject=x"));
  EXPECT_TRUE(external_link_allowed("https://kavro.brelham.com/help"));
  // The host is compared whole: one that merely begins with the allowed name is refused. The right
  // host over plain http is refused too, and so are local files.
  EXPECT_FALSE(external_link_allowed("https://kavro.brelham.com.evil.example/"));
  EXPECT_FALSE(external_link_allowed("http://kavro.brelham.com/"));
  EXPECT_FALSE(external_link_allowed("file:///etc/passwd"));
}

}  // namespace
}  // namespace kavro::app
