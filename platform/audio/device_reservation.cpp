/*
 * Claims a sound card on the session bus by owning its well-known name, after asking a present
 * owner to give it up. acquire() opens the bus, publishes the reservation object, requests the
 * name and, if it is taken, negotiates with the holder. Once the name is ours, a worker thread
 * answers incoming calls until release() stops it, gives the name back and closes the bus. The
 * mutex covers the bus connection, which acquire() and the worker use in turn. A failed attempt
 * leaves no connection open, so a later acquire() starts afresh.
 */
#include "platform/audio/device_reservation.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/system/thread_name.hpp"

namespace kavro::hw {
namespace {

constexpr const char* kInterface = "org.freedesktop.ReserveDevice1";

// Takes the most specific text there is: the peer's message, then the error's name, then the errno
// text. r is a negative errno, hence the sign change.
std::string bus_error_text(int r, const sd_bus_error& e) {
  if (e.message != nullptr) return e.message;
  if (e.name != nullptr) return e.name;
  return std::strerror(-r);
}

}  // namespace

std::string audio_device_name(int card) { return fmt::format("Audio{}", card); }

struct DeviceReservation::Impl {
  std::string device;
  std::string service;
  std::string path;
  ReservationOptions options;

  mutable std::mutex mu;  // the bus and everything below
  sd_bus* bus = nullptr;
  sd_bus_slot* object = nullptr;
  bool held = false;
  std::thread worker;
  std::atomic<bool> quit{false};

  // Somebody asks us to give the card up: never while we hold it for the user.
  static int on_request_release(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
    int32_t priority = 0;
    // The priority is read only to check the message: whatever its value, the reply is false.
    const int r = sd_bus_message_read(m, "i", &priority);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "b", 0);
  }

  static int get_priority(sd_bus* /*bus*/, const char* /*path*/, const char* /*iface*/,
                          const char* /*prop*/, sd_bus_message* reply, void* userdata,
                          sd_bus_error* /*error*/) {
    return sd_bus_message_append(reply, "i", static_cast<Impl*>(userdata)->options.priority);
  }

  static int get_application_name(sd_bus* /*bus*/, const char* /*path*/, const char* /*iface*/,
                                  const char* /*prop*/, sd_bus_message* reply, void* userdata,
                                  sd_bus_error* /*error*/) {
    return sd_bus_message_append(reply, "s",
                                 static_cast<Impl*>(userdata)->options.application_name.c_str());
  }

  static int get_device_name(sd_bus* /*bus*/, const char* /*path*/, const char* /*iface*/,
                             const char* /*prop*/, sd_bus_message* reply, void* userdata,
                             sd_bus_error* /*error*/) {
    return sd_bus_message_append(reply, "s", static_cast<Impl*>(userdata)->device.c_str());
  }

  // mu held.
  int open_bus(std::string& error) {
    sd_bus* b = nullptr;
    int r = 0;
    if (options.bus_address.empty()) {
      r = sd_bus_open_user(&b);
    } else {
      r = sd_bus_new(&b);
      if (r >= 0) r = sd_bus_set_address(b, options.bus_address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(b, 1);
      if (r >= 0) r = sd_bus_start(b);
    }
    if (r < 0) {
      // b is still null when sd_bus_open_user() failed, which sd_bus_unref() accepts.
      sd_bus_unref(b);
      error = fmt::format("no session bus: {}", std::strerror(-r));
      return r;
    }
    // sd-bus counts in microseconds: the default 2000 ms becomes 2,000,000.
    sd_bus_set_method_call_timeout(b, static_cast<uint64_t>(options.timeout.count()) * 1000);
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RequestRelease", "i", "b", on_request_release, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("Priority", "i", get_priority, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ApplicationName", "s", get_application_name, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ApplicationDeviceName", "s", get_device_name, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};
    // sd-bus keeps the pointers to the table and to this object, not copies. The table is
    // therefore static, and this Impl must stay at its address until close_bus() drops the slot.
    // Publishing comes before the name request, so whoever sees us own the name also finds the
    // object.
    r = sd_bus_add_object_vtable(b, &object, path.c_str(), kInterface, vtable, this);
    if (r < 0) {
      sd_bus_flush_close_unref(b);
      error = fmt::format("cannot publish the reservation object: {}", std::strerror(-r));
      return r;
    }
    bus = b;
    return 0;
  }

  // mu held.
  void close_bus() {
    if (bus == nullptr) return;
    sd_bus_slot_unref(object);
    object = nullptr;
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }

  // mu held. The current holder's application name, when it tells.
  std::string holder_name() {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    char* name = nullptr;
    std::string out;
    if (sd_bus_get_property_string(bus, service.c_str(), path.c_str(), kInterface,
                                   "ApplicationName", &e, &name) >= 0 &&
        name != nullptr) {
      out = name;
    }
    // The string was allocated by sd-bus and belongs to us; it is still null if the call failed.
    free(name);
    sd_bus_error_free(&e);
    return out;
  }

  // mu held. Asks the holder to let go: 1 yes, 0 no, negative errno.
  int ask_release(std::string& error) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, service.c_str(), path.c_str(), kInterface, "RequestRelease", &e,
                               &reply, "i", options.priority);
    if (r < 0) {
      error = bus_error_text(r, e);
      // Both bus errors become one code, so that acquire() can report a silent holder as TimedOut
      // and any other failure as Occupied.
      if (sd_bus_error_has_name(&e, SD_BUS_ERROR_NO_REPLY) ||
          sd_bus_error_has_name(&e, SD_BUS_ERROR_TIMEOUT)) {
        r = -ETIMEDOUT;
      }
      sd_bus_error_free(&e);
      return r;
    }
    int yes = 0;
    r = sd_bus_message_read(reply, "b", &yes);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return r < 0 ? r : (yes ? 1 : 0);
  }

  // mu held. Takes the name over once the holder has agreed; it may give it
  // up a moment after its answer.
  bool take_over() {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
      // Without the queue flag a name still in use gives -EEXIST at once, which is the one result
      // worth retrying. With the default timeout of 2000 ms and 20 ms pauses, that is up to about
      // 100 attempts. -EALREADY means the name is ours already.
      const int r = sd_bus_request_name(bus, service.c_str(), SD_BUS_NAME_REPLACE_EXISTING);
      if (r >= 0 || r == -EALREADY) return true;
      if (r != -EEXIST || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Answers requests to us while we hold the card.
  void serve() {
    sys::name_this_thread("kavro-reserve");
    while (!quit.load()) {
      int fd = -1;
      {
        // The callbacks run inside sd_bus_process(), so with mu held: they must not lock it. They
        // read only the device name and options, which do not change after construction.
        std::lock_guard lock(mu);
        if (bus == nullptr) return;
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        fd = sd_bus_get_fd(bus);
      }
      // Waits without mu, so held() is not blocked meanwhile. The 100 ms limit bounds how long
      // release() waits for the worker to notice quit. The descriptor stays open because release()
      // joins this thread before closing the bus.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }
};

DeviceReservation::DeviceReservation(std::string device, ReservationOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->service = std::string(kInterface) + "." + device;
  impl_->path = "/org/freedesktop/ReserveDevice1/" + device;
  // Moved last, because the two lines above still read it. For "Audio0" they give
  // org.freedesktop.ReserveDevice1.Audio0 and /org/freedesktop/ReserveDevice1/Audio0.
  impl_->device = std::move(device);
  impl_->options = std::move(options);
}

DeviceReservation::~DeviceReservation() { release(); }

bool DeviceReservation::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

ReserveResult DeviceReservation::acquire() {
  Impl& im = *impl_;
  ReserveResult out;
  {
    std::lock_guard lock(im.mu);
    if (im.held) {
      out.outcome = ReserveOutcome::Acquired;
      return out;
    }
    if (im.bus == nullptr && im.open_bus(out.error) < 0) return out;
    // No flags: we neither push out an owner unasked nor let others replace us later.
    int r = sd_bus_request_name(im.bus, im.service.c_str(), 0);
    if (r == -EEXIST) {
      out.holder = im.holder_name();
      r = im.ask_release(out.error);
      if (r == -ETIMEDOUT) {
        out.outcome = ReserveOutcome::TimedOut;
      } else if (r <= 0) {
        // A refusal, or a holder that cannot be asked: it keeps the card.
        out.outcome = ReserveOutcome::Occupied;
      } else if (!im.take_over()) {
        out.outcome = ReserveOutcome::Occupied;
        out.error = "the holder agreed but kept the device";
      } else {
        // The outcome keeps its initial Unavailable here, which the next test reads as "not
        // settled yet", so control goes on to mark the card as held.
        r = 0;
      }
      if (out.outcome != ReserveOutcome::Unavailable) {
        im.close_bus();
        return out;
      }
    }
    if (r < 0 && r != -EALREADY) {
      out.error = fmt::format("cannot request {}: {}", im.service, std::strerror(-r));
      im.close_bus();
      return out;
    }
    im.held = true;
    im.quit = false;
  }
  // Started after mu is released, since serve() locks it at once.
  im.worker = std::thread([&im] { im.serve(); });
  out.outcome = ReserveOutcome::Acquired;
  return out;
}

void DeviceReservation::release() {
  Impl& im = *impl_;
  im.quit = true;
  // Joined before mu is taken: the worker needs mu to finish its pass, so joining under the lock
  // could deadlock.
  if (im.worker.joinable()) im.worker.join();
  std::lock_guard lock(im.mu);
  // Nothing was acquired, or it was already released, so repeated calls and the destructor are
  // harmless.
  if (im.bus == nullptr) return;
  if (im.held) sd_bus_release_name(im.bus, im.service.c_str());
  im.held = false;
  im.close_bus();
}

}  // namespace kavro::hw
