// The audio tag reader: TagLib behind one format-independent model of a
// file's stream facts and of the logical items of one tag.
//
// TagLib is always opened read-only: a file opened for writing reports a
// change to inotify when it is closed, and the watcher would then re-read
// every file that a scan has just read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"
#include "src/scan/extracted_track.hpp"

namespace TagLib {
class ByteVector;
}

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

// A stretch of a file: a block not read yet.
struct BlockRef {
  uint64_t offset = 0;
  uint32_t size = 0;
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
  // FLAC picture blocks, located but not read (read_flac_picture reads the
  // first that parses); when any is listed, it comes before a picture the
  // tag holds.
  std::vector<BlockRef> picture_blocks;
};

// Reads a file as the type its extension names; the content is not sniffed.
// Errors: "unsupported file type: <ext>", "cannot open file: <cause>",
// "not a valid <type> file".
Result<TagReading> read_tags(std::string_view path);

// The first of `blocks` of the FLAC file at `path` that holds a valid
// picture, as stored; none when none does or the file cannot be read.
std::optional<std::vector<uint8_t>> read_flac_picture(std::string_view path,
                                                      const std::vector<BlockRef>& blocks);

// Memory for reading pictures that a caller keeps from one file to the
// next: reading many large pictures then takes fresh memory only for the
// largest, not for each. Used by one thread at a time.
class PictureScratch {
 public:
  PictureScratch();
  ~PictureScratch();
  PictureScratch(const PictureScratch&) = delete;
  PictureScratch& operator=(const PictureScratch&) = delete;

  TagLib::ByteVector& bytes() { return *bytes_; }

 private:
  std::unique_ptr<TagLib::ByteVector> bytes_;
};

// As read_flac_picture, but the picture is read into `scratch` and handed to
// `use` as bytes that last only for the call. False, without calling `use`,
// when no block holds a valid picture or the file cannot be read.
bool visit_flac_picture(std::string_view path, const std::vector<BlockRef>& blocks,
                        PictureScratch& scratch,
                        const std::function<void(std::span<const uint8_t>)>& use);

// Fills the tag fields of `track` from `tag`, with the rules for every
// format: first items, genres collected, the R128 fallback. The picture is
// moved, not copied.
void apply_tag(ExtractedTrack& track, LogicalTag&& tag);

}  // namespace kavro::scan
