// The desktop's audio device reservation (org.freedesktop.ReserveDevice1 on
// the session bus): how a program asks the sound server (PipeWire,
// PulseAudio, JACK) to let go of a card before it opens the card itself.
//
// A card is the bus name org.freedesktop.ReserveDevice1.Audio<N>. Whoever
// owns the name holds the card; we ask the owner to release it (RequestRelease
// with our priority), and take the name over only when it agrees. A refusal
// is the owner's right: the card stays with it and we report who holds it.
// While we hold a card we refuse every request to give it up, and we give the
// name back when we release it, so that the sound server takes the card again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kavro::hw {

struct ReservationOptions {
  std::string bus_address;  // empty: the user's session bus
  std::string application_name = "Kavro Player";
  int32_t priority = 100;                   // above the sound servers' own
  std::chrono::milliseconds timeout{2000};  // for each call on the bus
};

enum class ReserveOutcome {
  Acquired,     // we own the card's name
  Occupied,     // another program holds it and did not let go
  TimedOut,     // the owner did not answer in time (it keeps the card)
  Unavailable,  // no session bus, or the bus refused us
};

struct ReserveResult {
  ReserveOutcome outcome = ReserveOutcome::Unavailable;
  std::string holder;  // the holder's application name, when we learnt it
  std::string error;   // what went wrong, for a log line
};

// One card's reservation. Thread-safe; the destructor releases.
class DeviceReservation {
 public:
  // `device` is the name's last part, "Audio<card index>".
  DeviceReservation(std::string device, ReservationOptions options);
  ~DeviceReservation();
  DeviceReservation(const DeviceReservation&) = delete;
  DeviceReservation& operator=(const DeviceReservation&) = delete;

  ReserveResult acquire();
  void release();
  bool held() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "Audio<N>" for ALSA card index N.
std::string audio_device_name(int card);

}  // namespace kavro::hw
