// The "system" render path: a plain media player for what the native
// engine leaves to the system, E-AC-3 above all. Decoding goes through the
// decoder layer (an E-AC-3 stream plays its channel core), the audio through
// an output unit in shared mode on the chosen device, and a meter tap on the
// real-time path records each slice's RMS and peak per channel.
//
// The flat interface mirrors the native engine's: an opaque handle, a null
// handle accepted everywhere (doing nothing). The duration is NaN until it
// is known, and "playing" means the player's rate is not 0: the end of the
// file leaves the rate as it was, so the observer sees the end while
// playing.
#pragma once

#include <cstdint>

struct AtmosPlayer;

// atmos_play's failures.
inline constexpr int32_t kAtmosDeviceBusy = -10;  // another process holds the device exclusively
inline constexpr int32_t kAtmosStartFailed = -1;  // the output could not be started

extern "C" {
// Null when the file cannot be opened or decoded, or no output can be set up.
AtmosPlayer* atmos_create(const char* path);
void atmos_destroy(AtmosPlayer* p);
// 0 when playing, else kAtmosDeviceBusy or kAtmosStartFailed.
int32_t atmos_play(AtmosPlayer* p);
// The pid that holds the output device exclusively; -1 nobody (or this
// process), -2 unknown.
int32_t atmos_output_device_hog_owner(AtmosPlayer* p);
void atmos_pause(AtmosPlayer* p);
// 0..1.
void atmos_set_volume(AtmosPlayer* p, float volume);
void atmos_seek(AtmosPlayer* p, double seconds);
double atmos_get_position(AtmosPlayer* p);
// NaN until known.
double atmos_get_duration(AtmosPlayer* p);
bool atmos_is_playing(AtmosPlayer* p);
// Null or empty: the system's default output device. 0 on success.
int32_t atmos_set_output_device(AtmosPlayer* p, const char* uid);
// The meter text, released with free_audio_devices_json; never null unless
// memory is exhausted.
char* atmos_get_meter_json(AtmosPlayer* p);
// The played file has been rendered to its end (everything handed to the device).
bool atmos_end_of_stream(AtmosPlayer* p);
}
