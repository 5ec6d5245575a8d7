// The engine's one entry point for the rest of the program: a single slot
// holding the loaded file's player, the choice of render path per file, and
// the forwarding of transport, volume, rendering, DSP, meters and output
// device to that path. Every operation returns its result or an English
// error text; native result codes never cross this boundary.
//
// Render paths: "engine" (the native engine), "system" (a plain media
// player with a meter tap, which E-AC-3 takes) and "dop" (DSF files sent to
// the device as DoP).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kavro-engine/adm/adm_plan.hpp"
#include "kavro-engine/dop/dop_player.hpp"
#include "kavro-engine/src/events.hpp"
#include "src/common/result.hpp"

struct Engine2Player;
struct AtmosPlayer;

namespace kavro::engine {

enum class EngineKind : uint8_t { System = 0, Engine = 1, Dop = 2 };

// "system", "engine", "dop"; "none" for an empty slot.
std::string_view render_path_name(std::optional<EngineKind> kind);

// The render path a file takes before anything is created: DSF by its
// extension (any case), E-AC-3 by the probe's format id (any case), else
// `preferred`. `format_id` is the probe's, or empty when the probe failed.
EngineKind choose_render_path(std::string_view path, std::string_view format_id, EngineKind preferred);

// Native calls whose integer results the façade turns into texts.
enum class NativeCall { SetRenderMode, SetSpatialHeadTracking, SetHeadPose, SetEqParams, SetOutputDevice };

// The English text for a native result; none for success. Also the texts
// that callers of the façade see, so that tests can check the whole table.
std::optional<std::string> native_error_text(NativeCall call, int32_t code);

class ZazevAdaduv {
 public:
  // `observer_period` is the observer's cycle; tests shorten it.
  explicit ZazevAdaduv(std::chrono::milliseconds observer_period = kObserverPeriod);
  ~ZazevAdaduv();
  ZazevAdaduv(const ZazevAdaduv&) = delete;
  ZazevAdaduv& operator=(const ZazevAdaduv&) = delete;

  // Lifecycle. `load`, `stop` and `set_engine` must not run concurrently
  // with each other (the command layer serialises them).
  void init(std::shared_ptr<EventSink> sink);
  void set_engine(EngineKind kind);
  Result<PositionPayload> load(std::string_view path);
  void stop();

  // Transport and state.
  Status play();
  Status pause();
  Status seek(double seconds);
  std::optional<PositionPayload> position();
  bool is_playing();
  std::string_view render_path();
  Status set_volume(double percent);
  Status set_output_limiter(bool on);
  uint64_t underrun_count();

  // Native engine only.
  Status set_render_mode(uint32_t mode);
  Status set_spatial_head_tracking(bool on);
  Status set_head_pose(float yaw, float pitch, float roll);
  // (filters requested, filters the engine installed).
  Result<std::pair<size_t, size_t>> set_eq_params(std::string_view json);
  Status set_eq_enabled(bool on);
  Status set_crossfeed_mode(uint32_t mode);
  Status set_lfe_downmix_gain(std::optional<float> db);

  // Queries that never fail.
  uint32_t render_mode();
  bool eq_enabled();
  uint32_t crossfeed_mode();
  std::optional<bool> head_tracking_engaged();
  std::optional<bool> render_matrix_engaged();
  // The DSD label ("DSD64", "DSD128", "DSD256" or "DSD") and the DoP carrier
  // rate in Hz; only while a DSF file is loaded.
  std::optional<std::pair<std::string, uint32_t>> dop_info();
  // The object view's data of the last file loaded with an ADM plan.
  std::optional<adm::AdmVisualData> adm_visual();

  // Meters.
  std::optional<std::string> meter_json();
  std::optional<uint32_t> meter_channel_count();

  // Output device of the loaded file; none or empty: the system default.
  Status set_output_device(std::optional<std::string_view> uid);
  uint64_t device_generation();
  // The module's device functions of the same names.
  static Result<std::optional<int32_t>> device_hog_owner_pid(std::optional<std::string_view> uid);
  static Result<std::optional<float>> device_output_volume(std::optional<std::string_view> uid);
  static Result<std::optional<uint32_t>> device_physical_bit_depth(std::optional<std::string_view> uid);

 private:
  struct Handle {
    EngineKind kind;
    Engine2Player* engine = nullptr;  // kind Engine
    AtmosPlayer* system = nullptr;    // kind System
    std::unique_ptr<DopPlayer> dop;   // kind Dop
  };
  struct ObserverControl {
    std::mutex lock;
    std::condition_variable wake;
    bool run = true;
  };

  void start_observer(std::shared_ptr<EventSink> sink);
  void end_observer();
  void observe(std::shared_ptr<ObserverControl> control, std::shared_ptr<EventSink> sink);
  // The native engine of the slot, or the error text for an empty slot or
  // another path. Caller holds handle_lock_.
  Result<Engine2Player*> native_engine(std::string_view other_path_text);
  // Reads the loaded engine's state for one observer cycle. Caller holds handle_lock_.
  ObserverSample sample_locked();
  // Looks for the file's ADM plan: keeps its view data, and gives a native
  // engine its gains (player_adm.cpp).
  void install_adm_plan(std::string_view path, uint32_t channels, EngineKind kind, Engine2Player* engine);

  const std::chrono::milliseconds observer_period_;

  std::mutex handle_lock_;  // held across every native call
  std::optional<Handle> handle_;

  std::mutex preferred_lock_;
  EngineKind preferred_ = EngineKind::System;

  std::mutex sink_lock_;
  std::shared_ptr<EventSink> sink_;

  std::mutex adm_visual_lock_;
  std::optional<adm::AdmVisualData> adm_visual_;

  std::shared_ptr<ObserverControl> observer_control_;
  std::thread observer_thread_;
};

// Output devices by uid; none or empty: the system's default output.
Result<std::string> list_output_devices();
Result<double> get_device_sample_rate(std::optional<std::string_view> uid);
Status set_device_sample_rate(std::optional<std::string_view> uid, double hz);
// Whether this process holds the device afterwards (on), or nobody does (off).
Result<bool> set_hog_mode(std::optional<std::string_view> uid, bool on);
// The owning process id; none when nobody holds the device.
Result<std::optional<int32_t>> device_hog_owner_pid(std::optional<std::string_view> uid);
// 0..1; none without a readable volume control.
Result<std::optional<float>> device_output_volume(std::optional<std::string_view> uid);
Result<uint32_t> get_device_output_channels(std::optional<std::string_view> uid);
// Bits per channel of the first output stream's physical format; none
// without a stream or a readable format.
Result<std::optional<uint32_t>> device_physical_bit_depth(std::optional<std::string_view> uid);

}  // namespace kavro::engine
