#include "kavro-engine/system/system_player.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "kavro-engine/native/bed_layout.hpp"
#include "kavro-engine/native/json_text.hpp"
#include "kavro-engine/native/output_devices.hpp"
#include "kavro-engine/native/sample_ring.hpp"
#include "platform/audio/output_unit.hpp"
#include "platform/media/decoder.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"

using kavro::engine::SampleRing;
namespace hw = kavro::hw;
namespace media = kavro::media;

namespace {

constexpr uint32_t kMeterChannels = 12;

// Written by the render callback, read by the meter query, word by word
// (relaxed): a reader may mix two consecutive slices.
struct TapContext {
  std::atomic<uint32_t> rms[kMeterChannels] = {};
  std::atomic<uint32_t> peak[kMeterChannels] = {};
  std::atomic<uint32_t> channel_count{0};
  std::atomic<uint32_t> sequence{0};
};

}  // namespace

struct AtmosPlayer {
  std::string path;
  double rate = 0;
  uint32_t channels = 0;       // of the source, as decoded
  uint64_t channel_mask = 0;   // the source's speaker bits; 0 when unknown
  uint32_t out_channels = 0;   // handed to the unit
  std::vector<float> downmix;  // out_channels x channels; empty: channel k plays on k
  bool limit = false;          // the fold goes through the soft limiter
  SampleRing ring;
  hw::OutputUnit unit{hw::audio_system()};
  std::vector<float> slice;  // one slice, interleaved; sized before the unit runs
  TapContext tap;
  std::atomic<float> volume{1.0f};
  std::atomic<uint64_t> rendered{0};  // frames handed to the unit since the last seek
  uint64_t start_frame = 0;           // of the last seek
  std::atomic<double> duration{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<bool> decode_done{false};
  std::atomic<bool> end_sent{false};
  bool playing = false;  // the rate is not 0

  std::atomic<bool> cancel{false};
  std::thread decoder;
};

namespace {

// RT-SAFE. Mixes the slice's source channels down to the unit's channels.
void fold(const AtmosPlayer& p, uint32_t frames, float gain, hw::BufferList& io) {
  const uint32_t ch = p.channels;
  for (uint32_t b = 0; b < io.count && b < p.out_channels; ++b) {
    auto* out = static_cast<float*>(io.buffers[b].data);
    const float* row = p.downmix.data() + static_cast<size_t>(b) * ch;
    for (size_t i = 0; i < frames; ++i) {
      const float* in = p.slice.data() + i * ch;
      float sum = 0;
      for (uint32_t c = 0; c < ch; ++c) sum += row[c] * in[c];
      out[i] = p.limit ? kavro::engine::soft_limit(sum * gain) : sum * gain;
    }
  }
}

// RT-SAFE. Pulls one slice from the ring, meters it and spreads it over the
// unit's per-channel buffers at the player's volume.
hw::Status render(void* ctx, uint32_t& flags, const hw::TimeStamp& /*time*/, uint32_t /*bus*/,
                  uint32_t frames, hw::BufferList& io) {
  auto* p = static_cast<AtmosPlayer*>(ctx);
  const uint32_t ch = p->channels;
  frames = std::min<uint32_t>(frames, static_cast<uint32_t>(p->slice.size() / ch));
  const bool done = p->decode_done.load(std::memory_order_acquire);
  // A slice is whole or waits: a short one padded with silence would be a
  // gap in the middle of the music.
  if (!done && p->ring.readable() < frames) return hw::kIoNotReady;
  const size_t got = p->ring.read(p->slice.data(), frames);
  if (got == 0) {
    if (!done) return hw::kIoNotReady;
    flags |= hw::kRenderEndOfStream | hw::kRenderOutputIsSilence;
    for (uint32_t b = 0; b < io.count; ++b)
      std::fill_n(static_cast<float*>(io.buffers[b].data), frames, 0.0f);
    p->end_sent.store(true, std::memory_order_release);
    return hw::kOk;
  }
  if (got < frames) {
    std::fill(p->slice.data() + got * ch, p->slice.data() + static_cast<size_t>(frames) * ch, 0.0f);
  }
  if (got < frames && done) {
    flags |= hw::kRenderEndOfStream;
    p->end_sent.store(true, std::memory_order_release);
  }

  const uint32_t metered = std::min(ch, kMeterChannels);
  for (uint32_t c = 0; c < metered; ++c) {
    double squares = 0;
    float peak = 0;
    for (size_t i = 0; i < frames; ++i) {
      const float v = p->slice[i * ch + c];
      squares += static_cast<double>(v) * v;
      peak = std::max(peak, std::fabs(v));
    }
    const auto rms = static_cast<float>(std::sqrt(squares / frames));
    p->tap.rms[c].store(std::bit_cast<uint32_t>(rms), std::memory_order_relaxed);
    p->tap.peak[c].store(std::bit_cast<uint32_t>(peak), std::memory_order_relaxed);
  }
  p->tap.channel_count.store(metered, std::memory_order_relaxed);
  p->tap.sequence.fetch_add(1, std::memory_order_relaxed);

  const float gain = p->volume.load(std::memory_order_relaxed);
  if (p->downmix.empty()) {
    for (uint32_t b = 0; b < io.count && b < ch; ++b) {
      auto* out = static_cast<float*>(io.buffers[b].data);
      for (size_t i = 0; i < frames; ++i) out[i] = p->slice[i * ch + b] * gain;
    }
  } else {
    fold(*p, frames, gain, io);
  }
  p->rendered.fetch_add(got, std::memory_order_relaxed);
  return hw::kOk;
}

void decode(AtmosPlayer* p, uint64_t start_frame) {
  kavro::sys::name_this_thread("system-decode");
  auto file =
      media::File::open(p->path, media::OpenOptions{.headers_only = false, .cancel = &p->cancel});
  std::optional<media::Reader> reader;
  if (file && !file->audio_streams().empty()) {
    media::ReaderOptions options;
    if (start_frame > 0) options.start_seconds = (static_cast<double>(start_frame) + 0.5) / p->rate;
    if (auto r = media::Reader::open(std::move(file).value(), options))
      reader.emplace(std::move(r).value());
  }
  uint64_t frames = start_frame;
  while (reader && !p->cancel.load()) {
    auto block = reader->next();
    if (!block) {
      if (block.error() != media::kCancelled)
        kavro::log("[system-player] decoding ended early: {}", block.error());
      break;
    }
    if (block->frames == 0) {
      // The end is where the decoder stopped, whatever the header promised.
      p->duration.store(static_cast<double>(frames) / p->rate);
      break;
    }
    size_t done = 0;
    while (done < block->frames && !p->cancel.load()) {
      const size_t n = p->ring.write(block->samples + done * p->channels, block->frames - done);
      // A full ring: asleep until half of it has been played.
      if (n == 0) p->ring.wait_for_room(p->ring.capacity() / 2, p->cancel);
      done += n;
    }
    frames += block->frames;
  }
  p->decode_done.store(true, std::memory_order_release);
}

uint32_t device_channels(const hw::OutputUnit& unit) {
  auto& sys = hw::audio_system();
  hw::DeviceId dev = unit.current_device();
  if (dev == hw::kNoObject && sys.default_output_device(dev) != hw::kOk) return 0;
  hw::StreamFormat format;
  if (sys.device_stream_format(dev, format) != hw::kOk) return 0;
  return format.channels_per_frame;
}

// The LFE's share of a stereo fold-down: the player's default LFE downmix
// gain, -6 dB, as the native engine folds it unless told otherwise.
constexpr double kLfeFold = 0.5011872336272722;

// The speaker bits of the source's channels: the decoder's, or FFmpeg's
// default layout for the count when it gave none.
uint64_t source_mask(const AtmosPlayer& p) {
  if (p.channel_mask != 0 && std::popcount(p.channel_mask) == static_cast<int>(p.channels))
    return p.channel_mask;
  AVChannelLayout guess{};
  av_channel_layout_default(&guess, static_cast<int>(p.channels));
  const uint64_t mask = guess.order == AV_CHANNEL_ORDER_NATIVE ? guess.u.mask : 0;
  av_channel_layout_uninit(&guess);
  return mask;
}

// How the source reaches the device, as the native engine would play it:
// mono on both channels of the front pair; a source of more channels than
// the device has folded to that pair by the native engine's stereo downmix
// (speakers placed on its bed, centre and surrounds at -3 dB, LFE at -6 dB,
// the soft limiter above -0.09 dBFS); anything else channel by channel.
void choose_output_channels(AtmosPlayer* p) {
  p->out_channels = p->channels;
  p->downmix.clear();
  p->limit = false;
  const uint32_t device = device_channels(p->unit);
  if (p->channels == 1) {
    if (device == 1) return;
    p->out_channels = 2;
    p->downmix = {1.0f, 1.0f};
    return;
  }
  if (device == 0 || device >= p->channels) return;
  const std::vector<kavro::engine::BedTap> taps =
      kavro::engine::bed_taps_for_mask(source_mask(*p), p->channels);
  if (taps.empty()) {
    kavro::log(
        "[system-player] no fold from {} to {} channels (speaker positions unknown); the first "
        "ones play",
        p->channels, device);
    return;
  }
  std::vector<double> left(p->channels, 0.0);
  std::vector<double> right(p->channels, 0.0);
  for (const kavro::engine::BedTap& t : taps) {
    if (t.slot == kavro::engine::kBedLfe) {
      left[t.source] += t.gain * kLfeFold;
      right[t.source] += t.gain * kLfeFold;
    } else {
      left[t.source] += t.gain * kavro::engine::kDownmixLeft[t.slot];
      right[t.source] += t.gain * kavro::engine::kDownmixRight[t.slot];
    }
  }
  p->limit = true;
  if (device == 1) {
    p->out_channels = 1;
    p->downmix.resize(p->channels);
    for (uint32_t c = 0; c < p->channels; ++c)
      p->downmix[c] = static_cast<float>((left[c] + right[c]) / 2);
    return;
  }
  p->out_channels = 2;
  p->downmix.resize(size_t{2} * p->channels);
  for (uint32_t c = 0; c < p->channels; ++c) {
    p->downmix[c] = static_cast<float>(left[c]);
    p->downmix[p->channels + c] = static_cast<float>(right[c]);
  }
}

// Sets the unit up for the device it is pointed at; the unit is not initialised.
hw::Status open_output(AtmosPlayer* p) {
  choose_output_channels(p);
  const hw::Status s = p->unit.set_client_format(p->rate, p->out_channels);
  if (s != hw::kOk) return s;
  return p->unit.initialize();
}

void start_decoder(AtmosPlayer* p, uint64_t start_frame) {
  p->cancel.store(false);
  p->decode_done.store(false);
  p->end_sent.store(false);
  p->decoder = std::thread(decode, p, start_frame);
}

void stop_decoder(AtmosPlayer* p) {
  p->cancel.store(true);
  p->ring.wake_writer();
  if (p->decoder.joinable()) p->decoder.join();
}

}  // namespace

extern "C" {

AtmosPlayer* atmos_create(const char* path) {
  if (path == nullptr) return nullptr;
  auto file = media::File::open(path);
  if (!file || file->audio_streams().empty()) return nullptr;
  auto reader = media::Reader::open(std::move(file).value());
  if (!reader || reader->channels() == 0 || !(reader->sample_rate() > 0)) return nullptr;
  auto p = std::make_unique<AtmosPlayer>();
  p->path = path;
  p->rate = reader->sample_rate();
  p->channels = std::min<uint32_t>(reader->channels(), hw::OutputUnit::kMaxClientChannels);
  if (const auto& layout = reader->stream().layout;
      layout && layout->count == reader->channels() && reader->channels() == p->channels) {
    p->channel_mask = layout->mask;
  }
  const double known = reader->file().duration_seconds();
  if (std::isfinite(known) && known > 0) p->duration.store(known);
  p->ring.allocate(kavro::engine::ring_capacity_for(p->rate), p->channels);
  p->slice.assign(static_cast<size_t>(p->unit.max_frames_per_slice()) * p->channels, 0.0f);
  if (p->unit.set_render_callback(render, p.get()) != hw::kOk || open_output(p.get()) != hw::kOk) {
    kavro::log("[system-player] output could not be set up: {}", p->unit.last_error());
    return nullptr;
  }
  start_decoder(p.get(), 0);
  return p.release();
}

void atmos_destroy(AtmosPlayer* p) {
  if (p == nullptr) return;
  (void)p->unit.uninitialize();
  stop_decoder(p);
  delete p;
}

int32_t atmos_play(AtmosPlayer* p) {
  if (p == nullptr) return kAtmosStartFailed;
  const hw::Status s = p->unit.start();
  if (s == hw::kOk) {
    p->playing = true;
    return 0;
  }
  kavro::log("[system-player] output could not be started ({}): {}", s, p->unit.last_error());
  return s == hw::kErrBusy ? kAtmosDeviceBusy : kAtmosStartFailed;
}

int32_t atmos_output_device_hog_owner(AtmosPlayer* p) {
  if (p == nullptr) return -2;
  auto& sys = hw::audio_system();
  hw::DeviceId dev = p->unit.current_device();
  if (dev == hw::kNoObject && sys.default_output_device(dev) != hw::kOk) return -2;
  hw::Pid owner = hw::kNoOwner;
  if (sys.hog_owner(dev, owner) != hw::kOk) return -2;
  return owner == sys.process_id() ? -1 : owner;
}

void atmos_pause(AtmosPlayer* p) {
  if (p == nullptr) return;
  (void)p->unit.stop();
  p->playing = false;
}

void atmos_set_volume(AtmosPlayer* p, float volume) {
  if (p == nullptr) return;
  p->volume.store(std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f);
}

void atmos_seek(AtmosPlayer* p, double seconds) {
  if (p == nullptr) return;
  // Millisecond steps, as the player's clock counts.
  const double target =
      std::isfinite(seconds) && seconds > 0 ? std::round(seconds * 1000) / 1000 : 0.0;
  const bool was_playing = p->playing;
  (void)p->unit.stop();
  stop_decoder(p);
  p->ring.discard_all();
  double frame = std::floor(target * p->rate);
  const double d = p->duration.load();
  if (std::isfinite(d)) frame = std::min(frame, std::floor(d * p->rate));
  p->start_frame = static_cast<uint64_t>(frame);
  p->rendered.store(0);
  start_decoder(p, p->start_frame);
  if (was_playing) (void)p->unit.start();
}

double atmos_get_position(AtmosPlayer* p) {
  if (p == nullptr) return 0;
  return static_cast<double>(p->start_frame + p->rendered.load()) / p->rate;
}

double atmos_get_duration(AtmosPlayer* p) {
  if (p == nullptr) return std::numeric_limits<double>::quiet_NaN();
  return p->duration.load();
}

bool atmos_is_playing(AtmosPlayer* p) { return p != nullptr && p->playing; }

bool atmos_end_of_stream(AtmosPlayer* p) {
  return p != nullptr && p->end_sent.load(std::memory_order_acquire) && p->unit.drained();
}

int32_t atmos_set_output_device(AtmosPlayer* p, const char* uid) {
  if (p == nullptr) return -1;
  const hw::DeviceId dev =
      uid == nullptr || *uid == '\0' ? hw::kNoObject : kavro::engine::resolve_device(uid);
  if (uid != nullptr && *uid != '\0' && dev == hw::kNoObject) return -1;
  const bool was_playing = p->playing;
  (void)p->unit.uninitialize();
  (void)p->unit.set_current_device(dev);
  if (open_output(p) != hw::kOk) {
    kavro::log("[system-player] output device could not be set up: {}", p->unit.last_error());
    p->playing = false;
    return -8;
  }
  if (was_playing) (void)p->unit.start();
  return 0;
}

char* atmos_get_meter_json(AtmosPlayer* p) {
  static constexpr const char* kLabels[kMeterChannels] = {"L",   "R",   "C",   "LFE", "Ls",  "Rs",
                                                          "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};
  std::string text;
  if (p == nullptr) {
    text = R"({"available":false,"channels":[]})";
  } else {
    const uint32_t seen = p->tap.channel_count.load(std::memory_order_relaxed);
    const uint32_t count = seen < 1 ? 2 : std::min(seen, kMeterChannels);
    text = fmt::format(R"({{"available":true,"mode":"{}","sequence":{},"channels":[)",
                       count > 2 ? "multichannel" : "stereo",
                       p->tap.sequence.load(std::memory_order_relaxed));
    auto value = [](const std::atomic<uint32_t>& word) {
      const float v = std::bit_cast<float>(word.load(std::memory_order_relaxed));
      return std::isfinite(v) ? std::min(static_cast<double>(v), 1.0) : 0.0;
    };
    for (uint32_t c = 0; c < count && text.size() < 980; ++c) {
      text += fmt::format(R"({}{{"label":"{}","rms":{:.5f},"peak":{:.5f}}})", c == 0 ? "" : ",",
                          kLabels[c], value(p->tap.rms[c]), value(p->tap.peak[c]));
    }
    text += "]}";
  }
  return kavro::engine::json_text_copy(text.data(), text.size());
}

}  // extern "C"
