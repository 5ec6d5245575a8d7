// Tag extraction: one audio file into one ExtractedTrack (tags, first
// picture, technical facts and the codec's format id), and the two engine
// probes that fill a missing sample rate or channel count.
//
// Plain reentrant functions over files: no state, no locks, no database.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "src/common/result.hpp"
#include "src/scan/extracted_track.hpp"
#include "src/scan/tag_reader.hpp"

namespace kavro::scan {

// Reads `path` with the tag reader, falling back to the DSF reader for
// ".dsf" and to the WAV chunk reader for ".wav" when the tag reader cannot
// read the file. Errors are the tag reader's text, a DSF or WAV reader's
// text, or "path is not valid UTF-8: <path>": a name that is not UTF-8
// cannot be stored as text and found again, so it is refused before any
// reading.
Result<ExtractedTrack> extract(std::string_view path);

// Tells, once the tags are read, whether the caller will keep the track's
// picture; a picture that need not be read is then left unread (and the
// track has none). extract(path) keeps every picture.
using PictureWanted = std::function<bool(const ExtractedTrack& track)>;
Result<ExtractedTrack> extract(std::string_view path, const PictureWanted& wanted);

// For a caller that keeps pictures somewhere of its own: `wanted` is asked
// whenever the file has a picture of any kind, and a wanted picture goes to
// `take` as bytes that last only for the call instead of into the track
// (whose artwork is then always empty). A FLAC picture block is read into
// `scratch`, which the caller keeps for its next file.
struct PictureTaker {
  PictureWanted wanted;
  std::function<void(const ExtractedTrack& track, std::span<const uint8_t> picture)> take;
  PictureScratch* scratch = nullptr;
};
Result<ExtractedTrack> extract(std::string_view path, const PictureTaker& taker);

// The engine's sample rate for a file, rounded to whole Hz (halves away
// from zero), when it lies within 1..3,072,000 Hz.
std::optional<uint32_t> probe_sample_rate(std::string_view path);

// The engine's channel count for a file, when it lies within 1..64.
std::optional<uint32_t> probe_channels(std::string_view path);

// The rule probe_sample_rate applies to the rate the engine reports.
std::optional<uint32_t> probe_rate_hz(std::optional<double> reported);

}  // namespace kavro::scan
