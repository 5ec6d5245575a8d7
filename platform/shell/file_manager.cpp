#include "platform/shell/file_manager.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/shell/opener.hpp"

namespace kavro::shell {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Spelled out as ASCII ranges, so the locale has no say in which bytes stay unescaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Whether the bus daemon knows a running or startable file manager. Asking
// the daemon is quick; calling a service that is not there might not be.
bool file_manager_present(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd-bus stores a "b" value in an int, not a bool. It stays 0 when the call fails, which leads
  // on to the list of startable names.
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                         kFileManagerName) >= 0) {
    (void)sd_bus_message_read(reply, "b", &owned);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (owned != 0) return true;

  // The first reply has been released, so the pointer is cleared before reuse; otherwise a failed
  // second call would release it twice.
  reply = nullptr;
  bool activatable = false;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListActivatableNames", &error, &reply, "") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "s") > 0) {
    const char* name = nullptr;
    // `name` points into `reply`, so it is compared here, before the message is released.
    while (sd_bus_message_read(reply, "s", &name) > 0) {
      if (std::strcmp(name, kFileManagerName) == 0) activatable = true;
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return activatable;
}

// Sends ShowItems([uri], "") and lets the file manager do the rest.
bool send_show_items(const std::string& uri) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return false;
  Bus bus(raw);
  if (!file_manager_present(bus.get())) return false;
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &m, kFileManagerName,
                                     "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1", "ShowItems") < 0) {
    return false;
  }
  // Declared after `bus`, so the message is released before the connection on every return from
  // here on. `m` stays usable as a plain pointer.
  Message message(m);
  // The list must end in a null pointer. The cast only suits the C signature; the strings are
  // copied into the message.
  const char* items[] = {uri.c_str(), nullptr};
  if (sd_bus_message_append_strv(m, const_cast<char**>(items)) < 0) return false;
  if (sd_bus_message_append(m, "s", "") < 0) return false;
  if (sd_bus_message_set_expect_reply(m, 0) < 0) return false;
  // The flush pushes the message out before `bus` closes, and a failure in either step makes the
  // caller fall back to the opener.
  return sd_bus_send(bus.get(), m, nullptr) >= 0 && sd_bus_flush(bus.get()) >= 0;
}

}  // namespace

std::optional<std::string> file_uri(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string out = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Trailing slashes are dropped first, so "/a/b/" gives "/a" just as "/a/b" does. "/" stays "/",
// and a name without a slash gives ".".
std::string parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::optional<int>> reveal_in_file_manager(std::string_view path) {
  const auto uri = file_uri(path);
  if (!uri) return err(fmt::format("not an absolute path: {}", path));
  // An empty optional inside a successful result tells the caller that there is no process to
  // reap.
  if (send_show_items(*uri)) return std::optional<int>();
  const auto folder = file_uri(parent_folder(path));
  if (!folder) return err(fmt::format("not an absolute path: {}", path));
  auto pid = spawn_opener(*folder);
  if (!pid) return std::move(pid).take_error();
  return std::optional<int>(*pid);
}

}  // namespace kavro::shell
