#include "src/scan/extract.hpp"

#include <cmath>

#include "kavro-engine/src/probe.hpp"
#include "platform/fs/path.hpp"
#include "src/common/text.hpp"
#include "src/scan/dsf_reader.hpp"
#include "src/scan/tag_nesting.hpp"
#include "src/scan/tag_reader.hpp"
#include "src/scan/wav_reader.hpp"

namespace kavro::scan {
namespace {

using engine::FileProbeInfo;

// The engine probe opens and parses the container; its answer does not
// change within one extraction, so it is asked at most once per file.
class ProbeOnce {
 public:
  explicit ProbeOnce(std::string_view path) : path_(path) {}

  const FileProbeInfo* get() {
    if (!asked_) {
      asked_ = true;
      // A path that is not UTF-8 is never handed to the engine.
      if (text::is_valid_utf8(path_)) {
        auto r = engine::probe_file_info(path_);
        if (r) info_ = std::move(*r);
      }
    }
    return info_ ? &*info_ : nullptr;
  }

 private:
  std::string_view path_;
  bool asked_ = false;
  std::optional<FileProbeInfo> info_;
};

std::optional<uint32_t> rate_of(const FileProbeInfo* info) {
  return info == nullptr ? std::nullopt : probe_rate_hz(info->sample_rate);
}

std::optional<uint32_t> channels_of(const FileProbeInfo* info) {
  if (info == nullptr || info->channels < 1 || info->channels > 64) return std::nullopt;
  return info->channels;
}

// The extension when it is exactly three characters, lower-cased; the
// fallback readers go by it.
std::string three_letter_extension(std::string_view path) {
  const auto ext = files::extension(path);
  if (!ext || ext->size() != 3 || !text::is_valid_utf8(*ext)) return {};
  return text::ascii_lower(*ext);
}

// A FLAC file's picture blocks come before a picture its comment holds,
// and are read only when the caller keeps the picture.
void take_block_picture(ExtractedTrack& t, const std::vector<BlockRef>& blocks,
                        const PictureWanted& wanted) {
  if (blocks.empty()) return;
  if (wanted && !wanted(t)) {
    t.artwork.reset();
    return;
  }
  if (auto picture = read_flac_picture(t.path, blocks)) t.artwork = std::move(picture);
}

// The same choice of picture for a caller that takes it: a picture block
// that parses, else the one the tag holds.
void hand_over_picture(ExtractedTrack& t, const std::vector<BlockRef>& blocks,
                       const PictureTaker& taker) {
  std::optional<std::vector<uint8_t>> tag_picture = std::move(t.artwork);
  t.artwork.reset();
  if (blocks.empty() && !tag_picture) return;
  if (taker.wanted && !taker.wanted(t)) return;
  const auto take = [&](std::span<const uint8_t> picture) {
    if (taker.take) taker.take(t, picture);
  };
  if (!blocks.empty()) {
    if (taker.scratch != nullptr) {
      if (visit_flac_picture(t.path, blocks, *taker.scratch, take)) return;
    } else if (auto picture = read_flac_picture(t.path, blocks)) {
      take(*picture);
      return;
    }
  }
  if (tag_picture) take(*tag_picture);
}

Result<ExtractedTrack> extract_with(std::string_view path, const PictureWanted& wanted,
                                    const PictureTaker* taker);

}  // namespace

std::optional<uint32_t> probe_rate_hz(std::optional<double> reported) {
  if (!reported) return std::nullopt;
  const double hz = *reported;
  if (!std::isfinite(hz) || hz < 1.0 || hz > 3'072'000.0) return std::nullopt;
  // std::round takes halves away from zero.
  return static_cast<uint32_t>(std::round(hz));
}

std::optional<uint32_t> probe_sample_rate(std::string_view path) {
  ProbeOnce probe(path);
  return rate_of(probe.get());
}

std::optional<uint32_t> probe_channels(std::string_view path) {
  ProbeOnce probe(path);
  return channels_of(probe.get());
}

Result<ExtractedTrack> extract(std::string_view path) { return extract(path, PictureWanted{}); }

Result<ExtractedTrack> extract(std::string_view path, const PictureWanted& wanted) {
  return extract_with(path, wanted, nullptr);
}

Result<ExtractedTrack> extract(std::string_view path, const PictureTaker& taker) {
  return extract_with(path, taker.wanted, &taker);
}

namespace {

Result<ExtractedTrack> extract_with(std::string_view path, const PictureWanted& wanted,
                                    const PictureTaker* taker) {
  if (!text::is_valid_utf8(path)) return err("path is not valid UTF-8: " + text::utf8_lossy(path));

  const std::string ext = three_letter_extension(path);
  ProbeOnce probe(path);

  auto reading = read_tags(path);
  if (!reading) {
    if (reading.error() == kTagsNestedTooDeeply) return std::move(reading).take_error();
    if (ext == "dsf") return extract_from_dsf_header(path);
    if (ext == "wav") {
      auto t = extract_wav_chunks(path);
      if (t) {
        if (const FileProbeInfo* info = probe.get()) t->format_id = info->format_id;
      }
      return t;
    }
    return std::move(reading).take_error();
  }

  ExtractedTrack t;
  t.path = std::string(path);
  t.sample_rate =
      reading->sample_rate != 0 ? reading->sample_rate : rate_of(probe.get()).value_or(0);
  t.bit_depth = reading->bit_depth;
  t.channels = reading->channels != 0 ? reading->channels : channels_of(probe.get()).value_or(0);
  t.duration = reading->duration;
  // A DSF file read by the tag reader without a rate is better served by
  // the DSF header.
  if (t.sample_rate == 0 && ext == "dsf") return extract_from_dsf_header(path);
  if (reading->tag) apply_tag(t, std::move(*reading->tag));
  if (taker != nullptr) {
    hand_over_picture(t, reading->picture_blocks, *taker);
  } else {
    take_block_picture(t, reading->picture_blocks, wanted);
  }
  if (reading->format_id) {
    t.format_id = std::move(reading->format_id);
  } else if (const FileProbeInfo* info = probe.get()) {
    t.format_id = info->format_id;
  }
  return t;
}

}  // namespace

}  // namespace kavro::scan
