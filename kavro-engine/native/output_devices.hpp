// Output devices by uid, independent of any player: the device list, nominal
// sample rate, output channels, exclusive access (hog mode), output volume,
// and the property listeners that count device changes in a process-wide
// generation number. The command layer's output routing (bit-perfect rate
// switching, exclusive access) is built on these.
//
// A null or empty uid means the system's default output device. None of
// these functions takes a lock of its own; they may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/audio/hw.hpp"

extern "C" {

// `DeviceListJson` and a NUL into `buffer`; returns its length. "[]" (2) when
// the list cannot be read or does not fit; 0 without a buffer or capacity.
int32_t atmos_list_output_devices(char* buffer, size_t capacity);
// 0 set (the device may settle later); -1 rate not finite or not positive, or
// no device; -2 no rate range of the device contains it; else the status.
int32_t engine_set_device_sample_rate(const char* uid, double rate);
// Nominal rate in Hz; -1.0 no device or unreadable.
double engine_get_device_sample_rate(const char* uid);
// Total output channels; -1 no device; -2 unreadable or 0.
int32_t engine_get_device_output_channels(const char* uid);
// The hog owner's pid after the call (-1 nobody); -2 no device, unreadable
// owner or a failed change. Never takes a device from another process and
// never frees another process's hold.
int32_t engine_set_hog_mode(const char* uid, int32_t on);
int32_t engine_device_hog_owner(const char* uid);
// 0..1; -1 no readable volume control; -2 no device.
float engine_get_device_output_volume(const char* uid);
void engine_device_listeners_install(const char* uid);
void engine_device_listeners_remove();
uint64_t engine_device_generation();

}  // extern "C"

namespace kavro::engine {

// The device a uid names (null or empty: the default output), 0 for none.
hw::DeviceId resolve_device(const char* uid);

// The device list without a size limit (what atmos_list_output_devices
// writes when it fits), for callers that would rather not get "[]".
std::string output_devices_json();

// Forgets the system-object listeners so that the next install adds them
// again: for a process that replaces its audio system (tests, tools).
void device_listeners_forget();

}  // namespace kavro::engine
