// The `pipewire` backend: the sound server's sinks as output devices, for the
// desktops where PipeWire (with PulseAudio clients on top) holds the cards.
//
// One device per sink node, its node name as uid. Playback is shared: a
// device's I/O procs feed one float32 stream that the session manager links
// to the sink; the stream's volume is kept at unity so that the server passes
// the samples on untouched when the graph runs at the stream's rate. The
// nominal rate is the graph clock's: the `clock.force-rate` setting when it
// is set, else `clock.rate`, and while our stream runs the rate the graph
// actually drives it at. The rates offered are the standard ones the sink's
// own formats take (a card that runs only at 48 kHz offers only that).
// Setting one writes `clock.force-rate` the way desktop
// tools do, and the value found before is written back once the last I/O
// proc that played after the change has been gone for half a second (and at
// exit).
//
// Sinks added or removed while we run fire DeviceList (and Alive for a sink
// that goes); a sink or a daemon that vanishes under a running stream stops
// its procs, so nothing waits on audio that will never be pulled.
//
// Exclusive access is not the server's to give: it goes around the server to
// the sink's card. acquire_hog asks the server to let go of the card through
// the desktop's device reservation (org.freedesktop.ReserveDevice1, which
// WirePlumber honours), opens the card's ALSA `hw:` PCM directly and drives
// the device's I/O procs from it; the device keeps its uid (the sink's node
// name) and id, also while the server has withdrawn the sink. release_hog
// closes the PCM and gives the reservation back, so the server takes the card
// again, and the procs go back to a stream. A sink without a card (a null,
// network or Bluetooth sink) answers kErrUnsupported; a card whose holder
// keeps it answers kErrBusy.
//
// A daemon that goes away is looked for again every second; once it answers,
// its sinks come back under the same ids (matched by node name) and playback
// can start on them again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/alsa_system.hpp"
#include "platform/audio/hw.hpp"

namespace kavro::hw {

// What exclusive access opens for a sink: its uid, and the ALSA card index
// and PCM device the server drives it through (-1: not a card's sink).
using ExclusivePcmFn =
    std::function<std::optional<AlsaPcmSpec>(const std::string& uid, int card, int device)>;

// hw:<card>,<device> with the card's reservation name "Audio<card>"; none
// without a card.
std::optional<AlsaPcmSpec> card_pcm_for_sink(const std::string& uid, int card, int device);

struct PipeWireOptions {
  // The daemon to connect to; empty: the default one (PIPEWIRE_REMOTE, else
  // "pipewire-0" in the runtime directory).
  std::string remote;
  // How long start-up waits for the daemon to answer and list its objects.
  std::chrono::milliseconds connect_timeout{1500};
  // Frames per graph cycle our stream asks for.
  uint32_t quantum = 1024;
  // Exclusive access: the PCM behind a sink, and how the card is reserved.
  ExclusivePcmFn exclusive_pcm = card_pcm_for_sink;
  ReservationOptions reservation;
  // How often a daemon that went away is looked for again (0: never).
  std::chrono::milliseconds reconnect_interval{1000};
};

class PipeWireSystem final : public AudioSystem {
 public:
  // Connects and waits (bounded) for the sinks and settings to be listed. A
  // daemon that does not answer leaves a system with no device (connected()
  // false, last_error() says why).
  explicit PipeWireSystem(PipeWireOptions options);
  ~PipeWireSystem() override;

  bool connected() const;
  std::string last_error() const;

  std::string_view backend_name() const override { return "pipewire"; }
  Status devices(std::vector<DeviceId>& out) override;
  Status default_output_device(DeviceId& out) override;
  Status device_for_uid(std::string_view uid, DeviceId& out) override;
  Status uid(DeviceId dev, std::string& out) override;
  Status name(DeviceId dev, std::string& out) override;
  Status transport(DeviceId dev, Transport& out) override;
  Status output_streams(DeviceId dev, std::vector<StreamId>& out) override;
  Status output_stream_configuration(DeviceId dev, std::vector<uint32_t>& channels) override;
  Status nominal_rate(DeviceId dev, double& out) override;
  Status set_nominal_rate(DeviceId dev, double rate) override;
  Status available_nominal_rates(DeviceId dev, std::vector<RateRange>& out) override;
  Status hog_owner(DeviceId dev, Pid& out) override;
  Status acquire_hog(DeviceId dev, Pid& owner_after) override;
  Status release_hog(DeviceId dev, Pid& owner_after) override;
  bool has_volume(DeviceId dev, uint32_t element) override;
  Status volume_scalar(DeviceId dev, uint32_t element, float& out) override;
  Status device_stream_format(DeviceId dev, StreamFormat& out) override;
  Status io_underruns(DeviceId dev, uint64_t& out) override;
  Status physical_format(StreamId stream, StreamFormat& out) override;
  Status set_physical_format(StreamId stream, const StreamFormat& format) override;
  Status available_physical_formats(StreamId stream, std::vector<RangedFormat>& out) override;
  Status create_io_proc(DeviceId dev, IoProc proc, void* ctx, IoProcId& out) override;
  Status destroy_io_proc(DeviceId dev, IoProcId id) override;
  Status start(DeviceId dev, IoProcId id) override;
  Status stop(DeviceId dev, IoProcId id) override;
  // The last proc to stop lets the stream play out what the server holds.
  Status drain(DeviceId dev, IoProcId id) override;

  struct Device;
  struct Conn;
  struct Direct;

 protected:
  bool object_exists(ObjectId object) override;

 private:
  friend struct PipeWireCallbacks;
  std::shared_ptr<Device> by_id(DeviceId dev);
  // Also a sink that has gone, whose procs may still be stopped and destroyed.
  std::shared_ptr<Device> by_id_or_retired(DeviceId dev);
  std::shared_ptr<Device> default_locked() const;
  std::shared_ptr<Device> by_stream(StreamId stream);
  double graph_rate_locked(const Device& d) const;
  bool offers_rate(const Device& d, double rate) const;
  StreamFormat format_of(const Device& d);
  Status start_stream(Device& d);
  void end_stream(Device& d, bool drain);
  void give_back_rate_if_idle();
  // Called from the connection's thread.
  // The device for a sink that appears: the one that had its node name before
  // (held while the server withdrew it, or gone with a daemon that went
  // away), else a new one.
  std::shared_ptr<Device> adopt_sink(const std::string& uid);
  void sink_ready(Device& d);
  void sink_removed(uint32_t node_id);
  void settings_changed();
  void default_changed();
  void stream_failed(Device& d);
  void daemon_lost(const std::string& why);
  // Connects (again); false with last_error_ set when the daemon does not answer.
  bool connect();
  void disconnect();
  void reconnect_loop();
  std::shared_ptr<Direct> direct_of(const Device& d) const;
  // ctl_mu held: stops whatever drives the procs (stream or card), with `drain`
  // letting it play out first.
  void stop_output(Device& d, bool drain);
  void retire_withdrawn(const std::shared_ptr<Device>& d);

  PipeWireOptions options_;
  std::unique_ptr<Conn> conn_;
  mutable std::mutex mu_;                                // below; innermost lock of this backend
  std::map<DeviceId, std::shared_ptr<Device>> devices_;  // live sinks
  std::vector<std::shared_ptr<Device>> retired_;         // gone sinks a stream may still point at
  ObjectId next_id_ = 100;
  std::string default_sink_;
  std::optional<double> force_rate_;  // clock.force-rate when set and not 0
  double clock_rate_ = 48000;
  std::optional<std::string> saved_force_rate_;  // the value to give back ("0" when none was set)
  bool rate_changed_since_proc_ = false;
  bool connected_ = false;
  std::string last_error_;
  uint64_t connections_ = 0;  // successful connects, the first included

  // The reconnecting thread; rc_mu_ is taken before every other lock here.
  std::mutex rc_mu_;
  std::condition_variable rc_cv_;
  bool rc_quit_ = false;
  bool rc_wanted_ = false;
  std::thread reconnector_;

 public:
  // Times the backend has connected to a daemon (tests: a reconnect happened).
  uint64_t connections() const;
};

}  // namespace kavro::hw
