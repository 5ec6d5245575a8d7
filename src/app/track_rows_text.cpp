#include "src/app/track_rows_text.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/system/large_buffer.hpp"
#include "platform/system/system.hpp"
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

// Rows as they are read, before the list's order is known: the text goes
// into blocks of large pages (a few page faults where small pages would take
// thousands), each row a piece of it, so that nothing is moved while the
// rows are written and each row is copied once, into the reply.
class StagedRows {
 public:
  struct Piece {
    uint64_t at;  // where it starts in the text of all rows
    uint32_t size;
  };

  explicit StagedRows(size_t expected_rows)
      : writer_([this](std::string_view text) { store(text); }) {
    pieces_.reserve(expected_rows);
  }

  template <class Row>
  void add(const Row& row) {
    const uint64_t at = writer_.size();
    write_row(writer_, row);
    pieces_.push_back({at, static_cast<uint32_t>(writer_.size() - at)});
  }

  // Ends the writing: every row is then in the blocks.
  void close() { (void)writer_.take(); }

  const std::vector<Piece>& pieces() const { return pieces_; }

  // Copies a row's text (which may run over from one block into the next)
  // to `out`; returns the end of the copy.
  char* copy(const Piece& p, char* out) const {
    uint64_t at = p.at;
    size_t left = p.size;
    while (left > 0) {
      const size_t in_block = static_cast<size_t>(at % kBlock);
      const size_t n = std::min(left, kBlock - in_block);
      std::memcpy(out, blocks_[static_cast<size_t>(at / kBlock)].get() + in_block, n);
      out += n;
      at += n;
      left -= n;
    }
    return out;
  }

 private:
  static constexpr size_t kBlock = size_t{4} << 20;

  struct Release {
    void operator()(char* p) const noexcept { sys::release_large_buffer(p); }
  };

  void store(std::string_view text) {
    while (!text.empty()) {
      if (blocks_.empty() || filled_ == kBlock) {
        auto* block = static_cast<char*>(sys::allocate_large_buffer(kBlock));
        if (block == nullptr) throw std::bad_alloc();
        blocks_.emplace_back(block);
        filled_ = 0;
      }
      const size_t n = std::min(text.size(), kBlock - filled_);
      std::memcpy(blocks_.back().get() + filled_, text.data(), n);
      filled_ += n;
      text.remove_prefix(n);
    }
  }

  std::vector<std::unique_ptr<char, Release>> blocks_;
  size_t filled_ = 0;  // bytes used of the last block
  JsonTextWriter writer_;
  std::vector<Piece> pieces_;
};

// Where the memory of a sent whole-library reply goes: a thread of its own
// releases it and hands the heap's free pages back to the system (what the
// list's reading left there), so that neither the network thread that sent
// it waits for that nor an idle player keeps a library's worth of memory.
class MemoryReturn {
 public:
  void give(void* buffer) {
    std::lock_guard lock(mutex_);
    pending_.push_back(buffer);
    if (!started_) {
      // The object lives as long as the process, so the thread may be left
      // waiting at exit (nothing is destroyed under it).
      std::thread([this] {
        sys::name_this_thread("reply-memory");
        run();
      }).detach();
      started_ = true;
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      std::vector<void*> done;
      done.swap(pending_);
      lock.unlock();
      for (void* buffer : done) sys::release_large_buffer(buffer);
      sys::return_free_heap();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<void*> pending_;
  bool started_ = false;
};

MemoryReturn& memory_return() {
  // Never destroyed: its thread may still wait on it while the process ends.
  static auto* instance = new MemoryReturn;
  return *instance;
}

}  // namespace

Result<shell::RawJson> all_tracks_text(library::LibraryDb& db, uint64_t offset,
                                       std::optional<uint64_t> limit) {
  // Each row is written as it is read (in table order); the reply is then
  // put together from those pieces in the library's order, in one buffer
  // made the size of the reply up front.
  std::optional<StagedRows> staged;
  auto order = db.visit_all_tracks(
      [&](const library::TrackView& v) -> Status {
        staged->add(v);
        return {};
      },
      [&](size_t rows) { staged.emplace(rows); });
  if (!order) return std::move(order).take_error();
  if (!staged) staged.emplace(0);
  staged->close();
  const auto& pieces = staged->pieces();
  const size_t first = std::min<uint64_t>(offset, order->size());
  const size_t last =
      limit ? first + std::min<uint64_t>(*limit, order->size() - first) : order->size();
  size_t bytes = 2;
  for (size_t i = first; i < last; ++i) bytes += pieces[(*order)[i]].size + (i > first ? 1 : 0);
  const auto fill = [&](char* out) {
    *out++ = '[';
    for (size_t i = first; i < last; ++i) {
      if (i > first) *out++ = ',';
      out = staged->copy(pieces[(*order)[i]], out);
    }
    *out = ']';
  };
  if (bytes < sys::kLargeBufferBytes) {
    std::string out(bytes, '\0');
    fill(out.data());
    return shell::RawJson{std::move(out), {}};
  }
  // A long reply gets memory of large pages of its own, released once sent.
  void* buffer = sys::allocate_large_buffer(bytes);
  if (buffer == nullptr) return err("not enough memory for the library's list");
  std::shared_ptr<const void> storage(
      buffer, [](const void* sent) { memory_return().give(const_cast<void*>(sent)); });
  fill(static_cast<char*>(buffer));
  staged.reset();
  shell::RawJson reply;
  reply.view = std::string_view(static_cast<const char*>(buffer), bytes);
  reply.storage = std::move(storage);
  return reply;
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
