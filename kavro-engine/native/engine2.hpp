// The native engine's flat interface: one `Engine2Player` per loaded file,
// created by the player façade on load and destroyed on stop or the next
// load. Every function accepts a null handle and then does nothing (the
// result named for that case). Seconds are f64, gains f32.
//
// The player decodes on its own thread into a lock-free `SampleRing` and
// renders on the output unit's real-time thread; transport, settings and
// queries run on the caller's thread.
//
// Functions returning int32_t share these result codes.
#pragma once

#include <cstddef>
#include <cstdint>

struct Engine2Player;

inline constexpr int32_t kZezuz2Ok = 0;
inline constexpr int32_t kZezuz2BadArgument = -1;  // null handle or pointer, value out of range, unknown device
inline constexpr int32_t kZezuz2RefusedNow = -2;  // not in this state (matrix while playing, pose without a mixer, ...)
inline constexpr int32_t kZezuz2ChannelMismatch = -3;  // matrix or schedule for another channel count; pose: yaw
inline constexpr int32_t kZezuz2OutOfMemory = -4;      // copying a matrix or schedule; pose: pitch
inline constexpr int32_t kZezuz2RollRejected = -5;     // pose: roll
inline constexpr int32_t kZezuz2NoHeadTracking = -6;   // the spatial mixer runs without head tracking
inline constexpr int32_t kZezuz2SpatialFailed = -7;    // spatial mixer set-up failed
inline constexpr int32_t kZezuz2ReinitFailed = -8;     // output unit re-initialisation failed; previous state restored
inline constexpr int32_t kZezuz2ShortBuffer = -9;      // a buffer is shorter than its stated dimensions
inline constexpr int32_t kZezuz2DeviceBusy = -10;      // play: another process holds the output device exclusively
inline constexpr int32_t kZezuz2StartFailed = -11;     // play: the output (or the decoder) did not start

extern "C" {

// ---- lifecycle and transport ----

// A player with its decode thread filling the ring and its output unit
// prepared but stopped; null on any failure (empty path, no audio stream,
// no output device, allocation, thread).
Engine2Player* zezuz2_create(const char* path);
void zezuz2_destroy(Engine2Player* p);
// 0 when playing; kZezuz2DeviceBusy or kZezuz2StartFailed when it could
// not start (the player stays stopped).
int32_t zezuz2_play(Engine2Player* p);
void zezuz2_pause(Engine2Player* p);
// NaN, infinite or negative -> 0; beyond a known duration -> the duration.
void zezuz2_seek(Engine2Player* p, double seconds);

// Frames rendered since create or the last seek, in seconds.
double zezuz2_position(Engine2Player* p);
// The container's duration; 0 when unknown.
double zezuz2_duration(Engine2Player* p);
int32_t zezuz2_is_playing(Engine2Player* p);
// 1 once the decoder has delivered the file's last frame, the render
// callback has played it and the output unit has handed all of it to the
// device (a converter's tail included); 0 otherwise (and after a seek back).
// It holds also when the decoded audio ends before the duration the
// container states.
int32_t zezuz2_end_of_stream(Engine2Player* p);

// NaN or infinite -> 1, clamped to 0..1; takes effect at the next render call.
void zezuz2_set_volume(Engine2Player* p, float gain);

// ---- render configuration and meters ----

// Static gains from each source channel to the twelve bed channels,
// row-major (channels x 12). Refused while playing.
int32_t zezuz2_set_render_matrix(Engine2Player* p, const float* gains, uint32_t channels, size_t gains_len);
// Keyframed gains: `count` ascending times and count x channels x 12 gains.
int32_t zezuz2_set_render_schedule(Engine2Player* p, const double* times, const float* gains, uint32_t count,
                                   uint32_t channels, size_t times_len, size_t gains_len);
// The channels the player's ring carries (a render matrix or schedule must
// be this wide); 0 for a null handle.
uint32_t zezuz2_get_source_channels(Engine2Player* p);
// 1 when the render callback uses a schedule or matrix, 0 when not, -1 null handle.
int32_t zezuz2_get_render_matrix_engaged(Engine2Player* p);
// Linear; NaN or infinite -> 0.5, clamped to 0..4.
void zezuz2_set_lfe_downmix_gain(Engine2Player* p, float gain);
void zezuz2_set_output_limiter(Engine2Player* p, int32_t on);
uint64_t zezuz2_get_underrun_count(Engine2Player* p);
// `MeterJson`; release with free_audio_devices_json.
char* zezuz2_get_meter_json(Engine2Player* p);

// ---- render mode and spatial rendering ----

// 0 multichannel, 1 spatial, 2 binaural, 3 stereo downmix.
int32_t zezuz2_set_render_mode(Engine2Player* p, int32_t mode);
int32_t zezuz2_get_render_mode(Engine2Player* p);
int32_t zezuz2_set_spatial_head_tracking(Engine2Player* p, int32_t on);
int32_t zezuz2_get_head_tracking_engaged(Engine2Player* p);
int32_t zezuz2_set_head_pose(Engine2Player* p, float yaw, float pitch, float roll);

// ---- output device ----

// Moves the player to the device with `uid` (null or empty: the system's
// default output). 0; -1 for a null handle or a uid no device answers to;
// -8 when the device could not be taken (the player stays where it was).
int32_t zezuz2_set_output_device(Engine2Player* p, const char* uid);
// The process holding the player's output device exclusively: its pid,
// 0 when it cannot be named, -1 nobody, -2 unreadable (or null handle).
int32_t zezuz2_output_device_hog_owner(Engine2Player* p);

// ---- equaliser and crossfeed (the player's KavroDspState) ----

int32_t zezuz2_eq_set_params(Engine2Player* p, const char* json);
int32_t zezuz2_eq_set_enabled(Engine2Player* p, int32_t on);
int32_t zezuz2_eq_get_enabled(Engine2Player* p);
int32_t atmos_crossfeed_set_mode(Engine2Player* p, int32_t mode);
int32_t atmos_crossfeed_get_mode(Engine2Player* p);

}  // extern "C"
