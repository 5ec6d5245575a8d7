// The audio tag reader: TagLib behind one format-independent model of a
// file's stream facts and of the logical items of one tag.
//
// TagLib is always opened read-only: a file opened for writing reports a
// change to inotify when it is closed, and the watcher would then re-read
// every file that a scan has just read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"
#include "src/scan/extracted_track.hpp"

namespace kavro::scan {

enum class ItemKind {
  Title,
  Artist,
  Album,
  AlbumArtist,
  Composer,
  Genre,
  TrackGain,
  AlbumGain,
  TrackPeak,
  AlbumPeak,
  FreeForm,  // a key the reader maps to nothing; `key` keeps it as stored
};

struct TagItem {
  ItemKind kind = ItemKind::FreeForm;
  std::string key;                  // for FreeForm items only
  std::optional<std::string> text;  // nullopt when the value is not text
};

// The items of one tag, in the order the format keeps them.
struct LogicalTag {
  std::vector<TagItem> items;
  std::optional<uint32_t> track_no;
  std::optional<uint32_t> disc_no;
  std::optional<int32_t> year;
  std::optional<std::vector<uint8_t>> picture;  // the first one
};

struct TagReading {
  uint32_t sample_rate = 0;  // 0 when the stream gives none
  uint32_t bit_depth = 0;
  uint32_t channels = 0;
  double duration = 0.0;
  // The codec's format id when the file's type admits only one codec (a
  // native FLAC stream), so no probe is needed to name it.
  std::optional<std::string> format_id;
  // The primary tag of the file's type; else the first tag the file
  // carries; nullopt when it carries none.
  std::optional<LogicalTag> tag;
};

// Reads a file as the type its extension names; the content is not sniffed.
// Errors: "unsupported file type: <ext>", "cannot open file: <cause>",
// "not a valid <type> file".
Result<TagReading> read_tags(std::string_view path);

// Fills the tag fields of `track` from `tag`, with the rules for every
// format: first items, genres collected, the R128 fallback. The picture is
// moved, not copied.
void apply_tag(ExtractedTrack& track, LogicalTag&& tag);

}  // namespace kavro::scan
