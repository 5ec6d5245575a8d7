/*
 * Presents ALSA playback PCMs as numbered devices with one stream each, and plays the output of
 * registered I/O procs through them. A control call finds its Device under mu_, lets that go, then
 * works under the device's ctl_mu: it probes the formats if that has not succeeded yet, and opens,
 * reopens or closes the PCM. Audio takes another path: one writer thread per device runs the procs
 * over a one-period buffer and writes it to the PCM, without taking ctl_mu. `wanted` holds the
 * format for the next open and `open_format` the one in use. The writer must be joined before its
 * PCM is closed.
 */
#include "platform/audio/alsa_system.hpp"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/audio/io_procs.hpp"
#include "platform/audio/monotonic.hpp"
#include "platform/audio/realtime.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"

namespace kavro::hw {
namespace {

// ---- thin owners of ALSA handles ----

struct PcmClose {
  // A unique_ptr skips its deleter when it holds null, so a PCM that failed to open needs no check
  // here.
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmClose>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParamsPtr = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

struct CtlClose {
  void operator()(snd_ctl_t* p) const { snd_ctl_close(p); }
};
using CtlPtr = std::unique_ptr<snd_ctl_t, CtlClose>;

struct MixerClose {
  void operator()(snd_mixer_t* p) const { snd_mixer_close(p); }
};
using MixerPtr = std::unique_ptr<snd_mixer_t, MixerClose>;

// A shared_ptr does not carry the deleter in its type, so ConfigDelete has to be passed where the
// raw top node is first wrapped. Deleting the top node frees the whole configuration tree below
// it.
struct ConfigDelete {
  void operator()(snd_config_t* p) const { snd_config_delete(p); }
};
using ConfigPtr = std::shared_ptr<snd_config_t>;

// Allocates the container only. It describes no hardware until snd_pcm_hw_params_any or a copy
// fills it, and each later set call narrows what it still allows.
HwParamsPtr make_hw_params() {
  snd_pcm_hw_params_t* p = nullptr;
  snd_pcm_hw_params_malloc(&p);
  return HwParamsPtr(p);
}

// Preference order: the deepest integer formats first, float last.
constexpr SampleKind kProbeKinds[] = {SampleKind::S32, SampleKind::S24Packed, SampleKind::S24In32Low, SampleKind::S16,
                                      SampleKind::F32};
// A rate outside this list is not offered even if the hardware could run it, because probe()
// records single rates and not the driver's range.
constexpr unsigned kProbeRates[] = {8000,  11025, 16000,  22050,  32000,  44100,  48000,  64000,
                                    88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
// Bounds the probing work for a PCM that reports a huge channel maximum: 5 formats, 32 channel
// counts and 16 rates give at most 2560 rate tests.
constexpr uint32_t kMaxProbeChannels = 32;

// The two 24-bit kinds differ in size: S24_3LE takes 3 bytes a sample, S24_LE takes 4 with the
// value in the low three. The return after the switch is reached only by a value outside the enum.
snd_pcm_format_t alsa_format(SampleKind k) {
  switch (k) {
    case SampleKind::S16: return SND_PCM_FORMAT_S16_LE;
    case SampleKind::S24Packed: return SND_PCM_FORMAT_S24_3LE;
    case SampleKind::S24In32Low: return SND_PCM_FORMAT_S24_LE;
    case SampleKind::S32: return SND_PCM_FORMAT_S32_LE;
    case SampleKind::F32: return SND_PCM_FORMAT_FLOAT_LE;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Both arguments are copies, so clearing the rates leaves the caller's formats alone. The same
// layout at 44100 and at 48000 compares equal.
bool same_but_rate(StreamFormat a, StreamFormat b) {
  a.sample_rate = b.sample_rate = 0;
  return a == b;
}

// ---- the kernel's view of a PCM held by anyone ----

std::string proc_dir(int card, int device) { return fmt::format("/proc/asound/card{}/pcm{}p", card, device); }

// The value after "key" and its colon on a line of a /proc/asound file.
std::optional<std::string> proc_field(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Only the start of the line is compared, and the first line that also has a colon wins. With
    // key "owner_pid", the line "owner_pid   : 1234" yields "1234"; the file of a closed substream
    // has no such line and yields nullopt.
    if (line.compare(0, key.size(), key) != 0) continue;
    const auto colon = line.find(':', key.size());
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::nullopt;
}

// The pid holding any substream of the PCM, if one is open.
std::optional<Pid> proc_owner(int card, int device) {
  if (card < 0) return std::nullopt;
  // Substreams are numbered from 0 without gaps, so the first missing status file ends the search.
  // A closed one has a status file but no owner, and the loop moves on to the next.
  for (int sub = 0; sub < 32; ++sub) {
    const std::string base = fmt::format("{}/sub{}", proc_dir(card, device), sub);
    std::ifstream probe(base + "/status");
    if (!probe) break;
    if (auto v = proc_field(base + "/status", "owner_pid")) {
      try {
        return static_cast<Pid>(std::stol(*v));
      } catch (const std::exception&) {
        // The owner line is there, so somebody has the PCM open; an unreadable number must not be
        // reported as nobody.
        return kUnknownOwner;
      }
    }
  }
  return std::nullopt;
}

// The rate the kernel reports for the first open substream, whichever process opened it. The line
// reads like "rate: 44100 (44100/1)", and stod stops at the space, giving 44100. An unreadable
// number counts as no answer and the next substream is tried.
std::optional<double> proc_rate(int card, int device) {
  if (card < 0) return std::nullopt;
  for (int sub = 0; sub < 32; ++sub) {
    const std::string path = fmt::format("{}/sub{}/hw_params", proc_dir(card, device), sub);
    std::ifstream probe(path);
    if (!probe) break;
    if (auto v = proc_field(path, "rate")) {
      try {
        return std::stod(*v);
      } catch (const std::exception&) {
      }
    }
  }
  return std::nullopt;
}

// The index `card` addresses /proc, the mixer and the reservation name, while `card_id` goes into
// the uid and the PCM name, which therefore do not depend on the order in which the cards were
// numbered.
struct CardPcm {
  int card;
  int device;
  std::string card_id;
  std::string name;
  Transport transport;
};

// Walks the cards and, within each, the PCM devices. Both ALSA iterators start from -1 and return
// to -1 after the last entry, which ends the loops. A card that cannot be opened or queried is
// left out without failing the rest.
std::vector<CardPcm> enumerate_cards() {
  std::vector<CardPcm> out;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* raw = nullptr;
    if (snd_ctl_open(&raw, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
    CtlPtr ctl(raw);
    snd_ctl_card_info_t* info = nullptr;
    snd_ctl_card_info_alloca(&info);
    if (snd_ctl_card_info(ctl.get(), info) < 0) continue;
    const std::string card_id = snd_ctl_card_info_get_id(info);
    const std::string card_name = snd_ctl_card_info_get_name(info);
    const std::string driver = snd_ctl_card_info_get_driver(info);
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl.get(), &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pinfo = nullptr;
      snd_pcm_info_alloca(&pinfo);
      snd_pcm_info_set_device(pinfo, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(pinfo, 0);
      snd_pcm_info_set_stream(pinfo, SND_PCM_STREAM_PLAYBACK);
      if (snd_ctl_pcm_info(ctl.get(), pinfo) < 0) continue;  // capture only
      const std::string pcm_name = snd_pcm_info_get_name(pinfo);
      // The driver is tested for USB before the PCM name is searched, so a USB device with HDMI in
      // its name still counts as USB. What matches none of the tests stays BuiltIn.
      Transport t = Transport::BuiltIn;
      if (driver == "USB-Audio") {
        t = Transport::Usb;
      } else if (pcm_name.find("HDMI") != std::string::npos || pcm_name.find("DisplayPort") != std::string::npos) {
        t = Transport::Hdmi;
      } else if (driver == "snd_aloop" || driver == "Loopback" || driver == "Dummy") {
        t = Transport::Virtual;
      }
      out.push_back({card, dev, card_id, card_name + ": " + pcm_name, t});
    }
  }
  return out;
}

}  // namespace

// Counts playback PCMs, not cards: a card with an analog and an HDMI output gives 2. It walks the
// hardware anew on each call and needs no AlsaSystem.
size_t alsa_output_device_count() { return enumerate_cards().size(); }

// One playback PCM with its single stream. The identity and setup fields are filled in before the
// device enters devices_ and only read afterwards, which is why uid(), name() and transport() can
// do without ctl_mu.
struct AlsaSystem::Device {
  DeviceId id = 0;
  StreamId stream = 0;
  std::string uid;
  std::string name;
  Transport transport = Transport::Other;
  int card = -1;  // -1: not a card's PCM (no /proc, no mixer)
  int pcm_device = -1;
  std::string pcm_name;
  ConfigPtr config;  // the configuration `pcm_name` is looked up in; null: the global one
  uint32_t max_channels = 8;
  // In frames, and only a wish: the driver may grant another size, which ends up in `period`.
  uint32_t period_request = 1024;
  uint32_t periods = 4;
  std::string reserve;                             // reservation name; empty: none
  std::unique_ptr<DeviceReservation> reservation;  // while held exclusively

  // ctl_mu guards everything up to the writer; an I/O proc never takes it.
  std::mutex ctl_mu;
  // One row per format, channel count and rate, in probing order. set_nominal_rate() takes the
  // first row that fits, so the order decides what it falls back to.
  std::vector<RangedFormat> formats;
  bool probed = false;
  StreamFormat wanted;  // the format (and rate) the PCM is or will be opened at
  // While set, the PCM stays open with no proc running, so that no other program can take the
  // device between two playbacks.
  bool hog = false;
  // The writer works on the raw pointer, so it has to be stopped before this is reset or replaced.
  PcmPtr pcm;
  StreamFormat open_format;
  uint32_t period = 0;

  IoProcTable procs;
  std::thread writer;
  // Ends the writer early, even in the middle of a period. It stays true once a writer has been
  // stopped or has given up, and start_writer() reads it to tell a live thread from a finished
  // one.
  std::atomic<bool> writer_quit{false};
  // The writer ends after the period it is writing, without dropping what
  // the PCM holds: a drain follows.
  std::atomic<bool> writer_finish{false};
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  double sample_time = 0;  // writer only
  std::atomic<uint64_t> underruns{0};
};

namespace {

using Device = AlsaSystem::Device;

// kErrBusy has to stay distinct from the other failures: open_reserved() retries on it alone, and
// acquire_hog() answers it by looking up the owner.
Status from_errno(int e) {
  if (e == -EBUSY) return kErrBusy;
  if (e == -EINVAL) return kErrUnsupported;
  if (e == -ENOENT || e == -ENODEV) return kErrUnknownObject;
  return kErrHardware;
}

// Leaves `out` untouched on failure and returns ALSA's negative code. The mode matters to the
// caller: probing passes SND_PCM_NONBLOCK, while playback passes 0 so that snd_pcm_writei blocks
// and paces the writer.
int open_pcm(Device& d, int mode, PcmPtr& out) {
  snd_pcm_t* raw = nullptr;
  const int e = d.config ? snd_pcm_open_lconf(&raw, d.pcm_name.c_str(), SND_PCM_STREAM_PLAYBACK, mode, d.config.get())
                         : snd_pcm_open(&raw, d.pcm_name.c_str(), SND_PCM_STREAM_PLAYBACK, mode);
  if (e < 0) return e;
  out.reset(raw);
  return 0;
}

// ctl_mu held. Starts from everything the PCM allows, then narrows copies of it by sample format
// and channel count and tests each rate. No configuration is installed, and the PCM closes on
// return. If the open fails or nothing fits, `d` is left as it was and ensure_probed() tries again
// later.
void probe(Device& d) {
  PcmPtr pcm;
  if (open_pcm(d, SND_PCM_NONBLOCK, pcm) < 0) return;  // held elsewhere: try again when asked
  HwParamsPtr any = make_hw_params();
  if (snd_pcm_hw_params_any(pcm.get(), any.get()) < 0) return;
  if (snd_pcm_hw_params_set_access(pcm.get(), any.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return;
  // With resampling off, a converting plugin lists only the rates its hardware can run, not those
  // it would have to convert.
  snd_pcm_hw_params_set_rate_resample(pcm.get(), any.get(), 0);
  unsigned cmin = 0, cmax = 0;
  snd_pcm_hw_params_get_channels_min(any.get(), &cmin);
  snd_pcm_hw_params_get_channels_max(any.get(), &cmax);
  cmax = std::min({cmax, d.max_channels, kMaxProbeChannels});
  std::vector<RangedFormat> formats;
  for (SampleKind kind : kProbeKinds) {
    HwParamsPtr with_format = make_hw_params();
    // Setting a format cannot be undone in a container, so each kind starts from a fresh copy of
    // the unrestricted one, and each channel count from a fresh copy of its format's.
    snd_pcm_hw_params_copy(with_format.get(), any.get());
    if (snd_pcm_hw_params_set_format(pcm.get(), with_format.get(), alsa_format(kind)) < 0) continue;
    for (unsigned c = std::max(cmin, 1u); c <= cmax; ++c) {
      HwParamsPtr with_channels = make_hw_params();
      snd_pcm_hw_params_copy(with_channels.get(), with_format.get());
      if (snd_pcm_hw_params_set_channels(pcm.get(), with_channels.get(), c) < 0) continue;
      for (unsigned rate : kProbeRates) {
        // Testing, unlike setting, does not narrow the container, so one copy serves the whole
        // rate list.
        if (snd_pcm_hw_params_test_rate(pcm.get(), with_channels.get(), rate, 0) < 0) continue;
        const double r = rate;
        formats.push_back({pcm_format(kind, c, r), {r, r}});
        // hw: is already direct and exclusive, so its 32-bit stereo integer
        // format is also what a non-mixable (DoP) stream asks for.
        if (kind == SampleKind::S32 && c == 2) formats.push_back({pcm_format(kind, c, r, false), {r, r}});
      }
    }
  }
  if (formats.empty()) return;
  d.formats = std::move(formats);
  d.probed = true;
  // Only the first successful probe chooses a format; one asked for earlier is kept.
  if (d.wanted.channels_per_frame == 0) {
    // Start stereo at 48 kHz where offered, in the deepest integer format.
    const RangedFormat* pick = nullptr;
    for (const auto& rf : d.formats) {
      if (rf.format.flags & kFormatNonMixable) continue;
      // Each row holds a single rate, so stereo at 48 kHz scores 6, stereo at 44.1 kHz 5, stereo
      // at another rate 4 and mono at 48 kHz 2. Only a higher score replaces the pick, so with S32
      // and S16 both at 6 the S32 row, probed earlier, stays.
      const auto score = [](const RangedFormat& f) {
        return (f.format.channels_per_frame == 2 ? 4 : 0) + (f.rates.contains(48000) ? 2 : 0) +
               (f.rates.contains(44100) ? 1 : 0);
      };
      if (!pick || score(rf) > score(*pick)) pick = &rf;
    }
    if (pick) {
      d.wanted = pick->format;
      d.wanted.sample_rate = pick->rates.contains(48000) ? 48000 : pick->rates.min;
    }
  }
}

// ctl_mu held. With our own PCM open a second open could fail as busy, so probing waits until it
// is closed.
void ensure_probed(Device& d) {
  if (!d.probed && !d.pcm) probe(d);
}

// ctl_mu held. The result points into d.formats and is good only until a probe replaces that list.
// The rate is left out of the format comparison and checked against the row's range instead.
const RangedFormat* offered(const Device& d, const StreamFormat& f) {
  for (const auto& rf : d.formats) {
    if (same_but_rate(rf.format, f) && rf.rates.contains(f.sample_rate)) return &rf;
  }
  return nullptr;
}

// Installs `f` on an open PCM and returns the granted period in frames. Format, channels and rate
// must match exactly or the result is kErrUnsupported; period and buffer size may come out near
// the request.
Status configure(snd_pcm_t* pcm, const Device& d, const StreamFormat& f, uint32_t& period) {
  SampleKind kind;
  if (!sample_kind_of(f, kind)) return kErrUnsupported;
  HwParamsPtr hw = make_hw_params();
  int e = snd_pcm_hw_params_any(pcm, hw.get());
  if (e >= 0) e = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
  if (e >= 0) e = snd_pcm_hw_params_set_format(pcm, hw.get(), alsa_format(kind));
  if (e >= 0) e = snd_pcm_hw_params_set_channels(pcm, hw.get(), f.channels_per_frame);
  if (e >= 0) snd_pcm_hw_params_set_rate_resample(pcm, hw.get(), 0);
  // The direction 0 demands this very rate, so a driver that can only come close fails here
  // instead of playing at the wrong speed.
  if (e >= 0) e = snd_pcm_hw_params_set_rate(pcm, hw.get(), static_cast<unsigned>(std::lround(f.sample_rate)), 0);
  if (e < 0) return kErrUnsupported;
  snd_pcm_uframes_t per = d.period_request;
  int dir = 0;
  snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &per, &dir);
  // The call above has already moved `per` to what the driver accepts, so the buffer is sized from
  // that. With 1024 frames and 4 periods it asks for 4096 frames, about 85 ms at 48 kHz.
  snd_pcm_uframes_t buf = per * d.periods;
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buf);
  if ((e = snd_pcm_hw_params(pcm, hw.get())) < 0) return from_errno(e);
  snd_pcm_hw_params_get_period_size(hw.get(), &per, &dir);
  snd_pcm_hw_params_get_buffer_size(hw.get(), &buf);
  SwParamsPtr sw;
  {
    snd_pcm_sw_params_t* raw = nullptr;
    snd_pcm_sw_params_malloc(&raw);
    sw.reset(raw);
  }
  if (snd_pcm_sw_params_current(pcm, sw.get()) >= 0) {
    // Playback starts by itself once half the buffer is queued: with 4096 frames and periods of
    // 1024, that is after the second period. If the software parameters cannot be read, ALSA's
    // defaults stay and the open still succeeds.
    snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), buf / 2);
    snd_pcm_sw_params_set_avail_min(pcm, sw.get(), per);
    snd_pcm_sw_params(pcm, sw.get());
  }
  period = static_cast<uint32_t>(per);
  return kOk;
}

// ctl_mu held. Opens the PCM at `f`; kErrBusy when someone else has it.
Status open_at(Device& d, const StreamFormat& f) {
  // The new PCM stays local until it is configured, so a failure closes it and leaves the device's
  // fields alone. `wanted` is the caller's to update.
  PcmPtr pcm;
  const int e = open_pcm(d, 0, pcm);
  if (e < 0) return from_errno(e);
  uint32_t period = 0;
  if (Status s = configure(pcm.get(), d, f, period)) return s;
  d.pcm = std::move(pcm);
  d.open_format = f;
  d.period = period;
  return kOk;
}

// The writer: the device's I/O thread, real-time when RTKit allows. It
// never logs: a PCM lost for good goes to `lost` with ALSA's error code.
void writer_loop(Device* d, const std::function<void(int)>& lost) {
  sys::name_this_thread("alsa-writer");
  request_realtime_priority();
  // These three are read once and hold for the writer's whole life. change_format() therefore
  // stops the writer before it reopens the PCM, and starts a new one afterwards.
  snd_pcm_t* pcm = d->pcm.get();
  const StreamFormat f = d->open_format;
  const uint32_t period = d->period;
  // Exactly one period: 1024 frames of 32-bit stereo at 8 bytes a frame make 8192 bytes.
  std::vector<uint8_t> buf(static_cast<size_t>(period) * f.bytes_per_frame);
  const auto period_time = std::chrono::duration<double>(period / f.sample_rate);
  bool parked = false;
  while (!d->writer_quit.load()) {
    Buffer b{f.channels_per_frame, static_cast<uint32_t>(buf.size()), buf.data()};
    BufferList list{1, &b};
    // sample_time is the position of this period's first frame. It lives in the Device and is not
    // reset here, so it runs on across writers.
    const IoCycle cycle{{d->sample_time, monotonic_ns()}, f, period};
    const Status s = d->procs.run_cycle(cycle, list);
    if (s == kErrIllegalState) {
      if (d->writer_finish.load()) return;  // the queue is left to play out
      // Every proc stopped itself: stop the hardware cleanly rather than let it run dry.
      if (!parked) {
        // Dropping discards what is queued, and preparing lets the PCM accept writes again when a
        // proc returns. `parked` keeps this to once per idle spell, not once per wake-up.
        snd_pcm_drop(pcm);
        snd_pcm_prepare(pcm);
        parked = true;
      }
      std::unique_lock wake(d->wake_mu);
      // The 50 ms limit bounds the delay when a proc becomes runnable without a notification.
      d->wake_cv.wait_for(wake, std::chrono::milliseconds(50),
                          [&] { return d->writer_quit.load() || d->writer_finish.load() || d->procs.any_running(); });
      continue;
    }
    parked = false;
    const uint8_t* p = buf.data();
    snd_pcm_uframes_t left = period;
    // A write may take fewer frames than offered, so the loop goes on from where it stopped.
    // Testing writer_quit here keeps a stop from waiting for the whole period.
    while (left > 0 && !d->writer_quit.load()) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm, p, left);
      if (n == -EAGAIN) {
        snd_pcm_wait(pcm, 100);
        continue;
      }
      if (n < 0) {
        if (n == -EPIPE) d->underruns.fetch_add(1);
        // Recovery readies the PCM again after an underrun or a suspend; the last argument keeps
        // ALSA from printing. `p` and `left` have not moved, so the rest of the period is then
        // written again.
        if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) {
          d->procs.stop_all();
          d->writer_quit = true;  // so that the next start spawns a fresh writer
          lost(static_cast<int>(n));
          return;
        }
        continue;
      }
      left -= static_cast<snd_pcm_uframes_t>(n);
      p += static_cast<size_t>(n) * f.bytes_per_frame;
    }
    d->sample_time += period;
    // A renderer with nothing to give got a silent period; give it that long
    // before asking again rather than spinning on a device that never blocks.
    if (s == kIoNotReady) std::this_thread::sleep_for(period_time);
  }
}

}  // namespace

// ---- construction ----

AlsaSystem::AlsaSystem(AlsaOptions options) : options_(std::move(options)) {
  ObjectId next = 100;
  auto add = [&](std::shared_ptr<Device> d) {
    d->id = next;
    d->stream = next + 1;
    next += 2;
    // At least 16 frames a period and 2 periods, so that one can be filled while the other plays.
    d->period_request = std::max(options_.period_frames, 16u);
    d->periods = std::max(options_.periods, 2u);
    devices_.emplace(d->id, std::move(d));
  };
  if (options_.enumerate_cards) {
    for (const CardPcm& c : enumerate_cards()) {
      auto d = std::make_shared<Device>();
      d->uid = fmt::format("alsa:{}:{}", c.card_id, c.device);
      d->name = c.name;
      d->transport = c.transport;
      d->card = c.card;
      d->pcm_device = c.device;
      d->pcm_name = fmt::format("hw:CARD={},DEV={}", c.card_id, c.device);
      d->max_channels = kMaxProbeChannels;
      d->reserve = audio_device_name(c.card);
      add(std::move(d));
    }
  }
  for (const AlsaPcmSpec& spec : options_.extra) {
    auto d = std::make_shared<Device>();
    d->uid = spec.uid;
    d->name = spec.name;
    d->transport = spec.transport;
    d->pcm_name = spec.pcm;
    d->max_channels = std::max(1u, spec.max_channels);
    d->reserve = spec.reserve;
    if (!spec.config.empty()) {
      snd_config_t* top = nullptr;
      snd_input_t* in = nullptr;
      if (snd_config_top(&top) < 0) continue;
      // Owned from here on, so each `continue` below frees the configuration as well.
      ConfigPtr cfg(top, ConfigDelete{});
      if (snd_input_buffer_open(&in, spec.config.data(), static_cast<ssize_t>(spec.config.size())) < 0) continue;
      const int e = snd_config_load(top, in);
      snd_input_close(in);
      if (e < 0) {
        log("[audio] ALSA configuration for \"{}\" rejected: {}", spec.uid, snd_strerror(e));
        continue;
      }
      d->config = std::move(cfg);
    }
    add(std::move(d));
  }
  for (auto& [id, d] : devices_) {
    std::lock_guard lock(d->ctl_mu);
    probe(*d);
  }
}

namespace {

// ctl_mu held by the callers, which cannot deadlock with the join because an I/O proc does not
// take it. The flag is set under wake_mu so that a writer about to sleep cannot miss it. On the
// writer thread itself the join is left out, since a thread cannot join itself.
void stop_writer(Device& d) {
  {
    std::lock_guard wake(d.wake_mu);
    d.writer_quit = true;
    d.wake_cv.notify_all();
  }
  if (d.writer.joinable() && d.writer.get_id() != std::this_thread::get_id()) d.writer.join();
}

// `lost` runs on the writer when the PCM fails for good.
void start_writer(Device& d, std::function<void(int)> lost) {
  if (d.writer.joinable() && !d.writer_quit.load()) {
    std::lock_guard wake(d.wake_mu);
    d.wake_cv.notify_all();
    return;
  }
  if (d.writer.joinable()) d.writer.join();
  d.writer_quit = false;
  d.writer = std::thread([&d, lost = std::move(lost)] { writer_loop(&d, lost); });
}

// ctl_mu held, writer stopped: closes the PCM unless this process keeps it.
void close_if_idle(Device& d) {
  // Drops whatever is still queued. A held device is prepared again, so the next start can write
  // to the PCM it finds open. Otherwise the PCM closes before the reservation goes, so whoever
  // gets the name finds the device free.
  if (!d.pcm) return;
  snd_pcm_drop(d.pcm.get());
  if (d.hog) {
    snd_pcm_prepare(d.pcm.get());
    return;
  }
  d.pcm.reset();
  // The sound server takes the card back once the name is free.
  d.reservation.reset();
}

}  // namespace

AlsaSystem::~AlsaSystem() {
  shut_down_listeners();
  for (auto& [id, d] : devices_) {
    d->procs.stop_all();
    std::lock_guard lock(d->ctl_mu);
    stop_writer(*d);
    // Cleared so that close_if_idle() really closes the PCM instead of keeping it for the hold.
    d->hog = false;
    close_if_idle(*d);
  }
}

// ---- lookup ----

std::shared_ptr<Device> AlsaSystem::by_id(DeviceId dev) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(dev);
  return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<Device> AlsaSystem::by_stream(StreamId stream) {
  std::lock_guard lock(mu_);
  for (auto& [id, d] : devices_) {
    if (d->stream == stream) return d;
  }
  return nullptr;
}

// Devices and streams are numbered from one counter, so an id can match only one of them.
bool AlsaSystem::object_exists(ObjectId object) {
  return object == kSystemObject || by_id(object) != nullptr || by_stream(object) != nullptr;
}

// ---- system object ----

Status AlsaSystem::devices(std::vector<DeviceId>& out) {
  std::lock_guard lock(mu_);
  out.clear();
  for (auto& [id, d] : devices_) out.push_back(id);
  return kOk;
}

// The first entry of devices_ serves as the default; the system's own default setting is not
// consulted.
Status AlsaSystem::default_output_device(DeviceId& out) {
  std::lock_guard lock(mu_);
  if (devices_.empty()) return kErrUnknownObject;
  out = devices_.begin()->first;
  return kOk;
}

Status AlsaSystem::device_for_uid(std::string_view uid, DeviceId& out) {
  std::lock_guard lock(mu_);
  for (auto& [id, d] : devices_) {
    if (d->uid == uid) {
      out = id;
      return kOk;
    }
  }
  return kErrUnknownObject;
}

// ---- device properties ----

Status AlsaSystem::uid(DeviceId dev, std::string& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  out = d->uid;
  return kOk;
}

Status AlsaSystem::name(DeviceId dev, std::string& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  // A card's name has at least the ": " put in by enumerate_cards(), so only a PCM from
  // options_.extra can be nameless.
  if (d->name.empty()) return kErrUnsupported;
  out = d->name;
  return kOk;
}

Status AlsaSystem::transport(DeviceId dev, Transport& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  out = d->transport;
  return kOk;
}

Status AlsaSystem::output_streams(DeviceId dev, std::vector<StreamId>& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  out.assign(1, d->stream);
  return kOk;
}

Status AlsaSystem::output_stream_configuration(DeviceId dev, std::vector<uint32_t>& channels) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(d->ctl_mu);
  ensure_probed(*d);
  const StreamFormat& f = d->pcm ? d->open_format : d->wanted;
  if (f.channels_per_frame == 0) return kErrBusy;  // never probed: held elsewhere since start-up
  channels.assign(1, f.channels_per_frame);
  return kOk;
}

// Three sources in order: our own open PCM, then the rate of whoever else has the device open,
// then the rate we would open it at. kErrBusy means that not even the last is known.
Status AlsaSystem::nominal_rate(DeviceId dev, double& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(d->ctl_mu);
  if (d->pcm) {
    out = d->open_format.sample_rate;
    return kOk;
  }
  // Someone else's stream runs at its own rate.
  if (auto r = proc_rate(d->card, d->pcm_device)) {
    out = *r;
    return kOk;
  }
  ensure_probed(*d);
  if (d->wanted.sample_rate <= 0) return kErrBusy;
  out = d->wanted.sample_rate;
  return kOk;
}

Status AlsaSystem::available_nominal_rates(DeviceId dev, std::vector<RateRange>& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(d->ctl_mu);
  ensure_probed(*d);
  if (!d->probed) return kErrBusy;
  out.clear();
  for (const auto& rf : d->formats) {
    // The same rate turns up once for each format and channel count that allows it, so repeats are
    // left out.
    if (std::find(out.begin(), out.end(), rf.rates) == out.end()) out.push_back(rf.rates);
  }
  std::sort(out.begin(), out.end(), [](const RateRange& a, const RateRange& b) { return a.min < b.min; });
  return kOk;
}

// ctl_mu held. With no PCM open the format is only remembered for the next open. Otherwise the
// writer is stopped and the PCM closed and reopened, which loses the queued audio. If the new
// format fails the old one is reopened, but the failure is still returned.
Status AlsaSystem::change_format(Device& d, const StreamFormat& f) {
  if (!d.pcm) {
    // Nobody of ours holds it; another process's stream cannot be changed from here.
    if (auto owner = proc_owner(d.card, d.pcm_device); owner && *owner != process_id()) return kErrBusy;
    d.wanted = f;
    return kOk;
  }
  if (d.open_format == f) {
    d.wanted = f;
    return kOk;
  }
  const StreamFormat old = d.open_format;
  stop_writer(d);
  snd_pcm_drop(d.pcm.get());
  d.pcm.reset();
  Status s = open_at(d, f);
  if (s == kOk) {
    d.wanted = f;
  } else if (open_at(d, old) != kOk) {
    // Neither rate opens any more: the hold is lost.
    d.hog = false;
    d.procs.stop_all();
  }
  // A device that is held but has no proc running gets no writer; start() will spawn one.
  if (d.pcm && d.procs.any_running()) start_writer(d, writer_lost(d));
  return s;
}

// Runs on the writer, so the log line is written from the listener thread.
std::function<void(int)> AlsaSystem::writer_lost(const Device& d) {
  // The id and uid are copied, so neither the callback nor the posted log line refers to the
  // Device.
  return [this, id = d.id, uid = d.uid](int error) {
    post_after(std::chrono::milliseconds(0),
               [uid, error] { log("[audio] \"{}\" stopped: {}", uid, snd_strerror(error)); });
    notify(id, Prop::Alive);
  };
}

Status AlsaSystem::set_nominal_rate(DeviceId dev, double rate) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  if (!std::isfinite(rate) || rate <= 0) return kErrBadParameter;
  bool changed = false;
  {
    std::lock_guard lock(d->ctl_mu);
    ensure_probed(*d);
    if (!d->probed) return kErrBusy;
    StreamFormat next = d->pcm ? d->open_format : d->wanted;
    const double before = next.sample_rate;
    next.sample_rate = rate;
    // Keeps the current format if it is offered at the new rate. If not, the first mixable row
    // with that rate is taken, which may change depth and channel count: when only S16 runs at the
    // asked rate, an S32 device moves to S16.
    if (!offered(*d, next)) {
      const RangedFormat* pick = nullptr;
      for (const auto& rf : d->formats) {
        if (rf.rates.contains(rate) && !(rf.format.flags & kFormatNonMixable)) {
          pick = &rf;
          break;
        }
      }
      if (!pick) return kErrUnsupported;
      next = pick->format;
      next.sample_rate = rate;
    }
    if (Status s = change_format(*d, next)) return s;
    changed = before != rate;
  }
  // Sent after ctl_mu is released, since a listener that asks for the new rate would need that
  // lock. The physical format contains the rate, so it is announced too.
  if (changed) {
    notify(dev, Prop::NominalRate);
    notify(d->stream, Prop::PhysicalFormat);
  }
  return kOk;
}

Status AlsaSystem::hog_owner(DeviceId dev, Pid& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(d->ctl_mu);
  if (d->hog) {
    out = process_id();
    return kOk;
  }
  // Our own playback without a hold is not a hog.
  const auto owner = d->pcm ? std::nullopt : proc_owner(d->card, d->pcm_device);
  // An unknown owner passes through as kUnknownOwner, because it differs from our pid. A PCM
  // opened by this process without a hold counts as kNoOwner.
  out = owner && *owner != process_id() ? *owner : kNoOwner;
  return kOk;
}

Status AlsaSystem::acquire_hog(DeviceId dev, Pid& owner_after) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  {
    std::lock_guard lock(d->ctl_mu);
    if (d->hog) {
      owner_after = process_id();
      return kOk;
    }
    // If our playback already has the PCM open, setting the flag is enough. Otherwise the card is
    // reserved before it is opened, because a sound server may have to close it first. The
    // reservation is given back when the open fails.
    if (!d->pcm) {
      if (Status s = reserve_card(*d, owner_after)) return s;
      const Status s = open_reserved(*d);
      if (s != kOk) d->reservation.reset();
      if (s == kErrBusy) {
        owner_after = proc_owner(d->card, d->pcm_device).value_or(kUnknownOwner);
        return kErrBusy;
      }
      if (s != kOk) return s;
    }
    d->hog = true;
    owner_after = process_id();
  }
  notify(dev, Prop::HogMode);
  return kOk;
}

// ctl_mu held. Asks a sound server holding the card to let it go (the
// desktop's reservation protocol). Without a session bus there is nobody to
// ask, and opening the PCM tells whether it is free.
Status AlsaSystem::reserve_card(Device& d, Pid& owner_after) {
  if (d.reserve.empty()) return kOk;
  auto reservation = std::make_unique<DeviceReservation>(d.reserve, options_.reservation);
  const ReserveResult r = reservation->acquire();
  // Only a granted reservation is kept; in the other cases the object is destroyed on return.
  if (r.outcome == ReserveOutcome::Acquired) d.reservation = std::move(reservation);
  if (r.outcome == ReserveOutcome::Acquired || r.outcome == ReserveOutcome::Unavailable) return kOk;
  log("[audio] \"{}\" is held by {}, which {}", d.uid, r.holder.empty() ? "another program" : "\"" + r.holder + "\"",
      r.outcome == ReserveOutcome::TimedOut ? "did not answer" : "keeps it");
  owner_after = proc_owner(d.card, d.pcm_device).value_or(kUnknownOwner);
  return kErrBusy;
}

// ctl_mu held. Opens the PCM; a server that has just agreed to let go may
// take a moment to close it.
Status AlsaSystem::open_reserved(Device& d) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    // A card held elsewhere since start-up has not been probed yet.
    ensure_probed(d);
    const Status s = d.wanted.channels_per_frame ? open_at(d, d.wanted) : kErrBusy;
    // Waiting pays off only when a holder has agreed to leave, which is what d.reservation shows.
    // With 50 ms pauses that makes about 20 tries in the second; without a reservation the first
    // answer is final.
    if (s != kErrBusy || !d.reservation || std::chrono::steady_clock::now() > deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status AlsaSystem::release_hog(DeviceId dev, Pid& owner_after) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  {
    std::lock_guard lock(d->ctl_mu);
    // Releasing what is not held succeeds and reports who has the device now, without a
    // notification.
    if (!d->hog) {
      const auto owner = d->pcm ? std::nullopt : proc_owner(d->card, d->pcm_device);
      owner_after = owner && *owner != process_id() ? *owner : kNoOwner;
      return kOk;
    }
    d->hog = false;
    // With procs still running the PCM and the reservation stay, and the last stop() or drain()
    // gives both up.
    if (!d->procs.any_running()) close_if_idle(*d);
    owner_after = kNoOwner;
  }
  notify(dev, Prop::HogMode);
  return kOk;
}

namespace {

// The card's main playback control: Master, else PCM, else the first element
// with a playback volume.
snd_mixer_elem_t* volume_element(snd_mixer_t* mixer) {
  snd_mixer_elem_t* first = nullptr;
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e)) {
    if (!snd_mixer_selem_has_playback_volume(e)) continue;
    const std::string n = snd_mixer_selem_get_name(e);
    if (n == "Master") return e;
    // With the elements Headphone, PCM, Master, `first` goes from Headphone to PCM and then Master
    // is returned. Once a PCM element is chosen, a second one does not replace it.
    if (n == "PCM" && (first == nullptr || std::string(snd_mixer_selem_get_name(first)) != "PCM")) first = e;
    if (first == nullptr) first = e;
  }
  return first;
}

// Null for a device without a card or when a step fails. ALSA needs open, attach, register and
// load in this order before there are elements to look at. The mixer is owned right after opening,
// so the early returns close it.
MixerPtr open_mixer(int card) {
  if (card < 0) return nullptr;
  snd_mixer_t* raw = nullptr;
  if (snd_mixer_open(&raw, 0) < 0) return nullptr;
  MixerPtr m(raw);
  if (snd_mixer_attach(raw, fmt::format("hw:{}", card).c_str()) < 0) return nullptr;
  if (snd_mixer_selem_register(raw, nullptr, nullptr) < 0) return nullptr;
  if (snd_mixer_load(raw) < 0) return nullptr;
  return m;
}

// Element 0 reads the first channel of the main control; element k its channel k - 1.
Status read_volume(int card, uint32_t element, float* out) {
  MixerPtr m = open_mixer(card);
  if (!m) return kErrUnsupported;
  snd_mixer_elem_t* e = volume_element(m.get());
  if (e == nullptr) return kErrUnsupported;
  const auto channel = static_cast<snd_mixer_selem_channel_id_t>(element == 0 ? 0 : element - 1);
  if (!snd_mixer_selem_has_playback_channel(e, channel)) return kErrUnsupported;
  if (out == nullptr) return kOk;
  long lo = 0, hi = 0, v = 0;
  // An empty range would divide by zero below.
  if (snd_mixer_selem_get_playback_volume_range(e, &lo, &hi) < 0 || hi <= lo) return kErrHardware;
  if (snd_mixer_selem_get_playback_volume(e, channel, &v) < 0) return kErrHardware;
  *out = static_cast<float>(static_cast<double>(v - lo) / static_cast<double>(hi - lo));
  return kOk;
}

}  // namespace

bool AlsaSystem::has_volume(DeviceId dev, uint32_t element) {
  auto d = by_id(dev);
  return d && read_volume(d->card, element, nullptr) == kOk;
}

Status AlsaSystem::volume_scalar(DeviceId dev, uint32_t element, float& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  return read_volume(d->card, element, &out);
}

Status AlsaSystem::device_stream_format(DeviceId dev, StreamFormat& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(d->ctl_mu);
  ensure_probed(*d);
  // hw: has no converter: the proc writes the physical format itself.
  const StreamFormat& f = d->pcm ? d->open_format : d->wanted;
  if (f.channels_per_frame == 0) return kErrBusy;
  out = f;
  return kOk;
}

// Counted over all writers of the device and not reset by a stop or a format change. The counter
// is atomic, so no lock is needed.
Status AlsaSystem::io_underruns(DeviceId dev, uint64_t& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  out = d->underruns.load();
  return kOk;
}

// ---- stream properties ----

Status AlsaSystem::physical_format(StreamId stream, StreamFormat& out) {
  auto d = by_stream(stream);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(d->ctl_mu);
  ensure_probed(*d);
  const StreamFormat& f = d->pcm ? d->open_format : d->wanted;
  if (f.channels_per_frame == 0) return kErrBusy;
  out = f;
  return kOk;
}

Status AlsaSystem::set_physical_format(StreamId stream, const StreamFormat& format) {
  auto d = by_stream(stream);
  if (!d) return kErrUnknownObject;
  if (!std::isfinite(format.sample_rate) || format.sample_rate <= 0) return kErrBadParameter;
  bool changed = false;
  bool rate_changed = false;
  {
    std::lock_guard lock(d->ctl_mu);
    ensure_probed(*d);
    if (!d->probed) return kErrBusy;
    // Exact match only: unlike set_nominal_rate(), this does not fall back to another format.
    if (!offered(*d, format)) return kErrUnsupported;
    const StreamFormat before = d->pcm ? d->open_format : d->wanted;
    if (Status s = change_format(*d, format)) return s;
    changed = !(before == format);
    rate_changed = before.sample_rate != format.sample_rate;
  }
  if (changed) notify(stream, Prop::PhysicalFormat);
  if (rate_changed) notify(d->id, Prop::NominalRate);
  return kOk;
}

Status AlsaSystem::available_physical_formats(StreamId stream, std::vector<RangedFormat>& out) {
  auto d = by_stream(stream);
  if (!d) return kErrUnknownObject;
  std::lock_guard lock(d->ctl_mu);
  ensure_probed(*d);
  if (!d->probed) return kErrBusy;
  out = d->formats;
  return kOk;
}

// ---- I/O procs ----

Status AlsaSystem::create_io_proc(DeviceId dev, IoProc proc, void* ctx, IoProcId& out) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  return d->procs.create(proc, ctx, out);
}

Status AlsaSystem::destroy_io_proc(DeviceId dev, IoProcId id) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  // Inside a cycle stop() returns without waiting for the writer, so the proc could be removed
  // while it is still running.
  if (d->procs.in_cycle()) return kErrIllegalState;
  if (Status s = stop(dev, id)) return s;
  return d->procs.destroy(id);
}

Status AlsaSystem::start(DeviceId dev, IoProcId id) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  bool first = false;
  // From inside a cycle the writer is this thread and keeps going.
  if (d->procs.in_cycle()) return d->procs.start(id, first);
  std::lock_guard lock(d->ctl_mu);
  // The proc is marked running before the writer starts, so the first cycle already finds it. If
  // the PCM then cannot be opened, the mark is taken back and the caller gets the reason.
  if (Status s = d->procs.start(id, first)) return s;
  if (!first) return kOk;
  if (!d->pcm) {
    ensure_probed(*d);
    const Status s = d->wanted.channels_per_frame ? open_at(*d, d->wanted) : kErrBusy;
    if (s != kOk) {
      bool last = false;
      d->procs.stop(id, last);
      return s;
    }
  }
  start_writer(*d, writer_lost(*d));
  return kOk;
}

Status AlsaSystem::drain(DeviceId dev, IoProcId id) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  // The writer is this very thread: it cannot wait for itself.
  if (d->procs.in_cycle()) return stop(dev, id);
  std::lock_guard lock(d->ctl_mu);
  // Set before the proc stops, so that a writer finding no proc running
  // leaves the queue alone instead of dropping it.
  d->writer_finish = true;
  bool last = false;
  if (Status s = d->procs.stop(id, last)) {
    d->writer_finish = false;
    return s;
  }
  // Another proc still plays, so the writer must go on and its order to finish is withdrawn.
  if (!last || d->procs.any_running()) {
    d->writer_finish = false;
    return kOk;
  }
  {
    std::lock_guard wake(d->wake_mu);
    d->wake_cv.notify_all();
  }
  // It finishes the period in hand and returns.
  if (d->writer.joinable()) d->writer.join();
  d->writer_quit = true;
  d->writer_finish = false;
  if (d->pcm) {
    // Blocking: returns once the hardware has played every queued frame
    // (or at once with an error when it cannot).
    snd_pcm_drain(d->pcm.get());
  }
  close_if_idle(*d);
  return kOk;
}

// Discards queued audio when the last proc stops, where drain() plays it out. From inside a cycle
// only the proc is stopped: the writer finds nothing running on its next round and parks, with the
// PCM still open.
Status AlsaSystem::stop(DeviceId dev, IoProcId id) {
  auto d = by_id(dev);
  if (!d) return kErrUnknownObject;
  bool last = false;
  if (Status s = d->procs.stop(id, last)) return s;
  if (!last || d->procs.in_cycle()) return kOk;
  std::lock_guard lock(d->ctl_mu);
  // The proc was stopped before ctl_mu was taken, so another thread may have called start() in
  // between.
  if (d->procs.any_running()) return kOk;  // restarted meanwhile
  stop_writer(*d);
  close_if_idle(*d);
  return kOk;
}

}  // namespace kavro::hw
