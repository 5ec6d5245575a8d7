// A stand-in for a sound server holding a card's reservation name
// (org.freedesktop.ReserveDevice1.<device>) on a private bus: it agrees to let
// go, refuses, or never answers.
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace kavro::test {

// Owns a device reservation name on the bus and answers RequestRelease calls in the way chosen at
// construction. The constructor connects, exports the object and takes the name, then starts a
// thread that dispatches incoming calls. That thread and the test's own share one connection,
// guarded by a mutex. After agreeing, the holder gives the name up, and take() asks for it again.
enum class Answer { Agree, Refuse, Silent };

// Holds the card's name the way a sound server does, on its own connection.
class ReservationHolder {
 public:
  ReservationHolder(const std::string& address, Answer answer, std::string device = "Audio7")
      : answer_(answer),
        service_("org.freedesktop.ReserveDevice1." + device),
        path_("/org/freedesktop/ReserveDevice1/" + device) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    // Static because sd-bus keeps a pointer to the table instead of copying it.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RequestRelease", "i", "b", on_request, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("ApplicationName", "s", app_name, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus_, nullptr, path_.c_str(), "org.freedesktop.ReserveDevice1",
                                   vtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, service_.c_str(), SD_BUS_NAME_ALLOW_REPLACEMENT);
    ok_ = r >= 0;
    thread_ = std::thread([this] {
      while (!quit_) {
        int fd = -1;
        {
          // The lock covers dispatching but not the poll below, so take() can get in between
          // rounds. The 20 ms poll also bounds how long the destructor waits for the thread to
          // notice quit_.
          std::lock_guard lock(mu_);
          while (sd_bus_process(bus_, nullptr) > 0) {
          }
          fd = sd_bus_get_fd(bus_);
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
      }
    });
  }
  ~ReservationHolder() {
    quit_ = true;
    // The thread uses bus_, so it must have ended before the connection is closed.
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  ReservationHolder(const ReservationHolder&) = delete;
  ReservationHolder& operator=(const ReservationHolder&) = delete;

  bool ok() const { return ok_; }
  int requests() const { return requests_; }
  int take() {
    std::lock_guard lock(mu_);
    return sd_bus_request_name(bus_, service_.c_str(), SD_BUS_NAME_ALLOW_REPLACEMENT);
  }

 private:
  // Runs inside sd_bus_process on the holder's thread with mu_ already held, so locking it here
  // would deadlock.
  static int on_request(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<ReservationHolder*>(userdata);
    ++self->requests_;
    switch (self->answer_) {
      case Answer::Silent:
        return 1;  // never replies
      case Answer::Refuse:
        return sd_bus_reply_method_return(m, "b", 0);
      case Answer::Agree:
        break;
    }
    // The reply is sent before the name is released, so the requester has its answer before the
    // name changes hands.
    const int r = sd_bus_reply_method_return(m, "b", 1);
    sd_bus_release_name(self->bus_, self->service_.c_str());
    return r;
  }
  static int app_name(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "Test Holder");
  }

  Answer answer_;
  std::string service_;
  std::string path_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<int> requests_{0};
  std::atomic<bool> quit_{false};
  std::mutex mu_;  // the connection: sd-bus is not thread-safe
  std::thread thread_;
};

}  // namespace kavro::test
