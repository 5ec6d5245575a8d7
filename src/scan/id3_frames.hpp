// ID3v2 tags read with TagLib's ID3v2 classes: the tags that DSF files and
// WAV "id3 " chunks carry (parsed from memory), and the frame helpers that
// the TagLib path shares with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <id3v2framefactory.h>
#include <id3v2tag.h>
#include <tbytevectorstream.h>
#include <tfile.h>

#include "src/common/result.hpp"
#include "src/scan/extracted_track.hpp"

namespace kavro::scan {

// The tag fields that the DSF and WAV readers collect before building an
// ExtractedTrack.
struct Id3Tags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::vector<uint8_t>> artwork;
  std::optional<std::string> genre;
  std::optional<std::string> composer;
  std::optional<double> rg_track_gain;
  std::optional<double> rg_track_peak;
  std::optional<double> rg_album_gain;
  std::optional<double> rg_album_peak;
  std::optional<uint32_t> track_no;
  std::optional<uint32_t> disc_no;
  std::optional<int32_t> year;
};
using WavTags = Id3Tags;
using DsfTags = Id3Tags;

// Genre, composer and ReplayGain as both readers take them from a tag.
struct Id3Extras {
  std::optional<std::string> genre;
  std::optional<std::string> composer;
  std::optional<double> rg_track_gain;
  std::optional<double> rg_track_peak;
  std::optional<double> rg_album_gain;
  std::optional<double> rg_album_peak;
};

// Genre from the first TCON frame; composer from the first TCOM frame;
// ReplayGain from every TXXX frame in order, a later one overwriting.
Id3Extras id3_extras(const TagLib::ID3v2::FrameList& frames);

// The fields of a parsed tag, as both readers take them.
Id3Tags id3_tags(const TagLib::ID3v2::Tag& tag);

// A frame factory that keeps TCON text as the file has it. TagLib's own
// factory rewrites "(17)Jazz" into two genres and "(RX)" into none, and maps
// numbers with its own spellings; the genre rules here want the raw text.
TagLib::ID3v2::FrameFactory* raw_genre_frame_factory();

// Whether `frame` is a TCON frame read with raw_genre_frame_factory().
bool is_raw_genre_frame(const TagLib::ID3v2::Frame& frame);

// The text values of a text frame (for TXXX: its values after the
// description); nullopt when the frame does not hold text.
std::optional<std::vector<std::string>> frame_texts(const TagLib::ID3v2::Frame* frame);

// The data of the first frame of `tag` holding a picture.
std::optional<std::vector<uint8_t>> first_id3_picture(const TagLib::ID3v2::Tag& tag);

// A complete ID3v2 tag (header included) parsed from memory.
class ParsedId3v2 {
 public:
  // Fails when the bytes do not begin with a valid ID3v2.2-2.4 header or
  // the tag runs past them.
  static Result<std::unique_ptr<ParsedId3v2>> parse(std::string_view bytes);

  const TagLib::ID3v2::Tag& tag() const { return tag_; }

  ParsedId3v2(const ParsedId3v2&) = delete;
  ParsedId3v2& operator=(const ParsedId3v2&) = delete;

 private:
  class MemoryFile final : public TagLib::File {
   public:
    explicit MemoryFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
  };

  explicit ParsedId3v2(std::string_view bytes);

  TagLib::ByteVectorStream stream_;
  MemoryFile file_;
  TagLib::ID3v2::Tag tag_;
};

// Moves the tag fields into a track.
void apply_id3_tags(ExtractedTrack& track, Id3Tags&& tags);

// Parses `bytes` as a complete ID3v2 tag and takes its fields.
Result<Id3Tags> id3_tags_from_bytes(std::string_view bytes);

}  // namespace kavro::scan
