// The decoder layer: opens a media file, describes its audio streams and
// decodes one of them to 32-bit float interleaved PCM at the stream's own
// rate and channel count, in the file's channel order.
//
// Built on FFmpeg; nothing of FFmpeg shows through this header. Errors are
// texts of the form "lower-case phrase: cause".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.hpp"

namespace kavro::media {

// The exact error text of an open or a read stopped by cancellation.
inline constexpr std::string_view kCancelled = "cancelled";

struct ChannelLayout {
  // Speaker bits in FFmpeg's AV_CH_* numbering (front left = bit 0, ...);
  // 0 when the file names channels without a speaker mask.
  uint64_t mask = 0;
  // Channels the layout describes.
  uint32_t count = 0;
};

// What the container and codec headers say about one audio stream.
struct StreamInfo {
  int index = -1;                  // stream index in the container
  std::string codec;               // FFmpeg's codec name ("pcm_s16le", "aac", ...)
  uint32_t format_id = 0;          // four-character format id (format_ids.hpp); 0 = none
  int profile = -99;               // FFmpeg's profile number; -99 when unknown
  double sample_rate = 0;          // Hz as the format counts it (DSD: the 1-bit rate)
  double decoded_rate = 0;         // Hz of the decoded PCM (DSD: an eighth of the 1-bit rate)
  uint32_t channels = 0;           // 0 when the header does not say
  std::optional<ChannelLayout> layout;  // absent when the channels carry no positions
  uint32_t bits_per_raw_sample = 0;     // significant bits of the source samples; 0 = unknown
  uint32_t bits_per_coded_sample = 0;   // bits per sample as stored; 0 = unknown or compressed
  bool is_float = false;                // the stored samples are floating point
  double duration_seconds = std::numeric_limits<double>::quiet_NaN();  // the stream's own; NaN when unknown
  int64_t initial_padding = 0;          // encoder priming in frames, when the header says
  int64_t trailing_padding = 0;         // encoder end padding in frames, when the header says
};

struct OpenOptions {
  // Read the headers only, with small probing limits: for a quick look at a
  // file's streams. Decoding from such a File works all the same.
  bool headers_only = false;
  // Raised by the caller to stop an open or a decode from any thread. Must
  // outlive the File and any Reader made from it. May be null.
  const std::atomic<bool>* cancel = nullptr;
};

// An open media file. Movable, not copyable; not for use by two threads at
// once, except cancel().
class File {
 public:
  // Paths are bytes to the system; they are never interpreted as URLs.
  static Result<File> open(const std::string& path, const OpenOptions& options = {});

  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  const std::string& path() const;
  // Container duration in seconds, else the first audio stream's; NaN when
  // neither is known.
  double duration_seconds() const;
  // Audio streams in container order (attached cover pictures are not audio).
  const std::vector<StreamInfo>& audio_streams() const;
  // The container's short name ("wav", "flac", "mov,mp4,m4a,3gp,3g2,mj2", ...).
  std::string container() const;

  // Makes a blocked or later read return kCancelled. Any thread.
  void cancel();
  bool cancelled() const;

 private:
  struct State;
  explicit File(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend class Reader;
};

struct ReaderOptions {
  // Container index of the audio stream to decode; the first audio stream when absent.
  std::optional<int> stream_index = std::nullopt;
  // The first delivered frame is frame floor(start_seconds x rate) of the stream.
  double start_seconds = 0;
  // Drop the encoder's priming and end padding, so a decode has the source's
  // frame count. Off: every decoded frame is delivered, priming included.
  bool gapless = true;
};

// One block of decoded audio; valid until the next call of Reader::next().
struct PcmBlock {
  const float* samples = nullptr;  // frames x channels, interleaved
  size_t frames = 0;               // 0: the end of the stream
  uint32_t channels = 0;
  // Stream position of the block's first frame, counted from the stream's
  // first audible frame; negative for priming delivered with gapless off.
  int64_t first_frame = 0;
};

// Decodes one audio stream. Not thread-safe, except cancel().
class Reader {
 public:
  static Result<Reader> open(File file, const ReaderOptions& options = {});

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const StreamInfo& stream() const;
  const File& file() const;
  // Rate and channel count of the delivered PCM.
  double sample_rate() const;
  uint32_t channels() const;

  // The next block; an empty block at the end; kCancelled after cancel();
  // "read failed: ..." or "decode failed: ..." after the frames that could
  // still be decoded. Damaged packets the decoder rejects are skipped.
  Result<PcmBlock> next();

  // Packets or frames the decoder rejected as damaged so far.
  uint64_t damaged_packets() const;

  // Makes a pending or later next() return kCancelled. Any thread.
  void cancel();

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::media
