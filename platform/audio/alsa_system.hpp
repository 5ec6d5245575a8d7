// The `alsa` backend: every playback PCM of every sound card, driven through
// its `hw:` device so that what the unit renders reaches the converter
// unchanged. Exclusive access is holding the PCM open (another holder makes
// acquire fail with kErrBusy); the hog owner of a PCM held elsewhere comes
// from the kernel's /proc/asound status files. A rate or format change while
// the PCM is open reopens it. Hot-plug is not watched: the device list is the
// one found at start-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/device_reservation.hpp"
#include "platform/audio/hw.hpp"

namespace kavro::hw {

// A PCM offered besides the cards' own: a configuration text that defines
// `pcm` (for instance a `file` plugin the tests read back), or an existing
// name from the global configuration when `config` is empty.
struct AlsaPcmSpec {
  std::string uid;
  std::string name;
  std::string pcm;
  std::string config;
  uint32_t max_channels = 8;  // plugins accept any count; probing stops here
  Transport transport = Transport::Other;
  // The reservation name ("Audio<N>") taken before the PCM is held
  // exclusively; empty: none. A card's own PCMs use their card's.
  std::string reserve;
};

struct AlsaOptions {
  bool enumerate_cards = true;
  std::vector<AlsaPcmSpec> extra;
  uint32_t period_frames = 1024;  // asked for; the hardware has the last word
  uint32_t periods = 4;
  // How exclusive access asks a sound server for the card (session bus).
  ReservationOptions reservation;
};

// Playback PCMs on the machine's sound cards (opens control devices only).
size_t alsa_output_device_count();

class AlsaSystem final : public AudioSystem {
 public:
  explicit AlsaSystem(AlsaOptions options);
  ~AlsaSystem() override;

  std::string_view backend_name() const override { return "alsa"; }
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
  // The last proc to stop lets the PCM play what it holds (snd_pcm_drain).
  Status drain(DeviceId dev, IoProcId id) override;

  struct Device;

 protected:
  bool object_exists(ObjectId object) override;

 private:
  std::shared_ptr<Device> by_id(DeviceId dev);
  std::shared_ptr<Device> by_stream(StreamId stream);
  Status change_format(Device& d, const StreamFormat& f);
  Status reserve_card(Device& d, Pid& owner_after);
  Status open_reserved(Device& d);
  // What the writer does when its PCM fails for good (ALSA's error code).
  std::function<void(int)> writer_lost(const Device& d);

  AlsaOptions options_;
  std::mutex mu_;  // the device table only; each device guards its own state
  std::map<DeviceId, std::shared_ptr<Device>> devices_;
};

}  // namespace kavro::hw
