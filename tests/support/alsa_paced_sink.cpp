// A stand-in for sound hardware that ALSA loads as a PCM plugin (type
// "kavro_paced_sink"). Unlike a `null` slave it takes frames at the pace of
// its rate: its hardware pointer follows the clock, and a timer wakes a
// blocked writer once a period. It records only the frames its pointer has
// passed, the ones a listener would have heard, so whatever a stop drops
// from the queue is missing from the record.
//
//   pcm_type.kavro_paced_sink { lib "/path/to/this.so" }
//   pcm.name { type kavro_paced_sink file "/path/of/the/record.raw" }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// State of one open PCM, allocated by the plugin entry point and deleted in sink_close. The three
// frame counters only grow between prepares, and `played` never passes `written`; a counter modulo
// the buffer size gives its place in `queue`.
struct Sink {
  snd_pcm_ioplug_t io{};
  std::string path;
  FILE* record = nullptr;
  int timer = -1;
  std::vector<uint8_t> queue;  // buffer_size frames
  size_t frame_bytes = 0;
  uint64_t written = 0;  // frames handed in since prepare
  uint64_t played = 0;   // frames the clock has taken since prepare
  uint64_t base = 0;     // `played` when the clock started
  timespec t0{};
  bool running = false;
};

Sink* sink_of(snd_pcm_ioplug_t* io) { return static_cast<Sink*>(io->private_data); }

double seconds_since(const timespec& t0) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8 =
  // 0.2.
  return static_cast<double>(now.tv_sec - t0.tv_sec) + static_cast<double>(now.tv_nsec - t0.tv_nsec) * 1e-9;
}

void arm(Sink* s, bool on) {
  itimerspec spec{};
  if (on) {
    // 1024 frames at 48000 Hz give a period of 21333333 ns. With `on` false the spec stays all
    // zero, which disarms the timer.
    const auto period_ns = static_cast<long>(1e9 * static_cast<double>(s->io.period_size) / s->io.rate);
    spec.it_value.tv_sec = period_ns / 1000000000L;
    spec.it_value.tv_nsec = period_ns % 1000000000L;
    spec.it_interval = spec.it_value;
  }
  timerfd_settime(s->timer, 0, &spec, nullptr);
}

// Moves the pointer to where the clock says (never past what was written),
// recording what it passes.
void advance(Sink* s) {
  if (!s->running) return;
  const snd_pcm_uframes_t size = s->io.buffer_size;
  // Counting from the start, not from the last call, keeps rounding errors from adding up: 10 ms
  // at 48000 Hz is 480 frames past `base`.
  uint64_t due = s->base + static_cast<uint64_t>(seconds_since(s->t0) * s->io.rate);
  if (due > s->written) due = s->written;
  // A whole buffer in one step would read back as no step at all.
  if (due - s->played >= size) due = s->played + size - 1;
  while (s->played < due) {
    const uint64_t at = s->played % size;
    // Splits the write where the ring wraps: with a buffer of 1024, going from 1000 to 1100 writes
    // 24 frames from slot 1000, then 76 from slot 0.
    const uint64_t n = std::min<uint64_t>(due - s->played, size - at);
    if (s->record != nullptr) std::fwrite(s->queue.data() + at * s->frame_bytes, s->frame_bytes, n, s->record);
    s->played += n;
  }
}

int sink_start(snd_pcm_ioplug_t* io) {
  Sink* s = sink_of(io);
  clock_gettime(CLOCK_MONOTONIC, &s->t0);
  // Rebasing along with t0 lets a start after a stop go on from the frames already played, without
  // counting the time in between.
  s->base = s->played;
  s->running = true;
  arm(s, true);
  return 0;
}

int sink_stop(snd_pcm_ioplug_t* io) {
  Sink* s = sink_of(io);
  // The pointer has to catch up before `running` is cleared, since advance does nothing once it is
  // false. Frames still queued after this stay out of the record.
  advance(s);
  s->running = false;
  arm(s, false);
  // The file stays open until sink_close, so the flush is what lets a reader see the record after
  // a stop.
  if (s->record != nullptr) std::fflush(s->record);
  return 0;
}

snd_pcm_sframes_t sink_pointer(snd_pcm_ioplug_t* io) {
  Sink* s = sink_of(io);
  advance(s);
  // ALSA gets a position within the buffer, not a running total, which is why advance must stay
  // short of a full lap.
  return static_cast<snd_pcm_sframes_t>(s->played % io->buffer_size);
}

snd_pcm_sframes_t sink_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                snd_pcm_uframes_t size) {
  Sink* s = sink_of(io);
  // Area offsets are in bits. Access is interleaved only, so the first channel's area leads to
  // whole frames: for 16-bit stereo the step is 32 bits, and offset 10 is 40 bytes in.
  const auto* src = static_cast<const uint8_t*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
  for (snd_pcm_uframes_t done = 0; done < size;) {
    // `written` picks the slot just as `played` does in advance, so frames are recorded in the
    // order they came, also across the wrap.
    const uint64_t at = s->written % io->buffer_size;
    const uint64_t n = std::min<uint64_t>(size - done, io->buffer_size - at);
    std::memcpy(s->queue.data() + at * s->frame_bytes, src + done * s->frame_bytes, n * s->frame_bytes);
    s->written += n;
    done += n;
  }
  return static_cast<snd_pcm_sframes_t>(size);
}

int sink_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  Sink* s = sink_of(io);
  // The physical width counts padding: S24_LE takes 4 bytes per sample and S24_3LE takes 3, so
  // stereo frames are 8 and 6 bytes.
  s->frame_bytes = static_cast<size_t>(snd_pcm_format_physical_width(io->format)) / 8 * io->channels;
  s->queue.assign(io->buffer_size * s->frame_bytes, 0);
  return 0;
}

int sink_prepare(snd_pcm_ioplug_t* io) {
  Sink* s = sink_of(io);
  // Resetting the counters abandons whatever was queued. The record is not truncated, so later
  // frames follow those already in it.
  s->written = s->played = s->base = 0;
  s->running = false;
  arm(s, false);
  return 0;
}

int sink_poll_revents(snd_pcm_ioplug_t*, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  *revents = 0;
  // The descriptor is a timer, so its POLLIN is reported as the POLLOUT a playback writer waits
  // for. Reading the expiry count makes the timer unreadable again; otherwise poll would return at
  // once. EAGAIN only means that the count was already taken.
  if (nfds == 1 && (pfd[0].revents & POLLIN) != 0) {
    uint64_t expirations = 0;
    if (read(pfd[0].fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return -errno;
    *revents = POLLOUT;
  }
  return 0;
}

int sink_close(snd_pcm_ioplug_t* io) {
  Sink* s = sink_of(io);
  if (s->record != nullptr) std::fclose(s->record);
  if (s->timer >= 0) close(s->timer);
  delete s;
  return 0;
}

// The PCM keeps a pointer to this table, so it has static storage. Callbacks not set here stay
// null.
const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = sink_start;
  c.stop = sink_stop;
  c.pointer = sink_pointer;
  c.transfer = sink_transfer;
  c.close = sink_close;
  c.hw_params = sink_hw_params;
  c.prepare = sink_prepare;
  c.poll_revents = sink_poll_revents;
  return c;
}();

// Needs a created PCM, as the limits are stored with it. The first failure skips the remaining
// calls and is returned. sink_transfer depends on the interleaved-only access set here.
int constrain(snd_pcm_ioplug_t* io) {
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE,
                                         SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};
  int e = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (e >= 0) e = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 5, formats);
  if (e >= 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8);
  if (e >= 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 384000);
  if (e >= 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
  if (e >= 0) e = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  return e;
}

}  // namespace

// Called by ALSA to open the PCM. `file` is optional: without it the sink keeps its pace but
// records nothing. Unknown keys and capture streams are refused before anything is allocated.
extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(kavro_paced_sink) {
  (void)root;
  std::string path;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0) continue;
    if (std::strcmp(id, "file") == 0) {
      const char* v = nullptr;
      if (snd_config_get_string(n, &v) < 0) return -EINVAL;
      path = v;
      continue;
    }
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  auto* s = new Sink();
  s->path = path;
  // Non-blocking, so that the read in sink_poll_revents cannot hang when no expiry is pending.
  s->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // Append mode keeps what earlier opens recorded in the same file.
  if (!path.empty()) s->record = std::fopen(path.c_str(), "ab");
  if (s->timer < 0 || (!path.empty() && s->record == nullptr)) {
    if (s->record != nullptr) std::fclose(s->record);
    if (s->timer >= 0) close(s->timer);
    delete s;
    return -EIO;
  }
  s->io.version = SND_PCM_IOPLUG_VERSION;
  s->io.name = "Kavro paced test sink";
  s->io.callback = &kCallbacks;
  s->io.private_data = s;
  s->io.poll_fd = s->timer;
  s->io.poll_events = POLLIN;
  s->io.mmap_rw = 0;
  int e = snd_pcm_ioplug_create(&s->io, name, stream, mode);
  // Without a created PCM there is nothing to run sink_close, so the resources are released by
  // hand. Once creation succeeds, deleting the PCM does it, and freeing them here too would be a
  // double free.
  if (e < 0) {
    if (s->record != nullptr) std::fclose(s->record);
    close(s->timer);
    delete s;
    return e;
  }
  if ((e = constrain(&s->io)) < 0) {
    snd_pcm_ioplug_delete(&s->io);  // runs sink_close
    return e;
  }
  *pcmp = s->io.pcm;
  return 0;
}

extern "C" {
// Exports the version symbol that ALSA looks up when it loads the plugin's entry point.
SND_PCM_PLUGIN_SYMBOL(kavro_paced_sink)
}
