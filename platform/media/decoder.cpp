#include "platform/media/decoder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "platform/media/ffmpeg_handles.hpp"
#include "platform/media/format_ids.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace kavro::media {

namespace {

constexpr int kIoBufferSize = 64 * 1024;
// Limits of a header look at the packets: enough for a decoder to see the
// first frames of a lossy stream and settle its rate and layout, never more
// than a fraction of a second or of a large file.
constexpr int64_t kHeaderProbeBytes = 128 * 1024;
constexpr int64_t kHeaderAnalyzeMicroseconds = 500 * 1000;
// How long a read on a pipe or socket waits before it looks at the cancel flag again.
constexpr int kPollMilliseconds = 50;
// Bounds of opening a file (container probe and the look at the packets).
// FFmpeg's own probe sizes bound a regular file; an input that never ends
// (a device, a pipe fed without pause) or bytes a demuxer keeps searching
// through must not hold the caller for ever nor fill the memory.
constexpr uint64_t kOpenByteLimit = uint64_t{64} << 20;
constexpr auto kOpenTimeLimit = std::chrono::seconds(15);
// Frames decoded and dropped before a start point in a lossy stream, so the
// decoder's overlap and bit reservoir hold the same state as in a decode from
// the beginning when the first kept frame comes out.
constexpr int64_t kLossyPrerollFrames = 4096;

// FFmpeg writes its diagnostics to stderr by default; this program's errors
// travel as values, so FFmpeg stays quiet unless KAVRO_FFMPEG_LOG names a level.
void configure_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    int level = AV_LOG_QUIET;
    if (const char* env = std::getenv("KAVRO_FFMPEG_LOG"); env && *env) {
      const std::string_view v(env);
      level = v == "error"     ? AV_LOG_ERROR
              : v == "warning" ? AV_LOG_WARNING
              : v == "info"    ? AV_LOG_INFO
              : v == "debug"   ? AV_LOG_DEBUG
              : v == "trace"   ? AV_LOG_TRACE
                               : AV_LOG_WARNING;
    }
    av_log_set_level(level);
  });
}

class UniqueFd {
 public:
  UniqueFd() = default;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct AvFree {
  void operator()(void* p) const { av_free(p); }
};

// A channel layout value that owns its custom channel map, if any.
struct OwnedLayout {
  AVChannelLayout layout{};
  OwnedLayout() = default;
  OwnedLayout(const OwnedLayout&) = delete;
  OwnedLayout& operator=(const OwnedLayout&) = delete;
  ~OwnedLayout() { av_channel_layout_uninit(&layout); }
};

bool is_mp4_family(const AVInputFormat* format) {
  return format != nullptr && std::string_view(format->name).find("mp4") != std::string_view::npos;
}

std::optional<ChannelLayout> layout_of(const AVChannelLayout& l) {
  if (l.nb_channels <= 0) return std::nullopt;
  const auto count = static_cast<uint32_t>(l.nb_channels);
  switch (l.order) {
    case AV_CHANNEL_ORDER_NATIVE:
      return ChannelLayout{l.u.mask, count};
    case AV_CHANNEL_ORDER_CUSTOM: {
      uint64_t mask = 0;
      for (int i = 0; i < l.nb_channels; ++i) {
        const int id = l.u.map[i].id;
        if (id < 0 || id >= 64 || (mask & (uint64_t{1} << id))) return ChannelLayout{0, count};
        mask |= uint64_t{1} << id;
      }
      return ChannelLayout{mask, count};
    }
    case AV_CHANNEL_ORDER_AMBISONIC:
      return ChannelLayout{0, count};
    case AV_CHANNEL_ORDER_UNSPEC:
    default:
      return std::nullopt;
  }
}

double seconds(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(ts) * av_q2d(tb);
}

StreamInfo describe(const AVStream& st) {
  const AVCodecParameters& par = *st.codecpar;
  StreamInfo info;
  info.index = st.index;
  info.codec = avcodec_get_name(par.codec_id);

  int profile = par.profile;
  if (par.codec_id == AV_CODEC_ID_AAC || par.codec_id == AV_CODEC_ID_AAC_LATM) {
    // The header's AudioSpecificConfig names HE-AAC before a decoder has run.
    const int from_config = aac_profile_from_config(
        par.extradata, static_cast<size_t>(std::max(par.extradata_size, 0)));
    const bool he_known = profile == FF_PROFILE_AAC_HE || profile == FF_PROFILE_AAC_HE_V2;
    if (!he_known && (from_config == FF_PROFILE_AAC_HE || from_config == FF_PROFILE_AAC_HE_V2 ||
                      (profile == FF_PROFILE_UNKNOWN && from_config >= 0))) {
      profile = from_config;
    }
  }
  info.profile = profile;
  info.format_id = format_id_for(par.codec_id, profile);

  info.decoded_rate = par.sample_rate > 0 ? par.sample_rate : 0;
  info.sample_rate = is_dsd(par.codec_id) ? info.decoded_rate * 8 : info.decoded_rate;
  info.channels =
      par.ch_layout.nb_channels > 0 ? static_cast<uint32_t>(par.ch_layout.nb_channels) : 0;
  info.layout = layout_of(par.ch_layout);
  info.bits_per_raw_sample =
      par.bits_per_raw_sample > 0 ? static_cast<uint32_t>(par.bits_per_raw_sample) : 0;
  info.bits_per_coded_sample =
      par.bits_per_coded_sample > 0 ? static_cast<uint32_t>(par.bits_per_coded_sample) : 0;
  info.is_float = is_float_pcm(par.codec_id);
  info.duration_seconds = seconds(st.duration, st.time_base);
  info.initial_padding = par.initial_padding;
  info.trailing_padding = par.trailing_padding;
  return info;
}

// FFmpeg's FLAC reader keeps the STREAMINFO block as the stream's extra data
// but leaves rate and channels for a parser to find in the audio frames; the
// block states them exactly, so a header look takes them from there.
void complete_from_flac_streaminfo(AVCodecParameters& par) {
  if (par.codec_id != AV_CODEC_ID_FLAC || par.extradata == nullptr) return;
  if (par.sample_rate > 0 && par.ch_layout.nb_channels > 0) return;
  constexpr int kStreamInfoSize = 34;
  const uint8_t* b = par.extradata;
  int size = par.extradata_size;
  // Some containers keep the "fLaC" marker and the block header in front.
  if (size >= kStreamInfoSize + 8 && std::memcmp(b, "fLaC", 4) == 0) {
    b += 8;
    size -= 8;
  }
  if (size < kStreamInfoSize) return;
  const int rate = (b[10] << 12) | (b[11] << 4) | (b[12] >> 4);
  const int channels = ((b[12] >> 1) & 7) + 1;
  const int bits = (((b[12] & 1) << 4) | (b[13] >> 4)) + 1;
  if (rate <= 0) return;
  par.sample_rate = rate;
  if (par.ch_layout.nb_channels <= 0) {
    av_channel_layout_uninit(&par.ch_layout);
    av_channel_layout_default(&par.ch_layout, channels);
  }
  if (par.bits_per_raw_sample <= 0) par.bits_per_raw_sample = bits;
}

// Whether the packets must be looked at (avformat_find_stream_info) before the
// streams can be described. That look costs milliseconds even for a small
// file (FFmpeg reads up to its probe size to rule out compressed audio hidden
// in PCM), so a header look skips it where the header says all there is.
bool needs_stream_info(const AVFormatContext& fmt, bool headers_only) {
  if (fmt.ctx_flags & AVFMTCTX_NOHEADER) return true;
  for (unsigned i = 0; i < fmt.nb_streams; ++i) {
    const AVCodecParameters& par = *fmt.streams[i]->codecpar;
    if (par.codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (!headers_only) return true;
    // Lossless formats declare rate and channels exactly in their headers;
    // lossy ones may not (implicit SBR in AAC doubles the rate once decoded).
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par.codec_id);
    const bool declared =
        is_dsd(par.codec_id) || (desc != nullptr && (desc->props & AV_CODEC_PROP_LOSSLESS));
    if (!declared || par.sample_rate <= 0 || par.ch_layout.nb_channels <= 0) return true;
  }
  // Without audio there is nothing to describe or decode.
  return false;
}

// What the look at the packets would have added for a stream whose header
// says everything: a decoder's set-up reads the codec's own header (ALAC's
// magic cookie gives width and layout) and names the sample width. Opening a
// decoder reads no packet.
void complete_from_decoder(AVStream& st) {
  if (st.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return;
  const AVCodec* codec = avcodec_find_decoder(st.codecpar->codec_id);
  if (codec == nullptr) return;
  ff::CodecContext ctx(avcodec_alloc_context3(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), st.codecpar) < 0) return;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return;
  if (ctx->bits_per_raw_sample > 0 && st.codecpar->bits_per_raw_sample <= 0) {
    st.codecpar->bits_per_raw_sample = ctx->bits_per_raw_sample;
  }
  if (st.codecpar->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC &&
      ctx->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
      ctx->ch_layout.nb_channels == st.codecpar->ch_layout.nb_channels) {
    av_channel_layout_copy(&st.codecpar->ch_layout, &ctx->ch_layout);
  }
}

// The resampler refuses frames wider than this; object-audio masters carry
// up to 128 channels.
constexpr int kResamplerMaxChannels = 64;

template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return static_cast<float>(static_cast<int>(v) - 0x80) * (1.0f / 128.0f);
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<float>(v) * (1.0f / 2147483648.0f);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return static_cast<float>(v) * (1.0f / 9223372036854775808.0f);
  } else {
    return static_cast<float>(v);
  }
}

template <class T>
void interleave_as_float(const AVFrame& f, bool planar, size_t frames, size_t channels,
                         float* out) {
  for (size_t c = 0; c < channels; ++c) {
    const auto* src = reinterpret_cast<const T*>(planar ? f.extended_data[c] : f.extended_data[0]);
    const size_t step = planar ? 1 : channels;
    const size_t first = planar ? 0 : c;
    for (size_t i = 0; i < frames; ++i) out[i * channels + c] = to_float(src[first + i * step]);
  }
}

// The same scaling the resampler applies, for frames it cannot take.
bool convert_wide_frame(const AVFrame& f, float* out) {
  const auto frames = static_cast<size_t>(f.nb_samples);
  const auto channels = static_cast<size_t>(f.ch_layout.nb_channels);
  const auto format = static_cast<AVSampleFormat>(f.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      interleave_as_float<uint8_t>(f, planar, frames, channels, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      interleave_as_float<int16_t>(f, planar, frames, channels, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      interleave_as_float<int32_t>(f, planar, frames, channels, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      interleave_as_float<int64_t>(f, planar, frames, channels, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      interleave_as_float<float>(f, planar, frames, channels, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      interleave_as_float<double>(f, planar, frames, channels, out);
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// File

struct File::State {
  std::string path;
  UniqueFd fd;
  bool regular = false;
  std::atomic<bool> cancel{false};
  const std::atomic<bool>* external_cancel = nullptr;
  // While opening: bytes read so far and when the open must have ended.
  bool opening = true;
  uint64_t opened_bytes = 0;
  std::chrono::steady_clock::time_point open_deadline;
  bool open_bound_hit = false;
  // Destroyed in reverse order: the format context before the I/O context it reads through.
  ff::IoContext io;
  ff::FormatContext fmt;
  std::vector<StreamInfo> audio;
  double duration = std::numeric_limits<double>::quiet_NaN();

  bool cancelled() const {
    return cancel.load(std::memory_order_acquire) ||
           (external_cancel != nullptr && external_cancel->load(std::memory_order_acquire));
  }

  // The file is read through our own I/O callbacks rather than FFmpeg's
  // protocols: a path is never taken for a URL ("http:", "concat:", "pipe:"),
  // and a read that waits on a pipe or a slow mount can notice cancellation.
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* s = static_cast<State*>(opaque);
    for (;;) {
      if (s->cancelled() || s->open_bound_reached()) return AVERROR_EXIT;
      const ssize_t n = ::read(s->fd.get(), buf, static_cast<size_t>(size));
      if (n > 0) {
        if (s->opening) s->opened_bytes += static_cast<uint64_t>(n);
        return static_cast<int>(n);
      }
      if (n == 0) return AVERROR_EOF;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{s->fd.get(), POLLIN, 0};
        ::poll(&p, 1, kPollMilliseconds);
        continue;
      }
      return AVERROR(errno);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<State*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(s->fd.get(), &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    const off_t pos = ::lseek(s->fd.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : static_cast<int64_t>(pos);
  }

  bool open_bound_reached() {
    if (!opening) return false;
    if (opened_bytes > kOpenByteLimit || std::chrono::steady_clock::now() > open_deadline) {
      open_bound_hit = true;
    }
    return open_bound_hit;
  }

  static int interrupted(void* opaque) {
    auto* s = static_cast<State*>(opaque);
    return s->cancelled() || s->open_bound_reached() ? 1 : 0;
  }

  Error open_failure(std::string_view what, int rc) const {
    if (open_bound_hit) {
      return err(fmt::format("{}: no audio found within {} MB or {} s", what, kOpenByteLimit >> 20,
                             kOpenTimeLimit.count()));
    }
    return err(std::string(what) + ": " + ff::error_text(rc));
  }
};

File::File(std::unique_ptr<State> state) : state_(std::move(state)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<File> File::open(const std::string& path, const OpenOptions& options) {
  configure_ffmpeg_log();
  if (path.find('\0') != std::string::npos)
    return err("cannot open file: path contains a nul byte");

  auto st = std::make_unique<State>();
  st->path = path;
  st->external_cancel = options.cancel;
  st->open_deadline = std::chrono::steady_clock::now() + kOpenTimeLimit;
  if (st->cancelled()) return err(std::string(kCancelled));

  // Non-blocking, so that opening a FIFO without a writer does not hang; on
  // regular files the flag has no effect.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err("cannot open file: " + ff::error_text(AVERROR(errno)));
  st->fd.reset(fd);
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return err("cannot open file: " + ff::error_text(AVERROR(errno)));
  if (S_ISDIR(sb.st_mode)) return err("cannot open file: " + ff::error_text(AVERROR(EISDIR)));
  st->regular = S_ISREG(sb.st_mode);

  std::unique_ptr<uint8_t, AvFree> buffer(static_cast<uint8_t*>(av_malloc(kIoBufferSize)));
  if (!buffer) return err("cannot open file: " + ff::error_text(AVERROR(ENOMEM)));
  st->io.reset(avio_alloc_context(buffer.get(), kIoBufferSize, 0, st.get(), &State::read, nullptr,
                                  st->regular ? &State::seek : nullptr));
  if (!st->io) return err("cannot open file: " + ff::error_text(AVERROR(ENOMEM)));
  buffer.release();  // now owned by the I/O context
  if (!st->regular) st->io->seekable = 0;

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return err("cannot open container: " + ff::error_text(AVERROR(ENOMEM)));
  raw->pb = st->io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback.callback = &State::interrupted;
  raw->interrupt_callback.opaque = st.get();
  if (options.headers_only) {
    raw->probesize = kHeaderProbeBytes;
    raw->max_analyze_duration = kHeaderAnalyzeMicroseconds;
  }
  // The path goes along as the name only: FFmpeg weighs its extension when
  // it guesses the container.
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);  // frees `raw` on failure
  if (rc < 0) {
    if (st->cancelled()) return err(std::string(kCancelled));
    return st->open_failure("cannot open container", rc);
  }
  st->fmt.reset(raw);
  AVFormatContext* fmt = st->fmt.get();

  if (options.headers_only) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      complete_from_flac_streaminfo(*fmt->streams[i]->codecpar);
    }
  }
  if (needs_stream_info(*fmt, options.headers_only)) {
    rc = avformat_find_stream_info(fmt, nullptr);
    if (rc < 0) {
      if (st->cancelled()) return err(std::string(kCancelled));
      return st->open_failure("cannot read stream info", rc);
    }
  } else {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) complete_from_decoder(*fmt->streams[i]);
  }

  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* s = fmt->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // Raw-stream readers picked by the file name alone (".flac", ".ac3")
    // announce a stream even for bytes that hold none; without a rate and a
    // channel count nothing was found.
    if (s->codecpar->sample_rate <= 0 && s->codecpar->ch_layout.nb_channels <= 0) continue;
    st->audio.push_back(describe(*s));
  }
  if (st->open_bound_hit) return st->open_failure("cannot read stream info", AVERROR_EXIT);
  st->opening = false;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    st->duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  } else if (!st->audio.empty()) {
    st->duration = st->audio.front().duration_seconds;
  }
  return File(std::move(st));
}

const std::string& File::path() const { return state_->path; }
double File::duration_seconds() const { return state_->duration; }
const std::vector<StreamInfo>& File::audio_streams() const { return state_->audio; }
std::string File::container() const { return state_->fmt->iformat->name; }
void File::cancel() { state_->cancel.store(true, std::memory_order_release); }
bool File::cancelled() const { return state_->cancelled(); }

// ---------------------------------------------------------------------------
// Reader

struct Reader::Impl {
  File file;
  StreamInfo info;
  AVStream* stream = nullptr;
  ff::CodecContext decoder;
  ff::Packet packet;
  ff::Frame frame;

  // Sample-format conversion only: the converter keeps layout and rate.
  ff::Resampler converter;
  int converter_format = -1;
  int converter_rate = 0;
  OwnedLayout converter_layout;
  std::vector<float> pcm;

  double rate = 0;
  uint32_t channels = 0;
  int64_t stream_start = 0;    // stream time base
  int64_t keep_from = 0;       // first frame to deliver
  std::optional<int64_t> end;  // first frame past the content, when the container says
  std::optional<int64_t> next_position;
  bool placed_by_seek = false;  // positions must come from timestamps
  bool draining = false;
  bool finished = false;
  std::string deferred_error;
  uint64_t damaged = 0;

  explicit Impl(File f) : file(std::move(f)) {}

  AVFormatContext* fmt() const { return file.state_->fmt.get(); }

  // The frame as interleaved float in `pcm`.
  Status convert_to_pcm(const AVFrame& f) {
    const int n = f.nb_samples;
    const int ch = f.ch_layout.nb_channels;
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(ch);
    pcm.resize(count);
    if (f.format == AV_SAMPLE_FMT_FLT) {
      std::memcpy(pcm.data(), f.data[0], count * sizeof(float));
      return {};
    }
    if (ch > kResamplerMaxChannels) {
      if (!convert_wide_frame(f, pcm.data())) {
        return err("decode failed: cannot convert samples: unsupported sample format");
      }
      return {};
    }
    if (auto st = ensure_converter(f); !st) return st;
    auto* out = reinterpret_cast<uint8_t*>(pcm.data());
    const int got =
        swr_convert(converter.get(), &out, n, const_cast<const uint8_t**>(f.extended_data), n);
    if (got < 0) return err("decode failed: cannot convert samples: " + ff::error_text(got));
    if (got != n) return err("decode failed: cannot convert samples: short conversion");
    return {};
  }

  Status ensure_converter(const AVFrame& f) {
    if (converter && converter_format == f.format && converter_rate == f.sample_rate &&
        av_channel_layout_compare(&converter_layout.layout, &f.ch_layout) == 0) {
      return {};
    }
    converter.reset();
    av_channel_layout_uninit(&converter_layout.layout);
    if (av_channel_layout_copy(&converter_layout.layout, &f.ch_layout) < 0) {
      return err("decode failed: " + ff::error_text(AVERROR(ENOMEM)));
    }
    const auto format = static_cast<AVSampleFormat>(f.format);
    auto make = [&](const AVChannelLayout& layout) -> int {
      SwrContext* raw = nullptr;
      // This FFmpeg's prototype takes the layouts as non-const; it only reads them.
      auto* l = const_cast<AVChannelLayout*>(&layout);
      int rc = swr_alloc_set_opts2(&raw, l, AV_SAMPLE_FMT_FLT, f.sample_rate, l, format,
                                   f.sample_rate, 0, nullptr);
      ff::Resampler owned(raw);
      if (rc >= 0) rc = swr_init(owned.get());
      if (rc >= 0) converter = std::move(owned);
      return rc;
    };
    int rc = make(f.ch_layout);
    if (rc < 0) {
      // Layouts without positions are fine to convert as the default layout of
      // the same width: no channel is moved or mixed either way.
      OwnedLayout plain;
      av_channel_layout_default(&plain.layout, f.ch_layout.nb_channels);
      rc = make(plain.layout);
    }
    if (rc < 0) return err("decode failed: cannot convert samples: " + ff::error_text(rc));
    converter_format = f.format;
    converter_rate = f.sample_rate;
    return {};
  }

  // Turns a decoded frame into a block, trimmed to [keep_from, end); an empty
  // block when nothing of it is kept.
  Result<PcmBlock> take(const AVFrame& f) {
    const int64_t n = f.nb_samples;
    const int ch = f.ch_layout.nb_channels;
    if (n <= 0 || ch <= 0) return PcmBlock{};

    int64_t pos = 0;
    if (next_position) {
      pos = *next_position;
    } else {
      const int64_t ts =
          f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : f.pts;
      if (ts == AV_NOPTS_VALUE) {
        // After a seek a frame without a timestamp cannot be placed; the
        // next one that has one can.
        if (placed_by_seek) return PcmBlock{};
      } else {
        pos = av_rescale_q_rnd(ts - stream_start, stream->time_base,
                               AVRational{1, static_cast<int>(rate)},
                               static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
      }
    }
    next_position = pos + n;

    if (end && pos >= *end) {
      finished = true;
      return PcmBlock{};
    }
    const int64_t lo = std::max(pos, keep_from);
    const int64_t hi = end ? std::min(pos + n, *end) : pos + n;
    if (hi <= lo) return PcmBlock{};

    if (auto st = convert_to_pcm(f); !st) return std::move(st).take_error();
    PcmBlock block;
    block.channels = static_cast<uint32_t>(ch);
    block.samples = pcm.data() + static_cast<size_t>(lo - pos) * static_cast<size_t>(ch);
    block.frames = static_cast<size_t>(hi - lo);
    block.first_frame = lo;
    return block;
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(File file, const ReaderOptions& options) {
  if (!file.state_ || !file.state_->fmt) return err("cannot decode: file is not open");
  const auto& streams = file.audio_streams();
  const StreamInfo* chosen = nullptr;
  if (options.stream_index) {
    for (const auto& s : streams) {
      if (s.index == *options.stream_index) chosen = &s;
    }
    if (chosen == nullptr)
      return err("cannot decode: no audio stream " + std::to_string(*options.stream_index));
  } else if (!streams.empty()) {
    chosen = &streams.front();
  }
  if (chosen == nullptr) return err("cannot decode: no audio stream");

  auto d = std::make_unique<Impl>(std::move(file));
  d->info = *chosen;
  AVFormatContext* fmt = d->fmt();
  d->stream = fmt->streams[d->info.index];
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    fmt->streams[i]->discard =
        static_cast<int>(i) == d->info.index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  const AVCodecParameters* par = d->stream->codecpar;

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) return err("cannot decode: no decoder for " + d->info.codec);
  d->decoder.reset(avcodec_alloc_context3(codec));
  d->packet.reset(av_packet_alloc());
  d->frame.reset(av_frame_alloc());
  if (!d->decoder || !d->packet || !d->frame)
    return err("cannot decode: " + ff::error_text(AVERROR(ENOMEM)));
  int rc = avcodec_parameters_to_context(d->decoder.get(), par);
  if (rc < 0) return err("cannot decode: " + ff::error_text(rc));
  // Frame timestamps (and the decoder's own priming trim) need the stream's time base.
  d->decoder->pkt_timebase = d->stream->time_base;
  if (!options.gapless) d->decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  // AC-3 and E-AC-3 decoders compress the dynamic range unless told not to:
  // the programme is played as mastered, at the level the other paths give.
  AVDictionary* decoder_options = nullptr;
  if (par->codec_id == AV_CODEC_ID_AC3 || par->codec_id == AV_CODEC_ID_EAC3) {
    av_dict_set(&decoder_options, "drc_scale", "0", 0);
  }
  rc = avcodec_open2(d->decoder.get(), codec, &decoder_options);
  av_dict_free(&decoder_options);
  if (rc < 0) return err("cannot decode: " + ff::error_text(rc));

  d->rate = d->decoder->sample_rate > 0 ? d->decoder->sample_rate : par->sample_rate;
  if (!(d->rate > 0)) return err("cannot decode: unknown sample rate");
  d->channels = static_cast<uint32_t>(std::max(d->decoder->ch_layout.nb_channels, 0));
  d->stream_start = d->stream->start_time != AV_NOPTS_VALUE ? d->stream->start_time : 0;
  const AVRational frame_base{1, static_cast<int>(d->rate)};

  // MP4 states the content's length in its edit list; FFmpeg trims the
  // priming that the list skips but leaves the end padding of the last packet.
  if (options.gapless && is_mp4_family(fmt->iformat) && d->stream->duration != AV_NOPTS_VALUE &&
      d->stream->duration > 0) {
    d->end = av_rescale_q(d->stream->duration, d->stream->time_base, frame_base);
  }

  if (!options.gapless) d->keep_from = std::numeric_limits<int64_t>::min();
  const double start = options.start_seconds;
  if (start > 0 && std::isfinite(start)) {
    d->keep_from = static_cast<int64_t>(std::floor(start * d->rate));
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
    const bool lossy = desc != nullptr && (desc->props & AV_CODEC_PROP_LOSSY);
    const int64_t preroll = lossy ? std::max<int64_t>(par->seek_preroll, kLossyPrerollFrames) : 0;
    const int64_t seek_frame = d->keep_from - preroll;
    // Near the beginning, decoding from the start keeps the demuxer's priming
    // information intact and costs little.
    if (seek_frame > 0) {
      const int64_t ts = d->stream_start + av_rescale_q_rnd(seek_frame, frame_base,
                                                            d->stream->time_base, AV_ROUND_DOWN);
      rc = av_seek_frame(fmt, d->info.index, ts, AVSEEK_FLAG_BACKWARD);
      if (rc >= 0) {
        d->placed_by_seek = true;
      } else if (d->file.cancelled()) {
        return err(std::string(kCancelled));
      }
      // A stream that cannot seek is decoded from the start and dropped up to keep_from.
    }
  }
  return Reader(std::move(d));
}

const StreamInfo& Reader::stream() const { return impl_->info; }
const File& Reader::file() const { return impl_->file; }
double Reader::sample_rate() const { return impl_->rate; }
uint32_t Reader::channels() const { return impl_->channels; }
uint64_t Reader::damaged_packets() const { return impl_->damaged; }
void Reader::cancel() { impl_->file.cancel(); }

Result<PcmBlock> Reader::next() {
  Impl& d = *impl_;
  for (;;) {
    if (d.file.cancelled()) return err(std::string(kCancelled));
    if (d.finished) return PcmBlock{};

    int rc = avcodec_receive_frame(d.decoder.get(), d.frame.get());
    if (rc == 0) {
      ff::FrameUnref release(d.frame.get());
      auto block = d.take(*d.frame);
      if (!block || block->frames > 0) return block;
      continue;
    }
    if (rc == AVERROR_INVALIDDATA) {
      ++d.damaged;
      continue;
    }
    // A draining decoder that asks for input has nothing more either.
    if (rc == AVERROR_EOF || (rc == AVERROR(EAGAIN) && d.draining)) {
      d.finished = true;
      if (!d.deferred_error.empty()) return err(d.deferred_error);
      return PcmBlock{};
    }
    if (rc != AVERROR(EAGAIN)) return err("decode failed: " + ff::error_text(rc));

    rc = av_read_frame(d.fmt(), d.packet.get());
    if (rc < 0) {
      if (rc == AVERROR_EXIT || d.file.cancelled()) return err(std::string(kCancelled));
      // The frames still inside the decoder come out before the error does.
      if (rc != AVERROR_EOF) d.deferred_error = "read failed: " + ff::error_text(rc);
      d.draining = true;
      avcodec_send_packet(d.decoder.get(), nullptr);
      continue;
    }
    ff::PacketUnref release(d.packet.get());
    if (d.packet->stream_index != d.info.index) continue;
    rc = avcodec_send_packet(d.decoder.get(), d.packet.get());
    if (rc == AVERROR_INVALIDDATA) {
      ++d.damaged;
      continue;
    }
    if (rc < 0 && rc != AVERROR(EAGAIN)) return err("decode failed: " + ff::error_text(rc));
  }
}

}  // namespace kavro::media
