/*
 * Reads the tags, stream facts and cover of an audio file and flattens them into one LogicalTag
 * shape whatever the format. read_tags checks the extension, opens the file, runs the nesting
 * check, then either walks a plain FLAC file itself or hands a SourceStream to the TagLib class
 * that the extension selects. One from_ function per tag format turns fields into items and
 * numbers; where a file carries several tags, one is taken by a fixed preference, without merging.
 * apply_tag picks a track's values out of those items. FLAC pictures may stay on disk as block
 * positions, to be loaded on demand.
 */
#include "src/scan/tag_reader.hpp"


#include <array>
#include <cerrno>
#include <cmath>

#include <aifffile.h>
#include <apefile.h>
#include <apetag.h>
#include <flacfile.h>
#include <id3v1genres.h>
#include <id3v1tag.h>
#include <infotag.h>
#include <mp4atom.h>
#include <mp4file.h>
#include <mpcfile.h>
#include <mpegfile.h>
#include <opusfile.h>
#include <speexfile.h>
#include <tfilestream.h>
#include <textidentificationframe.h>
#include <trueaudiofile.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>

#include "platform/fs/fs.hpp"
#include "platform/fs/path.hpp"
#include "platform/media/format_ids.hpp"
#include "src/common/text.hpp"
#include "src/scan/byte_source.hpp"
#include "src/scan/id3_frames.hpp"
#include "src/scan/tag_nesting.hpp"
#include "src/scan/tag_values.hpp"

namespace kavro::scan {
namespace {

using TagLib::ByteVector;
using TagLib::String;

std::string utf8(const String& s) { return s.to8Bit(true); }

std::string lower_extension(std::string_view path) {
  return text::ascii_lower(files::extension(path).value_or(std::string_view{}));
}

// One block copy: a picture can be megabytes.
std::vector<uint8_t> bytes_of(const ByteVector& v) {
  const auto* data = reinterpret_cast<const uint8_t*>(v.data());
  return std::vector<uint8_t>(data, data + v.size());
}

// No texts at all and an empty list differ: nullopt adds one item without text, so the kind still
// counts as present, while an empty list adds nothing. The textless item matters to first_text and
// first_item_text, which stop at the first item of a kind.
void push_texts(LogicalTag& tag, ItemKind kind, std::string key, const std::optional<std::vector<std::string>>& texts) {
  if (!texts) {
    tag.items.push_back({kind, std::move(key), std::nullopt});
    return;
  }
  for (const auto& t : *texts) tag.items.push_back({kind, key, t});
}

std::vector<std::string> texts_of(const TagLib::StringList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(utf8(s));
  return out;
}

// ReplayGain items by their conventional key, compared ignoring ASCII case.
std::optional<ItemKind> replaygain_kind(std::string_view key) {
  if (ascii_iequals(key, "replaygain_track_gain")) return ItemKind::TrackGain;
  if (ascii_iequals(key, "replaygain_album_gain")) return ItemKind::AlbumGain;
  if (ascii_iequals(key, "replaygain_track_peak")) return ItemKind::TrackPeak;
  if (ascii_iequals(key, "replaygain_album_peak")) return ItemKind::AlbumPeak;
  return std::nullopt;
}

// --- ID3v2 -------------------------------------------------------------------

std::optional<ItemKind> id3v2_kind(const TagLib::ID3v2::Frame& frame) {
  const ByteVector id = frame.frameID();
  if (id == "TIT2") return ItemKind::Title;
  if (id == "TPE1") return ItemKind::Artist;
  if (id == "TALB") return ItemKind::Album;
  if (id == "TPE2") return ItemKind::AlbumArtist;
  if (id == "TCOM") return ItemKind::Composer;
  if (is_raw_genre_frame(frame)) return ItemKind::Genre;
  return std::nullopt;
}

// Items keep the order of the frames in the tag, which decides which of two equal frames
// first_text later takes. Numbers, year and picture are looked up afterwards, outside the loop.
LogicalTag from_id3v2(const TagLib::ID3v2::Tag& tag) {
  LogicalTag out;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    if (const auto kind = id3v2_kind(*frame)) {
      push_texts(out, *kind, {}, frame_texts(frame));
    } else if (const auto* txxx = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
      const std::string description = utf8(txxx->description());
      const auto texts = frame_texts(frame);
      std::optional<std::string> value;
      if (texts && !texts->empty()) value = texts->front();
      // The trimmed description serves the comparison alone: one with spaces around
      // "replaygain_track_gain" still counts as ReplayGain, while a free-form item keeps its
      // description untrimmed.
      if (const auto rg = replaygain_kind(trim_ws(description))) {
        out.items.push_back({*rg, {}, value});
      } else {
        out.items.push_back({ItemKind::FreeForm, description, value});
      }
    }
  }
  // Looks at the first frame of an id and at its first text. When that frame has no text the
  // answer is none, even if a second frame of the same id has one.
  const auto first_value = [&](const char* id) -> std::optional<std::string> {
    const auto& list = tag.frameList(id);
    if (list.isEmpty()) return std::nullopt;
    const auto texts = frame_texts(list.front());
    if (!texts || texts->empty()) return std::nullopt;
    return texts->front();
  };
  if (const auto track = first_value("TRCK")) out.track_no = parse_track_number(*track);
  if (const auto disc = first_value("TPOS")) out.disc_no = parse_disc_number(*disc);
  if (const auto year = first_value("TDRC")) out.year = parse_year(*year);
  out.picture = first_id3_picture(tag);
  return out;
}

// An ID3v2 tag is carried when its bytes parse; the chunk of a RIFF or AIFF
// file is parsed again with the raw-genre factory, which TagLib's RIFF
// classes do not take.
std::optional<LogicalTag> from_id3v2_bytes(const ByteVector& bytes) {
  // Bytes that do not parse give no tag rather than an empty one, so the WAV branch can still turn
  // to the INFO list.
  auto parsed = ParsedId3v2::parse(std::string_view(bytes.data(), bytes.size()));
  if (!parsed) return std::nullopt;
  return from_id3v2((*parsed)->tag());
}

// --- ID3v1 -------------------------------------------------------------------

LogicalTag from_id3v1(const TagLib::ID3v1::Tag& tag) {
  LogicalTag out;
  const auto add = [&](ItemKind kind, const String& s) {
    if (!s.isEmpty()) out.items.push_back({kind, {}, utf8(s)});
  };
  add(ItemKind::Title, tag.title());
  add(ItemKind::Artist, tag.artist());
  add(ItemKind::Album, tag.album());
  // The number, resolved later with the library's own genre names.
  if (tag.genreNumber() < kGenreCount) out.items.push_back({ItemKind::Genre, {}, std::to_string(tag.genreNumber())});
  if (tag.year() != 0) out.year = static_cast<int32_t>(tag.year());
  if (tag.track() != 0) out.track_no = tag.track();
  return out;
}

// --- APE ---------------------------------------------------------------------

LogicalTag from_ape(const TagLib::APE::Tag& tag) {
  LogicalTag out;
  // The map's keys are upper case, so plain comparisons match whatever case the file uses;
  // item.key() still has the original spelling, which free-form items keep.
  for (const auto& [upper, item] : tag.itemListMap()) {
    const std::string key = utf8(upper);
    std::optional<std::vector<std::string>> texts;
    if (item.type() == TagLib::APE::Item::Text) texts = texts_of(item.values());
    std::optional<ItemKind> kind;
    if (key == "TITLE") kind = ItemKind::Title;
    else if (key == "ARTIST") kind = ItemKind::Artist;
    else if (key == "ALBUM") kind = ItemKind::Album;
    else if (key == "ALBUMARTIST" || key == "ALBUM ARTIST") kind = ItemKind::AlbumArtist;
    else if (key == "COMPOSER") kind = ItemKind::Composer;
    else if (key == "GENRE") kind = ItemKind::Genre;
    else kind = replaygain_kind(key);

    if (kind) {
      push_texts(out, *kind, {}, texts);
    } else if (key == "TRACK") {
      if (texts && !texts->empty()) out.track_no = parse_track_number(texts->front());
    } else if (key == "DISC") {
      if (texts && !texts->empty()) out.disc_no = parse_disc_number(texts->front());
    } else if (key == "YEAR") {
      if (texts && !texts->empty()) out.year = parse_year(texts->front());
    } else if (key.rfind("COVER ART", 0) == 0 && item.type() == TagLib::APE::Item::Binary) {
      // A file name, a NUL, then the image.
      if (!out.picture) {
        const ByteVector data = item.binaryData();
        const int nul = data.find('\0');
        // With "a.jpg" in front the NUL is at 5 and the image starts at 6. Data without a NUL sets
        // no picture, so a later cover item can still supply it.
        if (nul >= 0) out.picture = bytes_of(data.mid(static_cast<unsigned int>(nul) + 1));
      }
    } else {
      push_texts(out, ItemKind::FreeForm, utf8(item.key()), texts);
    }
  }
  return out;
}

// --- Vorbis comments ---------------------------------------------------------

LogicalTag from_xiph(const TagLib::Ogg::XiphComment& tag, const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  LogicalTag out;
  std::optional<std::string> date, year;
  for (const auto& [upper, values] : tag.fieldListMap()) {
    const std::string key = utf8(upper);
    const std::vector<std::string> texts = texts_of(values);
    std::optional<ItemKind> kind;
    if (key == "TITLE") kind = ItemKind::Title;
    else if (key == "ARTIST") kind = ItemKind::Artist;
    else if (key == "ALBUM") kind = ItemKind::Album;
    else if (key == "ALBUMARTIST") kind = ItemKind::AlbumArtist;
    else if (key == "COMPOSER") kind = ItemKind::Composer;
    else if (key == "GENRE") kind = ItemKind::Genre;
    else kind = replaygain_kind(key);

    if (kind) {
      push_texts(out, *kind, {}, texts);
    } else if (key == "TRACKNUMBER") {
      if (!texts.empty()) out.track_no = parse_track_number(texts.front());
    } else if (key == "DISCNUMBER") {
      if (!texts.empty()) out.disc_no = parse_disc_number(texts.front());
    } else if (key == "DATE") {
      if (!texts.empty()) date = texts.front();
    } else if (key == "YEAR") {
      if (!texts.empty()) year = texts.front();
    } else {
      push_texts(out, ItemKind::FreeForm, key, texts);
    }
  }
  // A DATE decides whatever parse_year makes of it; YEAR is read when there was no DATE value, not
  // when DATE failed to parse.
  if (date) out.year = parse_year(*date);
  else if (year) out.year = parse_year(*year);
  if (!pictures.isEmpty()) out.picture = bytes_of(pictures.front()->data());
  return out;
}

// --- MP4 ---------------------------------------------------------------------

// TagLib turns the legacy "gnre" atom (an ID3v1 number plus one) into a
// name from its own list; the number is read back so the library's names
// apply.
std::optional<int> mp4_gnre_number(TagLib::MP4::File& file) {
  TagLib::MP4::Atoms atoms(&file);
  TagLib::MP4::Atom* ilst = atoms.find("moov", "udta", "meta", "ilst");
  if (ilst == nullptr) return std::nullopt;
  for (TagLib::MP4::Atom* atom : ilst->children) {
    // The 26 bytes are an 8-byte gnre header, an 8-byte data header, 4 bytes of version and flags,
    // 4 of locale and the 2-byte number. Counted from the atom's start, "data" is therefore at 12
    // and the number at 24.
    if (atom->name != "gnre" || atom->length < 26) continue;
    file.seek(atom->offset);
    const ByteVector b = file.readBlock(26);
    if (b.size() < 26 || b.mid(12, 4) != "data") return std::nullopt;
    // The value is big-endian and one above the ID3v1 number: bytes 00 12 give 18, which from_mp4
    // turns into genre 17.
    return static_cast<int>(b.toUShort(24, true));
  }
  return std::nullopt;
}

LogicalTag from_mp4(const TagLib::MP4::Tag& tag, std::optional<int> gnre) {
  LogicalTag out;
  for (const auto& [name, item] : tag.itemMap()) {
    // Items of other types (numbers, data) have no strings.
    const TagLib::StringList strings = item.toStringList();
    std::optional<std::vector<std::string>> texts;
    if (!strings.isEmpty()) texts = texts_of(strings);
    std::optional<ItemKind> kind;
    // "\251" is the byte 0xA9 in octal. An octal escape ends after three digits; in hex the "a" of
    // "alb" would be read as part of the number.
    if (name == "\251nam") kind = ItemKind::Title;
    else if (name == "\251ART") kind = ItemKind::Artist;
    else if (name == "\251alb") kind = ItemKind::Album;
    else if (name == "aART") kind = ItemKind::AlbumArtist;
    else if (name == "\251wrt") kind = ItemKind::Composer;
    else if (name == "\251gen") kind = ItemKind::Genre;

    // The genre text gives way to the number when it is the sole text and equals TagLib's name for
    // that number, the sign that it came from the gnre atom. A different text is kept as written.
    // Requiring at least 1 keeps the index from going negative.
    if (kind == ItemKind::Genre && texts && gnre && *gnre >= 1 && texts->size() == 1 &&
        String(texts->front(), String::UTF8) == TagLib::ID3v1::genre(*gnre - 1)) {
      if (*gnre - 1 < static_cast<int>(kGenreCount)) out.items.push_back({ItemKind::Genre, {}, std::to_string(*gnre - 1)});
    } else if (kind) {
      push_texts(out, *kind, {}, texts);
    } else if (name == "trkn") {
      const auto pair = item.toIntPair();
      if (pair.first > 0) out.track_no = static_cast<uint32_t>(pair.first);
    } else if (name == "disk") {
      const auto pair = item.toIntPair();
      if (pair.first > 0) out.disc_no = static_cast<uint32_t>(pair.first);
    } else if (name == "\251day") {
      if (texts && !texts->empty()) out.year = parse_year(texts->front());
    } else if (name == "covr") {
      const auto covers = item.toCoverArtList();
      if (!covers.isEmpty()) out.picture = bytes_of(covers.front().data());
    } else if (name.startsWith("----:")) {
      const std::string key = utf8(name);
      // The name after this prefix is compared with the ReplayGain keys. Under a different prefix
      // the same name stays free-form, and free-form items keep the full key, prefix included.
      constexpr std::string_view kItunes = "----:com.apple.iTunes:";
      const auto rg = key.rfind(kItunes, 0) == 0 ? replaygain_kind(std::string_view(key).substr(kItunes.size())) : std::nullopt;
      if (rg) {
        push_texts(out, *rg, {}, texts);
      } else {
        push_texts(out, ItemKind::FreeForm, key, texts);
      }
    }
  }
  return out;
}

// --- RIFF INFO -----------------------------------------------------------------

LogicalTag from_info(const TagLib::RIFF::Info::Tag& tag) {
  LogicalTag out;
  for (const auto& [id, value] : tag.fieldListMap()) {
    const std::string key(id.data(), id.size());
    const std::string text = utf8(value);
    std::optional<ItemKind> kind;
    if (key == "INAM") kind = ItemKind::Title;
    else if (key == "IART") kind = ItemKind::Artist;
    else if (key == "IPRD") kind = ItemKind::Album;
    else if (key == "IAAR") kind = ItemKind::AlbumArtist;
    else if (key == "IMUS") kind = ItemKind::Composer;
    else if (key == "IGNR") kind = ItemKind::Genre;
    if (kind) {
      out.items.push_back({*kind, {}, text});
    } else if (key == "IPRT" || key == "ITRK") {
      // The map is ordered by id, so IPRT is seen before ITRK and wins; ITRK is parsed when IPRT
      // is absent or gave no number.
      if (!out.track_no) out.track_no = parse_track_number(text);
    } else if (key == "ICRD") {
      out.year = parse_year(text);
    } else {
      out.items.push_back({ItemKind::FreeForm, key, text});
    }
  }
  return out;
}

// --- files ---------------------------------------------------------------------

// TagLib's view of a file opened read-only: its position is kept here, so a
// seek costs no system call, and its small reads come from the source's
// windows.
class SourceStream final : public TagLib::IOStream {
 public:
  // The source is borrowed and must outlive the stream. A length that cannot be read becomes 0,
  // and readBlock then returns nothing for the whole file.
  SourceStream(CachedFileSource& source, std::string name) : source_(source), name_(std::move(name)) {
    auto n = source_.length();
    length_ = n ? static_cast<long>(*n) : 0;
  }

  TagLib::FileName name() const override { return name_.c_str(); }

  // Clips the request to what is left: at position 990 of 1000 a request for 64 bytes asks for 10.
  // The position advances by the bytes that came, so a short read shrinks the block, and a failed
  // one returns an empty block and stays put.
  ByteVector readBlock(unsigned long length) override {
    if (position_ >= length_ || length == 0) return {};
    const auto want = static_cast<size_t>(std::min<unsigned long>(length, static_cast<unsigned long>(length_ - position_)));
    ByteVector out(static_cast<unsigned int>(want));
    auto got = source_.read_at(static_cast<uint64_t>(position_), std::span<char>(out.data(), want));
    const size_t n = got ? *got : 0;
    if (n < want) out.resize(static_cast<unsigned int>(n));
    position_ += static_cast<long>(n);
    return out;
  }

  void writeBlock(const ByteVector&) override {}
  void insert(const ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  // From the end the offset is added to the length, so seek(-128, End) in a file of 1000 bytes
  // lands on 872, where an ID3v1 tag would start. A result below 0 becomes 0; one past the end is
  // kept, and readBlock returns nothing there.
  void seek(long offset, Position p) override {
    const long base = p == Beginning ? 0 : p == Current ? position_ : length_;
    position_ = std::max(0L, base + offset);
  }

  long tell() const override { return position_; }
  long length() override { return length_; }
  void truncate(long) override {}

 private:
  CachedFileSource& source_;
  std::string name_;
  long length_ = 0;
  long position_ = 0;
};

// Gives RIFF and AIFF files access to their chunks, for the ID3 chunk.
template <class Base>
class ChunkedFile final : public Base {
 public:
  using Base::Base;
  // Takes the first chunk under either spelling. The members need "this->" because Base is a
  // template parameter, and the compiler does not search it for plain names.
  std::optional<ByteVector> id3_chunk() {
    for (unsigned int i = 0; i < this->chunkCount(); ++i) {
      const ByteVector name = this->chunkName(i);
      if (name == "ID3 " || name == "id3 ") return this->chunkData(i);
    }
    return std::nullopt;
  }
};

// Missing properties leave the reading untouched, and a value that TagLib reports as negative
// becomes 0. Milliseconds become seconds, 183500 giving 183.5.
void take_properties(TagReading& r, const TagLib::AudioProperties* p) {
  if (p == nullptr) return;
  r.sample_rate = p->sampleRate() > 0 ? static_cast<uint32_t>(p->sampleRate()) : 0;
  r.channels = p->channels() > 0 ? static_cast<uint32_t>(p->channels()) : 0;
  r.duration = p->lengthInMilliseconds() > 0 ? p->lengthInMilliseconds() / 1000.0 : 0.0;
}

// TagLib keeps a RIFF or AIFF file "valid" when it found no format chunk at
// all (an empty file, a foreign container, a streamed WAV whose sizes were
// never patched); without a format nothing was read.
bool has_format(const TagLib::AudioProperties* p) {
  return p != nullptr && (p->sampleRate() > 0 || p->channels() > 0);
}

uint32_t non_negative(int v) { return v > 0 ? static_cast<uint32_t>(v) : 0; }

constexpr auto kReadStyle = TagLib::AudioProperties::Average;

Error invalid(const char* type) { return err(std::string("not a valid ") + type + " file"); }

template <class F>
void take_bit_depth(TagReading& r, F& f) {
  if (const auto* p = f.audioProperties()) r.bit_depth = non_negative(p->bitsPerSample());
}

// Ogg Vorbis, Opus, Speex: one comment header, always there.
template <class F>
Result<TagReading> read_ogg(TagLib::IOStream* stream, const char* type) {
  F f(stream, true, kReadStyle);
  if (!f.isValid()) return invalid(type);
  TagReading r;
  take_properties(r, f.audioProperties());
  r.tag = from_xiph(*f.tag(), f.tag()->pictureList());
  return r;
}

// Monkey's Audio, WavPack, Musepack: APE tag first, then ID3v1.
template <class F>
Result<TagReading> read_ape_family(TagLib::IOStream* stream, const char* type) {
  F f(stream, true, kReadStyle);
  if (!f.isValid()) return invalid(type);
  TagReading r;
  take_properties(r, f.audioProperties());
  // Settled at compile time: TagLib's Musepack properties have no bitsPerSample(), so for that
  // type the call is dropped and the depth keeps its default.
  if constexpr (requires { f.audioProperties()->bitsPerSample(); }) take_bit_depth(r, f);
  // When both tags exist, ID3v1 adds nothing, not even fields that the APE tag lacks.
  if (f.hasAPETag()) r.tag = from_ape(*f.APETag());
  else if (f.hasID3v1Tag()) r.tag = from_id3v1(*f.ID3v1Tag());
  return r;
}

struct FlacBlockHeader {
  uint8_t type = 0;
  bool last = false;
  uint32_t size = 0;
};

std::optional<FlacBlockHeader> read_flac_block_header(CachedFileSource& file, uint64_t pos) {
  std::array<char, 4> header{};
  if (!file.read_exact(pos, header)) return std::nullopt;
  // The cast through uint8_t keeps bytes from 0x80 up positive where char is signed; the shifts
  // below would otherwise work on sign-extended values.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(header[i])); };
  // The top bit of the first byte marks the last block, the other seven hold the type, and the
  // size is 24 bits big-endian: 84 00 01 00 is a last block of type 4 with 256 bytes.
  return FlacBlockHeader{static_cast<uint8_t>(byte(0) & 0x7f), (byte(0) & 0x80) != 0,
                         (byte(1) << 16) | (byte(2) << 8) | byte(3)};
}

// The stream facts of a STREAMINFO block at `pos`.
bool read_flac_stream_info(CachedFileSource& file, uint64_t pos, TagReading& r) {
  // Of the block's 34 bytes the first 18 suffice: ten of block and frame size limits, then the
  // packed fields. The rest is an MD5 sum of the audio.
  std::array<char, 18> info{};
  if (!file.read_exact(pos, info)) return false;
  const ByteVector b(info.data(), static_cast<unsigned int>(info.size()));
  // From the top these 32 bits hold 20 of rate, 3 of channels minus one, 5 of bit depth minus one
  // and the upper 4 of the frame count. 0x0AC442F0 gives 44100 Hz, 2 channels and 16 bits.
  const unsigned int flags = b.toUInt(10U, true);
  const unsigned int rate = flags >> 12;
  r.sample_rate = rate;
  r.channels = ((flags >> 9) & 7) + 1;
  r.bit_depth = ((flags >> 4) & 31) + 1;
  // The count has 36 bits, 4 from the flags and 32 from the next word, so the shift has to be done
  // in 64 bits.
  const uint64_t frames = (static_cast<uint64_t>(flags & 0xf) << 32) | b.toUInt(14U, true);
  // Whole milliseconds, as TagLib's reader counts them.
  if (frames > 0 && rate > 0) {
    // For 1000000 frames at 44100 Hz the product is 22675.7, rounded to 22676 and stored as 22.676
    // seconds.
    r.duration = static_cast<double>(std::lround(static_cast<double>(frames) * 1000.0 / rate)) / 1000.0;
  }
  return true;
}

// A native FLAC file read block by block: STREAMINFO for the facts, the
// first Vorbis comment block through TagLib's comment parser, and the
// picture blocks only located, since most of a large library's pictures are
// never stored (an album keeps the first one). Files of any other shape (an
// ID3v2 tag in front, no comment block, a block TagLib would refuse) are
// left to TagLib's FLAC reader: none is returned.
std::optional<TagReading> read_plain_flac(CachedFileSource& file) {
  auto length = file.length();
  if (!length) return std::nullopt;
  std::array<char, 4> magic{};
  if (!file.read_exact(0, magic) || std::string_view(magic.data(), 4) != "fLaC") return std::nullopt;

  constexpr uint8_t kStreamInfo = 0, kPadding = 1, kSeekTable = 3, kComment = 4, kPicture = 6;
  TagReading r;
  std::optional<ByteVector> comment;
  uint64_t pos = 4;
  for (bool first = true, last = false; !last; first = false) {
    const auto block = read_flac_block_header(file, pos);
    if (!block) return std::nullopt;
    last = block->last;
    pos += 4;
    const uint32_t size = block->size;
    // Padding may have no bytes and a seek table no entries; for other types an empty block sends
    // the file to TagLib's reader.
    const bool empty_ok = block->type == kPadding || block->type == kSeekTable;
    // The last condition demands STREAMINFO as the first block and nowhere else: it holds when one
    // of the two is true without the other. Testing the block's end against the file length also
    // bounds the comment buffer allocated below by the size of the file.
    if (pos + size > *length || (size == 0 && !empty_ok) || first != (block->type == kStreamInfo)) {
      return std::nullopt;
    }
    if (block->type == kStreamInfo) {
      if (size < 18 || !read_flac_stream_info(file, pos, r)) return std::nullopt;
    } else if (block->type == kComment && !comment) {
      ByteVector data(size);
      if (!file.read_exact(pos, std::span<char>(data.data(), size))) return std::nullopt;
      comment = std::move(data);
    } else if (block->type == kPicture) {
      // Offset and size are enough for read_flac_picture or visit_flac_picture to fetch the
      // payload later; the position is already past the block header.
      r.picture_blocks.push_back({pos, size});
    }
    pos += size;
  }
  // The stream facts gathered so far are dropped; read_stream starts again from the beginning and
  // can use picture blocks or an ID3 tag instead.
  if (!comment) return std::nullopt;
  r.format_id = media::format_id_text(media::kFormatFlac);
  TagLib::Ogg::XiphComment xiph(*comment);
  // Pictures inside the comment count only when no picture block parses;
  // extract() reads the blocks when the picture is wanted.
  r.tag = from_xiph(xiph, xiph.pictureList());
  return r;
}

// Chooses the TagLib class by extension alone, not by content. A file that its class refuses is
// reported as not valid, while a valid one that carries none of the tags looked for still
// succeeds, with its stream facts filled and the tag unset.
Result<TagReading> read_stream(TagLib::IOStream* stream, const std::string& ext) {
  TagReading r;
  auto* factory = raw_genre_frame_factory();

  if (ext == "mp3" || ext == "mp2" || ext == "aac") {
    TagLib::MPEG::File f(stream, factory, true, kReadStyle);
    // TagLib keeps a file without a single audio frame "valid".
    if (!f.isValid() || f.firstFrameOffset() < 0) return invalid("MPEG audio");
    take_properties(r, f.audioProperties());
    // The first tag that exists is used, in the order ID3v2, APE, ID3v1, and its gaps are not
    // filled from the others.
    if (f.hasID3v2Tag()) r.tag = from_id3v2(*f.ID3v2Tag());
    else if (f.hasAPETag()) r.tag = from_ape(*f.APETag());
    else if (f.hasID3v1Tag()) r.tag = from_id3v1(*f.ID3v1Tag());
    return r;
  }
  if (ext == "flac") {
    TagLib::FLAC::File f(stream, factory, true, kReadStyle);
    if (!f.isValid()) return invalid("FLAC");
    // A native FLAC stream holds FLAC and nothing else.
    r.format_id = media::format_id_text(media::kFormatFlac);
    take_properties(r, f.audioProperties());
    take_bit_depth(r, f);
    // Picture blocks belong with the Vorbis comments, even without a comment block.
    const auto pictures = f.pictureList();
    if (f.hasXiphComment() || !pictures.isEmpty()) {
      // With picture blocks alone, asking for creation supplies an empty comment for from_xiph to
      // read, so the result has a picture and no texts. Picture blocks, when there are some,
      // replace the pictures stored inside the comment.
      TagLib::Ogg::XiphComment* comment = f.xiphComment(/*create=*/true);  // in memory only
      r.tag = from_xiph(*comment, pictures.isEmpty() ? comment->pictureList() : pictures);
    } else if (f.hasID3v2Tag()) {
      r.tag = from_id3v2(*f.ID3v2Tag());
    } else if (f.hasID3v1Tag()) {
      r.tag = from_id3v1(*f.ID3v1Tag());
    }
    return r;
  }
  if (ext == "ogg") return read_ogg<TagLib::Ogg::Vorbis::File>(stream, "Ogg Vorbis");
  if (ext == "opus") return read_ogg<TagLib::Ogg::Opus::File>(stream, "Opus");
  if (ext == "spx") return read_ogg<TagLib::Ogg::Speex::File>(stream, "Speex");
  if (ext == "m4a" || ext == "m4b" || ext == "m4p" || ext == "m4r" || ext == "m4v" || ext == "mp4" || ext == "3g2") {
    TagLib::MP4::File f(stream, true, kReadStyle);
    if (!f.isValid()) return invalid("MP4");
    take_properties(r, f.audioProperties());
    // The sample entry of a lossy codec names a size that its samples do not
    // have, and a channel count that is a placeholder (2 for mono AAC): the
    // stream's own configuration, which the engine's probe reads, says how
    // many channels it holds.
    if (const auto* p = f.audioProperties(); p && p->codec() == TagLib::MP4::Properties::ALAC) {
      take_bit_depth(r, f);
    } else {
      r.channels = 0;
    }
    // The gnre number has to be read while the file object is alive, and it is passed along
    // because the tag itself holds just the name.
    if (f.hasMP4Tag()) r.tag = from_mp4(*f.tag(), mp4_gnre_number(f));
    return r;
  }
  if (ext == "aif" || ext == "aiff" || ext == "aifc" || ext == "afc") {
    ChunkedFile<TagLib::RIFF::AIFF::File> f(stream, true, kReadStyle);
    if (!f.isValid() || !has_format(f.audioProperties())) return invalid("AIFF");
    take_properties(r, f.audioProperties());
    take_bit_depth(r, f);
    if (auto chunk = f.id3_chunk()) r.tag = from_id3v2_bytes(*chunk);
    return r;
  }
  if (ext == "wav" || ext == "wave") {
    ChunkedFile<TagLib::RIFF::WAV::File> f(stream, true, kReadStyle);
    if (!f.isValid() || !has_format(f.audioProperties())) return invalid("WAV");
    take_properties(r, f.audioProperties());
    take_bit_depth(r, f);
    if (auto chunk = f.id3_chunk()) r.tag = from_id3v2_bytes(*chunk);
    // INFO is read when there was no ID3 chunk or its bytes did not parse. An ID3 chunk that
    // parses hides INFO even if it holds few fields.
    if (!r.tag && f.hasInfoTag()) r.tag = from_info(*f.InfoTag());
    return r;
  }
  if (ext == "ape") return read_ape_family<TagLib::APE::File>(stream, "Monkey's Audio");
  if (ext == "wv") return read_ape_family<TagLib::WavPack::File>(stream, "WavPack");
  if (ext == "mpc") return read_ape_family<TagLib::MPC::File>(stream, "Musepack");
  if (ext == "tta") {
    TagLib::TrueAudio::File f(stream, factory, true, kReadStyle);
    if (!f.isValid()) return invalid("TrueAudio");
    take_properties(r, f.audioProperties());
    take_bit_depth(r, f);
    if (f.hasID3v2Tag()) r.tag = from_id3v2(*f.ID3v2Tag());
    else if (f.hasID3v1Tag()) r.tag = from_id3v1(*f.ID3v1Tag());
    return r;
  }
  return err("unsupported file type: " + ext);
}

// This list and the branches of read_stream have to change together: an extension missing here is
// refused before the file is opened, and one listed here without a branch ends in read_stream's
// closing error.
bool is_supported(const std::string& ext) {
  static constexpr std::string_view kKnown[] = {"mp3", "mp2", "aac",  "flac", "ogg", "opus", "spx", "m4a",
                                                "m4b", "m4p", "m4r",  "m4v",  "mp4", "3g2",  "aif", "aiff",
                                                "aifc", "afc", "wav", "wave", "ape", "wv",   "mpc", "tta"};
  for (std::string_view k : kKnown) {
    if (ext == k) return true;
  }
  return false;
}

// First item of `kind` when it holds non-empty text.
std::optional<std::string> first_text(const LogicalTag& tag, ItemKind kind) {
  for (const auto& item : tag.items) {
    if (item.kind != kind) continue;
    // The first item settles it: with an empty first title and a second one "Intro" the result is
    // none.
    if (!item.text || item.text->empty()) return std::nullopt;
    return item.text;
  }
  return std::nullopt;
}

// Whether a first item of `kind` exists and holds text; its text.
const std::string* first_item_text(const LogicalTag& tag, ItemKind kind) {
  // Unlike first_text this lets empty text through and copies nothing: the pointer goes into the
  // tag and holds as long as its items are not changed.
  for (const auto& item : tag.items) {
    if (item.kind == kind) return item.text ? &*item.text : nullptr;
  }
  return nullptr;
}

}  // namespace

// Opens the file afresh with positions recorded by an earlier reading, so they must fit the file's
// present content. A block that cannot be read in full ends the search, while one that does not
// parse as a picture is passed over for the next.
std::optional<std::vector<uint8_t>> read_flac_picture(std::string_view path,
                                                      const std::vector<BlockRef>& blocks) {
  auto file = CachedFileSource::open(path);
  if (!file) return std::nullopt;
  for (const BlockRef& b : blocks) {
    ByteVector data(b.size);
    if (!file->read_exact(b.offset, std::span<char>(data.data(), b.size))) return std::nullopt;
    TagLib::FLAC::Picture picture;
    if (picture.parse(data)) return bytes_of(picture.data());
  }
  return std::nullopt;
}

// Constructor and destructor are defined here, where ByteVector is a complete type, which deleting
// it through the unique_ptr requires.
PictureScratch::PictureScratch() : bytes_(std::make_unique<ByteVector>()) {}
PictureScratch::~PictureScratch() = default;

// Does the work of read_flac_picture without copying the picture out. The callback runs at most
// once, for the first block that parses, and its span points into the scratch buffer, so it must
// not be kept after the call. True means that the callback ran.
bool visit_flac_picture(std::string_view path, const std::vector<BlockRef>& blocks,
                        PictureScratch& scratch,
                        const std::function<void(std::span<const uint8_t>)>& use) {
  auto file = CachedFileSource::open(path);
  if (!file) return false;
  ByteVector& data = scratch.bytes();
  for (const BlockRef& b : blocks) {
    // Shrinking and growing again keep the buffer; nothing else shares it
    // here, so writing into it copies nothing.
    data.resize(b.size);
    if (!file->read_exact(b.offset, std::span<char>(data.data(), b.size))) return false;
    // The picture's data is a view into `data`, read through const access
    // so that it stays one.
    TagLib::FLAC::Picture picture;
    if (!picture.parse(data)) continue;
    const ByteVector image = picture.data();
    use(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
    return true;
  }
  return false;
}

Result<TagReading> read_tags(std::string_view path) {
  const std::string ext = lower_extension(path);
  // A malformed extension is refused here and shown through utf8_lossy, so that the error text can
  // still be displayed.
  if (!text::is_valid_utf8(ext) || !is_supported(ext)) {
    return err("unsupported file type: " + (ext.empty() ? std::string("no extension") : text::utf8_lossy(ext)));
  }
  // One open file serves the nesting check and the reader.
  auto file = CachedFileSource::open(path);
  if (!file) return err("cannot open file: " + file.error());
  // This has to come before TagLib gets the file, because the check is what bounds its recursion.
  if (auto nested = check_tag_nesting(*file, ext); !nested) return std::move(nested).take_error();
  if (ext == "flac") {
    // None means a shape that the block walk leaves alone, not an error; the same open file then
    // goes to TagLib below.
    if (auto plain = read_plain_flac(*file)) return std::move(*plain);
  }
  SourceStream stream(*file, std::string(path));
  return read_stream(&stream, ext);
}

// Title, artist, album, album artist, numbers, year, artwork and genre are overwritten even when
// the tag has none. Composer and the ReplayGain values are assigned when a matching item is found
// and otherwise keep what the track held.
void apply_tag(ExtractedTrack& t, LogicalTag&& tag) {
  t.title = first_text(tag, ItemKind::Title);
  t.artist = first_text(tag, ItemKind::Artist);
  t.album = first_text(tag, ItemKind::Album);
  t.album_artist = first_text(tag, ItemKind::AlbumArtist);
  if (!t.album_artist) {
    for (const auto& item : tag.items) {
      // Twelve is the length of both spellings, a cheap test before the comparison. The first
      // matching item that carries a text ends the search, so if that text is empty the album
      // artist stays unset.
      if (item.kind != ItemKind::FreeForm || !item.text || item.key.size() != 12) continue;
      if (!ascii_iequals(item.key, "album artist") && !ascii_iequals(item.key, "album_artist")) continue;
      if (!item.text->empty()) t.album_artist = item.text;
      break;
    }
  }
  t.track_no = tag.track_no;
  t.disc_no = tag.disc_no;
  t.year = tag.year;
  // Moves the picture out and nothing else; the items are still read below.
  t.artwork = std::move(tag.picture);

  GenreCollector genres;
  // Unlike the single-valued fields, genres are gathered from each genre item that has text, and
  // the collector joins them.
  for (const auto& item : tag.items) {
    if (item.kind == ItemKind::Genre && item.text) genres.add(*item.text);
  }
  t.genre = genres.joined();

  if (const std::string* composer = first_item_text(tag, ItemKind::Composer)) {
    // Blank text counts as no composer; title, artist and album are taken untrimmed.
    const std::string_view trimmed = trim_ws(*composer);
    if (!trimmed.empty()) t.composer = std::string(trimmed);
  }
  // The first item of each kind is the one parsed; a second is not tried when it fails.
  if (const std::string* v = first_item_text(tag, ItemKind::TrackGain)) t.rg_track_gain = parse_rg_gain(*v);
  if (const std::string* v = first_item_text(tag, ItemKind::AlbumGain)) t.rg_album_gain = parse_rg_gain(*v);
  if (const std::string* v = first_item_text(tag, ItemKind::TrackPeak)) t.rg_track_peak = parse_rg_peak(*v);
  if (const std::string* v = first_item_text(tag, ItemKind::AlbumPeak)) t.rg_album_peak = parse_rg_peak(*v);

  // Opus files carry their gain as R128 values instead; they count only
  // when nothing of ReplayGain could be read.
  if (!t.rg_track_gain && !t.rg_album_gain && !t.rg_track_peak && !t.rg_album_peak) {
    // Fifteen is the length of both keys. There is no break, so both gains are picked up in one
    // pass, and a repeated key leaves the result of its last item.
    for (const auto& item : tag.items) {
      if (item.kind != ItemKind::FreeForm || !item.text || item.key.size() != 15) continue;
      if (ascii_iequals(item.key, "r128_track_gain")) t.rg_track_gain = r128_to_rg_db(*item.text);
      else if (ascii_iequals(item.key, "r128_album_gain")) t.rg_album_gain = r128_to_rg_db(*item.text);
    }
  }
}

}  // namespace kavro::scan
