// The container reader and decoder the analysis passes share: FFmpeg over
// one open file, limited to the containers and codecs the analysis is
// meant to read. Everything here is internal to src/scan/analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/fs/fs.hpp"
#include "src/common/result.hpp"

namespace kavro::scan::analysis {

struct FormatCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct IoCloser {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketCloser {
  void operator()(AVPacket* pkt) const { av_packet_free(&pkt); }
};
struct FrameCloser {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;

// The path's extension, ASCII-lower-cased; empty when there is none or it is
// not valid UTF-8.
std::string lower_extension(std::string_view path);
// DSD files are never handed to the decoders.
bool is_dsd_extension(std::string_view lower_ext);

enum class CodecClass { Lossless, Lossy };

// One row of the table of codecs the analysis reads; anything else (planar
// PCM, A-law, µ-law, E-AC-3 ...) is not analysed.
struct CodecKind {
  std::string_view name;  // "pcm_s24le", "flac", "mp3", ...
  CodecClass cls = CodecClass::Lossless;
  // Fixed claimed bits for integer PCM; 0 for codecs whose depth is
  // declared by the stream (or that have none).
  uint32_t fixed_bits = 0;
  bool declared_bits = false;  // float PCM, FLAC and ALAC take the declared depth
};
std::optional<CodecKind> classify_codec(AVCodecID id);

// An open file read through a 64 KiB buffer. The file descriptor and the
// reader's state live here; FFmpeg's context points into them.
class Input {
 public:
  // Opens `path` for reading; the error is the system's text.
  static Result<std::unique_ptr<Input>> open_file(const std::string& path);

  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // Probes the container (the file name's extension is the prober's hint)
  // among the containers the analysis reads. False when no reader accepts
  // it. Reads the first packets when the header leaves the rate or the
  // channel count open.
  bool probe();
  AVFormatContext* format() const { return fmt_.get(); }
  // The default audio track, or null.
  AVStream* default_stream() const;

 private:
  Input() = default;
  static int read_packet(void* opaque, uint8_t* buf, int size);
  static int64_t seek(void* opaque, int64_t offset, int whence);

  std::string path_;
  files::UniqueFd fd_;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  std::unique_ptr<AVIOContext, IoCloser> io_;
  std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
};

// A decoder for the stream's codec, opened with default options; null when
// none can be made. `prefer_interleaved` asks decoders that can give either
// layout for interleaved frames.
CodecContext open_decoder(const AVStream& stream, bool trim_gapless,
                          bool prefer_interleaved = false);

// How a decode of one stream ended.
enum class DecodeEnd { EndOfStream, ReadError, DecodeError, Stopped };
// Receives one decoded frame; false stops the decode.
using FrameSink = std::function<bool(AVFrame& frame)>;
// Decodes every packet of the stream `stream_index`, skipping malformed
// packets, and hands each frame to `sink`; at the end of the input the
// frames the decoder still holds are handed over too.
DecodeEnd decode_stream(AVFormatContext* fmt, int stream_index, AVCodecContext* decoder,
                        const FrameSink& sink);

// Channels the stream declares: its layout's count, 2 when it declares none.
uint32_t declared_channels(const AVCodecParameters& par);

}  // namespace kavro::scan::analysis
