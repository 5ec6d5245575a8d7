#include "kavro-engine/dop/dop_player.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/media/positioned_file.hpp"
#include "platform/system/thread_name.hpp"
#include "src/common/log.hpp"

namespace kavro::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleSleep = 2ms;
constexpr uint32_t kDsd64 = 2822400;
constexpr uint32_t kDsd128 = 5644800;
constexpr uint32_t kDsd256 = 11289600;

std::string mhz(uint32_t hz) { return fmt::format("{:.1f} MHz", hz / 1e6); }

}  // namespace

std::string_view dsd_label(uint32_t dsd_rate_hz) {
  switch (dsd_rate_hz) {
    case kDsd64:
      return "DSD64";
    case kDsd128:
      return "DSD128";
    case kDsd256:
      return "DSD256";
    default:
      return "DSD";
  }
}

// Shared by the control side, the producer thread and the I/O proc. The
// ring has one writer (the producer) and one reader (the I/O proc); seek
// resets it only while the I/O proc is stopped, and under `publish` so that
// a block packed before the seek is never published after it.
struct DopShared {
  std::vector<uint32_t> ring = std::vector<uint32_t>(DopPlayer::kRingWords, 0);
  std::atomic<uint64_t> write_pos{0};
  std::atomic<uint64_t> read_pos{0};
  std::atomic<uint64_t> played_frames{0};
  std::atomic<uint64_t> base_frame{0};
  std::atomic<uint64_t> underruns{0};
  std::atomic<bool> eof{false};
  std::atomic<bool> primed{false};  // the I/O proc has started taking words since the last reset
  std::atomic<bool> active{false};
  std::atomic<bool> running{true};
  std::atomic<uint64_t> total_frames{0};  // lowered only when the file cannot be read on
  uint32_t carrier_rate_hz = 0;
  bool reverse_bits = false;

  std::mutex publish;          // producer's publish step and seek's reset; never the I/O proc
  uint64_t generation = 0;     // guarded by publish; raised by every seek
  uint64_t produce_frame = 0;  // guarded by publish

  std::mutex tap_lock;  // the meter only tries it
  std::optional<DsdAnalysisTap> tap;
};

namespace {

constexpr uint64_t kMask = DopPlayer::kRingWords - 1;
// Words the ring must hold before the device takes the first of them after a
// start or a seek: a cushion against a producer that is late at the start.
// The producer fills it far faster than real time, so it costs no audible wait.
constexpr uint64_t kPrimeWords = DopPlayer::kRingWords / 4;

// RT-SAFE. One device cycle: complete or silent, so the markers never break
// mid-stream. At the end of the file the last words are played and the
// rest of that cycle is silence.
hw::Status dop_io_proc(void* ctx, const hw::IoCycle& /*cycle*/, hw::BufferList& out) {
  auto* s = static_cast<DopShared*>(ctx);
  if (out.count == 0 || out.buffers[0].data == nullptr || out.buffers[0].bytes < 4) return hw::kOk;
  auto* dest = static_cast<uint32_t*>(out.buffers[0].data);
  const uint64_t n = out.buffers[0].bytes / 4;
  const uint64_t w = s->write_pos.load(std::memory_order_acquire);
  const uint64_t r = s->read_pos.load(std::memory_order_relaxed);
  uint64_t take = w - r;
  if (!s->primed.load(std::memory_order_relaxed)) {
    if (take < kPrimeWords && !s->eof.load(std::memory_order_acquire)) {
      std::memset(dest, 0, static_cast<size_t>(n) * 4);
      return hw::kIoNotReady;
    }
    s->primed.store(true, std::memory_order_relaxed);
  }
  if (take < n) {
    const bool at_end = s->eof.load(std::memory_order_acquire);
    if (!at_end || take == 0) {
      std::memset(dest, 0, static_cast<size_t>(n) * 4);
      // The silence after the end is not a dropout.
      if (!at_end) s->underruns.fetch_add(1, std::memory_order_relaxed);
      return hw::kIoNotReady;
    }
    take -= take % 2;
    std::memset(dest + take, 0, static_cast<size_t>(n - take) * 4);
  } else {
    take = n;
  }
  const uint64_t at = r & kMask;
  const uint64_t first = std::min<uint64_t>(take, DopPlayer::kRingWords - at);
  std::memcpy(dest, s->ring.data() + at, static_cast<size_t>(first) * 4);
  if (take > first)
    std::memcpy(dest + first, s->ring.data(), static_cast<size_t>(take - first) * 4);
  s->read_pos.store(r + take, std::memory_order_release);
  s->played_frames.fetch_add(take / 2, std::memory_order_relaxed);
  return hw::kOk;
}

}  // namespace

Result<std::unique_ptr<DopPlayer>> DopPlayer::load(std::string_view path) {
  auto file = media::PositionedFile::open(path);
  if (!file) return err("DoP load: I/O error: " + file.error());
  std::vector<uint8_t> head(kDsfDataOffset);
  auto got = (*file)->read_at(0, head);
  if (!got) return err("DoP load: I/O error: " + got.error());
  head.resize(*got);
  auto layout = parse_dsf_layout(head, (*file)->size());
  if (!layout) return err("DoP load: DSF parse error: " + layout.error());
  if (layout->channel_count != 2) {
    return err(fmt::format("DoP load: DSF has {} channels, DoP requires stereo (2)",
                           layout->channel_count));
  }
  const uint32_t rate = layout->sample_rate_hz;
  if (rate % 16 != 0) {
    return err(fmt::format(
        "DoP load: DSD rate {} is not a multiple of 16 (carrier rate would not be integer Hz)",
        mhz(rate)));
  }
  if (rate != kDsd64 && rate != kDsd128 && rate != kDsd256) {
    const std::string_view label = dsd_label(rate);
    return err(
        fmt::format("DoP load: DSD rate {}{} is not supported - supported: DSD64 ({}), DSD128 "
                    "({}), DSD256 ({})",
                    mhz(rate), label == "DSD" ? std::string() : fmt::format(" ({})", label),
                    mhz(kDsd64), mhz(kDsd128), mhz(kDsd256)));
  }
  return std::unique_ptr<DopPlayer>(new DopPlayer(*layout, std::move(*file)));
}

DopPlayer::DopPlayer(DsfLayout layout, std::shared_ptr<media::PositionedFile> file)
    : layout_(layout), file_(std::move(file)), shared_(std::make_shared<DopShared>()) {
  shared_->total_frames.store(layout_.sample_count / 16);
  shared_->carrier_rate_hz = layout_.sample_rate_hz / 16;
  shared_->reverse_bits = layout_.bits_per_sample == 1;
  auto tap = DsdAnalysisTap::create(
      {layout_.sample_rate_hz, kMeterRateHz, layout_.bits_per_sample == 8}, layout_.channel_count);
  if (tap) {
    shared_->tap.emplace(std::move(*tap));
  } else {
    log("[dop] analysis tap disabled for DSD rate {}: {}", mhz(layout_.sample_rate_hz),
        tap.error());
  }
}

DopPlayer::~DopPlayer() {
  // At the natural end every word has gone to the device, whose queue still
  // holds the last of them: let it play out instead of cutting the file
  // short. A stop before the end drops the queue, as a stop should.
  const bool played_out = shared_->eof.load(std::memory_order_acquire) &&
                          shared_->read_pos.load(std::memory_order_acquire) ==
                              shared_->write_pos.load(std::memory_order_acquire);
  if (state_.set_up && shared_->active.load() && played_out) {
    (void)hw::audio_system().drain(state_.device_id, state_.io_proc_id);
  }
  shared_->running.store(false);
  if (producer_.joinable()) {
    shared_->active.store(false);
    producer_.join();
  }
  teardown_existing(state_);
}

uint32_t DopPlayer::carrier_rate_hz() const { return shared_->carrier_rate_hz; }

std::optional<DopPlayerError> DopPlayer::set_up() {
  if (auto e = setup_and_start(device_uid_, shared_->carrier_rate_hz,
                               DopIo{dop_io_proc, shared_.get()}, state_)) {
    return e;
  }
  if (!producer_.joinable()) {
    try {
      producer_ = std::thread([this] { produce(); });
    } catch (const std::system_error&) {
      teardown_existing(state_);
      return DopPlayerError{"failed to spawn DoP producer thread", std::nullopt, 0};
    }
  }
  shared_->active.store(true);
  return std::nullopt;
}

std::optional<DopPlayerError> DopPlayer::play() {
  if (!state_.set_up) return set_up();
  if (!shared_->active.load()) {
    if (hw::Status s = hw::audio_system().start(state_.device_id, state_.io_proc_id)) {
      return DopPlayerError{
          DeviceStepError{DopSetupStep::StartDevice, s, "AudioDeviceStart (resume) failed"}.text(),
          std::nullopt, 0};
    }
    shared_->active.store(true);
  }
  return std::nullopt;
}

void DopPlayer::pause() {
  if (state_.set_up) (void)hw::audio_system().stop(state_.device_id, state_.io_proc_id);
  shared_->active.store(false);
}

void DopPlayer::seek(double seconds) {
  const bool was_active = state_.set_up && shared_->active.load();
  pause();
  const double wanted =
      std::isfinite(seconds) ? std::max(seconds, 0.0) * shared_->carrier_rate_hz : 0.0;
  const uint64_t total = shared_->total_frames.load();
  uint64_t frame = wanted >= static_cast<double>(total) ? total : static_cast<uint64_t>(wanted);
  frame -= frame % 2;  // markers restart at 0x05 on even frames
  {
    std::lock_guard lock(shared_->publish);
    ++shared_->generation;
    shared_->write_pos.store(0);
    shared_->read_pos.store(0);
    shared_->produce_frame = frame;
    shared_->eof.store(false);
    shared_->primed.store(false);
    shared_->base_frame.store(frame);
    shared_->played_frames.store(0);
    std::lock_guard tap(shared_->tap_lock);
    if (shared_->tap) shared_->tap->reset_filters();
  }
  meter_sequence_.store(0);
  if (was_active) (void)play();
}

std::optional<DopPlayerError> DopPlayer::set_output_device(std::string_view uid) {
  const bool was_active = state_.set_up && shared_->active.load();
  const std::optional<std::string> old = device_uid_;
  if (state_.set_up) {
    shared_->active.store(false);
    teardown_existing(state_);
  }
  DopDevice dev;
  if (auto e = find_dop_device(uid, shared_->carrier_rate_hz, dev)) return e;
  device_uid_ = std::string(uid);
  if (was_active) {
    if (auto e = set_up()) {
      device_uid_ = old;
      return DopPlayerError{
          fmt::format("DoP set_output_device: switch from {} to {} failed; old device torn down. "
                      "cause: {}",
                      old ? quoted_text(*old) : std::string("<none>"), quoted_text(uid), e->text),
          std::nullopt, 0};
    }
  }
  return std::nullopt;
}

void DopPlayer::produce() {
  sys::name_this_thread("dop-producer");
  DopShared& s = *shared_;
  DsfWindowReader reader(layout_, [file = file_](uint64_t offset, std::span<uint8_t> out) {
    return file->read_at(offset, out);
  });
  std::vector<uint32_t> words;
  bool read_failed = false;
  while (s.running.load()) {
    if (!s.active.load()) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    uint64_t generation = 0;
    uint64_t frame = 0;
    uint64_t n = 0;
    {
      std::lock_guard lock(s.publish);
      generation = s.generation;
      frame = s.produce_frame;
      const uint64_t total = s.total_frames.load();
      n = std::min(kFramesPerStep, total - std::min(frame, total));
      if (n == 0) s.eof.store(true, std::memory_order_release);
    }
    const uint64_t room =
        kRingWords - (s.write_pos.load() - s.read_pos.load(std::memory_order_acquire));
    if (n == 0 || read_failed || room < 2 * n) {
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    auto window = reader.read(2 * frame, 2 * n);
    if (!window) {
      // The file went away or the disk failed: play what is queued, then end.
      log("[dop] reading the DSF file failed at frame {}: {}", frame, window.error());
      read_failed = true;
      std::lock_guard lock(s.publish);
      if (generation == s.generation) {
        s.total_frames.store(frame);
        s.eof.store(true, std::memory_order_release);
      }
      continue;
    }
    dop_pack(*window, s.reverse_bits, words);
    for (uint32_t& w : words) w <<= 8;  // left-justified in 32 bits

    std::lock_guard lock(s.publish);
    if (generation != s.generation) continue;  // a seek came in meanwhile
    const uint64_t w = s.write_pos.load(std::memory_order_relaxed);
    const uint64_t at = w & kMask;
    const uint64_t first = std::min<uint64_t>(words.size(), kRingWords - at);
    std::memcpy(s.ring.data() + at, words.data(), first * 4);
    if (words.size() > first)
      std::memcpy(s.ring.data(), words.data() + first, (words.size() - first) * 4);
    s.produce_frame = frame + n;
    if (s.produce_frame >= s.total_frames.load()) s.eof.store(true, std::memory_order_release);
    s.write_pos.store(w + words.size(), std::memory_order_release);
    std::lock_guard tap(s.tap_lock);
    if (s.tap) (void)s.tap->push_dsd_block(*window);
  }
}

std::optional<std::vector<std::vector<float>>> DopPlayer::take_meter_samples() {
  if (!shared_->tap) return std::nullopt;
  std::unique_lock lock(shared_->tap_lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto samples = shared_->tap->take_decimated_samples();
  if (std::any_of(samples.begin(), samples.end(), [](const auto& c) { return !c.empty(); }))
    ++meter_sequence_;
  return samples;
}

std::optional<uint32_t> DopPlayer::meter_channel_count() const {
  if (!shared_->tap) return std::nullopt;
  return shared_->tap->channel_count();
}

double DopPlayer::position() const {
  const uint64_t base = shared_->base_frame.load();
  const uint64_t played = shared_->played_frames.load();
  uint64_t at = 0;
  if (__builtin_add_overflow(base, played, &at)) at = std::numeric_limits<uint64_t>::max();
  return static_cast<double>(std::min(at, shared_->total_frames.load())) / shared_->carrier_rate_hz;
}

double DopPlayer::duration() const {
  return static_cast<double>(shared_->total_frames.load()) / shared_->carrier_rate_hz;
}

bool DopPlayer::is_playing() const { return state_.set_up && shared_->active.load(); }

uint64_t DopPlayer::underruns() const { return shared_->underruns.load(); }

}  // namespace kavro::engine
