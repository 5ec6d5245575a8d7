/*
 * Builds the menu bar as a tree of items from a table of labels, keeps the installed copy, and
 * turns the ids of chosen items into events for the pages. The label tables are tied to the
 * builder by position alone, and the routes to the items by id text. AppMenu holds the installed
 * tree and the renderer under one mutex; each change is made under the lock, and the renderer is
 * then called from copies after it is released. A change of language builds a new tree, so the
 * artwork-only mark is read from the old one first.
 */
#include "src/app/desktop/menus.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavro::app::menus {

namespace {

using window::MenuBar;
using window::MenuItem;
using window::MenuRole;
using Kind = MenuItem::Kind;

// Slots: 0 About, 1 Settings, 2 Services, 3 Hide, 4 Hide Others, 5 Quit,
// 6 File, 7 New Playlist, 8 New Playlist Folder, 9 Open File, 10 Add Folder,
// 11 Close Window, 12 Edit, 13 Undo, 14 Redo, 15 Cut, 16 Copy, 17 Paste,
// 18 Select All, 19 View, 20 Mini Player, 21 Go to Current Song,
// 22 artwork only, 23 Enter Full Screen, 24 Window, 25 Minimize, 26 Zoom,
// 27 Help, 28 Manual, 29 Report a Problem, 30 Export Diagnostics.
constexpr LabelTable kEnglish = {
    "About KAVRO Player Tolvane",
    "Settings…",
    "Services",
    "Hide KAVRO Player Tolvane",
    "Hide Others",
    "Quit KAVRO Player Tolvane",
    "File",
    "New Playlist",
    "New Playlist Folder",
    "Open File…",
    "Add Folder to Library…",
    "Close Window",
    "Edit",
    "Undo",
    "Redo",
    "Cut",
    "Copy",
    "Paste",
    "Select All",
    "View",
    "Mini Player",
    "Go to Current Song",
    "Show Only Albums With Artwork",
    "Enter Full Screen",
    "Window",
    "Minimize",
    "Zoom",
    "Help",
    "KAVRO Player Tolvane Manual",
    "Report a Problem…",
    "Export Diagnostics…",
};

// Each translation must keep the slot order of the English table, since build_app_menu picks
// labels by number. A string left out in the middle moves all later labels up by one, and the
// array still compiles, with an empty view in its last slot.
constexpr LabelTable kSpanish = {
    "Acerca de KAVRO Player Tolvane",
    "Ajustes…",
    "Servicios",
    "Ocultar KAVRO Player Tolvane",
    "Ocultar otros",
    "Salir de KAVRO Player Tolvane",
    "Archivo",
    "Nueva lista de reproducción",
    "Nueva carpeta de listas",
    "Abrir archivo…",
    "Añadir carpeta a la biblioteca…",
    "Cerrar ventana",
    "Edición",
    "Deshacer",
    "Rehacer",
    "Cortar",
    "Copiar",
    "Pegar",
    "Seleccionar todo",
    "Visualización",
    "Mini Player",
    "Ir a la canción actual",
    "Mostrar solo álbumes con portada",
    "Entrar en pantalla completa",
    "Ventana",
    "Minimizar",
    "Zoom",
    "Ayuda",
    "Manual de KAVRO Player Tolvane",
    "Informar de un problema…",
    "Exportar diagnóstico…",
};

constexpr LabelTable kFrench = {
    "À propos de KAVRO Player Tolvane",
    "Réglages…",
    "Services",
    "Masquer KAVRO Player Tolvane",
    "Masquer les autres",
    "Quitter KAVRO Player Tolvane",
    "Fichier",
    "Nouvelle liste de lecture",
    "Nouveau dossier de listes",
    "Ouvrir un fichier…",
    "Ajouter un dossier à la bibliothèque…",
    "Fermer la fenêtre",
    "Édition",
    "Annuler",
    "Rétablir",
    "Couper",
    "Copier",
    "Coller",
    "Tout sélectionner",
    "Présentation",
    "Mini Player",
    "Aller au morceau en cours",
    "Afficher uniquement les albums avec pochette",
    "Passer en mode plein écran",
    "Fenêtre",
    "Placer dans le Dock",
    "Réduire/agrandir",
    "Aide",
    "Manuel de KAVRO Player Tolvane",
    "Signaler un problème…",
    "Exporter les diagnostics…",
};

constexpr LabelTable kGerman = {
    "Über KAVRO Player Tolvane",
    "Einstellungen …",
    "Dienste",
    "KAVRO Player Tolvane ausblenden",
    "Andere ausblenden",
    "KAVRO Player Tolvane beenden",
    "Ablage",
    "Neue Wiedergabeliste",
    "Neuer Wiedergabelisten-Ordner",
    "Datei öffnen …",
    "Ordner zur Mediathek hinzufügen …",
    "Fenster schließen",
    "Bearbeiten",
    "Widerrufen",
    "Wiederholen",
    "Ausschneiden",
    "Kopieren",
    "Einsetzen",
    "Alles auswählen",
    "Darstellung",
    "Mini Player",
    "Zum aktuellen Titel",
    "Nur Alben mit Cover anzeigen",
    "Vollbildmodus aktivieren",
    "Fenster",
    "Im Dock ablegen",
    "Zoomen",
    "Hilfe",
    "KAVRO Player Tolvane Handbuch",
    "Problem melden …",
    "Diagnosedaten exportieren …",
};

constexpr LabelTable kKorean = {
    "KAVRO Player Tolvane에 관하여",
    "설정…",
    "서비스",
    "KAVRO Player Tolvane 가리기",
    "기타 가리기",
    "KAVRO Player Tolvane 종료",
    "파일",
    "새 재생목록",
    "새 재생목록 폴더",
    "파일 열기…",
    "보관함에 폴더 추가…",
    "윈도우 닫기",
    "편집",
    "실행 취소",
    "실행 복귀",
    "오려두기",
    "복사하기",
    "붙여넣기",
    "전체 선택",
    "보기",
    "Mini Player",
    "현재 곡으로 이동",
    "아트워크가 있는 앨범만 보기",
    "전체 화면 시작",
    "윈도우",
    "최소화",
    "확대/축소",
    "도움말",
    "KAVRO Player Tolvane 설명서",
    "문제 신고…",
    "진단 정보 내보내기…",
};

constexpr LabelTable kJapanese = {
    "KAVRO Player Tolvane について",
    "設定…",
    "サービス",
    "KAVRO Player Tolvane を隠す",
    "ほかを隠す",
    "KAVRO Player Tolvane を終了",
    "ファイル",
    "新規プレイリスト",
    "新規プレイリストフォルダ",
    "ファイルを開く…",
    "フォルダをライブラリに追加…",
    "ウインドウを閉じる",
    "編集",
    "取り消す",
    "やり直す",
    "カット",
    "コピー",
    "ペースト",
    "すべてを選択",
    "表示",
    "Mini Player",
    "再生中の曲へ移動",
    "アートワークのあるアルバムのみ表示",
    "フルスクリーンにする",
    "ウインドウ",
    "しまう",
    "拡大/縮小",
    "ヘルプ",
    "KAVRO Player Tolvane マニュアル",
    "問題を報告…",
    "診断情報を書き出す…",
};

constexpr LabelTable kSimplifiedChinese = {
    "关于 KAVRO Player Tolvane",
    "设置…",
    "服务",
    "隐藏 KAVRO Player Tolvane",
    "隐藏其他",
    "退出 KAVRO Player Tolvane",
    "文件",
    "新建播放列表",
    "新建播放列表文件夹",
    "打开文件…",
    "添加文件夹到资料库…",
    "关闭窗口",
    "编辑",
    "撤销",
    "重做",
    "剪切",
    "拷贝",
    "粘贴",
    "全选",
    "显示",
    "Mini Player",
    "前往当前播放的歌曲",
    "只显示有封面的专辑",
    "进入全屏幕",
    "窗口",
    "最小化",
    "缩放",
    "帮助",
    "KAVRO Player Tolvane 使用手册",
    "报告问题…",
    "导出诊断数据…",
};

constexpr LabelTable kTraditionalChinese = {
    "關於 KAVRO Player Tolvane",
    "設定…",
    "服務",
    "隱藏 KAVRO Player Tolvane",
    "隱藏其他",
    "結束 KAVRO Player Tolvane",
    "檔案",
    "新增播放清單",
    "新增播放清單資料夾",
    "開啟檔案…",
    "加入資料夾到資料庫…",
    "關閉視窗",
    "編輯",
    "還原",
    "重做",
    "剪下",
    "拷貝",
    "貼上",
    "全選",
    "顯示方式",
    "Mini Player",
    "前往目前播放的歌曲",
    "只顯示有封面的專輯",
    "進入全螢幕",
    "視窗",
    "縮到最小",
    "縮放",
    "輔助說明",
    "KAVRO Player Tolvane 使用手冊",
    "回報問題…",
    "匯出診斷資料…",
};

// Pairs the id of one of the application's own items with the event it sends. Both are views of
// literals, so the table needs no set-up at run time.
struct EventRoute {
  std::string_view id;
  std::string_view event;
};

constexpr EventRoute kRoutes[] = {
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

MenuItem separator() {
  MenuItem item;
  item.kind = Kind::Separator;
  return item;
}

// An item the application handles itself: its id leads to an event through kRoutes. Kind and role
// keep the defaults of MenuItem, and an empty accelerator means no shortcut, which item_json
// writes as null.
MenuItem own(std::string_view id, std::string_view label, std::string_view accelerator = {}) {
  MenuItem item;
  item.id = std::string(id);
  item.label = std::string(label);
  item.accelerator = std::string(accelerator);
  return item;
}

// An item known by its role instead of an id. No id is set, so menu_event_for finds no route for
// it and no event goes to the pages.
MenuItem standard(MenuRole role, std::string_view label) {
  MenuItem item;
  item.role = role;
  item.label = std::string(label);
  return item;
}

MenuItem submenu(std::string_view title, std::vector<MenuItem> children) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.label = std::string(title);
  item.children = std::move(children);
  return item;
}

// The first item `id` in the top-level submenus' own items, in order.
template <class Bar>
auto* find_in_submenus(Bar& bar, std::string_view id) {
  using Item = std::conditional_t<std::is_const_v<Bar>, const MenuItem, MenuItem>;
  // Looks one level down only: an item placed inside a nested submenu would not be found, and
  // neither would one standing directly in the bar.
  for (auto& top : bar.menus) {
    if (top.kind != Kind::Submenu) continue;
    for (auto& item : top.children) {
      // The id alone decides, so callers check the kind themselves before they touch the mark. The
      // cast gives each return the same pointer type, which the deduced `auto*` needs.
      if (item.id == id) return static_cast<Item*>(&item);
    }
  }
  return static_cast<Item*>(nullptr);
}

}  // namespace

// The codes differ from the manual's language tags: "cn" selects Simplified Chinese here, while
// "zh-Hans" falls through to English. The tables are constants of the program, so the returned
// reference stays valid.
const LabelTable& menu_labels(std::string_view code) {
  if (code == "es") return kSpanish;
  if (code == "fr") return kFrench;
  if (code == "de") return kGerman;
  if (code == "ko") return kKorean;
  if (code == "ja") return kJapanese;
  if (code == "cn") return kSimplifiedChinese;
  if (code == "zh") return kTraditionalChinese;
  return kEnglish;
}

// The numbers into `l` are the slots listed above the English table; a new item needs a new slot
// in every table and a larger kLabelSlots. Undo and Redo are items of our own, so they reach the
// pages as events, while Cut, Copy, Paste and Select All are left to their roles.
MenuBar build_app_menu(std::string_view code, bool artwork_only) {
  const LabelTable& l = menu_labels(code);
  // Made ahead of the tree because own() sets neither the check kind nor the mark; it is moved
  // into the View submenu below. Without Kind::Check, artwork_only_mark would pass over it and
  // set_artwork_only_checked would fail.
  MenuItem artwork = own(kArtworkOnlyId, l[22]);
  artwork.kind = Kind::Check;
  artwork.checked = artwork_only;
  MenuBar bar;
  bar.menus = {
      submenu(kAppMenuTitle,
              {
                  standard(MenuRole::About, l[0]),
                  separator(),
                  own("kavro-menu-settings", l[1], "CmdOrCtrl+,"),
                  separator(),
                  standard(MenuRole::Services, l[2]),
                  separator(),
                  standard(MenuRole::Hide, l[3]),
                  standard(MenuRole::HideOthers, l[4]),
                  separator(),
                  standard(MenuRole::Quit, l[5]),
              }),
      submenu(l[6],
              {
                  own("kavro-menu-new-playlist", l[7], "CmdOrCtrl+N"),
                  own("kavro-menu-new-folder", l[8], "CmdOrCtrl+Shift+N"),
                  separator(),
                  own("kavro-menu-open-file", l[9], "CmdOrCtrl+O"),
                  own("kavro-menu-import", l[10], "CmdOrCtrl+Shift+O"),
                  separator(),
                  standard(MenuRole::CloseWindow, l[11]),
              }),
      submenu(l[12],
              {
                  own("kavro-menu-undo", l[13], "CmdOrCtrl+Z"),
                  own("kavro-menu-redo", l[14], "CmdOrCtrl+Shift+Z"),
                  separator(),
                  standard(MenuRole::Cut, l[15]),
                  standard(MenuRole::Copy, l[16]),
                  standard(MenuRole::Paste, l[17]),
                  standard(MenuRole::SelectAll, l[18]),
              }),
      submenu(l[19],
              {
                  own("kavro-menu-toggle-mini", l[20]),
                  own("kavro-menu-goto-current", l[21], "CmdOrCtrl+L"),
                  std::move(artwork),
                  separator(),
                  standard(MenuRole::FullScreen, l[23]),
              }),
      submenu(l[24],
              {
                  standard(MenuRole::Minimize, l[25]),
                  standard(MenuRole::Zoom, l[26]),
                  separator(),
                  standard(MenuRole::CloseWindow, l[11]),
              }),
      submenu(l[27],
              {
                  own("kavro-menu-manual", l[28]),
                  separator(),
                  own("kavro-menu-report-problem", l[29]),
                  own("kavro-menu-export-diagnostics", l[30]),
              }),
  };
  return bar;
}

namespace {

// These names are part of the JSON the page reads, so renaming one changes that format. The switch
// has no default, which lets a compiler warn when a new role is not handled; null stands for an
// item without a role.
const char* role_name(MenuRole role) {
  switch (role) {
    case MenuRole::None:
      return nullptr;
    case MenuRole::About:
      return "about";
    case MenuRole::Services:
      return "services";
    case MenuRole::Hide:
      return "hide";
    case MenuRole::HideOthers:
      return "hideOthers";
    case MenuRole::Quit:
      return "quit";
    case MenuRole::CloseWindow:
      return "closeWindow";
    case MenuRole::Cut:
      return "cut";
    case MenuRole::Copy:
      return "copy";
    case MenuRole::Paste:
      return "paste";
    case MenuRole::SelectAll:
      return "selectAll";
    case MenuRole::FullScreen:
      return "fullScreen";
    case MenuRole::Minimize:
      return "minimize";
    case MenuRole::Zoom:
      return "zoom";
  }
  return nullptr;
}

// A value outside the enumeration falls back to "action", so "kind" is always a string.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Action:
      return "action";
    case Kind::Check:
      return "check";
    case Kind::Separator:
      return "separator";
    case Kind::Submenu:
      return "submenu";
  }
  return "action";
}

// Calls itself for the children, so submenus may nest to any depth here, unlike in the searches by
// id. Every key is written for every item, in this order; a separator or a plain action simply has
// an empty "items" array.
nlohmann::ordered_json item_json(const MenuItem& item) {
  using json = nlohmann::ordered_json;
  json out = json::object();
  out["kind"] = kind_name(item.kind);
  const char* role = role_name(item.role);
  // The null test must come first: building a JSON string from a null pointer is undefined.
  out["role"] = role != nullptr ? json(role) : json(nullptr);
  out["id"] = item.id.empty() ? json(nullptr) : json(item.id);
  out["label"] = item.label;
  out["accelerator"] = item.accelerator.empty() ? json(nullptr) : json(item.accelerator);
  out["checked"] = item.checked;
  json children = json::array();
  for (const auto& child : item.children) children.push_back(item_json(child));
  out["items"] = std::move(children);
  return out;
}

}  // namespace

// The view returned points at a literal in kRoutes and does not depend on `id`.
std::optional<std::string_view> menu_event_for(std::string_view id) {
  for (const auto& r : kRoutes) {
    if (r.id == id) return r.event;
  }
  return std::nullopt;
}

bool route_menu_event(const AppHandle& app, std::string_view id) {
  const auto event = menu_event_for(id);
  if (!event) return false;
  // The event says only that the item was chosen. For the artwork-only item it does not carry the
  // new state of the mark.
  app.emit(*event, nlohmann::ordered_json(nullptr));
  return true;
}

void AppMenu::set_renderer(Renderer renderer) {
  std::optional<MenuBar> now;
  {
    // Storing the renderer and copying the menu under one lock means that no menu is missed: an
    // install that came earlier is in `now`, and a later one finds the new renderer.
    std::lock_guard lock(mutex_);
    renderer_ = renderer;
    now = installed_;
  }
  // Called after the lock is released, because the mutex is not recursive and a callback that came
  // back into AppMenu would block on it. A renderer without `show` is allowed.
  if (now && renderer.show) renderer.show(*now);
}

// Gives a copy, so later changes to the mark do not show in a menu already handed out.
std::optional<MenuBar> AppMenu::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

// Replaces the whole tree, marks included; nothing is carried over from the menu before it. A
// caller that wants to keep the artwork-only mark must put it into `menu`, as set_menu_locale
// does.
void AppMenu::install(MenuBar menu) {
  Renderer renderer;
  {
    std::lock_guard lock(mutex_);
    installed_ = menu;
    renderer = renderer_;
  }
  if (renderer.show) renderer.show(menu);
}

bool AppMenu::artwork_only_mark() const {
  std::lock_guard lock(mutex_);
  if (!installed_) return false;
  for (const auto& top : installed_->menus) {
    if (top.kind != Kind::Submenu) continue;
    for (const auto& item : top.children) {
      // Both id and kind must match, so an item with this id of another kind is skipped and the
      // walk goes on. set_artwork_only_checked instead stops at the first item with the id and
      // reports the wrong kind.
      if (item.id == kArtworkOnlyId && item.kind == Kind::Check) return item.checked;
    }
  }
  return false;
}

// Changes one mark in place and tells the renderer through set_checked, without showing the whole
// menu again. Each error returns before the mark is written, so a failed call leaves the menu as
// it was and the renderer is not called.
Status AppMenu::set_artwork_only_checked(bool checked) {
  Renderer renderer;
  {
    std::lock_guard lock(mutex_);
    if (!installed_) return err("app menu is not set");
    MenuItem* item = find_in_submenus(*installed_, kArtworkOnlyId);
    if (item == nullptr)
      return err(fmt::format("check menu item {} not found in any submenu", kArtworkOnlyId));
    if (item->kind != Kind::Check)
      return err(fmt::format("menu item {} exists but is not a check item", kArtworkOnlyId));
    item->checked = checked;
    renderer = renderer_;
  }
  if (renderer.set_checked) renderer.set_checked(kArtworkOnlyId, checked);
  return {};
}

// The renderer is not told, since the change came from there. Works for any check item, not just
// the artwork-only one; without a menu, or with an id that is unknown or not a check item, it does
// nothing.
void AppMenu::note_checked(std::string_view id, bool checked) {
  std::lock_guard lock(mutex_);
  if (!installed_) return;
  if (MenuItem* item = find_in_submenus(*installed_, id);
      item != nullptr && item->kind == Kind::Check) {
    item->checked = checked;
  }
}

Status set_menu_locale(AppMenu& menu, std::string_view code) {
  // The mark is read while the old menu is still installed. artwork_only_mark releases the mutex
  // before install takes it, so the two calls do not block each other. With the mark on, "ja"
  // installs the Japanese menu with its artwork item still ticked; an unknown code installs the
  // English one and is no error.
  menu.install(build_app_menu(code, menu.artwork_only_mark()));
  return {};
}

}  // namespace kavro::app::menus

namespace kavro::window {

// Must stay in the namespace of MenuBar, where the JSON library finds it by argument-dependent
// lookup.
void to_json(nlohmann::ordered_json& j, const MenuBar& bar) {
  nlohmann::ordered_json menus = nlohmann::ordered_json::array();
  for (const auto& top : bar.menus) menus.push_back(app::menus::item_json(top));
  // The inner braces form a pair that starts with a string, so the library builds an object,
  // {"menus":[…]}, and not an array.
  j = nlohmann::ordered_json{{"menus", std::move(menus)}};
}

}  // namespace kavro::window
