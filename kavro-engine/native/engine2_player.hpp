// Inside `Engine2Player`: the real-time render state (`RenderCore`) and the
// control state around it. Shared by the engine's own files and its tests;
// the façade sees only engine2.hpp.
//
// The render callback touches only the RenderCore. Everything it reads
// that a control thread writes is an atomic, the ring, the DSP state's
// sequence lock, or an array replaced only while the output unit is stopped
// (under control_lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kavro-engine/native/bed_layout.hpp"
#include "kavro-engine/native/dsp.hpp"
#include "kavro-engine/native/engine2.hpp"
#include "kavro-engine/native/sample_ring.hpp"
#include "platform/audio/hw.hpp"
#include "platform/audio/output_unit.hpp"
#include "platform/spatial/channel_layout.hpp"
#include "platform/spatial/mixer.hpp"

namespace kavro::media {
class Reader;
}

namespace kavro::engine {

inline constexpr uint32_t kMaxFramesPerCall = 8192;
inline constexpr uint32_t kMaxSourceChannels = 128;

// Time-varying bed gains: keyframe k's matrix (channels x 12) applies at
// times[k]; in between the gains are interpolated.
struct RenderSchedule {
  std::vector<double> times;
  std::vector<float> matrices;  // count x channels x 12
  uint32_t count = 0;
  uint32_t channels = 0;
  std::vector<float> work_a, work_b;  // the gains at a call's start and end
};

// Levels of the last rendered bed, before spatial rendering, downmix,
// equaliser, volume and limiter. Written by the render thread, read racily
// by the meter query (a reader may mix two blocks; the sequence says a new
// block arrived).
struct Meters {
  std::atomic<float> rms[kBedChannels] = {};
  std::atomic<float> peak[kBedChannels] = {};
  std::atomic<int32_t> channel_count{2};
  std::atomic<uint32_t> sequence{0};
};

struct RenderCore {
  // Fixed at set-up.
  double sample_rate = 48000;
  uint32_t source_channels = 2;
  SampleRing ring;
  std::vector<float> source_block;  // source_channels x 8192
  std::vector<float> render_block;  // 12 x 8192
  std::vector<float> stereo_block;  // 2 x 8192

  // Shared with control threads.
  std::atomic<uint64_t> rendered_frames{0};
  std::atomic<uint64_t> underruns{0};
  // The decoder has written the last frame it will (end of file, or a source
  // that cannot be read further): a short ring is the end, not an underrun.
  std::atomic<bool> source_done{false};
  // Nothing taken since set-up or the last seek: an empty ring is the decoder
  // starting, not an underrun.
  std::atomic<bool> awaiting_first{true};
  std::atomic<float> volume{1.0f};
  std::atomic<float> lfe_downmix_gain{0.5f};
  std::atomic<int32_t> render_mode{0};
  std::atomic<bool> limiter_on{true};
  Meters meters;
  KavroDspState dsp;

  // Replaced only while the output unit is stopped.
  std::vector<float> matrix;  // matrix_channels x 12
  uint32_t matrix_channels = 0;
  std::unique_ptr<RenderSchedule> schedule;

  // The spatial mixer of modes 1 and 2 (owned by the player; replaced only
  // while the output unit is stopped), its output and the LFE set aside
  // while it renders; the bed handed to its input callback during a render.
  spatial::Mixer* mixer = nullptr;
  std::vector<float> spatial_left, spatial_right, lfe_aside;  // 8192 each
  // The LFE, which bypasses the mixer, held back by the mixer's latency so
  // that it leaves with the speakers; emptied with every new mixer.
  std::vector<float> lfe_delay;  // spatial::kLatency
  uint32_t lfe_delay_at = 0;
  // Frames of silence the mixer still needs once the source is done to give
  // out the last of it. Render thread only.
  uint32_t mixer_tail = 0;
  const float* handover_bed = nullptr;
  uint32_t handover_frames = 0;
};

// Sizes the ring and the scratch blocks and resets the DSP state. Control side.
void init_render_core(RenderCore& core, double sample_rate, uint32_t source_channels);

// The bed width the render callback produces in mode 0: 12 when a matrix or
// schedule is present, else min(source channels, 12) (2 when 0).
uint32_t bed_width(const RenderCore& core);
// Which gains the render callback applies (the same rule everywhere).
bool schedule_engaged(const RenderCore& core);
bool matrix_engaged(const RenderCore& core);

// The gains of `s` at time t into `out` (channels x 12).
void evaluate_schedule(const RenderSchedule& s, double t, float* out);

// REAL-TIME (engine2_render_rt.cpp). Renders up to `frames` frames into `io`
// (one interleaved buffer, or one buffer per channel). Returns kOk, or
// kIoNotReady when it took nothing from the ring (the buffers are silent).
hw::Status render_core(RenderCore& core, uint32_t& flags, const hw::TimeStamp& time, uint32_t frames,
                       hw::BufferList& io) noexcept;

// `MeterJson` of a core; `{"available":false,"channels":[]}` for null.
std::string meter_json(const RenderCore* core);

}  // namespace kavro::engine

struct Engine2Player {
  std::string path;
  double duration = 0;
  uint32_t format_id = 0;
  bool source_is_lpcm = false;
  // The stream's speaker mask (FFmpeg's numbering; 0 when it names none)
  // and its channel count, for the spatial mixer's input layout.
  uint64_t source_mask = 0;
  uint32_t stream_channels = 0;
  kavro::engine::RenderCore core;

  // Spatial rendering (engine2_spatial.cpp), under control_lock.
  std::unique_ptr<kavro::spatial::Mixer> mixer;
  bool head_tracking_wish = false;  // asked for, to hold whenever mode 1 runs

  // Decoding.
  std::atomic<uint64_t> decode_start_frame{0};  // where a new decode thread opens the file
  std::atomic<uint64_t> decoded_frames{0};      // written to the ring since create or the last seek
  std::atomic<bool> cancel{false};
  std::thread decode_thread;
  std::atomic<bool> decoder_running{false};
  std::atomic<bool> decoder_exited{false};
  kavro::media::Reader* current_reader = nullptr;  // guarded by reader_lock

  // Output.
  std::atomic<bool> playing{false};
  std::unique_ptr<kavro::hw::OutputUnit> output_unit;
  kavro::hw::DeviceId output_device = 0;  // 0: the system default
  uint32_t unit_channels = 0;             // 0 after a failed re-initialisation
  uint64_t pause_count = 0;               // guarded by control_lock

  // Order: decode_lock before reader_lock; control_lock never together with
  // decode_lock. The render thread takes none.
  std::mutex control_lock;
  std::mutex decode_lock;
  std::mutex reader_lock;
};

namespace kavro::engine {

// engine2_decode.cpp. Both under decode_lock (taken inside).
bool start_decoder(Engine2Player& p);
void stop_decoder(Engine2Player& p);

// engine2_output.cpp. Callers hold control_lock.
bool setup_output_unit(Engine2Player& p);
struct UnitChange {
  uint32_t channels = 0;      // 0: keep
  hw::DeviceId device = 0;    // 0: keep
};
struct ReconfigureResult {
  hw::Status change = hw::kOk;
  hw::Status init = hw::kOk;
  bool ok() const { return change == hw::kOk && init == hw::kOk; }
};
ReconfigureResult reconfigure_output_unit(Engine2Player& p, const UnitChange& change);
// The output unit's channel count for the current mode.
uint32_t output_channels_for_mode(const Engine2Player& p, int32_t mode);

// engine2_spatial.cpp. Callers hold control_lock and keep the unit stopped.
// Set-up: 0, kZezuz2NoHeadTracking or kZezuz2SpatialFailed (then no mixer).
int32_t spatial_mixer_setup(Engine2Player& p, bool head_tracking);
void spatial_mixer_teardown(Engine2Player& p);

// The layout the mixer is told a captured source layout is (the spatial
// capture rules); none when it says nothing usable.
std::optional<spatial::ChannelLayout> capture_source_layout(const spatial::ChannelLayout& layout,
                                                            uint32_t stream_channels);
// A stream's speaker mask as channel descriptions in file order.
std::optional<spatial::ChannelLayout> layout_from_mask(uint64_t mask, uint32_t channels);

// The render callback the output unit pulls (context: the player).
hw::Status engine2_RenderCallback(void* player, uint32_t& flags, const hw::TimeStamp& time, uint32_t bus,
                                  uint32_t frames, hw::BufferList& io);

}  // namespace kavro::engine
