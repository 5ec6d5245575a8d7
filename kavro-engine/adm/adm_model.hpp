// Audio Definition Model metadata of BW64, RF64 and WAV files: the "chna"
// and "axml" chunks, and the index of the ADM document that the render plan
// is built from.
//
// Positions are Cartesian throughout: x to the right, y to the front, z up,
// each -1..1; a block that needs a position and has none sits at front
// centre (0, 1, 0).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::engine::adm {

struct AdmChunks {
  std::optional<std::vector<uint8_t>> chna;
  std::optional<std::vector<uint8_t>> axml;
};

// One row of the "chna" table.
struct ChnaEntry {
  std::string uid;
  std::string track_format_id;
  std::string pack_format_id;
  uint32_t track_index = 0;  // 1-based audio channel of the file
};

struct Position {
  float x = 0.0f;
  float y = 1.0f;
  float z = 0.0f;
  bool operator==(const Position&) const = default;
};

// min_x, max_x, min_y, max_y, min_z, max_z.
using Zone = std::array<float, 6>;

// One audioBlockFormat.
struct AdmBlock {
  std::optional<double> rtime;
  std::optional<double> duration;
  std::optional<double> interpolation_length;
  std::vector<Zone> zones;
  std::optional<Position> position;
  std::optional<float> gain;
  std::optional<float> max_distance;
  std::optional<float> divergence;  // 0..1
  std::optional<float> azimuth_range;
  bool jump_position = false;
  bool channel_lock = false;
  // The polar coordinates given so far, in degrees; a position given as
  // azimuth and elevation is recomputed from both whenever either arrives.
  float azimuth = 0.0f;
  float elevation = 0.0f;
};

struct ChannelFormat {
  std::string name;
  std::vector<AdmBlock> blocks;
  std::optional<Position> first_position;
  std::optional<float> first_gain;
};

struct AdmXmlIndex {
  std::unordered_map<std::string, ChannelFormat> channel_formats;
  std::unordered_map<std::string, std::string> packs;
  std::unordered_map<std::string, std::string> format_links;
  std::unordered_map<std::string, std::string> uid_names;
};

// Walks the RIFF/RF64 chunks of `path` for "chna" and "axml". A file that
// is not RIFF/RF64 WAVE has neither (not an error); I/O failures, and a
// chunk that claims more bytes than the file holds, are errors.
Result<AdmChunks> read_adm_chunks_inner(std::string_view path);

// A fixed-width text field: up to the first NUL, invalid UTF-8 replaced,
// white space trimmed.
std::string clean_fixed(std::span<const uint8_t> bytes);

// The "chna" table; "chna chunk is too small" for a payload under 4 bytes.
Result<std::vector<ChnaEntry>> decode_chna(std::span<const uint8_t> payload);

// The index of an ADM document (already valid UTF-8). Entity declarations
// are refused, so no document can make the parser expand text.
Result<AdmXmlIndex> parse_axml(std::string_view text);

// "hh:mm:ss.fffff" or "hh:mm:ss.nnnnnSdddd" as seconds, at most 100 hours.
std::optional<double> parse_adm_time(std::string_view text);

// A decimal f32 as ADM documents write it; none for anything else, and for
// values that are not finite (they would poison every gain they touch).
std::optional<float> parse_f32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

// `text` without leading and trailing white space.
std::string_view trim_space(std::string_view text);

}  // namespace kavro::engine::adm
