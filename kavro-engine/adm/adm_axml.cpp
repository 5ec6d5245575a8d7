// The ADM document reader: one streaming pass over the "axml" text with
// single slots for the element being read, as ADM nests its facts.

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "kavro-engine/adm/adm_model.hpp"
#include "src/common/text.hpp"

namespace kavro::engine::adm {

// Turns ADM text into an AdmXmlIndex, with expat calling back into one AxmlReader for tags, text
// and CDATA marks. A start tag opens a slot or switches a capture on, text gathers in a pending
// buffer and is routed to whichever slot or capture is open, and the end tag files the slot in the
// index. Pending text has to be flushed before a tag changes that state, or it would land in the
// wrong place. The number and time helpers return none for text they cannot read in full. The
// caller gets the index once finish() has joined track links to channel formats, or an error and
// no index.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text) {
  // A leading "+" is a valid way to write a number; from_chars alone refuses it.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // With the plus removed, from_chars would still take a minus, so "+-5" would pass as -5
    // without this test.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "1.5dB" is refused rather than read as 1.5. from_chars also
  // reads "inf" and "nan", which the finite test turns away.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<float> parse_f32(std::string_view text) { return parse_number<float>(text); }
std::optional<double> parse_f64(std::string_view text) { return parse_number<double>(text); }

// Splits at the first two colons and reads what follows as seconds, either plain or as a fraction.
// "00:01:02.5" gives 62.5; "00:00:01.24000S48000" gives 1 + 24000/48000 = 1.5. Minutes and seconds
// are not held below 60, so "00:00:90" is 90. A third colon stays in the seconds text and fails
// there as a number.
std::optional<double> parse_adm_time(std::string_view text) {
  text = trim_space(text);
  const size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto hours = parse_f64(text.substr(0, c1));
  const auto minutes = parse_f64(text.substr(c1 + 1, c2 - c1 - 1));
  const std::string_view seconds_text = text.substr(c2 + 1);
  if (!hours || !minutes || *hours < 0 || *minutes < 0 || seconds_text.empty()) return std::nullopt;
  double seconds = 0;
  const size_t s = seconds_text.find('S');
  if (s != std::string_view::npos) {
    const std::string_view before = seconds_text.substr(0, s);
    const size_t dot = before.find('.');
    // The fraction form needs its dot: the digits before it are whole seconds and those after it
    // count units of 1/denominator, so they are not decimals.
    if (dot == std::string_view::npos) return std::nullopt;
    const auto whole = parse_f64(before.substr(0, dot));
    const auto numerator = parse_f64(before.substr(dot + 1));
    const auto denominator = parse_f64(seconds_text.substr(s + 1));
    if (!whole || !numerator || !denominator || *whole < 0 || *numerator < 0 ||
        !(*denominator > 0)) {
      return std::nullopt;
    }
    seconds = *whole + *numerator / *denominator;
  } else {
    const auto plain = parse_f64(seconds_text);
    if (!plain || *plain < 0) return std::nullopt;
    seconds = *plain;
  }
  const double value = *hours * 3600 + *minutes * 60 + seconds;
  // 360000 is 100 hours in seconds, and exactly that much is still accepted.
  if (!std::isfinite(value) || value < 0 || value > 360000) return std::nullopt;
  return value;
}

namespace {

// Cuts a namespace prefix, so "adm:audioObject" and "audioObject" are handled alike. Attribute
// names go through here too.
std::string_view local_name(const XML_Char* name) {
  const std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Expat hands attribute values already unescaped, as name/value pairs.
std::optional<std::string_view> attr(const XML_Char** atts, std::string_view name) {
  for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    if (local_name(atts[i]) == name) return std::string_view(atts[i + 1]);
  }
  return std::nullopt;
}

// A bound that is missing or does not parse falls back to the edge of the room, so a zone with
// only minZ="0.5" spans the full width and depth from there up. The order of the six values must
// match Zone, which is read by index.
Zone parse_zone(const XML_Char** atts) {
  auto bound = [&](std::string_view name, float fallback) {
    const auto v = attr(atts, name);
    const auto f = v ? parse_f32(*v) : std::nullopt;
    return f.value_or(fallback);
  };
  return {bound("minX", -1.0f), bound("maxX", 1.0f),  bound("minY", -1.0f),
          bound("maxY", 1.0f),  bound("minZ", -1.0f), bound("maxZ", 1.0f)};
}

// A channel format under construction. It stays out of the index until its end tag, when its
// blocks are complete.
struct ChannelSlot {
  std::string id;
  ChannelFormat format;
};
// A track or stream format being read: its own id and the first text found inside it, taken as the
// id it refers to.
struct LinkSlot {
  std::string id;
  std::optional<std::string> link;
};
struct ObjectSlot {
  std::string name;
  std::vector<std::string> texts;
};

class AxmlReader {
 public:
  explicit AxmlReader(XML_Parser parser) : parser_(parser) {}

  // Text gathered so far belongs to the element around this tag, so it is flushed before any slot
  // or capture changes. Self-closing elements must not open anything: end() returns early for
  // them, so a capture set by an empty gain element would stay on and swallow later text.
  void start(const XML_Char* qname, const XML_Char** atts) {
    flush_text();
    const std::string_view name = local_name(qname);
    // A self-closing element is an event of its own: only a zone acts on it.
    if (is_self_closing()) {
      if (name == "zone") add_zone(atts);
      return;
    }
    if (!start_definition(name, atts)) start_block_child(name, atts);
  }

  // The elements that open a slot or a definition; false for others.
  bool start_definition(std::string_view name, const XML_Char** atts) {
    if (name == "audioChannelFormat") {
      const std::string id(attr(atts, "audioChannelFormatID").value_or(""));
      const auto n = attr(atts, "audioChannelFormatName");
      // The name falls back to the id when the attribute is absent. A new start tag replaces
      // whatever the slot held.
      channel_ = ChannelSlot{id, ChannelFormat{n ? std::string(*n) : id, {}, {}, {}}};
    } else if (name == "audioBlockFormat") {
      // The block joins the list as soon as it opens, so last_block() hands it to the child
      // elements that fill it in.
      if (channel_) channel_->format.blocks.push_back(new_block(atts));
    } else if (name == "audioPackFormat") {
      const std::string id(attr(atts, "audioPackFormatID").value_or(""));
      const auto n = attr(atts, "audioPackFormatName");
      // Packs need nothing from their children, so they go straight into the index; a repeated id
      // keeps the later name.
      if (!id.empty()) index_.packs[id] = n ? std::string(*n) : id;
    } else if (name == "audioStreamFormat") {
      stream_ = LinkSlot{std::string(attr(atts, "audioStreamFormatID").value_or("")), std::nullopt};
    } else if (name == "audioTrackFormat") {
      track_ = LinkSlot{std::string(attr(atts, "audioTrackFormatID").value_or("")), std::nullopt};
    } else if (name == "audioObject") {
      const std::string id(attr(atts, "audioObjectID").value_or(""));
      const auto n = attr(atts, "audioObjectName");
      object_ = ObjectSlot{n ? std::string(*n) : id, {}};
    } else {
      return false;
    }
    return true;
  }

  static AdmBlock new_block(const XML_Char** atts) {
    AdmBlock b;
    if (const auto v = attr(atts, "rtime")) b.rtime = parse_adm_time(*v);
    if (const auto v = attr(atts, "duration")) b.duration = parse_adm_time(*v);
    return b;
  }

  // The elements inside a block.
  void start_block_child(std::string_view name, const XML_Char** atts) {
    if (name == "position") {
      auto c = attr(atts, "coordinate");
      if (!c) c = attr(atts, "name");
      // The lower-cased name tells apply_coordinate which axis the coming text sets. A position
      // element with neither attribute leaves the capture off.
      coordinate_ = c ? std::optional<std::string>(text::ascii_lower(*c)) : std::nullopt;
    } else if (name == "gain") {
      capture_gain_ = true;
    } else if (name == "jumpPosition") {
      if (AdmBlock* b = last_block())
        read_attr(atts, "interpolationLength", b->interpolation_length);
      capture_jump_ = true;
    } else if (name == "channelLock") {
      if (AdmBlock* b = last_block()) read_attr(atts, "maxDistance", b->max_distance);
      capture_lock_ = true;
    } else if (name == "objectDivergence") {
      if (AdmBlock* b = last_block()) read_attr(atts, "azimuthRange", b->azimuth_range);
      capture_divergence_ = true;
    } else if (name == "zone") {
      add_zone(atts);
    }
  }

  // `field` = the attribute as a number, when it parses.
  template <class T>
  static void read_attr(const XML_Char** atts, std::string_view name, std::optional<T>& field) {
    const auto v = attr(atts, name);
    if (!v) return;
    // Text that does not parse leaves the field as it was, so a bad attribute reads the same as a
    // missing one.
    if (const auto n = parse_number<T>(*v)) field = *n;
  }

  void add_zone(const XML_Char** atts) {
    if (AdmBlock* b = last_block()) b->zones.push_back(parse_zone(atts));
  }

  // Flushes first, while the capture that this tag closes is still on; clearing it earlier would
  // send a gain's text on to the track, stream or object slots.
  void end(const XML_Char* qname) {
    flush_text();
    // The end of a self-closing element consumes no bytes of its own.
    if (XML_GetCurrentByteCount(parser_) == 0) return;
    const std::string_view name = local_name(qname);
    if (name == "position") {
      coordinate_.reset();
    } else if (name == "gain") {
      capture_gain_ = false;
    } else if (name == "jumpPosition") {
      capture_jump_ = false;
    } else if (name == "channelLock") {
      capture_lock_ = false;
    } else if (name == "objectDivergence") {
      capture_divergence_ = false;
    } else {
      end_definition(name);
    }
  }

  void end_definition(std::string_view name) {
    if (name == "audioChannelFormat") {
      // Without an id nothing could refer to the format, so it is dropped. The slot is reset
      // either way, which also makes last_block() return null between formats.
      if (channel_ && !channel_->id.empty()) store_channel_format(*channel_);
      channel_.reset();
    } else if (name == "audioStreamFormat") {
      if (stream_ && stream_->link) index_.format_links[stream_->id] = *stream_->link;
      stream_.reset();
    } else if (name == "audioTrackFormat") {
      if (track_ && track_->link) {
        // Skips the stream when it is already known: with AS_1 -> AC_1 stored, a track linking to
        // AS_1 is stored as AT_1 -> AC_1. If the stream comes later, the link to AS_1 is kept for
        // finish() to resolve.
        const auto via = index_.format_links.find(*track_->link);
        index_.format_links[track_->id] =
            via != index_.format_links.end() ? via->second : *track_->link;
      }
      track_.reset();
    } else if (name == "audioObject") {
      if (object_) {
        for (const std::string& t : object_->texts) {
          // Of the texts gathered inside an object, those that start with "ATU_" are track uids
          // and get the object's name; other references are ignored. A uid claimed by two objects
          // keeps the later one.
          if (t.starts_with("ATU_")) index_.uid_names[t] = object_->name;
        }
      }
      object_.reset();
    }
  }

  // Copies position and gain from the first block in document order, whatever its rtime; the plan
  // uses them as the starting values. The format is moved out, so the slot must be reset
  // afterwards, as end_definition does.
  void store_channel_format(ChannelSlot& slot) {
    ChannelFormat& f = slot.format;
    if (!f.blocks.empty()) {
      f.first_position = f.blocks.front().position;
      f.first_gain = f.blocks.front().gain;
    }
    index_.channel_formats[slot.id] = std::move(f);
  }

  // Expat may deliver one run of text in several calls, so the pieces are joined here and read at
  // the next flush. A number split as "0." and "5" would otherwise be taken as two texts. CDATA
  // content is dropped.
  void characters(const XML_Char* s, int len) {
    if (!in_cdata_) pending_.append(s, static_cast<size_t>(len));
  }
  void set_cdata(bool on) {
    flush_text();
    in_cdata_ = on;
  }

  // Markup that is not an element still ends the text before it.
  void flush_text() {
    if (pending_.empty()) return;
    const std::string text(trim_space(pending_));
    // Cleared before the early exit for blank text, so indentation between tags does not build up
    // in front of the next value.
    pending_.clear();
    if (!text.empty()) route_text(text);
  }

  // Call once, after a successful parse: the index is moved out and the reader is spent.
  AdmXmlIndex finish() {
    flush_text();
    // One level of resolution completes track -> stream -> channel chains
    // whose stream format came after its track format.
    std::vector<std::pair<std::string, std::string>> rewrites;
    // The new targets are collected first and written afterwards. Writing during the loop would
    // let one rewrite feed another, and the result would depend on the map's iteration order.
    for (const auto& [key, value] : index_.format_links) {
      const auto next = index_.format_links.find(value);
      if (next != index_.format_links.end()) rewrites.emplace_back(key, next->second);
    }
    for (auto& [key, value] : rewrites) index_.format_links[key] = std::move(value);
    return std::move(index_);
  }

 private:
  // The block being filled, or null when no channel format is open or it has no block yet. The
  // pointer is good until the next block is appended, as that may move the vector's storage.
  AdmBlock* last_block() {
    if (!channel_ || channel_->format.blocks.empty()) return nullptr;
    return &channel_->format.blocks.back();
  }

  // Looks at the raw bytes of the current tag, since expat reports an empty element with the same
  // start event as any other. If the input context is not available, the tag counts as an ordinary
  // one.
  bool is_self_closing() const {
    int offset = 0;
    int size = 0;
    const char* buffer = XML_GetInputContext(parser_, &offset, &size);
    const int count = XML_GetCurrentByteCount(parser_);
    if (buffer == nullptr || count < 2 || offset < 0 || offset + count > size) return false;
    return buffer[offset + count - 2] == '/' && buffer[offset + count - 1] == '>';
  }

  void route_text(const std::string& text) {
    if (route_block_text(text)) return;
    if (track_) {
      // The first text wins, whatever child element held it; later references in the same format
      // are ignored.
      if (!track_->link) track_->link = text;
    } else if (stream_) {
      if (!stream_->link) stream_->link = text;
    } else if (object_) {
      object_->texts.push_back(text);
    }
  }

  // Text inside a block's elements; false when no capture is on. A text a
  // capture cannot use is dropped all the same.
  bool route_block_text(const std::string& text) {
    AdmBlock* b = last_block();
    if (coordinate_) {
      // A coordinate that is not a number counts as 0, unlike a bad gain or divergence, which
      // leaves its field unset.
      if (b != nullptr) apply_coordinate(*b, parse_f32(text).value_or(0.0f));
    } else if (capture_gain_) {
      if (const auto g = parse_f32(text); g && b != nullptr) b->gain = *g;
    } else if (capture_jump_) {
      // Just the text "1" sets the flag, here and for the channel lock; "true" does not.
      if (b != nullptr && text == "1") b->jump_position = true;
    } else if (capture_lock_) {
      if (b != nullptr && text == "1") b->channel_lock = true;
    } else if (capture_divergence_) {
      if (const auto d = parse_f32(text); d && b != nullptr)
        b->divergence = std::clamp(*d, 0.0f, 1.0f);
    } else {
      return false;
    }
    return true;
  }

  void apply_coordinate(AdmBlock& b, float value) {
    // Starts from the position so far, or front centre, so x, y and z can come in any order and an
    // axis that is not given keeps its default.
    Position p = b.position.value_or(Position{});
    const std::string& c = *coordinate_;
    if (c == "x") {
      p.x = value;
    } else if (c == "y") {
      p.y = value;
    } else if (c == "z") {
      p.z = value;
    } else if (c == "azimuth" || c == "elevation") {
      (c == "azimuth" ? b.azimuth : b.elevation) = value;
      // Azimuth counts anticlockwise from the front, so positive is left.
      constexpr double kRad = std::numbers::pi / 180.0;
      const double az = b.azimuth * kRad;
      const double el = b.elevation * kRad;
      // Degrees to a point on the unit sphere: azimuth 30 with elevation 0 gives x = -0.5, y =
      // 0.866, z = 0. An azimuth that comes first is computed with elevation 0 and corrected once
      // the elevation follows.
      p = Position{static_cast<float>(-std::sin(az) * std::cos(el)),
                   static_cast<float>(std::cos(az) * std::cos(el)),
                   static_cast<float>(std::sin(el))};
    }
    b.position = p;
  }

  // Borrowed; parse_axml owns the parser and frees it after the reader has gone.
  XML_Parser parser_;
  AdmXmlIndex index_;
  std::optional<ChannelSlot> channel_;
  std::optional<LinkSlot> track_;
  std::optional<LinkSlot> stream_;
  std::optional<ObjectSlot> object_;
  std::optional<std::string> coordinate_;
  bool capture_gain_ = false;
  bool capture_jump_ = false;
  bool capture_lock_ = false;
  bool capture_divergence_ = false;
  bool in_cdata_ = false;
  std::string pending_;

 public:
  XML_Parser parser() const { return parser_; }
  bool entity_declared = false;
};

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

AxmlReader& reader_of(void* data) { return *static_cast<AxmlReader*>(data); }

}  // namespace

Result<AdmXmlIndex> parse_axml(std::string_view text) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return err("ADM XML parse error: out of memory");
  XML_Parser xp = parser.get();
  // Expat keeps the address of this object as its user data, so it must stay in place until
  // XML_Parse returns.
  AxmlReader reader(xp);
  XML_SetUserData(xp, &reader);
  XML_SetElementHandler(
      xp, [](void* d, const XML_Char* n, const XML_Char** a) { reader_of(d).start(n, a); },
      [](void* d, const XML_Char* n) { reader_of(d).end(n); });
  XML_SetCharacterDataHandler(
      xp, [](void* d, const XML_Char* s, int len) { reader_of(d).characters(s, len); });
  XML_SetCdataSectionHandler(
      xp, [](void* d) { reader_of(d).set_cdata(true); },
      [](void* d) { reader_of(d).set_cdata(false); });
  XML_SetCommentHandler(xp, [](void* d, const XML_Char*) { reader_of(d).flush_text(); });
  XML_SetProcessingInstructionHandler(
      xp, [](void* d, const XML_Char*, const XML_Char*) { reader_of(d).flush_text(); });
  // Document types are ignored, but an entity declaration is where text
  // expansion attacks live: the document is refused at the first one.
  XML_SetEntityDeclHandler(
      xp, [](void* d, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
             const XML_Char*, const XML_Char*) {
        AxmlReader& r = reader_of(d);
        r.entity_declared = true;
        // The parser is the reader's; stopping it ends the parse with an error.
        XML_StopParser(r.parser(), XML_FALSE);
      });
  XML_SetParamEntityParsing(xp, XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_Parse takes its length as an int, so a larger size would be cut by the cast below.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return err("ADM XML parse error: document too large");
  }
  const XML_Status status = XML_Parse(xp, text.data(), static_cast<int>(text.size()), XML_TRUE);
  // Tested before the status, because stopping the parser also makes XML_Parse fail and the
  // message would then speak of an aborted parse instead of the entity.
  if (reader.entity_declared)
    return err("ADM XML parse error: entity declarations are not supported");
  if (status != XML_STATUS_OK) {
    return err(std::string("ADM XML parse error: ") + XML_ErrorString(XML_GetErrorCode(xp)) +
               " at line " + std::to_string(XML_GetCurrentLineNumber(xp)) + ", column " +
               std::to_string(XML_GetCurrentColumnNumber(xp)));
  }
  return reader.finish();
}

}  // namespace kavro::engine::adm
