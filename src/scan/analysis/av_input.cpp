/*
 * Opens one audio file, feeds it to FFmpeg through its own read and seek callbacks, and decodes
 * one stream into frames for the caller's sink. The working order is open_file, probe,
 * default_stream, open_decoder and decode_stream; without a successful probe there is no stream to
 * choose. The callbacks share pos_ and size_, and FFmpeg holds a raw pointer to the Input, so the
 * Input must stay alive and in place while its format context is used. A DecodeEnd value tells a
 * finished input from an error or a stop by the sink.
 */
#include "src/scan/analysis/av_input.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>

#include "platform/fs/path.hpp"
#include "src/common/text.hpp"

namespace kavro::scan::analysis {

namespace {

constexpr int kBufferBytes = 64 * 1024;

// The containers the analysis reads (FFmpeg's reader names): Ogg among
// them, for Vorbis and Opus. Matroska and the rest are refused at the
// probe, before a reader parses them.
constexpr const char* kContainers = "wav,aiff,mov,mp4,m4a,3gp,3g2,mj2,aac,flac,mp3,ogg";

struct CodecRow {
  AVCodecID id;
  CodecKind kind;
};

// A row here is all classify_codec needs to accept a codec. Each id occurs once, so the order of
// the rows does not matter.
constexpr std::array kCodecs{
    CodecRow{AV_CODEC_ID_PCM_S32LE, {"pcm_s32le", CodecClass::Lossless, 32, false}},
    CodecRow{AV_CODEC_ID_PCM_S32BE, {"pcm_s32be", CodecClass::Lossless, 32, false}},
    CodecRow{AV_CODEC_ID_PCM_S24LE, {"pcm_s24le", CodecClass::Lossless, 24, false}},
    CodecRow{AV_CODEC_ID_PCM_S24BE, {"pcm_s24be", CodecClass::Lossless, 24, false}},
    CodecRow{AV_CODEC_ID_PCM_S16LE, {"pcm_s16le", CodecClass::Lossless, 16, false}},
    CodecRow{AV_CODEC_ID_PCM_S16BE, {"pcm_s16be", CodecClass::Lossless, 16, false}},
    CodecRow{AV_CODEC_ID_PCM_S8, {"pcm_s8", CodecClass::Lossless, 8, false}},
    CodecRow{AV_CODEC_ID_PCM_U32LE, {"pcm_u32le", CodecClass::Lossless, 32, false}},
    CodecRow{AV_CODEC_ID_PCM_U32BE, {"pcm_u32be", CodecClass::Lossless, 32, false}},
    CodecRow{AV_CODEC_ID_PCM_U24LE, {"pcm_u24le", CodecClass::Lossless, 24, false}},
    CodecRow{AV_CODEC_ID_PCM_U24BE, {"pcm_u24be", CodecClass::Lossless, 24, false}},
    CodecRow{AV_CODEC_ID_PCM_U16LE, {"pcm_u16le", CodecClass::Lossless, 16, false}},
    CodecRow{AV_CODEC_ID_PCM_U16BE, {"pcm_u16be", CodecClass::Lossless, 16, false}},
    CodecRow{AV_CODEC_ID_PCM_U8, {"pcm_u8", CodecClass::Lossless, 8, false}},
    CodecRow{AV_CODEC_ID_PCM_F32LE, {"pcm_f32le", CodecClass::Lossless, 0, true}},
    CodecRow{AV_CODEC_ID_PCM_F32BE, {"pcm_f32be", CodecClass::Lossless, 0, true}},
    CodecRow{AV_CODEC_ID_PCM_F64LE, {"pcm_f64le", CodecClass::Lossless, 0, true}},
    CodecRow{AV_CODEC_ID_PCM_F64BE, {"pcm_f64be", CodecClass::Lossless, 0, true}},
    CodecRow{AV_CODEC_ID_FLAC, {"flac", CodecClass::Lossless, 0, true}},
    CodecRow{AV_CODEC_ID_ALAC, {"alac", CodecClass::Lossless, 0, true}},
    CodecRow{AV_CODEC_ID_VORBIS, {"vorbis", CodecClass::Lossy, 0, false}},
    CodecRow{AV_CODEC_ID_MP3, {"mp3", CodecClass::Lossy, 0, false}},
    CodecRow{AV_CODEC_ID_AAC, {"aac", CodecClass::Lossy, 0, false}},
    CodecRow{AV_CODEC_ID_OPUS, {"opus", CodecClass::Lossy, 0, false}},
};

}  // namespace

std::string lower_extension(std::string_view path) {
  const auto ext = files::extension(path);
  if (!ext || !text::is_valid_utf8(*ext)) return {};
  return text::ascii_lower(*ext);
}

bool is_dsd_extension(std::string_view lower_ext) {
  return lower_ext == "dsf" || lower_ext == "dff";
}

std::optional<CodecKind> classify_codec(AVCodecID id) {
  for (const auto& row : kCodecs) {
    if (row.id == id) return row.kind;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Input>> Input::open_file(const std::string& path) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Input> in(new Input());
  in->path_ = path;
  in->fd_ = files::open_read_only(path);
  if (!in->fd_) return err(files::errno_text(errno));
  // A failed status call does not fail the open: size_ stays 0, and seek works with that value.
  if (const auto st = files::status(in->fd_)) in->size_ = st->size;
  return in;
}

// Members are destroyed in reverse order of declaration: the format context closes first, then the
// I/O context it points to, then the descriptor. Keep the fields in that order.
Input::~Input() = default;

int Input::read_packet(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<Input*>(opaque);
  if (size <= 0) return 0;
  auto got =
      files::read_at(self->fd_, static_cast<uint64_t>(self->pos_),
                     std::span<char>(reinterpret_cast<char*>(buf), static_cast<size_t>(size)));
  if (!got) return AVERROR(EIO);
  // FFmpeg expects the end of the file as AVERROR_EOF, not as a count of 0. A short read is fine:
  // pos_ moves on only by the bytes received.
  if (*got == 0) return AVERROR_EOF;
  self->pos_ += static_cast<int64_t>(*got);
  return static_cast<int>(*got);
}

int64_t Input::seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<Input*>(opaque);
  // AVSEEK_FORCE is a flag that can be combined with whence, so it is masked out before the
  // comparison. AVSEEK_SIZE only asks for the size and leaves pos_ alone.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return self->size_;
    case SEEK_SET:
      break;
    case SEEK_CUR:
      // With pos_ at 1000, an offset of -200 gives 800.
      offset += self->pos_;
      break;
    case SEEK_END:
      offset += self->size_;
      break;
    default:
      return AVERROR(EINVAL);
  }
  // A refused seek leaves pos_ unchanged.
  if (offset < 0) return AVERROR(EINVAL);
  self->pos_ = offset;
  return offset;
}

bool Input::probe() {
  // Failures travel as values; FFmpeg's own diagnostics stay off unless
  // KAVRO_FFMPEG_LOG asks for them (the media layer reads its level).
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    if (const char* env = std::getenv("KAVRO_FFMPEG_LOG"); env == nullptr || *env == '\0') {
      av_log_set_level(AV_LOG_QUIET);
    }
  });
  // The buffer must come from av_malloc, because FFmpeg may free or replace it. That is also why
  // IoCloser frees io->buffer and not this pointer.
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return false;
  io_.reset(avio_alloc_context(buffer, kBufferBytes, 0, this, &Input::read_packet, nullptr,
                               &Input::seek));
  // Without a context nothing owns the buffer yet, so it is freed by hand.
  if (!io_) {
    av_free(buffer);
    return false;
  }
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) return false;
  ctx->pb = io_.get();
  // Marks pb as the caller's, so closing the format context leaves it to io_.
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The context frees this string with itself, so it needs a heap copy and not the constant.
  ctx->format_whitelist = av_strdup(kContainers);
  // The path is not opened by FFmpeg (the I/O is ours); its extension is
  // the prober's hint.
  if (avformat_open_input(&ctx, path_.c_str(), nullptr, nullptr) < 0) return false;  // frees ctx
  // Ownership is taken only after success; holding the context earlier would free it a second time
  // after a failed open.
  fmt_.reset(ctx);
  // Some readers (FLAC, MP3, ADTS) leave the rate or the channel count to
  // the first packets; the default track is chosen among complete ones.
  bool complete = false;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters* par = ctx->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0 &&
        par->ch_layout.nb_channels > 0) {
      complete = true;
    }
  }
  // One complete audio track is enough to skip this extra reading. Its result is ignored because
  // the container has already been accepted.
  if (!complete) (void)avformat_find_stream_info(ctx, nullptr);
  return true;
}

AVStream* Input::default_stream() const {
  if (!fmt_) return nullptr;
  // The two -1 values mean no wanted stream and no related stream. A negative result covers files
  // without audio.
  const int idx = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) return nullptr;
  return fmt_->streams[idx];
}

namespace {

// The interleaved form of the stream's sample format; when the reader has
// not named one yet, the form the declared depth suggests (float for codecs
// that declare none).
AVSampleFormat interleaved_request(const AVCodecParameters& par) {
  if (par.format >= 0) return av_get_packed_sample_fmt(static_cast<AVSampleFormat>(par.format));
  // FFmpeg has no packed 24-bit sample format, so a depth of 24 asks for S32, while 16 asks for
  // S16.
  if (par.bits_per_raw_sample > 16) return AV_SAMPLE_FMT_S32;
  if (par.bits_per_raw_sample > 0) return AV_SAMPLE_FMT_S16;
  return AV_SAMPLE_FMT_FLT;
}

}  // namespace

CodecContext open_decoder(const AVStream& stream, bool trim_gapless, bool prefer_interleaved) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  CodecContext ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  if (avcodec_parameters_to_context(ctx.get(), stream.codecpar) < 0) return nullptr;
  // The decoder needs the packets' time base to adjust timestamps when it drops samples.
  ctx->pkt_timebase = stream.time_base;
  // One thread: the passes already run one file per pool worker.
  ctx->thread_count = 1;
  // With this flag the decoder leaves encoder delay and padding in the output instead of cutting
  // them.
  if (!trim_gapless) ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  // Must be set before avcodec_open2. It is only a request, so a sink still has to look at the
  // format of the frames it gets.
  if (prefer_interleaved) ctx->request_sample_fmt = interleaved_request(*stream.codecpar);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

uint32_t declared_channels(const AVCodecParameters& par) {
  if (par.ch_layout.nb_channels <= 0) return 2;
  return static_cast<uint32_t>(par.ch_layout.nb_channels);
}

namespace {

// Hands over every frame the decoder holds; none while decoding goes on.
std::optional<DecodeEnd> drain(AVCodecContext* decoder, AVFrame* frame, const FrameSink& sink) {
  for (;;) {
    const int rc = avcodec_receive_frame(decoder, frame);
    // The decoder wants more input: an empty result tells the caller to send the next packet.
    if (rc == AVERROR(EAGAIN)) return std::nullopt;
    if (rc == AVERROR_EOF) return DecodeEnd::EndOfStream;
    if (rc == AVERROR_INVALIDDATA) continue;
    if (rc < 0) return DecodeEnd::DecodeError;
    const bool go_on = sink(*frame);
    // Releases the data whether or not the sink goes on, so a sink that needs the samples later
    // must copy or reference them.
    av_frame_unref(frame);
    if (!go_on) return DecodeEnd::Stopped;
  }
}

// Sends one packet, making room in the decoder first when it is full.
int send(AVCodecContext* decoder, AVPacket* packet, AVFrame* frame, const FrameSink& sink,
         std::optional<DecodeEnd>& ended) {
  int sent = avcodec_send_packet(decoder, packet);
  // A full decoder has not taken the packet, so the same one is sent again after the drain. If the
  // drain ended the decode, sent still holds EAGAIN, so callers must look at ended first.
  if (sent == AVERROR(EAGAIN)) {
    ended = drain(decoder, frame, sink);
    if (!ended) sent = avcodec_send_packet(decoder, packet);
  }
  return sent;
}

}  // namespace

DecodeEnd decode_stream(AVFormatContext* fmt, int stream_index, AVCodecContext* decoder,
                        const FrameSink& sink) {
  const Packet packet(av_packet_alloc());
  const Frame frame(av_frame_alloc());
  if (!packet || !frame) return DecodeEnd::DecodeError;
  for (;;) {
    const int rc = av_read_frame(fmt, packet.get());
    if (rc < 0) {
      const DecodeEnd end = rc == AVERROR_EOF ? DecodeEnd::EndOfStream : DecodeEnd::ReadError;
      // A null packet starts the flush, after which the decoder gives out the frames it held back.
      if (avcodec_send_packet(decoder, nullptr) < 0) return end;
      const auto drained = drain(decoder, frame.get(), sink);
      // A stop or decode error during the flush outranks the reason reading ended. After a clean
      // flush that reason stands, so a ReadError is still reported as one.
      return drained && *drained != DecodeEnd::EndOfStream ? *drained : end;
    }
    if (packet->stream_index != stream_index) {
      // The packet is reused, so its data must be released before the next read.
      av_packet_unref(packet.get());
      continue;
    }
    std::optional<DecodeEnd> ended;
    const int sent = send(decoder, packet.get(), frame.get(), sink, ended);
    av_packet_unref(packet.get());
    if (ended) return *ended;
    if (sent == AVERROR_INVALIDDATA) continue;  // a malformed packet is skipped
    if (sent < 0) return DecodeEnd::DecodeError;
    // Emptying the decoder after each packet usually leaves room for the next one.
    if (const auto drained = drain(decoder, frame.get(), sink)) return *drained;
  }
}

}  // namespace kavro::scan::analysis
