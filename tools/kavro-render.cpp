// Plays one file through the native engine onto the output device the
// environment selects (KAVRO_AUDIO, KAVRO_VIRTUAL_*), and exits at its end.
// With KAVRO_VIRTUAL_CAPTURE_DIR the virtual device writes what it was sent;
// with KAVRO_VIRTUAL_CLOCK=fast it runs as fast as the engine renders.
//
//   kavro-render [--device UID] [--match-rate] [--volume 0..1] [--limiter on|off]
//                [--mode 0..3] [--start SECONDS] FILE
//
// --match-rate moves the device to the file's rate first (bit-perfect output
// where the device offers the rate). The limiter is off unless asked for,
// so that mode 0 at volume 1 sends the file's own samples.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kavro-engine/native/engine2.hpp"
#include "kavro-engine/native/json_text.hpp"
#include "kavro-engine/native/output_devices.hpp"
#include "kavro-engine/src/probe.hpp"
#include "platform/audio/virtual_system.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: kavro-render [--device UID] [--match-rate] [--volume 0..1] [--limiter on|off] [--mode 0..3]\n"
               "                    [--start SECONDS] FILE\n");
}

struct Options {
  std::string device;
  bool match_rate = false;
  float volume = 1.0f;
  bool limiter = false;
  int mode = 0;
  double start = 0;
  std::string file;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--device") {
      const char* v = value();
      if (!v) return false;
      o.device = v;
    } else if (a == "--match-rate") {
      o.match_rate = true;
    } else if (a == "--volume") {
      const char* v = value();
      if (!v) return false;
      o.volume = std::strtof(v, nullptr);
    } else if (a == "--limiter") {
      const char* v = value();
      if (!v) return false;
      o.limiter = std::strcmp(v, "on") == 0;
    } else if (a == "--mode") {
      const char* v = value();
      if (!v) return false;
      o.mode = std::atoi(v);
    } else if (a == "--start") {
      const char* v = value();
      if (!v) return false;
      o.start = std::strtod(v, nullptr);
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else {
      o.file = a;
    }
  }
  return !o.file.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  const char* uid = o.device.empty() ? nullptr : o.device.c_str();
  if (o.match_rate) {
    auto info = kavro::engine::probe_file_info(o.file);
    if (info && info->sample_rate) {
      const int32_t r = engine_set_device_sample_rate(uid, *info->sample_rate);
      std::fprintf(stderr, "device rate %.0f Hz: %s (%d)\n", *info->sample_rate, r == 0 ? "set" : "not set", r);
      // The device may take a moment to settle at the new rate.
      for (int i = 0; i < 100 && engine_get_device_sample_rate(uid) != *info->sample_rate; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  Engine2Player* p = zezuz2_create(o.file.c_str());
  if (p == nullptr) {
    std::fprintf(stderr, "kavro-render: the engine cannot play %s\n", o.file.c_str());
    return 1;
  }
  if (uid != nullptr && zezuz2_set_output_device(p, uid) != 0) {
    std::fprintf(stderr, "kavro-render: no output device \"%s\"\n", uid);
    zezuz2_destroy(p);
    return 1;
  }
  if (o.mode != 0) {
    const int32_t r = zezuz2_set_render_mode(p, o.mode);
    if (r != 0) std::fprintf(stderr, "render mode %d refused (%d)\n", o.mode, r);
  }
  zezuz2_set_volume(p, o.volume);
  zezuz2_set_output_limiter(p, o.limiter ? 1 : 0);
  if (o.start > 0) zezuz2_seek(p, o.start);

  const auto t0 = std::chrono::steady_clock::now();
  zezuz2_play(p);
  while (zezuz2_end_of_stream(p) == 0 && zezuz2_is_playing(p) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char* meters = zezuz2_get_meter_json(p);
  std::printf("played %.6f s of %.6f s in %.3f s wall, %llu underruns\nmeters %s\n", zezuz2_position(p),
              zezuz2_duration(p), wall, static_cast<unsigned long long>(zezuz2_get_underrun_count(p)),
              meters ? meters : "null");
  free_audio_devices_json(meters);
  zezuz2_destroy(p);
  // Capture files are completed when the audio system goes at exit.
  if (auto* v = dynamic_cast<kavro::hw::VirtualSystem*>(&kavro::hw::audio_system())) v->flush_capture();
  return 0;
}
