// Owning wrappers for the FFmpeg objects the decoder layer holds, so that no
// free call appears in the decoding logic and every early return cleans up.
// Internal to platform/media; the public headers do not include FFmpeg.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace kavro::media::ff {

struct FormatCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;

// A custom I/O context owns its (possibly reallocated) buffer through `buffer`.
struct IoCloser {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
using IoContext = std::unique_ptr<AVIOContext, IoCloser>;

struct CodecCloser {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;

struct PacketCloser {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
using Packet = std::unique_ptr<AVPacket, PacketCloser>;

struct FrameCloser {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameCloser>;

struct ResamplerCloser {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerCloser>;

// Releases a frame's or packet's payload on scope exit while keeping the
// object for reuse.
class FrameUnref {
 public:
  explicit FrameUnref(AVFrame* frame) : frame_(frame) {}
  ~FrameUnref() { av_frame_unref(frame_); }
  FrameUnref(const FrameUnref&) = delete;
  FrameUnref& operator=(const FrameUnref&) = delete;

 private:
  AVFrame* frame_;
};

class PacketUnref {
 public:
  explicit PacketUnref(AVPacket* pkt) : pkt_(pkt) {}
  ~PacketUnref() { av_packet_unref(pkt_); }
  PacketUnref(const PacketUnref&) = delete;
  PacketUnref& operator=(const PacketUnref&) = delete;

 private:
  AVPacket* pkt_;
};

// FFmpeg's text for an AVERROR code.
inline std::string error_text(int errnum) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(errnum, buf, sizeof buf) < 0) return "error " + std::to_string(errnum);
  return buf;
}

}  // namespace kavro::media::ff
