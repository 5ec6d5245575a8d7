/*
 * Builds the SELECT text for tracks and decodes each result row into a TrackRow, which owns its
 * strings, or a TrackView, which only points at them. The column list and both decoders share one
 * fixed order of 26 columns, so a change to one has to be made in all of them. read_track_rows
 * steps the statement and tries read_track_view first, copying the view into a row when it
 * succeeds. If the view is refused, read_track_row decodes the same row again and supplies either
 * the row or the error.
 */
#include "src/library/rows.hpp"

#include <cmath>
#include <utility>

#include "src/common/text.hpp"

namespace kavro::library {
namespace {

// Counts and rates are stored as 64-bit integers; the records carry their
// low 32 bits, as the front end's 32-bit fields always have.
uint32_t low32(int64_t v) { return static_cast<uint32_t>(v); }

// Column readers that narrow as the record asks; each keeps the reader's
// error text, which names the column.
struct RowReader {
  const sqlite::Statement& stmt;
  // Holds the first failure only; once it is set, later reads leave it alone.
  std::optional<Error> failure;

  template <class T>
  T get(int col) {
    // After a failure every further read returns a default value without touching the statement,
    // so a caller can read all its columns in a row and check once at the end.
    if (failure) return T{};
    auto v = stmt.column<T>(col);
    if (!v) {
      failure = std::move(v).take_error();
      return T{};
    }
    return std::move(v).value();
  }

  // Keeps the value modulo 2^32 and reports no error: 4294967297 becomes 1, and -1 becomes
  // 4294967295.
  uint32_t u32(int col) { return low32(get<int64_t>(col)); }
  bool flag(int col) { return get<int64_t>(col) != 0; }
  // NULL stays an empty optional, distinct from a stored 0.
  std::optional<uint32_t> opt_u32(int col) {
    const auto v = get<std::optional<int64_t>>(col);
    return v ? std::optional<uint32_t>(low32(*v)) : std::nullopt;
  }
};

}  // namespace

// A column's position here is the index both decoders use, from 0 for t.id to 25 for t.format_id.
// An artist that is NULL or only spaces falls back to the album's, while COALESCE skips NULL
// alone, so an empty override title still wins over a.title.
const std::string_view kTrackColumns =
    "t.id, t.path, t.title, "
    "CASE WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN t.artist ELSE a.artist END, "
    "t.album_id, COALESCE(a.display_title_override, a.title), t.track_no, t.duration, t.sr, "
    "t.bits, t.ch, t.rating, t.favorite, t.play_count, t.last_played_at, t.missing, t.genre, "
    "t.composer, t.rg_track_gain, t.rg_track_peak, t.rg_album_gain, t.rg_album_peak, "
    "t.loudness_lufs, t.loudness_tp, t.disc_no, t.format_id";

// The caller's text must start at the FROM clause and define the aliases t and a, since the column
// list refers to both.
std::string track_select(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kTrackColumns;
  sql += ' ';
  sql += rest;
  return sql;
}

Result<TrackRow> read_track_row(const sqlite::Statement& stmt) {
  RowReader in{stmt, std::nullopt};
  TrackRow r;
  r.id = in.get<int64_t>(0);
  r.path = in.get<std::string>(1);
  r.title = in.get<std::optional<std::string>>(2);
  r.artist = in.get<std::optional<std::string>>(3);
  r.album_id = in.get<std::optional<int64_t>>(4);
  r.album_title = in.get<std::optional<std::string>>(5);
  r.track_no = in.opt_u32(6);
  r.duration = in.get<double>(7);
  r.sample_rate = in.u32(8);
  r.bit_depth = in.u32(9);
  r.channels = in.u32(10);
  r.rating = in.u32(11);
  r.favorite = in.flag(12);
  r.play_count = in.u32(13);
  r.last_played_at = in.get<std::optional<int64_t>>(14);
  r.missing = in.flag(15);
  r.genre = in.get<std::optional<std::string>>(16);
  r.composer = in.get<std::optional<std::string>>(17);
  r.rg_track_gain = in.get<std::optional<double>>(18);
  r.rg_track_peak = in.get<std::optional<double>>(19);
  r.rg_album_gain = in.get<std::optional<double>>(20);
  r.rg_album_peak = in.get<std::optional<double>>(21);
  r.loudness_lufs = in.get<std::optional<double>>(22);
  r.loudness_tp = in.get<std::optional<double>>(23);
  r.disc_no = in.opt_u32(24);
  r.format_id = in.get<std::optional<std::string>>(25);
  // The one check covers all the reads above; a partly filled row is dropped and the first
  // column's error is returned.
  if (in.failure) return std::move(*in.failure);
  return r;
}

// Returns false, with no reason given, on a wrong column count, an unexpected column type or text
// that is not valid UTF-8. By then r may be partly overwritten, so its contents count only after
// true. Its strings do not own their bytes and must be copied before the statement steps on.
bool read_track_view(const sqlite::Statement& st, TrackView& r) {
  using sqlite::ColumnType;
  const auto type = [&st](int c) { return st.column_type(c); };
  const auto text = [&st](int c, std::string_view& out) {
    out = st.text_at(c);
    return text::is_valid_utf8(out);
  };
  const auto req_text = [&](int c, std::string_view& out) {
    // The type is tested before the text is fetched, so a number in a text column is refused
    // rather than converted.
    return type(c) == ColumnType::Text && text(c, out);
  };
  const auto opt_text = [&](int c, std::optional<std::string_view>& out) {
    const ColumnType t = type(c);
    if (t == ColumnType::Null) {
      // Clears what an earlier row may have left when the caller reuses the view.
      out.reset();
      return true;
    }
    // emplace() creates an empty view inside the optional for text() to fill; if the UTF-8 check
    // fails, the optional stays set although the result is false.
    return t == ColumnType::Text && text(c, out.emplace());
  };
  const auto req_int = [&](int c, int64_t& out) {
    if (type(c) != ColumnType::Integer) return false;
    out = st.int64_at(c);
    return true;
  };
  const auto opt_int = [&](int c, std::optional<int64_t>& out) {
    const ColumnType t = type(c);
    if (t == ColumnType::Null) {
      out.reset();
      return true;
    }
    if (t != ColumnType::Integer) return false;
    out = st.int64_at(c);
    return true;
  };
  const auto opt_u32 = [&](int c, std::optional<uint32_t>& out) {
    std::optional<int64_t> v;
    if (!opt_int(c, v)) return false;
    out = v ? std::optional<uint32_t>(low32(*v)) : std::nullopt;
    return true;
  };
  const auto req_u32 = [&](int c, uint32_t& out) {
    int64_t v = 0;
    if (!req_int(c, v)) return false;
    out = low32(v);
    return true;
  };
  const auto req_flag = [&](int c, bool& out) {
    int64_t v = 0;
    if (!req_int(c, v)) return false;
    out = v != 0;
    return true;
  };
  const auto real = [&](int c, double& out) {
    const ColumnType t = type(c);
    if (t == ColumnType::Real) {
      out = st.double_at(c);
      return true;
    }
    // Whole numbers may arrive as integers, so a duration stored as 180 is accepted and becomes
    // 180.0.
    if (t == ColumnType::Integer) {
      out = static_cast<double>(st.int64_at(c));
      return true;
    }
    return false;
  };
  const auto opt_real = [&](int c, std::optional<double>& out) {
    if (type(c) == ColumnType::Null) {
      out.reset();
      return true;
    }
    return real(c, out.emplace());
  };
  // The chain runs left to right and stops at the first refusal. The count comes first so that no
  // index up to 25 is read from a narrower result.
  return st.column_count() == 26 && req_int(0, r.id) && req_text(1, r.path) &&
         opt_text(2, r.title) && opt_text(3, r.artist) && opt_int(4, r.album_id) &&
         opt_text(5, r.album_title) && opt_u32(6, r.track_no) && real(7, r.duration) &&
         req_u32(8, r.sample_rate) && req_u32(9, r.bit_depth) && req_u32(10, r.channels) &&
         req_u32(11, r.rating) && req_flag(12, r.favorite) && req_u32(13, r.play_count) &&
         opt_int(14, r.last_played_at) && req_flag(15, r.missing) && opt_text(16, r.genre) &&
         opt_text(17, r.composer) && opt_real(18, r.rg_track_gain) &&
         opt_real(19, r.rg_track_peak) && opt_real(20, r.rg_album_gain) &&
         opt_real(21, r.rg_album_peak) && opt_real(22, r.loudness_lufs) &&
         opt_real(23, r.loudness_tp) && opt_u32(24, r.disc_no) && opt_text(25, r.format_id);
}

// Copies every string, so the row stays usable after the statement moves on or the view's source
// is gone.
TrackRow track_row_of(const TrackView& v) {
  const auto text = [](const std::optional<std::string_view>& s) {
    // An empty string stays a present value, and only a missing one becomes nullopt.
    return s ? std::optional<std::string>(std::in_place, *s) : std::nullopt;
  };
  TrackRow r;
  r.id = v.id;
  r.path.assign(v.path);
  r.title = text(v.title);
  r.artist = text(v.artist);
  r.album_id = v.album_id;
  r.album_title = text(v.album_title);
  r.track_no = v.track_no;
  r.duration = v.duration;
  r.sample_rate = v.sample_rate;
  r.bit_depth = v.bit_depth;
  r.channels = v.channels;
  r.rating = v.rating;
  r.favorite = v.favorite;
  r.play_count = v.play_count;
  r.last_played_at = v.last_played_at;
  r.missing = v.missing;
  r.genre = text(v.genre);
  r.composer = text(v.composer);
  r.rg_track_gain = v.rg_track_gain;
  r.rg_track_peak = v.rg_track_peak;
  r.rg_album_gain = v.rg_album_gain;
  r.rg_album_peak = v.rg_album_peak;
  r.loudness_lufs = v.loudness_lufs;
  r.loudness_tp = v.loudness_tp;
  r.disc_no = v.disc_no;
  r.format_id = text(v.format_id);
  return r;
}

// The view borrows its strings from r, so r must outlive it and keep those strings unchanged;
// passing a temporary leaves the view dangling once the full expression ends.
TrackView track_view_of(const TrackRow& r) {
  const auto text = [](const std::optional<std::string>& s) {
    // The parameter is a reference, so the view points into the row's own string and not into a
    // copy that dies with the call.
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  TrackView v;
  v.id = r.id;
  v.path = r.path;
  v.title = text(r.title);
  v.artist = text(r.artist);
  v.album_id = r.album_id;
  v.album_title = text(r.album_title);
  v.track_no = r.track_no;
  v.duration = r.duration;
  v.sample_rate = r.sample_rate;
  v.bit_depth = r.bit_depth;
  v.channels = r.channels;
  v.rating = r.rating;
  v.favorite = r.favorite;
  v.play_count = r.play_count;
  v.last_played_at = r.last_played_at;
  v.missing = r.missing;
  v.genre = text(r.genre);
  v.composer = text(r.composer);
  v.rg_track_gain = r.rg_track_gain;
  v.rg_track_peak = r.rg_track_peak;
  v.rg_album_gain = r.rg_album_gain;
  v.rg_album_peak = r.rg_album_peak;
  v.loudness_lufs = r.loudness_lufs;
  v.loudness_tp = r.loudness_tp;
  v.disc_no = r.disc_no;
  v.format_id = text(r.format_id);
  return v;
}

Result<std::vector<TrackRow>> read_track_rows(sqlite::Statement& stmt) {
  return read_track_rows(stmt, 0);
}

// expected only sizes the first allocation; more or fewer rows than that are read correctly.
Result<std::vector<TrackRow>> read_track_rows(sqlite::Statement& stmt, size_t expected) {
  std::vector<TrackRow> rows;
  rows.reserve(expected);
  // With any other column count the view decoder would refuse every row, so the attempt is skipped
  // for the whole result.
  const bool fast = stmt.column_count() == 26;
  for (;;) {
    auto more = stmt.step();
    // A failed step discards the rows gathered so far, so the caller gets the full list or an
    // error.
    if (!more) return std::move(more).take_error();
    if (!*more) return rows;
    if (fast) {
      TrackView view;
      if (read_track_view(stmt, view)) {
        // The copy is made before the next step, while the view's text is still valid.
        rows.push_back(track_row_of(view));
        continue;
      }
    }
    // The statement has not moved since the view was refused, so this reads the same row from its
    // first column.
    auto row = read_track_row(stmt);
    if (!row) return std::move(row).take_error();
    rows.push_back(std::move(row).value());
  }
}

}  // namespace kavro::library
