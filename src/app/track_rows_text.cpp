#include "src/app/track_rows_text.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// Each field's key (with what goes before it) and value, in the order
// to_json writes them. `Row` is a TrackRow or a TrackView.
template <class Row, class Each>
void fields(const Row& r, Each&& each) {
  each("{\"id\":", [&](JsonTextWriter& w) { w.integer(r.id); });
  each(",\"path\":", [&](JsonTextWriter& w) { w.string(r.path); });
  each(",\"title\":", [&](JsonTextWriter& w) { put(w, r.title); });
  each(",\"artist\":", [&](JsonTextWriter& w) { put(w, r.artist); });
  each(",\"albumId\":", [&](JsonTextWriter& w) { put(w, r.album_id); });
  each(",\"albumTitle\":", [&](JsonTextWriter& w) { put(w, r.album_title); });
  each(",\"trackNo\":", [&](JsonTextWriter& w) { put(w, r.track_no); });
  each(",\"duration\":", [&](JsonTextWriter& w) { w.number(r.duration); });
  each(",\"sampleRate\":", [&](JsonTextWriter& w) { w.unsigned_integer(r.sample_rate); });
  each(",\"bitDepth\":", [&](JsonTextWriter& w) { w.unsigned_integer(r.bit_depth); });
  each(",\"channels\":", [&](JsonTextWriter& w) { w.unsigned_integer(r.channels); });
  each(",\"rating\":", [&](JsonTextWriter& w) { w.unsigned_integer(r.rating); });
  each(",\"favorite\":", [&](JsonTextWriter& w) { w.boolean(r.favorite); });
  each(",\"playCount\":", [&](JsonTextWriter& w) { w.unsigned_integer(r.play_count); });
  each(",\"lastPlayedAt\":", [&](JsonTextWriter& w) { put(w, r.last_played_at); });
  each(",\"missing\":", [&](JsonTextWriter& w) { w.boolean(r.missing); });
  each(",\"genre\":", [&](JsonTextWriter& w) { put(w, r.genre); });
  each(",\"composer\":", [&](JsonTextWriter& w) { put(w, r.composer); });
  each(",\"rgTrackGain\":", [&](JsonTextWriter& w) { put(w, r.rg_track_gain); });
  each(",\"rgTrackPeak\":", [&](JsonTextWriter& w) { put(w, r.rg_track_peak); });
  each(",\"rgAlbumGain\":", [&](JsonTextWriter& w) { put(w, r.rg_album_gain); });
  each(",\"rgAlbumPeak\":", [&](JsonTextWriter& w) { put(w, r.rg_album_peak); });
  each(",\"loudnessLufs\":", [&](JsonTextWriter& w) { put(w, r.loudness_lufs); });
  each(",\"loudnessTp\":", [&](JsonTextWriter& w) { put(w, r.loudness_tp); });
  each(",\"disc\":", [&](JsonTextWriter& w) { put(w, r.disc_no); });
  each(",\"formatId\":", [&](JsonTextWriter& w) { put(w, r.format_id); });
}

template <class Row>
void write_row(JsonTextWriter& w, const Row& r) {
  fields(r, [&](std::string_view key, auto&& value) {
    w.raw(key);
    value(w);
  });
  w.raw('}');
}

// The keys, in order, as fields() writes them.
struct Keys {
  std::vector<std::string_view> each;
  size_t bytes = 0;  // all of them
};

const Keys& keys() {
  static const Keys instance = [] {
    Keys k;
    fields(library::TrackView{}, [&](std::string_view key, auto&&) {
      k.each.push_back(key);
      k.bytes += key.size();
    });
    return k;
  }();
  return instance;
}

// Rows as they are read, before the list's order is known: each row's
// values (without their keys, each ended by a NUL, which the text of a value
// never holds) go into blocks of large pages, a few page faults where small
// pages would take thousands, and nothing is moved while the rows are
// written. About 40 % of the rows' whole text.
class StagedRows {
 public:
  struct Piece {
    uint64_t at;  // where the row's values start in the staged text
    uint32_t size;
  };

  explicit StagedRows(size_t expected_rows)
      : writer_([this](std::string_view text) { store(text); }) {
    pieces_.reserve(expected_rows);
    lengths_.reserve(expected_rows * keys().each.size());
  }

  template <class Row>
  void add(const Row& row) {
    const uint64_t at = writer_.size();
    fields(row, [&](std::string_view, auto&& value) {
      const size_t start = writer_.size();
      value(writer_);
      // The value's length when it is short, as nearly all are: the text is
      // then put together without looking for the NUL.
      lengths_.push_back(static_cast<uint8_t>(std::min<size_t>(writer_.size() - start, kLong)));
      writer_.raw('\0');
    });
    pieces_.push_back({at, static_cast<uint32_t>(writer_.size() - at)});
  }

  // Ends the writing: every row is then in the blocks.
  void close() { (void)writer_.take(); }

  const std::vector<Piece>& pieces() const { return pieces_; }

  // The length of a row's text: its values, the keys and the closing brace.
  static size_t text_size(const Piece& p) { return p.size - keys().each.size() + keys().bytes + 1; }

  // Writes the text of row `index` (the index-th added; text_size(p) bytes)
  // to `out`; returns its end.
  char* write(size_t index, char* out) const {
    const Piece& p = pieces_[index];
    const auto& key = keys().each;
    const size_t in_block = static_cast<size_t>(p.at % kBlock);
    if (in_block + p.size <= kBlock) {
      // The row lies in one block.
      const char* in = blocks_[static_cast<size_t>(p.at / kBlock)].get() + in_block;
      const uint8_t* length = lengths_.data() + index * key.size();
      for (size_t field = 0; field < key.size(); ++field) {
        std::memcpy(out, key[field].data(), key[field].size());
        out += key[field].size();
        size_t n = length[field];
        if (n == kLong) {
          n = static_cast<size_t>(static_cast<const char*>(std::memchr(in, '\0', p.size)) - in);
        }
        std::memcpy(out, in, n);
        out += n;
        in += n + 1;
      }
      *out++ = '}';
      return out;
    }
    return write_across_blocks(p, out);
  }

 private:
  char* write_across_blocks(const Piece& p, char* out) const {
    const auto& key = keys().each;
    size_t field = 0;
    std::memcpy(out, key[0].data(), key[0].size());
    out += key[0].size();
    uint64_t at = p.at;
    size_t left = p.size;
    while (left > 0) {
      // A row may run over from one block into the next.
      const size_t in_block = static_cast<size_t>(at % kBlock);
      const size_t n = std::min(left, kBlock - in_block);
      std::string_view part(blocks_[static_cast<size_t>(at / kBlock)].get() + in_block, n);
      at += n;
      left -= n;
      while (!part.empty()) {
        const auto* end = static_cast<const char*>(std::memchr(part.data(), '\0', part.size()));
        const size_t value = end ? static_cast<size_t>(end - part.data()) : part.size();
        std::memcpy(out, part.data(), value);
        out += value;
        if (!end) break;
        part.remove_prefix(value + 1);
        if (++field < key.size()) {
          std::memcpy(out, key[field].data(), key[field].size());
          out += key[field].size();
        } else {
          *out++ = '}';
        }
      }
    }
    return out;
  }

  static constexpr size_t kBlock = size_t{4} << 20;
  static constexpr size_t kLong = 255;  // or longer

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
  std::vector<uint8_t> lengths_;  // of each row's values, kLong for a long one
};

// The list's text from the staged rows, in the library's order, written as
// it is asked for (the bridge sends it a buffer at a time): "[", the rows
// with commas between them, "]".
class TrackListText final : public shell::RawJson::Source {
 public:
  // `order` indexes the rows of `parts` taken one part after the other.
  TrackListText(std::vector<std::unique_ptr<StagedRows>> parts, std::vector<uint32_t> order,
                size_t first, size_t last)
      : parts_(std::move(parts)),
        order_(std::move(order)),
        next_(first),
        first_(first),
        last_(last) {
    size_t start = 0;
    for (const auto& part : parts_) {
      starts_.push_back(start);
      start += part->pieces().size();
    }
    size_ = 2;
    for (size_t i = first; i < last; ++i) {
      size_ += StagedRows::text_size(piece(i)) + (i > first ? 1 : 0);
    }
  }

  size_t size() const override { return size_; }

  size_t write(char* out, size_t room) override {
    size_t n = 0;
    while (n < room) {
      if (carried_ < carry_.size()) {
        const size_t k = std::min(room - n, carry_.size() - carried_);
        std::memcpy(out + n, carry_.data() + carried_, k);
        carried_ += k;
        n += k;
        continue;
      }
      if (!opened_) {
        opened_ = true;
        out[n++] = '[';
        continue;
      }
      if (next_ == last_) {
        if (!closed_) {
          closed_ = true;
          out[n++] = ']';
        }
        break;
      }
      const size_t i = next_++;
      const bool comma = i > first_;
      const size_t need = StagedRows::text_size(piece(i)) + (comma ? 1 : 0);
      if (need <= room - n) {
        n += static_cast<size_t>(row(i, comma, out + n) - (out + n));
      } else {
        // Does not fit what is left of this buffer: written aside, handed
        // out over this call and the next ones.
        carry_.resize(need);
        carried_ = 0;
        row(i, comma, carry_.data());
      }
    }
    return n;
  }

 private:
  using Piece = StagedRows::Piece;

  // The part holding the list's i-th row, and the row's index in it.
  std::pair<const StagedRows*, size_t> at(size_t i) const {
    const uint32_t row = order_[i];
    size_t part = starts_.size() - 1;
    while (starts_[part] > row) --part;
    return {parts_[part].get(), row - starts_[part]};
  }

  const Piece& piece(size_t i) const {
    const auto [part, index] = at(i);
    return part->pieces()[index];
  }

  // The text of the list's i-th row, after a comma when `comma`.
  char* row(size_t i, bool comma, char* out) const {
    if (comma) *out++ = ',';
    const auto [part, index] = at(i);
    return part->write(index, out);
  }

  std::vector<std::unique_ptr<StagedRows>> parts_;
  std::vector<size_t> starts_;  // of each part's rows in the order's indexes
  std::vector<uint32_t> order_;
  size_t next_, first_, last_;
  size_t size_ = 0;
  bool opened_ = false, closed_ = false;
  std::string carry_;
  size_t carried_ = 0;
};

// Where the memory of a sent whole-library reply goes: a thread of its own
// releases it and hands the heap's free pages back to the system (what the
// list's reading left there), so that neither the network thread that sent
// it waits for that nor an idle player keeps a library's worth of memory.
class MemoryReturn {
 public:
  void give(std::unique_ptr<TrackListText> text) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(text));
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
      std::vector<std::unique_ptr<TrackListText>> done;
      done.swap(pending_);
      lock.unlock();
      done.clear();
      sys::return_free_heap();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<TrackListText>> pending_;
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
  // Each row's values are staged as they are read (in table order, a large
  // library in two parts at once); the reply's text is then written from
  // them in the library's order.
  std::vector<std::unique_ptr<StagedRows>> parts;
  auto order = db.visit_all_tracks_in_parts(
      [&](size_t count, size_t rows) {
        for (size_t i = 0; i < count; ++i)
          parts.push_back(std::make_unique<StagedRows>(rows / count + 1));
      },
      [&](size_t part, const library::TrackView& v) -> Status {
        parts[part]->add(v);
        return {};
      });
  if (!order) return std::move(order).take_error();
  for (auto& part : parts) part->close();
  const size_t first = std::min<uint64_t>(offset, order->size());
  const size_t last =
      limit ? first + std::min<uint64_t>(*limit, order->size() - first) : order->size();
  auto text =
      std::make_unique<TrackListText>(std::move(parts), std::move(order).value(), first, last);
  if (text->size() < sys::kLargeBufferBytes) {
    std::string out(text->size(), '\0');
    out.resize(text->write(out.data(), out.size()));
    return shell::RawJson{std::move(out), {}};
  }
  // A long reply is written as it is sent; its memory goes back to the
  // system afterwards.
  shell::RawJson reply;
  reply.source =
      std::shared_ptr<shell::RawJson::Source>(text.release(), [](shell::RawJson::Source* sent) {
        memory_return().give(std::unique_ptr<TrackListText>(static_cast<TrackListText*>(sent)));
      });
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
