#include "src/app/track_rows_text.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/system/thread_name.hpp"

namespace kavro::app {

namespace {

using shell::JsonTextWriter;

void put(JsonTextWriter& w, const std::optional<std::string>& v) { v ? w.string(*v) : w.null(); }
void put(JsonTextWriter& w, const std::optional<std::string_view>& v) {
  v ? w.string(*v) : w.null();
}
void put(JsonTextWriter& w, const std::optional<int64_t>& v) { v ? w.integer(*v) : w.null(); }
void put(JsonTextWriter& w, const std::optional<uint32_t>& v) {
  v ? w.unsigned_integer(*v) : w.null();
}
void put(JsonTextWriter& w, const std::optional<double>& v) { v ? w.number(*v) : w.null(); }

// Keys in the order to_json writes them. `Row` is a TrackRow or a TrackView.
template <class Row>
void write_row(JsonTextWriter& w, const Row& r) {
  w.raw(std::string_view("{\"id\":"));
  w.integer(r.id);
  w.raw(std::string_view(",\"path\":"));
  w.string(r.path);
  w.raw(std::string_view(",\"title\":"));
  put(w, r.title);
  w.raw(std::string_view(",\"artist\":"));
  put(w, r.artist);
  w.raw(std::string_view(",\"albumId\":"));
  put(w, r.album_id);
  w.raw(std::string_view(",\"albumTitle\":"));
  put(w, r.album_title);
  w.raw(std::string_view(",\"trackNo\":"));
  put(w, r.track_no);
  w.raw(std::string_view(",\"duration\":"));
  w.number(r.duration);
  w.raw(std::string_view(",\"sampleRate\":"));
  w.unsigned_integer(r.sample_rate);
  w.raw(std::string_view(",\"bitDepth\":"));
  w.unsigned_integer(r.bit_depth);
  w.raw(std::string_view(",\"channels\":"));
  w.unsigned_integer(r.channels);
  w.raw(std::string_view(",\"rating\":"));
  w.unsigned_integer(r.rating);
  w.raw(std::string_view(",\"favorite\":"));
  w.boolean(r.favorite);
  w.raw(std::string_view(",\"playCount\":"));
  w.unsigned_integer(r.play_count);
  w.raw(std::string_view(",\"lastPlayedAt\":"));
  put(w, r.last_played_at);
  w.raw(std::string_view(",\"missing\":"));
  w.boolean(r.missing);
  w.raw(std::string_view(",\"genre\":"));
  put(w, r.genre);
  w.raw(std::string_view(",\"composer\":"));
  put(w, r.composer);
  w.raw(std::string_view(",\"rgTrackGain\":"));
  put(w, r.rg_track_gain);
  w.raw(std::string_view(",\"rgTrackPeak\":"));
  put(w, r.rg_track_peak);
  w.raw(std::string_view(",\"rgAlbumGain\":"));
  put(w, r.rg_album_gain);
  w.raw(std::string_view(",\"rgAlbumPeak\":"));
  put(w, r.rg_album_peak);
  w.raw(std::string_view(",\"loudnessLufs\":"));
  put(w, r.loudness_lufs);
  w.raw(std::string_view(",\"loudnessTp\":"));
  put(w, r.loudness_tp);
  w.raw(std::string_view(",\"disc\":"));
  put(w, r.disc_no);
  w.raw(std::string_view(",\"formatId\":"));
  put(w, r.format_id);
  w.raw('}');
}

// The memory of the whole-library replies, kept for the next call: two
// buffers of tens of MB each (the rows as read, and the reply), which would
// otherwise be mapped and faulted in afresh on every call. Once nobody has
// asked for a while they are let go, so an idle player does not hold a
// library's worth.
class ReplyBuffers {
 public:
  std::string take() {
    std::lock_guard lock(mutex_);
    last_use_ = std::chrono::steady_clock::now();
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::string&& b) {
    b.clear();
    std::lock_guard lock(mutex_);
    last_use_ = std::chrono::steady_clock::now();
    if (free_.size() < kKept) free_.push_back(std::move(b));
    if (!reaper_started_) {
      // The object lives as long as the process, so the thread may be left
      // waiting at exit (nothing is destroyed under it).
      std::thread([this] {
        sys::name_this_thread("row-buffers");
        reap();
      }).detach();
      reaper_started_ = true;
    }
    wake_.notify_all();
  }

 private:
  static constexpr size_t kKept = 2;
  static constexpr auto kIdle = std::chrono::seconds(10);

  [[noreturn]] void reap() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (free_.empty()) {
        wake_.wait(lock, [&] { return !free_.empty(); });
        continue;
      }
      const auto used = last_use_;
      if (wake_.wait_until(lock, used + kIdle, [&] { return last_use_ != used; })) continue;
      std::vector<std::string> idle;
      idle.swap(free_);
      lock.unlock();
      idle.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> free_;
  std::chrono::steady_clock::time_point last_use_;
  bool reaper_started_ = false;
};

ReplyBuffers& reply_buffers() {
  // Never destroyed: its thread may still wait on it while the process ends.
  static auto* buffers = new ReplyBuffers;
  return *buffers;
}

}  // namespace

Result<shell::RawJson> all_tracks_text(library::LibraryDb& db, uint64_t offset,
                                       std::optional<uint64_t> limit) {
  // Each row is written as it is read (in table order) into one text; the
  // reply is then put together from those pieces in the library's order.
  struct Piece {
    size_t at, size;
  };
  std::vector<Piece> pieces;
  std::optional<JsonTextWriter> staged(std::in_place, reply_buffers().take());
  auto order = db.visit_all_tracks([&](const library::TrackView& v) -> Status {
    const size_t at = staged->size();
    write_row(*staged, v);
    pieces.push_back({at, staged->size() - at});
    return {};
  });
  std::string rows = staged->take();
  staged.reset();
  if (!order) {
    reply_buffers().give(std::move(rows));
    return std::move(order).take_error();
  }
  const size_t first = std::min<uint64_t>(offset, order->size());
  const size_t last =
      limit ? first + std::min<uint64_t>(*limit, order->size() - first) : order->size();
  size_t bytes = 2;
  for (size_t i = first; i < last; ++i) bytes += pieces[(*order)[i]].size + 1;
  std::string out = reply_buffers().take();
  out.clear();
  out.reserve(bytes);
  out += '[';
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += ',';
    const Piece p = pieces[(*order)[i]];
    out.append(rows, p.at, p.size);
  }
  out += ']';
  reply_buffers().give(std::move(rows));
  return shell::RawJson{std::move(out),
                        [](std::string&& used) { reply_buffers().give(std::move(used)); }};
}

shell::RawJson track_rows_text(const std::vector<library::TrackRow>& rows) {
  // About 500 bytes a row in a typical library.
  JsonTextWriter w(rows.size() * 512 + 2);
  w.raw('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) w.raw(',');
    write_row(w, rows[i]);
  }
  w.raw(']');
  return shell::RawJson{w.take(), {}};
}

}  // namespace kavro::app
