// What tag extraction returns for one audio file, and what the library
// stores for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::scan {

// Text is UTF-8. An absent value is an empty optional, never an empty string.
struct ExtractedTrack {
  std::string path;  // the file's path; bytes that are not UTF-8 read as U+FFFD
  std::optional<std::string> title;         // untrimmed
  std::optional<std::string> artist;        // untrimmed
  std::optional<std::string> album;         // untrimmed
  std::optional<std::string> album_artist;  // untrimmed
  std::optional<int32_t> year;
  std::optional<uint32_t> track_no;
  std::optional<uint32_t> disc_no;  // 1 and up; a disc number of 0 is no number
  double duration = 0.0;     // seconds; 0 when no length is found
  uint32_t sample_rate = 0;  // Hz; 0 when unknown
  uint32_t bit_depth = 0;    // 0 when unknown, and always for DSD and lossy codecs
  uint32_t channels = 0;     // 0 when unknown
  std::optional<std::string> format_id;  // the engine probe's codec code ("flac", "ec-3")
  std::optional<std::string> genre;      // every genre, resolved, joined with "; "
  std::optional<std::string> composer;   // trimmed
  std::optional<double> rg_track_gain;   // dB, -64..64
  std::optional<double> rg_track_peak;   // linear, 0 < peak <= 10
  std::optional<double> rg_album_gain;   // dB, -64..64
  std::optional<double> rg_album_peak;   // linear, 0 < peak <= 10
  // The first embedded picture as stored, whatever its type or format. Its
  // size is not limited here.
  std::optional<std::vector<uint8_t>> artwork;
};

}  // namespace kavro::scan
