// Native windows through the toolkit's module, loaded on the first window.
// Without a display, or with --headless or --browser, nothing here runs and
// neither GTK nor WebKit is ever mapped into the process.
#include "platform/window/native_window.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/system/process_environment.hpp"
#include "platform/window/toolkit_module.hpp"
#include "src/common/startup_trace.hpp"

namespace kavro::window {

namespace {

// Locates the toolkit's shared module, checks that it matches this build, and passes NativeWindows
// calls on to the object the module creates. NativeWindows::start() goes through toolkit_module(),
// which keeps the one loaded module under a lock, to load_module(), which walks the paths from
// module_candidates(). prepare_process() stands apart: it only sets environment variables, and has
// to run before start() for the toolkit to see them.
constexpr const char* kModuleFile = "kavro-window-gtk.so";

// Where the module may be: named by KAVRO_WINDOW_MODULE (tests, a developer's
// tree); beside the executable (the build tree); or in the installed
// <prefix>/lib/kavro-player beside <prefix>/bin.
std::vector<std::string> module_candidates() {
  // A path given here replaces the whole list, so a wrong one fails instead of falling back to the
  // installed module. An empty value counts as unset.
  if (const char* given = std::getenv("KAVRO_WINDOW_MODULE"); given != nullptr && *given != '\0')
    return {given};
  const auto exe = files::read_link("/proc/self/exe");
  if (!exe) return {};
  // For /opt/k/bin/player this is /opt/k/bin, and the second candidate becomes
  // /opt/k/bin/../lib/kavro-player/kavro-window-gtk.so.
  const std::string dir = exe->substr(0, exe->rfind('/'));
  return {dir + "/" + kModuleFile, dir + "/../lib/kavro-player/" + kModuleFile};
}

Result<const ToolkitModule*> load_module() {
  std::vector<std::string> tried;
  for (const auto& path : module_candidates()) {
    // Only a path that fails this check moves the search on. After it, any failure returns at
    // once, so the error names the file that was found and no later candidate hides it.
    if (!files::status(path)) {
      tried.push_back(path);
      continue;
    }
    // Never closed: WebKit cannot be unloaded from a process it ran in.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror() clears its message when read, so it is called once and the result kept.
      const char* why = ::dlerror();
      return err(fmt::format("cannot load the window module {}: {}", path,
                             why != nullptr ? why : "unknown reason"));
    }
    auto entry = reinterpret_cast<ModuleEntryFn>(::dlsym(handle, kModuleEntry));
    const ToolkitModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->start == nullptr)
      return err(fmt::format("{} is not a window module of this player", path));
    // C++ objects such as MainWindowOptions cross into the module, so both sides must agree on
    // their layout: the version has to match exactly, not just the ABI number. The null test comes
    // before strcmp, which needs a string.
    if (module->abi != kModuleAbi || module->version == nullptr ||
        std::strcmp(module->version, KAVRO_WINDOW_VERSION) != 0) {
      return err(fmt::format("the window module {} belongs to another build ({})", path,
                             module->version != nullptr ? module->version : "unknown"));
    }
    return module;
  }
  std::string looked;
  for (const auto& path : tried) looked += (looked.empty() ? "" : ", ") + path;
  return err(fmt::format("the window module is not installed (looked for {})",
                         looked.empty() ? std::string(kModuleFile) : looked));
}

// Loaded once; a failed attempt is tried again at the next window.
Result<const ToolkitModule*> toolkit_module() {
  static std::mutex mutex;
  static const ToolkitModule* loaded = nullptr;
  // Held during the load as well, so a second thread asking meanwhile waits and then gets the same
  // module.
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto module = load_module();
  if (module) loaded = *module;
  return module;
}

}  // namespace

struct NativeWindows::Impl {
  std::unique_ptr<ToolkitWindows> toolkit;
};

bool native_windows_built() {
#ifdef KAVRO_WINDOW_MODULE_BUILT
  return true;
#else
  return false;
#endif
}

void prepare_process(const std::string& drawing_file) {
  if (!native_windows_built() || drawing_file.empty()) return;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  const char* backend = std::getenv("GDK_BACKEND");
  // With both displays set, GDK_BACKEND decides by its first characters: "x11,wayland" counts as
  // X11, "wayland,x11" does not.
  const bool x11 = set("DISPLAY") && (!set("WAYLAND_DISPLAY") ||
                                      (backend != nullptr && std::strncmp(backend, "x11", 3) == 0));
  if (!x11) return;
  std::ifstream in(drawing_file);
  std::string word;
  // A missing or empty file fails the read and leaves the environment untouched, as does any first
  // word but "software".
  if (!(in >> word) || word != "software") return;
  (void)sys::set_for_this_process("GDK_GL", "disable");
  (void)sys::set_for_this_process("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
}

Result<std::unique_ptr<NativeWindows>> NativeWindows::start(MainWindowOptions options) {
  if (!native_windows_built())
    return err("this build has no native window (WebKitGTK was not found when it was built)");
  startup_mark("window module loading");
  auto module = toolkit_module();
  if (!module) return std::move(module).take_error();
  startup_mark("window module loaded");
  auto started = (*module)->start(std::move(options));
  if (!started) return std::move(started).take_error();
  auto impl = std::make_unique<Impl>();
  impl->toolkit = std::move(started).value();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<NativeWindows>(new NativeWindows(std::move(impl)));
}

NativeWindows::NativeWindows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because deleting impl_ needs the complete Impl, which the header only declares.
NativeWindows::~NativeWindows() = default;

// This and the calls below run on the caller's thread and take no lock here; reaching the
// toolkit's thread is left to the module's object.
void NativeWindows::show_menu(const MenuBar& menu) { impl_->toolkit->show_menu(menu); }
void NativeWindows::set_checked(const std::string& id, bool checked) {
  impl_->toolkit->set_checked(id, checked);
}
Result<bool> NativeWindows::focus_window(const std::string& label) {
  return impl_->toolkit->focus_window(label);
}
Status NativeWindows::open_window(const SecondaryWindowOptions& options) {
  return impl_->toolkit->open_window(options);
}
bool NativeWindows::window_exists(const std::string& label) {
  return impl_->toolkit->window_exists(label);
}
Result<WindowGeometry> NativeWindows::main_window_geometry() {
  return impl_->toolkit->main_window_geometry();
}
Status NativeWindows::set_main_window_size(int width, int height) {
  return impl_->toolkit->set_main_window_size(width, height);
}
Status NativeWindows::set_main_window_resizable(bool resizable) {
  return impl_->toolkit->set_main_window_resizable(resizable);
}
Status NativeWindows::set_main_window_always_on_top(bool on_top) {
  return impl_->toolkit->set_main_window_always_on_top(on_top);
}
bool NativeWindows::activate_menu_item(const std::string& id) {
  return impl_->toolkit->activate_menu_item(id);
}
std::vector<std::string> NativeWindows::rendered_menu() { return impl_->toolkit->rendered_menu(); }

}  // namespace kavro::window
