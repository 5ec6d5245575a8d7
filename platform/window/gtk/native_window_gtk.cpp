// The native windows on GTK 3 and WebKitGTK, built as the module the player
// loads when its first window opens. GTK lives on a thread of its own,
// started here; every public call is carried over to that thread and waits
// for it there.
#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system/thread_name.hpp"
#include "platform/window/gtk/glx_probe.hpp"
#include "platform/window/native_window.hpp"
#include "platform/window/toolkit_module.hpp"
#include "platform/window/view_proxy.hpp"
#include "src/common/startup_trace.hpp"

namespace kavro::window {

namespace {

// How long a caller waits for the toolkit's thread to take up its call.
constexpr auto kCallBound = std::chrono::seconds(10);

constexpr const char* kApplicationId = "com.brelham.kavro.player.tolvane";
// Keys for data hung on GTK objects: make_item() leaves an item's id and role on its widget for
// on_activate(), and connect_view() leaves a view's origins on it for decide().
constexpr const char* kIdKey = "kavro-menu-id";
constexpr const char* kRoleKey = "kavro-menu-role";
constexpr const char* kOriginsKey = "kavro-own-origins";

// substr() stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The schemes decide() hands to the desktop; a refused link with another scheme, such as file:, is
// dropped and opens nothing.
bool external_scheme(std::string_view uri) {
  return starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:");
}

// How long after the page has loaded a known answer about the display's
// drawing is checked again.
constexpr unsigned kDrawingRecheckDelayMs = 5000;

// What the drawing file says: whether the display's GL draws in software,
// as the last probe found it; nothing when unknown.
std::optional<bool> read_software_drawing(const std::string& file) {
  if (file.empty()) return std::nullopt;
  gchar* text = nullptr;
  if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return std::nullopt;
  const std::string_view got = text;
  std::optional<bool> software;
  // Only the beginning is compared, since schedule_drawing_probe() writes a line break after the
  // word. Other content leaves the answer unknown, as a missing file does.
  if (starts_with(got, "software")) software = true;
  if (starts_with(got, "hardware")) software = false;
  g_free(text);
  return software;
}

// Looks for the known names anywhere in the lower-cased text: "LLVMpipe (256 bits)" becomes
// "llvmpipe (256 bits)" and matches. An empty name means that GL gave no answer and counts as
// software too.
bool names_software_renderer(std::string renderer) {
  std::transform(renderer.begin(), renderer.end(), renderer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software", "lavapipe"}) {
    if (renderer.find(soft) != std::string::npos) return true;
  }
  return renderer.empty();
}

// A view's content manager that runs `source` at the start of every page
// of the top frame, before the page's own scripts; none when it is empty.
WebKitUserContentManager* content_running_first(const std::string& source) {
  // The caller owns the returned manager and drops its reference once a view has taken one of its
  // own.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (source.empty()) return content;
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

// Gives the views of `context` their proxy (see view_proxy.hpp): the
// player's own loopback pages never go through the user's proxy.
void bypass_proxy_for_loopback(WebKitWebContext* context) {
  const ViewProxy p = view_proxy([](const char* name) { return g_getenv(name); });
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  switch (p.mode) {
    // Nothing is set here, so WebKit stays with its default, the desktop's proxy settings.
    case ViewProxy::Mode::System:
      return;
    case ViewProxy::Mode::Direct:
      webkit_website_data_manager_set_network_proxy_settings(
          data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      return;
    case ViewProxy::Mode::Custom:
      break;
  }
  // WebKit expects a null-terminated array. The pointers borrow the strings in `p`, which lives
  // until the function returns.
  std::vector<const gchar*> ignore;
  ignore.reserve(p.ignore_hosts.size() + 1);
  for (const auto& host : p.ignore_hosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  // Null stands for no default proxy: then only the schemes added below go through one.
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      p.default_uri.empty() ? nullptr : p.default_uri.c_str(), ignore.data());
  for (const auto& [scheme, uri] : p.schemes)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

// Whether GL on the window's display draws in software (also when there is
// no GL at all). Creates and drops a context of its own.
bool probe_software_drawing(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  // A window that is not realised yet has no GdkWindow to make a context for.
  if (gdk == nullptr) return true;
  GdkDisplay* display = gdk_window_get_display(gdk);
  if (is_x11_display(display)) return names_software_renderer(glx_renderer(display));
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(gdk, &error);
  // Realising can fail after the context was created, so the failure path still has to release it.
  if (context == nullptr || !gdk_gl_context_realize(context, &error)) {
    g_clear_error(&error);
    if (context != nullptr) g_object_unref(context);
    return true;
  }
  gdk_gl_context_make_current(context);
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // Copied while the context is current: the text belongs to GL and may go with the context.
  std::string renderer = name != nullptr ? name : "";
  gdk_gl_context_clear_current();
  g_object_unref(context);
  return names_software_renderer(std::move(renderer));
}

// The state of the toolkit's thread and the bridge to it. start() fills in the options and
// launches run(), which builds the main window and enters GTK's loop. The methods of GtkWindows
// then reach this state through call(), and stop() takes the windows down and ends the loop.
// `running` is read and written under run_mutex.
struct Toolkit {
  MainWindowOptions options;
  std::thread thread;
  // Written by run() before it reports that it has started. start() waits for that report, so the
  // callers that come after it can read the id without a lock.
  std::thread::id gtk_thread_id;
  std::mutex run_mutex;
  bool running = false;  // the toolkit's loop takes calls

  // Toolkit side, touched on its thread only.
  GtkWidget* main_window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* main_view = nullptr;
  // Menu items by id and secondary windows by label. Neither map owns its widgets: render()
  // empties the first when it rebuilds the bar, and a window's destroy handler removes it from the
  // second.
  std::map<std::string, GtkWidget*> items;
  std::map<std::string, GtkWidget*> windows;
  std::vector<std::string> origins;
  // Set while the code itself ticks a check item. GTK emits "activate" for that just as for a
  // click, and on_activate() ignores the signal while this is true.
  bool updating_check = false;
  bool fullscreen = false;
  // The main window's size asked for last (logical pixels), which a fixed
  // size holds even before the window system has applied it; 0 for none.
  int asked_width = 0;
  int asked_height = 0;
  bool resizable = true;
  // Smaller than the usual minimum: the menu bar, which cannot be narrower
  // than its titles, is put away until the window is its usual size again.
  bool compact = false;
  // What the drawing file said at start; the probe after the first load
  // writes it again when the answer changed.
  std::optional<bool> software_drawing;
  // Set when a probe is scheduled, not when it is done.
  bool drawing_probed = false;

  // Runs `f` on the toolkit's thread and returns its value.
  template <class F>
  auto call(F f) -> std::optional<decltype(f())> {
    using R = decltype(f());
    // A call made on the toolkit's thread, from a signal handler for instance, runs directly:
    // waiting here would block the very loop that has to run it.
    if (std::this_thread::get_id() == gtk_thread_id) return f();
    // Shared between this caller and the queued holder, because the caller may give up first. The
    // task then stays queued and can still run later, so `f` must hold copies of the arguments it
    // uses, not references into the caller's stack.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto done = task->get_future();
    {
      // The check and the hand-over share one lock, so stop() cannot end the loop between them. A
      // call that finds the loop ended returns at once.
      std::lock_guard lock(run_mutex);
      if (!running) return std::nullopt;
      auto* holder = new std::function<void()>([task] { (*task)(); });
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    // No value here means that the outcome is unknown, not that the call had no effect.
    if (done.wait_for(kCallBound) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  // ---- windows ----

  GtkWidget* active_window() {
    // Only secondary windows are asked. When none of them is active the main window is the answer,
    // even if the whole program is in the background.
    for (auto& [label, w] : windows) {
      if (gtk_window_is_active(GTK_WINDOW(w))) return w;
    }
    return main_window;
  }

  WebKitWebView* view_of(GtkWidget* window) {
    return WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(window), "kavro-view"));
  }

  static void set_min_size(GtkWidget* window, int width, int height) {
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // The main window's limits: its usual minimum, lowered to a smaller size
  // asked for; a window that is not resizable is held at the size asked for
  // (or its present size).
  void apply_main_limits() {
    int width = asked_width;
    int height = asked_height;
    // Until a size has been asked for, both dimensions come from the window as it is now.
    if (width <= 0 || height <= 0) gtk_window_get_size(GTK_WINDOW(main_window), &width, &height);
    GdkGeometry hints{};
    // With a usual minimum width of 800, a request for 500 lowers the limit to min(800, 500) =
    // 500, while a request for 1000 leaves it at 800.
    if (resizable) {
      hints.min_width = std::min(options.min_width, width);
      hints.min_height = std::min(options.min_height, height);
      gtk_window_set_geometry_hints(GTK_WINDOW(main_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
      // Equal minimum and maximum leave the window manager just one size to give.
      hints.min_width = hints.max_width = width;
      hints.min_height = hints.max_height = height;
      gtk_window_set_geometry_hints(
          GTK_WINDOW(main_window), nullptr, &hints,
          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
  }

  void connect_view(WebKitWebView* view, std::vector<std::string>* own) {
    // The view only borrows the list, which has to outlive it: the main view's is the `origins`
    // member, a secondary window's belongs to that window.
    g_object_set_data(G_OBJECT(view), kOriginsKey, own);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                       return static_cast<Toolkit*>(data)->decide(v, decision, type);
                     }),
                     this);
  }

  // Pages stay on their own origins; links elsewhere go to the desktop's
  // browser, and a file dropped on the window is not opened in it.
  gboolean decide(WebKitWebView* view, WebKitPolicyDecision* decision,
                  WebKitPolicyDecisionType type) {
    // FALSE leaves the decision to WebKit's default handling. A response decision is of another
    // type and has no navigation action, so the cast below would not fit it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri =
        webkit_uri_request_get_uri(request) != nullptr ? webkit_uri_request_get_uri(request) : "";
    // A request for a new window skips this block and is refused even for the page's own origins;
    // if its scheme is external, the address goes to the browser instead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      const auto* own =
          static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(view), kOriginsKey));
      if (uri == "about:blank") return FALSE;
      if (own != nullptr) {
        for (const auto& origin : *own) {
          if (starts_with(uri, origin)) return FALSE;
        }
      }
    }
    webkit_policy_decision_ignore(decision);
    if (external_scheme(uri) && options.open_external) options.open_external(uri);
    // TRUE tells WebKit that the decision has been made, here by ignoring it.
    return TRUE;
  }

  // On a display whose GL draws in software the page is drawn without GL
  // compositing: compositing there costs the start a few hundred
  // milliseconds (every layer goes through the software rasteriser) and makes
  // no frame faster. WebGL stays available to the page either way.
  //
  // The page cannot find this out for itself here: WebKit hides the WebGL
  // renderer's name. A known answer is put on the page's root element as
  // data-host-drawing="software" or "hardware" before its scripts run, so
  // that it leaves out the effects a software renderer draws slowly from its
  // first frame.
  WebKitWebView* make_main_view() {
    WebKitSettings* settings = webkit_settings_new();
    // An unknown answer leaves the acceleration policy at WebKit's default and, below, sets no
    // attribute on the page. Only a known "software" turns compositing off.
    if (software_drawing.value_or(false)) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The view loads its own origin's pages only (see decide()).
    WebKitUserContentManager* content = content_running_first(
        software_drawing ? std::string("document.documentElement.dataset.hostDrawing = '") +
                               (*software_drawing ? "software" : "hardware") + "';"
                         : std::string());
    // The main view lives in the default context, whose proxy has to be in place before the first
    // load starts.
    bypass_proxy_for_loopback(webkit_web_context_get_default());
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                              "user-content-manager", content, nullptr));
    // The view took its own references to both objects when it was constructed, so these are
    // released.
    g_object_unref(settings);
    g_object_unref(content);
    connect_view(view, &origins);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         static_cast<Toolkit*>(data)->schedule_drawing_probe();
                     }),
                     this);
    return view;
  }

  // Once per run after the first page has loaded: probes how the display
  // draws and keeps the answer for the next start. Without an answer from
  // before, as soon as the toolkit is idle (so that even a short first run
  // leaves one); with one, well after the start, to notice a change.
  void schedule_drawing_probe() {
    // The load signal comes again with each later load, and the flag lets only the first through.
    // Without a file there is nowhere to keep the answer, so no probe is made.
    if (drawing_probed || options.drawing_file.empty()) return;
    drawing_probed = true;
    const auto probe = +[](gpointer data) -> gboolean {
      auto* self = static_cast<Toolkit*>(data);
      // stop() clears the pointer when it destroys the window, which can happen before a delayed
      // probe runs.
      if (self->main_window == nullptr) return G_SOURCE_REMOVE;
      startup_mark("probing the drawing");
      const bool software = probe_software_drawing(self->main_window);
      startup_mark(software ? "drawing probed: software" : "drawing probed: hardware");
      // An empty optional differs from both answers, so a first run writes the file whatever it
      // finds; later runs write only a changed answer. software_drawing itself stays as it was,
      // since the view has already been built from it.
      if (self->software_drawing != software) {
        const char* text = software ? "software\n" : "hardware\n";
        // Unwritable: probed again at the next start.
        (void)g_file_set_contents(self->options.drawing_file.c_str(), text, -1, nullptr);
      }
      return G_SOURCE_REMOVE;
    };
    if (software_drawing) {
      g_timeout_add(kDrawingRecheckDelayMs, probe, this);
    } else {
      g_idle_add_full(G_PRIORITY_LOW, probe, this, nullptr);
    }
  }

  void create_main_window() {
    main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(main_window), options.width, options.height);
    set_min_size(main_window, options.min_width, options.min_height);
    gtk_window_set_position(GTK_WINDOW(main_window), GTK_WIN_POS_CENTER);
    // This sets the default icon, so the windows open_window() makes later carry it too.
    if (!options.icon_path.empty()) {
      (void)gtk_window_set_default_icon_from_file(options.icon_path.c_str(), nullptr);
    }
    // The default handler would destroy the window as soon as the user closes it. Returning TRUE
    // prevents that, and the window stays until stop() destroys it.
    g_signal_connect(main_window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* self = static_cast<Toolkit*>(data);
                       if (self->options.on_quit) self->options.on_quit();
                       // The window goes when the application has wound down.
                       return TRUE;
                     }),
                     this);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(main_window), box);
    main_view = make_main_view();
    startup_mark("web view created");
    if (startup_trace_enabled()) trace_main_view();
    // view_of() looks the view up under this key, so the menu's editing commands depend on it.
    g_object_set_data(G_OBJECT(main_window), "kavro-view", main_view);
    // Packed from the end and allowed to expand: the menu bar that render() later packs from the
    // start lands above it at its natural height.
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(main_view), TRUE, TRUE, 0);
    webkit_web_view_load_uri(main_view, options.url.c_str());
    startup_mark("load started");
    gtk_widget_show_all(main_window);
    gtk_window_present(GTK_WINDOW(main_window));
    startup_mark("window shown");
  }

  // The page's way to its first paint, as start-up marks.
  void trace_main_view() {
    startup_mark(software_drawing.value_or(false) ? "drawn without compositing"
                                                  : "drawn with compositing");
    g_signal_connect(main_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event == WEBKIT_LOAD_COMMITTED) startup_mark("page committed");
                       if (event == WEBKIT_LOAD_FINISHED) startup_mark("page loaded");
                     }),
                     nullptr);
    // Connected after the default handler, so the mark is made once the view has drawn itself.
    g_signal_connect_after(
        main_view, "draw", G_CALLBACK(+[](GtkWidget* view, cairo_t*, gpointer) -> gboolean {
          static int draws = 0;
          // Only the first twelve draws are marked; a page that keeps animating would otherwise
          // flood the trace.
          if (++draws <= 12) {
            startup_mark(webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) ? "view drawn (loading)"
                                                                           : "view drawn");
          }
          return FALSE;
        }),
        nullptr);
  }

  // ---- menu ----

  void on_role(MenuRole role) {
    // Editing, closing, minimising and zooming go to the active window, while the about box and
    // full screen stay with the main one.
    GtkWidget* window = active_window();
    WebKitWebView* view = view_of(window);
    switch (role) {
      case MenuRole::About:
        gtk_show_about_dialog(GTK_WINDOW(main_window), "program-name", options.title.c_str(),
                              "version", options.version.c_str(), nullptr);
        break;
      case MenuRole::Quit:
        if (options.on_quit) options.on_quit();
        break;
      case MenuRole::CloseWindow:
        // Closing the main window means quitting, as its close button does. A secondary window is
        // destroyed right away, and its destroy handler takes it out of `windows`.
        if (window == main_window) {
          if (options.on_quit) options.on_quit();
        } else {
          gtk_widget_destroy(window);
        }
        break;
      case MenuRole::Cut:
        if (view != nullptr)
          webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
        break;
      case MenuRole::Copy:
        if (view != nullptr)
          webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
        break;
      case MenuRole::Paste:
        if (view != nullptr)
          webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case MenuRole::SelectAll:
        if (view != nullptr)
          webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case MenuRole::FullScreen:
        fullscreen = !fullscreen;
        if (fullscreen) {
          gtk_window_fullscreen(GTK_WINDOW(main_window));
        } else {
          gtk_window_unfullscreen(GTK_WINDOW(main_window));
        }
        break;
      case MenuRole::Minimize:
        gtk_window_iconify(GTK_WINDOW(window));
        break;
      case MenuRole::Zoom:
        if (gtk_window_is_maximized(GTK_WINDOW(window))) {
          gtk_window_unmaximize(GTK_WINDOW(window));
        } else {
          gtk_window_maximize(GTK_WINDOW(window));
        }
        break;
      // Nothing to do: on_activate() sends items without a role to the application by their id,
      // and make_submenu() leaves the other three out of the menu.
      case MenuRole::None:
      case MenuRole::Services:
      case MenuRole::Hide:
      case MenuRole::HideOthers:
        break;
    }
  }

  // Clicks, shortcuts and activate_menu_item() all arrive here. An item with a role is handled by
  // on_role() and never reported to the application; for the others the application gets the id,
  // and an item without one does nothing.
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Toolkit*>(data);
    if (self->updating_check) return;
    const auto role =
        static_cast<MenuRole>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kRoleKey)));
    if (role != MenuRole::None) {
      self->on_role(role);
      return;
    }
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (id == nullptr || !self->options.on_menu_item) return;
    // Stays empty for a plain item. GTK toggles a check item before this handler runs, so the
    // value is the new state.
    std::optional<bool> checked;
    if (GTK_IS_CHECK_MENU_ITEM(item))
      checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != 0;
    self->options.on_menu_item(id, checked);
  }

  GtkWidget* make_item(const MenuItem& item) {
    GtkWidget* widget = nullptr;
    if (item.kind == MenuItem::Kind::Check) {
      widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      updating_check = true;
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
      updating_check = false;
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
    }
    g_object_set_data(G_OBJECT(widget), kRoleKey, GINT_TO_POINTER(static_cast<int>(item.role)));
    // The widget owns the copied id and frees it when it goes. If two items share an id, `items`
    // keeps the later one.
    if (!item.id.empty()) {
      g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(item.id.c_str()), g_free);
      items[item.id] = widget;
    }
    const std::string accel_text = toolkit_accelerator(item.accelerator);
    guint key = 0;
    GdkModifierType mods{};
    if (!accel_text.empty()) gtk_accelerator_parse(accel_text.c_str(), &key, &mods);
    // `key` is still 0 when the item has no accelerator, when toolkit_accelerator() rejected it or
    // when GTK could not parse it; the item then works without a shortcut.
    if (key != 0)
      gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
    return widget;
  }

  // Returns the title item with its menu attached, and calls itself for nested submenus, which
  // share the one accelerator group.
  GtkWidget* make_submenu(const MenuItem& top) {
    GtkWidget* title = gtk_menu_item_new_with_label(top.label.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    // A separator is held back until a visible item follows it, so none appears at the top, at the
    // end or twice in a row. Separator, A, separator, separator, a hidden role, B, separator comes
    // out as A, separator, B.
    bool last_was_separator = true;  // none at the top
    GtkWidget* pending_separator = nullptr;
    for (const auto& item : top.children) {
      if (item.kind == MenuItem::Kind::Separator) {
        if (!last_was_separator) pending_separator = gtk_separator_menu_item_new();
        last_was_separator = true;
        continue;
      }
      // Skipped without touching the separator state, so separators on both sides of a hidden item
      // merge into one.
      if (item.role != MenuRole::None && !role_shown(item.role)) continue;
      if (pending_separator != nullptr) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), pending_separator);
        pending_separator = nullptr;
      }
      GtkWidget* widget =
          item.kind == MenuItem::Kind::Submenu ? make_submenu(item) : make_item(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      last_was_separator = false;
    }
    // The widget was never put into a menu and still has its floating reference. Sinking that and
    // then dropping it destroys the widget.
    if (pending_separator != nullptr) {
      // A separator with nothing after it is not shown.
      g_object_ref_sink(pending_separator);
      g_object_unref(pending_separator);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    return title;
  }

  // Replaces the whole bar instead of updating it. Check marks therefore come from `bar` again,
  // and those set through set_checked() since the last call are lost unless `bar` includes them.
  void render(const MenuBar& bar) {
    if (menubar != nullptr) gtk_widget_destroy(menubar);
    // The old group has to leave the window too, or its shortcuts would stay attached next to the
    // new ones. The unref gives back the reference that gtk_accel_group_new() returned.
    if (accel != nullptr) {
      gtk_window_remove_accel_group(GTK_WINDOW(main_window), accel);
      g_object_unref(accel);
    }
    // The widgets these entries point to went with the old bar.
    items.clear();
    accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(main_window), accel);
    menubar = gtk_menu_bar_new();
    // Only submenus can stand in the bar itself; other kinds at the top level are passed over.
    for (const auto& top : bar.menus) {
      if (top.kind == MenuItem::Kind::Submenu)
        gtk_menu_shell_append(GTK_MENU_SHELL(menubar), make_submenu(top));
    }
    gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar);
    // show_all has just made the bar visible, so a compact window has to hide it again.
    if (compact) gtk_widget_hide(menubar);
  }

  // Appends one line per item, a parent before its children: a "File" menu holding "Open" gives
  // "File" and "File/Open". A ticked item ends in " [x]". Separators are left out.
  void list_menu(GtkWidget* shell, const std::string& prefix, std::vector<std::string>& out) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l != nullptr; l = l->next) {
      auto* widget = GTK_WIDGET(l->data);
      if (!GTK_IS_MENU_ITEM(widget) || GTK_IS_SEPARATOR_MENU_ITEM(widget)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      std::string name = prefix + (label != nullptr ? label : "");
      if (GTK_IS_CHECK_MENU_ITEM(widget) &&
          gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget))) {
        name += " [x]";
      }
      out.push_back(name);
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)); sub != nullptr) {
        list_menu(sub, name + "/", out);
      }
    }
    // Frees the list alone; the widgets still belong to the menu.
    g_list_free(children);
  }

  // ---- the toolkit's thread ----

  void run(std::promise<Status> started) {
    sys::name_this_thread("gtk");
    gtk_thread_id = std::this_thread::get_id();
    // The desktop matches the window to its desktop entry by this name.
    g_set_prgname(kApplicationId);
    g_set_application_name(options.title.c_str());
    startup_mark("gtk thread");
    // Without a display the thread reports the error and ends, and start() then joins it.
    if (gtk_init_check(nullptr, nullptr) == 0) {
      started.set_value(err("cannot open the display"));
      return;
    }
    startup_mark("gtk initialised");
    create_main_window();
    {
      // Set before the promise is fulfilled, so that a caller released by start() is not turned
      // away by call().
      std::lock_guard lock(run_mutex);
      running = true;
    }
    started.set_value({});
    // Blocks until stop() calls gtk_main_quit(); after that the thread ends and can be joined.
    gtk_main();
  }

  void stop() {
    {
      std::lock_guard lock(run_mutex);
      if (!running) return;
    }
    (void)call([this] {
      // Walks a copy, because each destroy handler erases its entry from `windows` and would
      // invalidate the iterator of a loop over the map itself.
      for (auto& [label, w] : std::map<std::string, GtkWidget*>(windows)) gtk_widget_destroy(w);
      windows.clear();
      if (main_window != nullptr) gtk_widget_destroy(main_window);
      main_window = nullptr;
      // From here on call() refuses new work, so nothing more is queued for a loop that is about
      // to end.
      std::lock_guard lock(run_mutex);
      running = false;
      gtk_main_quit();
      return true;
    });
  }
};

// The interface the player sees. Each method wraps its work in a closure for Toolkit::call(); when
// no value comes back, it returns an error where its type can carry one, and otherwise false, an
// empty list or nothing.
class GtkWindows final : public ToolkitWindows {
 public:
  explicit GtkWindows(std::unique_ptr<Toolkit> impl) : impl_(std::move(impl)) {}
  ~GtkWindows() override;
  GtkWindows(const GtkWindows&) = delete;
  GtkWindows& operator=(const GtkWindows&) = delete;

  void show_menu(const MenuBar& menu) override;
  void set_checked(const std::string& id, bool checked) override;
  Result<bool> focus_window(const std::string& label) override;
  Status open_window(const SecondaryWindowOptions& o) override;
  bool window_exists(const std::string& label) override;
  Result<WindowGeometry> main_window_geometry() override;
  Status set_main_window_size(int width, int height) override;
  Status set_main_window_resizable(bool resizable) override;
  Status set_main_window_always_on_top(bool on_top) override;
  bool activate_menu_item(const std::string& id) override;
  std::vector<std::string> rendered_menu() override;

 private:
  std::unique_ptr<Toolkit> impl_;
};

// Returns once the main window exists or GTK has failed to open the display. Everything the thread
// reads from `impl` is filled in before the thread starts, so none of it needs a lock.
Result<std::unique_ptr<ToolkitWindows>> start(MainWindowOptions options) {
  auto impl = std::make_unique<Toolkit>();
  impl->options = std::move(options);
  impl->origins = impl->options.own_origins;
  impl->software_drawing = read_software_drawing(impl->options.drawing_file);
  std::promise<Status> started;
  auto ready = started.get_future();
  Toolkit* raw = impl.get();
  // The raw pointer stays valid when `impl` moves into GtkWindows below, since the Toolkit itself
  // does not change its address.
  impl->thread = std::thread([raw, p = std::move(started)]() mutable { raw->run(std::move(p)); });
  Status status = ready.get();
  if (!status) {
    // run() returns right after reporting an error. The join is still needed, because destroying a
    // joinable std::thread terminates the program.
    impl->thread.join();
    return std::move(status).take_error();
  }
  return std::unique_ptr<ToolkitWindows>(new GtkWindows(std::move(impl)));
}

// The thread works on the Toolkit until gtk_main() returns, so it is joined before impl_ is
// destroyed.
GtkWindows::~GtkWindows() {
  impl_->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void GtkWindows::show_menu(const MenuBar& menu) {
  (void)impl_->call([this, menu] {
    impl_->render(menu);
    return true;
  });
}

void GtkWindows::set_checked(const std::string& id, bool checked) {
  (void)impl_->call([this, id, checked] {
    // Unknown ids and items that are not check items are left alone, and the caller is not told.
    auto it = impl_->items.find(id);
    if (it == impl_->items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return false;
    // Keeps this change from reaching the application as if the user had clicked the item.
    impl_->updating_check = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked ? TRUE : FALSE);
    impl_->updating_check = false;
    return true;
  });
}

Result<bool> GtkWindows::focus_window(const std::string& label) {
  auto found = impl_->call([this, label] {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    gtk_window_present(GTK_WINDOW(it->second));
    return true;
  });
  // An error means that no answer came, while a plain false means that no window has this label.
  if (!found) return err("the window system did not answer");
  return *found;
}

bool GtkWindows::window_exists(const std::string& label) {
  // No answer is reported as no such window.
  return impl_->call([this, label] { return impl_->windows.count(label) != 0; }).value_or(false);
}

Status GtkWindows::open_window(const SecondaryWindowOptions& o) {
  auto made = impl_->call([this, o]() -> Status {
    // Labels are the keys of `windows`, so a second window of the same label would push the first
    // out of the map while it is still open.
    if (impl_->windows.count(o.label) != 0)
      return err("a window labelled " + o.label + " already exists");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    Toolkit::set_min_size(window, o.min_width, o.min_height);
    // An ephemeral context writes nothing to disk and shares no cookies or storage with the main
    // view. It is a context of its own, so its proxy has to be set separately.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    bypass_proxy_for_loopback(context);
    WebKitUserContentManager* content = content_running_first(o.init_script);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    // The page may load from its own folder and nowhere else.
    auto* own = new std::vector<std::string>{o.url.substr(0, o.url.rfind('/') + 1)};
    // The window owns the list, and connect_view() only borrows it. Its one entry is the address
    // up to the last slash: "app/help/index.html" gives "app/help/". The slash is kept so that a
    // neighbour such as "app/help-old/" does not match the prefix.
    g_object_set_data_full(G_OBJECT(window), "kavro-origins", own,
                           [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
    impl_->connect_view(view, own);
    g_object_set_data(G_OBJECT(window), "kavro-view", view);
    g_object_set_data_full(G_OBJECT(window), "kavro-label", g_strdup(o.label.c_str()), g_free);
    // Runs however the window goes: by its close button, by the CloseWindow role or by stop(). The
    // label is then free for a new window.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* self = static_cast<Toolkit*>(data);
                       const auto* label =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kavro-label"));
                       if (label != nullptr) self->windows.erase(label);
                     }),
                     impl_.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, o.url.c_str());
    impl_->windows[o.label] = window;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    return {};
  });
  if (!made) return err("the window system did not answer");
  return *made;
}

bool GtkWindows::activate_menu_item(const std::string& id) {
  return impl_
      ->call([this, id] {
        auto it = impl_->items.find(id);
        if (it == impl_->items.end()) return false;
        // Emits the same signal as a click, so on_activate() does the rest, and a check item is
        // toggled as well.
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
        return true;
      })
      .value_or(false);
}

Result<WindowGeometry> GtkWindows::main_window_geometry() {
  auto got = impl_->call([this]() -> Result<WindowGeometry> {
    if (impl_->main_window == nullptr) return err("the window is closing");
    GdkWindow* gdk = gtk_widget_get_window(impl_->main_window);
    if (gdk == nullptr) return err("the window is not shown yet");
    // The frame includes the window manager's decorations. GDK gives it in logical pixels, and the
    // scale turns it into device pixels: 800x600 at scale 2 is reported as 1600x1200.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(impl_->main_window);
    return WindowGeometry{frame.width * scale, frame.height * scale, static_cast<double>(scale)};
  });
  if (!got) return err("the window system did not answer");
  return std::move(*got);
}

Status GtkWindows::set_main_window_size(int width, int height) {
  if (width <= 0 || height <= 0)
    return err("invalid window size " + std::to_string(width) + "x" + std::to_string(height));
  auto done = impl_->call([this, width, height]() -> Status {
    if (impl_->main_window == nullptr) return err("the window is closing");
    // Recorded first, because apply_main_limits() works from the size asked for; the window's own
    // size may still be the old one at that point.
    impl_->asked_width = width;
    impl_->asked_height = height;
    // One dimension below its usual minimum is enough to put the menu bar away.
    impl_->compact = width < impl_->options.min_width || height < impl_->options.min_height;
    if (impl_->menubar != nullptr) {
      if (impl_->compact)
        gtk_widget_hide(impl_->menubar);
      else
        gtk_widget_show(impl_->menubar);
    }
    // The limits change before the resize: the old minimum, or the fixed size of a window that is
    // not resizable, would otherwise hold the window back.
    impl_->apply_main_limits();
    gtk_window_resize(GTK_WINDOW(impl_->main_window), width, height);
    return {};
  });
  if (!done) return err("the window system did not answer");
  return *done;
}

Status GtkWindows::set_main_window_resizable(bool resizable) {
  auto done = impl_->call([this, resizable]() -> Status {
    if (impl_->main_window == nullptr) return err("the window is closing");
    // If a size was asked for earlier, a window made fixed is held at that one, even if the user
    // has resized it since.
    impl_->resizable = resizable;
    impl_->apply_main_limits();
    return {};
  });
  if (!done) return err("the window system did not answer");
  return *done;
}

Status GtkWindows::set_main_window_always_on_top(bool on_top) {
  auto done = impl_->call([this, on_top]() -> Status {
    if (impl_->main_window == nullptr) return err("the window is closing");
    // A request to the window manager, which may not honour it, so success here does not prove
    // that the window stays on top.
    gtk_window_set_keep_above(GTK_WINDOW(impl_->main_window), on_top ? TRUE : FALSE);
    return {};
  });
  if (!done) return err("the window system did not answer");
  return *done;
}

// Read from the live widgets, not from the MenuBar last passed in, so it shows hidden roles left
// out and the present check marks. Empty before the first show_menu() and when no answer comes.
std::vector<std::string> GtkWindows::rendered_menu() {
  return impl_
      ->call([this] {
        std::vector<std::string> out;
        if (impl_->menubar != nullptr) impl_->list_menu(impl_->menubar, "", out);
        return out;
      })
      .value_or(std::vector<std::string>{});
}

constexpr ToolkitModule kModule{kModuleAbi, KAVRO_WINDOW_VERSION, &start};

}  // namespace
}  // namespace kavro::window

// C linkage keeps the name unmangled and default visibility exports it, so that the loader can
// look the function up by name. The table it points to is a constant of the module and is valid
// only while the module stays loaded.
extern "C" __attribute__((visibility("default"))) const kavro::window::ToolkitModule*
kavro_window_toolkit() {
  return &kavro::window::kModule;
}
