// The read side of tracks, albums and artists: one statement per call, each
// list built completely under the lock.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/system/thread_name.hpp"
#include "src/common/text.hpp"
#include "src/library/library_db.hpp"

namespace kavro::library {
namespace {

using sqlite::ColumnType;
using sqlite::Connection;
using sqlite::Statement;

constexpr std::string_view kFromTracks = "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id ";

// Every track in table order; all_tracks sorts the rows itself.
const std::string& all_tracks_sql() {
  static const std::string sql = track_select(std::string(kFromTracks) + "ORDER BY t.id");
  return sql;
}

// The same, for the tracks below or from an id (the two parts of a pass read
// at once).
const std::string& tracks_below_sql() {
  static const std::string sql =
      track_select(std::string(kFromTracks) + "WHERE t.id < ?1 ORDER BY t.id");
  return sql;
}
const std::string& tracks_from_sql() {
  static const std::string sql =
      track_select(std::string(kFromTracks) + "WHERE t.id >= ?1 ORDER BY t.id");
  return sql;
}

// The sort keys of one track; texts live in the pass's key arena.
struct OrderKey {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t album_at = 0, album_len = kNone;  // kNone: no album title
  uint32_t title_at = 0, title_len = kNone;
  std::optional<uint32_t> disc_no, track_no;
};

// The library's order: album title (the display override when set; tracks
// without an album last), disc number and track number (tracks without one
// last within their album or disc), title (none first). Texts compare byte
// by byte, as SQLite's BINARY collation does, and rows equal in all keys
// keep their table order, as SQLite's sorter keeps its input order; so this
// is the order of
//   ORDER BY COALESCE(a.display_title_override, a.title) IS NULL,
//            COALESCE(a.display_title_override, a.title),
//            t.disc_no IS NULL, t.disc_no, t.track_no IS NULL, t.track_no, t.title
// over the rows in id order, without SQLite copying each whole row into its
// sorter.
class LibraryOrder {
 public:
  void add(const TrackView& v) {
    OrderKey k;
    if (v.album_title) put(*v.album_title, k.album_at, k.album_len);
    if (v.title) put(*v.title, k.title_at, k.title_len);
    k.disc_no = v.disc_no;
    k.track_no = v.track_no;
    keys_.push_back(k);
  }
  void reserve(size_t n) {
    keys_.reserve(n);
    // An album title and a title come to a few dozen bytes: room made up
    // front, so that a whole library's keys are not copied as they grow.
    text_.reserve(n * 48);
  }

  // Whether row `a` of this order comes before row `b` of `other`.
  bool before(uint32_t a, const LibraryOrder& other, uint32_t b) const {
    return before(keys_[a], text_, other.keys_[b], other.text_);
  }

  // Positions in the order added, sorted.
  std::vector<uint32_t> positions() const {
    std::vector<uint32_t> order(keys_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](uint32_t a, uint32_t b) { return before(keys_[a], keys_[b]); });
    return order;
  }

 private:
  void put(std::string_view s, uint32_t& at, uint32_t& len) {
    at = static_cast<uint32_t>(text_.size());
    len = static_cast<uint32_t>(s.size());
    text_.append(s);
  }
  static std::string_view text(const std::string& arena, uint32_t at, uint32_t len) {
    return std::string_view(arena).substr(at, len);
  }
  bool before(const OrderKey& x, const OrderKey& y) const { return before(x, text_, y, text_); }
  static bool before(const OrderKey& x, const std::string& x_text, const OrderKey& y,
                     const std::string& y_text) {
    const bool xa = x.album_len != OrderKey::kNone, ya = y.album_len != OrderKey::kNone;
    if (xa != ya) return xa;
    if (xa) {
      if (const int c =
              text(x_text, x.album_at, x.album_len).compare(text(y_text, y.album_at, y.album_len));
          c != 0) {
        return c < 0;
      }
    }
    if (x.disc_no.has_value() != y.disc_no.has_value()) return x.disc_no.has_value();
    if (x.disc_no && *x.disc_no != *y.disc_no) return *x.disc_no < *y.disc_no;
    if (x.track_no.has_value() != y.track_no.has_value()) return x.track_no.has_value();
    if (x.track_no && *x.track_no != *y.track_no) return *x.track_no < *y.track_no;
    const bool xt = x.title_len != OrderKey::kNone, yt = y.title_len != OrderKey::kNone;
    if (xt != yt) return !xt;
    if (xt) {
      return text(x_text, x.title_at, x.title_len).compare(text(y_text, y.title_at, y.title_len)) <
             0;
    }
    return false;
  }

  std::vector<OrderKey> keys_;
  std::string text_;
};

const std::string& album_tracks_sql() {
  static const std::string sql = track_select(std::string(kFromTracks) +
                                              "WHERE t.album_id = ?1 "
                                              "ORDER BY t.disc_no IS NULL, t.disc_no, "
                                              "t.track_no IS NULL, t.track_no, t.title");
  return sql;
}

const std::string& recent_tracks_sql() {
  static const std::string sql = track_select(
      std::string(kFromTracks) + "ORDER BY COALESCE(t.added_at, t.mtime) DESC, t.id DESC LIMIT ?1");
  return sql;
}

const std::string& track_by_path_sql() {
  static const std::string sql = track_select(std::string(kFromTracks) + "WHERE t.path = ?1");
  return sql;
}

constexpr std::string_view kAlbumsSql =
    "SELECT a.id, a.title, a.artist, a.year, COUNT(t.id) AS track_count, "
    "(EXISTS (SELECT 1 FROM artwork aw WHERE aw.album_id = a.id) OR "
    "EXISTS (SELECT 1 FROM cover_cache cc WHERE cc.album_id = a.id AND cc.status = 'found')) "
    "AS has_art, "
    "a.display_title_override, "
    "(SELECT MAX(t2.ch) FROM tracks t2 WHERE t2.album_id = a.id AND t2.ch > 0 AND t2.missing = 0) "
    "AS max_ch, "
    "EXISTS (SELECT 1 FROM tracks t3 WHERE t3.album_id = a.id AND t3.format_id = 'ec-3') "
    "AS has_ec3, "
    "EXISTS (SELECT 1 FROM tracks t4 WHERE t4.album_id = a.id AND LOWER(t4.path) LIKE '%.dsf') "
    "AS has_dsd "
    "FROM albums a LEFT JOIN tracks t ON t.album_id = a.id "
    "GROUP BY a.id HAVING track_count > 0 "
    "ORDER BY a.artist IS NULL, a.artist, COALESCE(a.display_title_override, a.title)";

// The effective artist is trimmed here (spaces only, as SQLite's TRIM does),
// unlike the one a TrackRow shows, so "Abba " and "Abba" are one artist.
constexpr std::string_view kArtistsSql =
    "WITH track_artists AS ("
    "SELECT CASE "
    "WHEN t.artist IS NOT NULL AND TRIM(t.artist) <> '' THEN TRIM(t.artist) "
    "WHEN a.artist IS NOT NULL AND TRIM(a.artist) <> '' THEN TRIM(a.artist) "
    "ELSE NULL END AS artist, t.album_id AS album_id "
    "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id) "
    "SELECT MIN(artist) AS name, COUNT(DISTINCT album_id) AS album_count, "
    "COUNT(*) AS track_count "
    "FROM track_artists WHERE artist IS NOT NULL AND artist <> '' "
    "GROUP BY artist COLLATE NOCASE "
    "ORDER BY name COLLATE NOCASE, name";

uint32_t low32(int64_t v) { return static_cast<uint32_t>(v); }

Status expect_one_parameter(const Statement& stmt) {
  if (const int n = stmt.parameter_count(); n != 1) {
    return err(fmt::format("statement takes {} parameters, not 1", n));
  }
  return {};
}

template <class Row, class Convert>
Result<std::vector<Row>> read_all(Statement& stmt, Convert convert) {
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::move(more).take_error();
    if (!*more) return rows;
    auto row = convert(stmt);
    if (!row) return std::move(row).take_error();
    rows.push_back(std::move(row).value());
  }
}

Result<ArtistRow> read_artist_row(const Statement& s) {
  auto name = s.column<std::string>(0);
  if (!name) return std::move(name).take_error();
  auto albums = s.column<int64_t>(1);
  if (!albums) return std::move(albums).take_error();
  auto tracks = s.column<int64_t>(2);
  if (!tracks) return std::move(tracks).take_error();
  return ArtistRow{std::move(name).value(), low32(*albums), low32(*tracks)};
}

Result<std::vector<TrackRow>> tracks_with(Connection& c, const std::string& sql,
                                          const sqlite::Value& param) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  return LibraryDb::collect_tracks(*stmt, param);
}

// ---- albums: the per-album facts in one pass over the tracks ----

// What the album list needs from an album's tracks; see kAlbumsSql for the
// definitions this pass reproduces.
struct AlbumFacts {
  uint32_t tracks = 0;
  std::optional<int64_t> max_channels;  // of present tracks with ch > 0
  bool has_ec3 = false;
  bool has_dsd = false;  // a path ending in ".dsf", ASCII case ignored
};

bool ends_with_dsf(std::string_view path) {
  return path.size() >= 4 && text::ascii_iequals(path.substr(path.size() - 4), ".dsf");
}

// None when a column holds a storage class the list's statement would treat
// differently from this pass (the caller then runs that statement).
Result<std::optional<std::unordered_map<int64_t, AlbumFacts>>> album_facts(Connection& c) {
  auto stmt = c.prepare(
      "SELECT album_id, ch, missing, format_id, path FROM tracks WHERE album_id IS NOT NULL");
  if (!stmt) return std::move(stmt).take_error();
  std::unordered_map<int64_t, AlbumFacts> facts;
  const Statement& st = *stmt;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    if (st.column_type(0) != ColumnType::Integer || st.column_type(1) != ColumnType::Integer ||
        st.column_type(2) != ColumnType::Integer || st.column_type(4) != ColumnType::Text) {
      return std::optional<std::unordered_map<int64_t, AlbumFacts>>{};
    }
    const ColumnType format_type = st.column_type(3);
    if (format_type != ColumnType::Text && format_type != ColumnType::Null) {
      return std::optional<std::unordered_map<int64_t, AlbumFacts>>{};
    }
    AlbumFacts& f = facts[st.int64_at(0)];
    ++f.tracks;
    const int64_t ch = st.int64_at(1);
    if (ch > 0 && st.int64_at(2) == 0) {
      f.max_channels = std::max(f.max_channels.value_or(ch), ch);
    }
    if (format_type == ColumnType::Text && !f.has_ec3) {
      f.has_ec3 = st.text_at(3) == "ec-3";
    }
    if (!f.has_dsd) {
      f.has_dsd = ends_with_dsf(st.text_at(4));
    }
  }
  return std::optional<std::unordered_map<int64_t, AlbumFacts>>{std::move(facts)};
}

// The album columns of kAlbumsSql in the same places, the track facts left
// for album_facts.
constexpr std::string_view kAlbumColumnsSql =
    "SELECT a.id, a.title, a.artist, a.year, 0 AS track_count, "
    "(EXISTS (SELECT 1 FROM artwork aw WHERE aw.album_id = a.id) OR "
    "EXISTS (SELECT 1 FROM cover_cache cc WHERE cc.album_id = a.id AND cc.status = 'found')) "
    "AS has_art, "
    "a.display_title_override, NULL AS max_ch, 0 AS has_ec3, 0 AS has_dsd "
    "FROM albums a ORDER BY a.id";

// The order of kAlbumsSql: artist (albums without one last), then the
// shown title; texts byte by byte, ties in id order.
bool album_order(const AlbumRow& x, const AlbumRow& y) {
  if (x.artist.has_value() != y.artist.has_value()) return x.artist.has_value();
  if (x.artist) {
    if (const int c = x.artist->compare(*y.artist); c != 0) return c < 0;
  }
  const std::string& xt = x.display_title_override ? *x.display_title_override : x.title;
  const std::string& yt = y.display_title_override ? *y.display_title_override : y.title;
  return xt.compare(yt) < 0;
}

// ---- artists: grouped in memory ----

// SQLite's TRIM with no second argument: spaces only.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// NOCASE: ASCII letters folded.
std::string fold_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ArtistGroup {
  std::string name;  // the byte-wise least spelling
  std::unordered_set<int64_t> albums;
  uint32_t tracks = 0;
};

// kArtistsSql computed with one pass over the tracks and the album artists
// held in a table, instead of a join per track and a sort; none when a
// column holds a storage class that pass does not take.
Result<std::optional<std::vector<ArtistRow>>> artists_in_memory(Connection& c) {
  using Out = std::optional<std::vector<ArtistRow>>;
  std::unordered_map<int64_t, std::string> album_artists;  // non-blank, trimmed
  {
    auto stmt = c.prepare("SELECT id, artist FROM albums");
    if (!stmt) return std::move(stmt).take_error();
    const Statement& st = *stmt;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      const ColumnType t = st.column_type(1);
      if (st.column_type(0) != ColumnType::Integer ||
          (t != ColumnType::Text && t != ColumnType::Null)) {
        return Out{};
      }
      if (t == ColumnType::Null) continue;
      const auto v = trim_spaces(st.text_at(1));
      if (!v.empty()) album_artists.emplace(st.int64_at(0), std::string(v));
    }
  }
  std::unordered_map<std::string, ArtistGroup> groups;  // by folded name
  {
    auto stmt = c.prepare("SELECT artist, album_id FROM tracks");
    if (!stmt) return std::move(stmt).take_error();
    const Statement& st = *stmt;
    std::string key;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      const ColumnType artist_type = st.column_type(0);
      const ColumnType album_type = st.column_type(1);
      if ((artist_type != ColumnType::Text && artist_type != ColumnType::Null) ||
          (album_type != ColumnType::Integer && album_type != ColumnType::Null)) {
        return Out{};
      }
      std::string_view name;
      if (artist_type == ColumnType::Text) {
        name = trim_spaces(st.text_at(0));
      }
      const bool has_album = album_type == ColumnType::Integer;
      const int64_t album = has_album ? st.int64_at(1) : 0;
      if (name.empty() && has_album) {
        if (auto it = album_artists.find(album); it != album_artists.end()) name = it->second;
      }
      if (name.empty()) continue;
      key = fold_ascii(name);
      auto [it, fresh] = groups.try_emplace(key);
      ArtistGroup& g = it->second;
      if (fresh || name.compare(g.name) < 0) g.name = std::string(name);
      if (has_album) g.albums.insert(album);
      ++g.tracks;
    }
  }
  struct Sorted {
    const std::string* folded;
    ArtistGroup* group;
  };
  std::vector<Sorted> order;
  order.reserve(groups.size());
  for (auto& [folded, g] : groups) order.push_back({&folded, &g});
  std::sort(order.begin(), order.end(), [](const Sorted& a, const Sorted& b) {
    if (const int by = a.folded->compare(*b.folded); by != 0) return by < 0;
    return a.group->name.compare(b.group->name) < 0;
  });
  std::vector<ArtistRow> rows;
  rows.reserve(order.size());
  for (const Sorted& s : order) {
    if (!text::is_valid_utf8(s.group->name)) return Out{};  // the strict reader words this
    rows.push_back(
        {std::move(s.group->name), static_cast<uint32_t>(s.group->albums.size()), s.group->tracks});
  }
  return Out{std::move(rows)};
}

}  // namespace

Result<AlbumRow> read_album_row(const Statement& s) {
  auto id = s.column<int64_t>(0);
  if (!id) return std::move(id).take_error();
  auto title = s.column<std::string>(1);
  if (!title) return std::move(title).take_error();
  auto artist = s.column<std::optional<std::string>>(2);
  if (!artist) return std::move(artist).take_error();
  auto year = s.column<std::optional<int64_t>>(3);
  if (!year) return std::move(year).take_error();
  auto count = s.column<int64_t>(4);
  if (!count) return std::move(count).take_error();
  auto has_art = s.column<int64_t>(5);
  if (!has_art) return std::move(has_art).take_error();
  auto override_title = s.column<std::optional<std::string>>(6);
  if (!override_title) return std::move(override_title).take_error();
  auto max_ch = s.column<std::optional<int64_t>>(7);
  if (!max_ch) return std::move(max_ch).take_error();
  auto has_ec3 = s.column<int64_t>(8);
  if (!has_ec3) return std::move(has_ec3).take_error();
  auto has_dsd = s.column<int64_t>(9);
  if (!has_dsd) return std::move(has_dsd).take_error();

  AlbumRow r;
  r.id = *id;
  r.title = std::move(title).value();
  r.artist = std::move(artist).value();
  if (*year) r.year = static_cast<int32_t>(low32(**year));
  r.track_count = low32(*count);
  r.has_artwork = *has_art != 0;
  r.display_title_override = std::move(override_title).value();
  if (*max_ch) r.max_channels = low32(**max_ch);
  r.has_ec3 = *has_ec3 != 0;
  r.has_dsd = *has_dsd != 0;
  return r;
}

Result<std::vector<TrackRow>> LibraryDb::collect_tracks(Statement& stmt, int64_t param) {
  return collect_tracks(stmt, sqlite::Value{param});
}

Result<std::vector<TrackRow>> LibraryDb::collect_tracks(Statement& stmt,
                                                        const sqlite::Value& param) {
  if (auto s = expect_one_parameter(stmt); !s) return std::move(s).take_error();
  if (auto s = stmt.bind(1, param); !s) return std::move(s).take_error();
  return read_track_rows(stmt);
}

namespace {

// Beyond any library file (a million tracks take some 450 MB); the map
// spans only the file as it is.
constexpr std::string_view kMapWholeFile = "PRAGMA mmap_size = 1073741824";

// Counting the table is cheap next to the list, and lets the list be made
// room for once instead of being copied as it grows.
Result<size_t> track_count(Connection& c) {
  auto count = c.prepare("SELECT COUNT(*) FROM tracks");
  if (!count) return std::move(count).take_error();
  if (auto s = count->step_row(); !s) return std::move(s).take_error();
  auto n = count->column<int64_t>(0);
  if (!n) return std::move(n).take_error();
  return static_cast<size_t>(std::max<int64_t>(*n, 0));
}

Status visit_row(const Statement& stmt, const std::function<Status(const TrackView&)>& visit,
                 LibraryOrder& order) {
  TrackView view;
  if (read_track_view(stmt, view)) {
    if (auto s = visit(view); !s) return s;
    order.add(view);
    return {};
  }
  // The strict reader takes what it can and names the column at fault.
  auto row = read_track_row(stmt);
  if (!row) return std::move(row).take_error();
  const TrackView strict = track_view_of(*row);
  if (auto s = visit(strict); !s) return s;
  order.add(strict);
  return {};
}

// Below this many tracks a pass is read in one part: a second thread would
// cost more than it saves.
constexpr size_t kPartedRows = 20000;

// Reads the rows of `sql` (with `bound` as ?1 when given) into `order`,
// handing each to `visit`.
Status read_part(Connection& c, const std::string& sql, std::optional<int64_t> bound,
                 const std::function<Status(const TrackView&)>& visit, LibraryOrder& order) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::move(stmt).take_error();
  if (bound) {
    if (auto s = stmt->bind_int64(1, *bound); !s) return s;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    if (auto s = visit_row(*stmt, visit, order); !s) return s;
  }
  return {};
}

// The middle of the table's ids, where its second part starts.
Result<int64_t> middle_id(Connection& c) {
  auto stmt = c.prepare("SELECT MIN(id), MAX(id) FROM tracks");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
  auto low = stmt->column<int64_t>(0);
  if (!low) return std::move(low).take_error();
  auto high = stmt->column<int64_t>(1);
  if (!high) return std::move(high).take_error();
  return *low + (*high - *low) / 2 + 1;
}

// While mapped, a connection reads the file through a memory map: the
// table's pages are used where the system caches them, instead of each being
// copied into fresh memory of SQLite's page cache (much of the first list's
// time after start-up). The map goes with the pass, so that an idle player
// does not count the library file in its memory.
struct MappedForPass {
  explicit MappedForPass(Connection& conn) : c(conn) { (void)c.exec(kMapWholeFile); }
  ~MappedForPass() { (void)c.exec("PRAGMA mmap_size = 0"); }
  MappedForPass(const MappedForPass&) = delete;
  MappedForPass& operator=(const MappedForPass&) = delete;
  Connection& c;
};

// The order over two parts read at once, each sorted on its own: merged,
// the higher part's indexes after the lower's, and on equal keys the lower
// part's row first (std::merge keeps the first range's on a tie), as one
// sort over the table in id order keeps it.
std::vector<uint32_t> merged_order(const LibraryOrder& low, const std::vector<uint32_t>& low_sorted,
                                   const LibraryOrder& high, std::vector<uint32_t> high_sorted) {
  const auto offset = static_cast<uint32_t>(low_sorted.size());
  for (uint32_t& i : high_sorted) i += offset;
  const auto part = [&](uint32_t i) {
    return i < offset ? std::pair{&low, i} : std::pair{&high, i - offset};
  };
  std::vector<uint32_t> merged(low_sorted.size() + high_sorted.size());
  std::merge(low_sorted.begin(), low_sorted.end(), high_sorted.begin(), high_sorted.end(),
             merged.begin(), [&](uint32_t a, uint32_t b) {
               const auto [a_order, a_row] = part(a);
               const auto [b_order, b_row] = part(b);
               return a_order->before(a_row, *b_order, b_row);
             });
  return merged;
}

}  // namespace

Result<std::vector<uint32_t>> LibraryDb::visit_all_tracks(
    const std::function<Status(const TrackView&)>& visit,
    const std::function<void(size_t rows)>& expect) {
  return with_conn([&](Connection& c) -> Result<std::vector<uint32_t>> {
    MappedForPass mapped(c);
    auto n = track_count(c);
    if (!n) return std::move(n).take_error();
    if (expect) expect(*n);
    LibraryOrder order;
    order.reserve(*n);
    if (auto s = read_part(c, all_tracks_sql(), std::nullopt, visit, order); !s) {
      return std::move(s).take_error();
    }
    return order.positions();
  });
}

Result<std::vector<uint32_t>> LibraryDb::visit_all_tracks_in_parts(
    const std::function<void(size_t parts, size_t rows)>& begin,
    const std::function<Status(size_t part, const TrackView&)>& visit) {
  return with_conn([&](Connection& c) -> Result<std::vector<uint32_t>> {
    MappedForPass mapped(c);
    auto n = track_count(c);
    if (!n) return std::move(n).take_error();
    Connection* second = *n >= kPartedRows ? reader() : nullptr;
    if (second == nullptr) {
      begin(1, *n);
      LibraryOrder order;
      order.reserve(*n);
      auto whole = [&](const TrackView& v) { return visit(0, v); };
      auto s = read_part(c, all_tracks_sql(), std::nullopt, whole, order);
      return s ? Result<std::vector<uint32_t>>(order.positions()) : std::move(s).take_error();
    }
    // Two parts, the lower ids here and the higher on a thread of their own,
    // on a second connection. Both read the same library: nothing is written
    // to it while this handle's lock is held.
    auto middle = middle_id(c);
    if (!middle) return std::move(middle).take_error();
    begin(2, *n);
    MappedForPass mapped_second(*second);
    LibraryOrder low, high;
    low.reserve(*n / 2 + 1);
    high.reserve(*n / 2 + 1);
    Status high_read;
    std::vector<uint32_t> high_sorted;
    std::jthread other([&] {
      sys::name_this_thread("list-part");
      auto part = [&](const TrackView& v) { return visit(1, v); };
      try {
        high_read = read_part(*second, tracks_from_sql(), *middle, part, high);
        if (high_read) high_sorted = high.positions();
      } catch (const std::bad_alloc&) {
        high_read = err("not enough memory for the library's list");
      }
    });
    auto part = [&](const TrackView& v) { return visit(0, v); };
    Status low_read = read_part(c, tracks_below_sql(), *middle, part, low);
    const std::vector<uint32_t> low_sorted = low_read ? low.positions() : std::vector<uint32_t>{};
    other.join();
    if (!low_read) return std::move(low_read).take_error();
    if (!high_read) return std::move(high_read).take_error();
    return merged_order(low, low_sorted, high, std::move(high_sorted));
  });
}

Result<std::vector<TrackRow>> LibraryDb::all_tracks() {
  std::vector<TrackRow> read;
  auto order = visit_all_tracks([&](const TrackView& v) -> Status {
    read.push_back(track_row_of(v));
    return {};
  });
  if (!order) return std::move(order).take_error();
  std::vector<TrackRow> rows;
  rows.reserve(read.size());
  for (const uint32_t i : *order) rows.push_back(std::move(read[i]));
  return rows;
}

Result<std::vector<TrackRow>> LibraryDb::tracks_for_album(int64_t album_id) {
  return with_conn([&](Connection& c) { return tracks_with(c, album_tracks_sql(), album_id); });
}

Result<std::vector<TrackRow>> LibraryDb::recent_tracks(uint32_t limit) {
  const int64_t clamped = std::clamp<uint32_t>(limit, 1, 100);
  return with_conn([&](Connection& c) { return tracks_with(c, recent_tracks_sql(), clamped); });
}

Result<std::optional<TrackRow>> LibraryDb::track_by_path(std::string_view path) {
  auto rows = with_conn([&](Connection& c) {
    return tracks_with(c, track_by_path_sql(), sqlite::Value{std::string(path)});
  });
  if (!rows) return std::move(rows).take_error();
  if (rows->empty()) return std::optional<TrackRow>{};
  return std::optional<TrackRow>{std::move(rows->back())};
}

// The list of kAlbumsSql, built from one pass over the tracks and one over
// the albums rather than three look-ups of each album's tracks; a library
// holding values of unexpected storage classes gets the statement itself.
Result<std::vector<AlbumRow>> LibraryDb::albums() {
  return with_conn([](Connection& c) -> Result<std::vector<AlbumRow>> {
    auto facts = album_facts(c);
    if (!facts) return std::move(facts).take_error();
    if (!*facts) {
      auto stmt = c.prepare(kAlbumsSql);
      if (!stmt) return std::move(stmt).take_error();
      return read_all<AlbumRow>(*stmt, read_album_row);
    }
    auto stmt = c.prepare(kAlbumColumnsSql);
    if (!stmt) return std::move(stmt).take_error();
    std::vector<AlbumRow> rows;
    rows.reserve((*facts)->size());
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::move(more).take_error();
      if (!*more) break;
      auto id = stmt->column<int64_t>(0);
      if (!id) return std::move(id).take_error();
      const auto f = (*facts)->find(*id);
      if (f == (*facts)->end()) continue;  // no tracks: not listed
      auto row = read_album_row(*stmt);
      if (!row) return std::move(row).take_error();
      row->track_count = f->second.tracks;
      if (f->second.max_channels) row->max_channels = low32(*f->second.max_channels);
      row->has_ec3 = f->second.has_ec3;
      row->has_dsd = f->second.has_dsd;
      rows.push_back(std::move(row).value());
    }
    std::stable_sort(rows.begin(), rows.end(), album_order);
    return rows;
  });
}

Result<std::vector<ArtistRow>> LibraryDb::artists() {
  return with_conn([](Connection& c) -> Result<std::vector<ArtistRow>> {
    auto fast = artists_in_memory(c);
    if (!fast) return std::move(fast).take_error();
    if (*fast) return std::move(**fast);
    auto stmt = c.prepare(kArtistsSql);
    if (!stmt) return std::move(stmt).take_error();
    return read_all<ArtistRow>(*stmt, read_artist_row);
  });
}

Result<LibraryTotals> LibraryDb::count_all() {
  return with_conn([](Connection& c) -> Result<LibraryTotals> {
    auto stmt = c.prepare("SELECT (SELECT COUNT(*) FROM albums), (SELECT COUNT(*) FROM tracks)");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->step_row(); !s) return std::move(s).take_error();
    auto albums = stmt->column<int64_t>(0);
    if (!albums) return std::move(albums).take_error();
    auto tracks = stmt->column<int64_t>(1);
    if (!tracks) return std::move(tracks).take_error();
    return LibraryTotals{low32(*albums), low32(*tracks)};
  });
}

}  // namespace kavro::library
