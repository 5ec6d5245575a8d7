/*
 * Reads ID3v2 tags through TagLib and reduces them to the fields the library stores. Bytes in
 * memory pass through ParsedId3v2::parse(), which checks the header before TagLib sees them;
 * id3_tags() then collects text, picture and extras from the tag, and apply_id3_tags() moves them
 * into a track. The genre depends on the tag having been read with raw_genre_frame_factory(),
 * because id3_extras() looks for the renamed frame. Results are copied out of the frames, so they
 * outlive the tag.
 */
#include "src/scan/id3_frames.hpp"

#include <attachedpictureframe.h>
#include <id3v2frame.h>
#include <id3v2header.h>
#include <textidentificationframe.h>

#include "src/scan/tag_values.hpp"

namespace kavro::scan {
namespace {

using TagLib::ID3v2::Frame;
using TagLib::ID3v2::FrameFactory;
using TagLib::ID3v2::FrameList;

// Frame ids are checked to be upper-case letters and digits before the
// factory may rename them, so a name holding "~" can never come from a file.
constexpr char kRawGenreFrameId[] = "TCN~";

// TagLib keeps its frame header type protected; the factory's own hook
// hands it over, so its type is taken from that hook's signature.
struct FrameHeaderAccess : FrameFactory {
  template <class T>
  struct first_arg;
  // Matches a pointer to a const member function with one parameter and yields that parameter's
  // type. The pointer is formed through FrameHeaderAccess because a protected member may be named
  // that way only through the derived class; C is still deduced as the class that declares the
  // hook.
  template <class R, class C, class A>
  struct first_arg<R (C::*)(A) const> {
    using type = A;
  };
  using HeaderPtr = first_arg<decltype(&FrameHeaderAccess::updateFrame)>::type;
};

class RawGenreFrameFactory final : public FrameFactory {
 protected:
  bool updateFrame(FrameHeaderAccess::HeaderPtr header) const override {
    // Chapter frames are read as opaque frames: their contents are never
    // used, and the tag reader follows the frames they embed by recursion
    // without a bound.
    if (header->frameID() == "CHAP" || header->frameID() == "CTOC") return false;
    // The base call must come before the TCON test: it also converts the ids of older tag
    // versions, so a version 2.2 TCO frame is named TCON only after it.
    if (!FrameFactory::updateFrame(header)) return false;
    // A frame that is not named TCON any more skips the genre rewrite; it
    // is still read as a text frame, under a name of its own.
    if (header->frameID() == "TCON") header->setFrameID(kRawGenreFrameId);
    return true;
  }
};

// Without the argument, to8Bit() would narrow the text to Latin-1.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// Only a length of zero counts as absent; a value made of blanks is kept unless the caller trims
// it first, as the composer code does.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The tag keeps ownership of the frame. A null result is fine for frame_texts(), which turns it
// into nullopt.
const Frame* first_frame(const TagLib::ID3v2::Tag& tag, const char* id) {
  const FrameList& list = tag.frameList(id);
  return list.isEmpty() ? nullptr : list.front();
}

// The first value of the first frame named `id`, when that frame holds text.
std::optional<std::string> first_text(const TagLib::ID3v2::Tag& tag, const char* id) {
  // Later frames with the same id are not tried: if the first is empty, the field stays absent
  // even when a second holds text.
  const auto texts = frame_texts(first_frame(tag, id));
  if (!texts || texts->empty()) return std::nullopt;
  return non_empty(texts->front());
}

// Joins four bytes of seven bits each, highest first: 00 00 02 01 gives 2 * 128 + 1 = 257. The
// result stays below 2^28.
uint32_t synchsafe(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 7) | (static_cast<unsigned char>(p[i]) & 0x7F);
  return v;
}

}  // namespace

// One shared instance, built on first use; callers must not delete it.
FrameFactory* raw_genre_frame_factory() {
  static RawGenreFrameFactory factory;
  return &factory;
}

bool is_raw_genre_frame(const Frame& frame) { return frame.frameID() == kRawGenreFrameId; }

// A null frame or one without text gives nullopt, while a text frame without values gives an empty
// list, so callers check both.
std::optional<std::vector<std::string>> frame_texts(const Frame* frame) {
  if (frame == nullptr) return std::nullopt;
  const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
  if (text == nullptr) return std::nullopt;
  const TagLib::StringList fields = text->fieldList();
  std::vector<std::string> out;
  auto it = fields.begin();
  // A TXXX frame lists its description first.
  if (dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame) != nullptr && it != fields.end()) {
    // Fields "replaygain_track_gain" and "-6.5 dB" thus give the single value "-6.5 dB".
    ++it;
  }
  for (; it != fields.end(); ++it) out.push_back(utf8(*it));
  return out;
}

std::optional<std::vector<uint8_t>> first_id3_picture(const TagLib::ID3v2::Tag& tag) {
  for (const Frame* frame : tag.frameList()) {
    const auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (pic == nullptr) continue;
    const TagLib::ByteVector data = pic->picture();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    return std::vector<uint8_t>(bytes, bytes + data.size());
  }
  return std::nullopt;
}

Id3Extras id3_extras(const FrameList& frames) {
  Id3Extras out;
  bool genre_seen = false;
  bool composer_seen = false;
  for (const Frame* frame : frames) {
    const TagLib::ByteVector id = frame->frameID();
    if (is_raw_genre_frame(*frame)) {
      if (genre_seen) continue;
      // Set before the text is read, so the first genre frame decides even when it yields nothing.
      // The composer flag works the same way.
      genre_seen = true;
      if (const auto texts = frame_texts(frame)) {
        GenreCollector genres;
        for (const auto& t : *texts) genres.add(t);
        out.genre = genres.joined();
      }
    } else if (id == "TCOM") {
      if (composer_seen) continue;
      composer_seen = true;
      if (const auto texts = frame_texts(frame); texts && !texts->empty()) {
        out.composer = non_empty(std::string(trim_ws(texts->front())));
      }
    } else if (const auto* txxx = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
      const std::string description = utf8(txxx->description());
      const std::string_view key = trim_ws(description);
      // The four names compared below are each 21 characters long, so other descriptions are
      // dropped before their values are copied.
      if (key.size() != 21) continue;
      const auto texts = frame_texts(frame);
      const std::string value = texts && !texts->empty() ? texts->front() : std::string();
      if (ascii_iequals(key, "replaygain_track_gain")) {
        out.rg_track_gain = parse_rg_gain(value);
      } else if (ascii_iequals(key, "replaygain_album_gain")) {
        out.rg_album_gain = parse_rg_gain(value);
      } else if (ascii_iequals(key, "replaygain_track_peak")) {
        out.rg_track_peak = parse_rg_peak(value);
      } else if (ascii_iequals(key, "replaygain_album_peak")) {
        out.rg_album_peak = parse_rg_peak(value);
      }
    }
  }
  return out;
}

Id3Tags id3_tags(const TagLib::ID3v2::Tag& tag) {
  Id3Tags out;
  out.title = first_text(tag, "TIT2");
  out.artist = first_text(tag, "TPE1");
  out.album = first_text(tag, "TALB");
  out.album_artist = first_text(tag, "TPE2");
  if (const auto track = first_text(tag, "TRCK")) out.track_no = parse_track_number(*track);
  if (const auto disc = first_text(tag, "TPOS")) out.disc_no = parse_disc_number(*disc);
  // TagLib reads a version 2.3 TYER frame as TDRC.
  if (const auto year = first_text(tag, "TDRC")) out.year = parse_year(*year);
  out.artwork = first_id3_picture(tag);
  Id3Extras extras = id3_extras(tag.frameList());
  out.genre = std::move(extras.genre);
  out.composer = std::move(extras.composer);
  out.rg_track_gain = extras.rg_track_gain;
  out.rg_track_peak = extras.rg_track_peak;
  out.rg_album_gain = extras.rg_album_gain;
  out.rg_album_peak = extras.rg_album_peak;
  return out;
}

// Members are built in declaration order: the tag reads through file_, which reads through
// stream_. ByteVector copies the bytes, so the caller's buffer may go away afterwards. As file_
// holds the address of stream_, the object must not move, hence the unique_ptr from parse().
ParsedId3v2::ParsedId3v2(std::string_view bytes)
    : stream_(TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size()))),
      file_(&stream_),
      tag_(&file_, 0, raw_genre_frame_factory()) {}

Result<std::unique_ptr<ParsedId3v2>> ParsedId3v2::parse(std::string_view bytes) {
  // Ten bytes is the header length; this check makes the fixed indexes below valid.
  if (bytes.size() < 10 || bytes.substr(0, 3) != "ID3") return err("not an ID3v2 tag");
  const auto major = static_cast<unsigned char>(bytes[3]);
  if (major < 2 || major > 4) return err("unsupported ID3v2 version: 2." + std::to_string(major));
  // synchsafe() masks off the top bit, so a malformed size has to be caught here or it would be
  // read as a different number.
  for (size_t i = 6; i < 10; ++i) {
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return err("invalid ID3v2 tag size");
  }
  const uint64_t size = synchsafe(bytes.data() + 6);
  // The stored size leaves out the header: a size of 257 needs 267 bytes. Anything after that is
  // cut off before TagLib reads the tag.
  if (10 + size > bytes.size()) return err("ID3v2 tag runs past its data");
  return std::unique_ptr<ParsedId3v2>(new ParsedId3v2(bytes.substr(0, 10 + size)));
}

// Overwrites these fields even when the tag has no value for them, so whatever the track held
// there before is lost. The path and the audio properties are left alone.
void apply_id3_tags(ExtractedTrack& track, Id3Tags&& tags) {
  track.title = std::move(tags.title);
  track.artist = std::move(tags.artist);
  track.album = std::move(tags.album);
  track.album_artist = std::move(tags.album_artist);
  track.track_no = tags.track_no;
  track.disc_no = tags.disc_no;
  track.year = tags.year;
  track.artwork = std::move(tags.artwork);
  track.genre = std::move(tags.genre);
  track.composer = std::move(tags.composer);
  track.rg_track_gain = tags.rg_track_gain;
  track.rg_track_peak = tags.rg_track_peak;
  track.rg_album_gain = tags.rg_album_gain;
  track.rg_album_peak = tags.rg_album_peak;
}

Result<Id3Tags> id3_tags_from_bytes(std::string_view bytes) {
  auto parsed = ParsedId3v2::parse(bytes);
  if (!parsed) return std::move(parsed).take_error();
  return id3_tags((*parsed)->tag());
}

}  // namespace kavro::scan
