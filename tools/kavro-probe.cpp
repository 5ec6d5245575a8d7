// Prints what the engine sees of audio files: the probe JSON of each path and,
// with --waveform N, the N peak/RMS bins; with --streams, the decoder layer's
// facts of every audio stream and the frame count of a full decode.
//
//   kavro-probe [--waveform N] [--streams] FILE...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavro-engine/native/json_text.hpp"
#include "kavro-engine/src/probe.hpp"
#include "platform/media/decoder.hpp"
#include "platform/media/format_ids.hpp"

namespace {

// Reads all arguments first, then handles the paths in order, so an option applies to every file
// wherever it stands on the line. Each path gets its probe JSON, then the stream facts and the
// waveform bins if asked for. A file that fails does not stop the ones after it. The exit status
// is 2 without any path and 1 once a waveform has failed; errors met by print_streams are only
// printed.
void usage() { std::fprintf(stderr, "usage: kavro-probe [--waveform N] [--streams] FILE...\n"); }

void print_streams(const std::string& path) {
  using namespace kavro::media;
  auto file = File::open(path);
  if (!file) {
    std::printf("  error: %s\n", file.error().c_str());
    return;
  }
  std::printf("  container %s, duration %.6f s\n", file->container().c_str(), file->duration_seconds());
  for (const auto& s : file->audio_streams()) {
    std::printf("  stream %d: %s \"%s\" profile %d, %.0f Hz (decoded %.0f Hz), %u ch", s.index, s.codec.c_str(),
                format_id_text(s.format_id).c_str(), s.profile, s.sample_rate, s.decoded_rate, s.channels);
    if (s.layout) std::printf(" (layout mask 0x%llx, %u ch)", static_cast<unsigned long long>(s.layout->mask), s.layout->count);
    std::printf(", bits raw %u coded %u%s, duration %.6f s, padding %lld/%lld\n", s.bits_per_raw_sample,
                s.bits_per_coded_sample, s.is_float ? " float" : "", s.duration_seconds,
                static_cast<long long>(s.initial_padding), static_cast<long long>(s.trailing_padding));
  }
  // The reader takes the file over, so everything wanted from `file` has to be printed before this
  // line.
  auto reader = Reader::open(std::move(file).value());
  if (!reader) {
    std::printf("  decode: %s\n", reader.error().c_str());
    return;
  }
  long long frames = 0;
  // -1 means no block has arrived yet; after that it keeps the first block's position, which need
  // not be 0.
  long long first = -1;
  for (;;) {
    auto block = reader->next();
    if (!block) {
      std::printf("  decode stopped: %s\n", block.error().c_str());
      break;
    }
    // A block without frames marks the end of the stream. An error also leaves the loop, and the
    // totals up to that point are still printed.
    if (block->frames == 0) break;
    if (first < 0) first = block->first_frame;
    frames += static_cast<long long>(block->frames);
  }
  std::printf("  decoded %lld frames from frame %lld at %.0f Hz, %u ch, %llu damaged packets\n", frames, first,
              reader->sample_rate(), reader->channels(), static_cast<unsigned long long>(reader->damaged_packets()));
}

}  // namespace

int main(int argc, char** argv) {
  size_t bins = 0;
  bool streams = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--waveform") == 0 && i + 1 < argc) {
      // Text that is not a number gives 0, which leaves the waveform off.
      bins = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--streams") == 0) {
      streams = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      usage();
      return 0;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    usage();
    return 2;
  }
  int status = 0;
  for (const auto& path : paths) {
    char* json = atmos_probe_file_info(path.c_str());
    std::printf("%s: %s\n", path.c_str(), json ? json : "(null)");
    // The JSON goes back through the engine's own release function, and only after printf has read
    // it.
    free_audio_devices_json(json);
    if (streams) print_streams(path);
    if (bins > 0) {
      auto w = kavro::engine::generate_waveform(path, bins);
      if (!w) {
        std::printf("  waveform: %s\n", w.error().c_str());
        // The status stays 1 even if later files succeed.
        status = 1;
        continue;
      }
      for (size_t b = 0; b < bins; ++b) std::printf("  bin %zu: peak %.6f rms %.6f\n", b, w->peaks[b], w->rms[b]);
    }
  }
  return status;
}
