/*
 * Keeps a scan's intermediate results until the library is written: rows go into a private SQLite
 * database, picture bytes into an unnamed spool file beside it. Files are appended under sequence
 * numbers that start at 1 and are read back in pages; what was extracted from a file is stored
 * under a number the caller passes, with at most one picture place per album. At the end the
 * tracks are visited in number order, and each place handed out there can be read from the spool.
 * The rows are written inside one transaction, opened together with the schema and never committed
 * here.
 */
#include "src/library/scan_stage.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "src/library/bind_all.hpp"

namespace kavro::library {
namespace {

using scan::ExtractedTrack;
using sqlite::bind_all;

// Nothing here needs to survive a crash, so the stage keeps no journal and
// never waits for the disk. Its pages stay in SQLite's small cache until it
// fills, then go to the temporary file.
constexpr std::string_view kSchema =
    "PRAGMA page_size = 65536; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
    "PRAGMA cache_size = -4096;"
    "CREATE TABLE files (seq INTEGER PRIMARY KEY, path TEXT NOT NULL, mtime INTEGER NOT NULL, "
    "size INTEGER NOT NULL, lossy INTEGER NOT NULL);"
    "CREATE TABLE tracks (seq INTEGER PRIMARY KEY, mtime INTEGER NOT NULL, size INTEGER NOT NULL, "
    "path TEXT NOT NULL, title TEXT, artist TEXT, album TEXT, album_artist TEXT, year INTEGER, "
    "track_no INTEGER, disc_no INTEGER, duration REAL NOT NULL, sr INTEGER NOT NULL, "
    "bits INTEGER NOT NULL, ch INTEGER NOT NULL, format_id TEXT, genre TEXT, composer TEXT, "
    "rg_track_gain REAL, rg_track_peak REAL, rg_album_gain REAL, rg_album_peak REAL);"
    // One picture per album: the first file of the album that has one. The
    // bytes are in the spool.
    "CREATE TABLE pictures (album BLOB PRIMARY KEY, seq INTEGER NOT NULL UNIQUE, "
    "offset INTEGER NOT NULL, size INTEGER NOT NULL);"
    "BEGIN";

// Each value indexes both kSql and the stage's statements_ array, so a new slot needs an entry at
// the same position in kSql and a larger size for both arrays.
enum Slot : size_t { AddFile, FilesAfter, AddTrack, AddPicture, ReadTracks };

// Tracks are written and read by position. The INSERT names no columns, and t.* gives the table's
// 22 columns as 0 to 21, with the picture's offset and size after them as 22 and 23. A column
// added to the tracks table therefore has to move the placeholders, the bind list in add_track and
// the indexes in read_track together.
constexpr std::array<std::string_view, 5> kSql = {
    "INSERT INTO files (seq, path, mtime, size, lossy) VALUES (?1, ?2, ?3, ?4, ?5)",
    "SELECT seq, path, mtime, size, lossy FROM files WHERE seq > ?1 ORDER BY seq LIMIT ?2",
    "INSERT INTO tracks VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17, ?18, ?19, ?20, ?21, ?22)",
    "INSERT OR IGNORE INTO pictures (album, seq, offset, size) VALUES (?1, ?2, ?3, ?4)",
    "SELECT t.*, p.offset, p.size FROM tracks t LEFT JOIN pictures p ON p.seq = t.seq "
    "ORDER BY t.seq",
};

// An album's identity as one value: the title, then the artist or its
// absence, each length-prefixed so no two keys run together.
std::vector<uint8_t> album_identity(const AlbumKey& key) {
  // Title Blue by Ann gives 4:Blue3:Ann, and without an artist 4:Blue- instead. An empty artist
  // gives 0: at the end, so it stays apart from an absent one.
  std::string s = std::to_string(key.title.size()) + ':' + key.title;
  if (key.artist) {
    s += std::to_string(key.artist->size()) + ':' + *key.artist;
  } else {
    s += '-';
  }
  return {s.begin(), s.end()};
}

// Reads a nullable integer as 64 bits and narrows it; NULL becomes an empty optional. The cast
// checks no range, and relies on add_track having written the value from the same field.
template <class T>
Result<std::optional<T>> optional_number(const sqlite::Statement& s, int col) {
  auto v = s.column<std::optional<int64_t>>(col);
  if (!v) return std::move(v).take_error();
  if (!*v) return std::optional<T>{};
  return std::optional<T>{static_cast<T>(**v)};
}

// Reads one row of the ReadTracks statement back into a track and the
// place of its picture.
Status read_track(const sqlite::Statement& s, ExtractedTrack& t, int64_t& mtime, int64_t& size,
                  std::optional<PictureRef>& picture) {
  Status status;
  // The first failure sticks in status and turns every later call into a no-op, so the columns can
  // be listed without a check after each. The column itself is still read, because the argument is
  // evaluated before the call; only the store is skipped.
  const auto take = [&](auto& out, auto value) {
    if (!status) return;
    if (!value) {
      status = std::move(value).take_error();
      return;
    }
    out = std::move(value).value();
  };
  using OptText = std::optional<std::string>;
  // Column 0, the sequence number, is passed over: the query's ORDER BY already carries the order
  // and the visitor is not given the number.
  take(mtime, s.column<int64_t>(1));
  take(size, s.column<int64_t>(2));
  take(t.path, s.column<std::string>(3));
  take(t.title, s.column<OptText>(4));
  take(t.artist, s.column<OptText>(5));
  take(t.album, s.column<OptText>(6));
  take(t.album_artist, s.column<OptText>(7));
  take(t.year, optional_number<int32_t>(s, 8));
  take(t.track_no, optional_number<uint32_t>(s, 9));
  take(t.disc_no, optional_number<uint32_t>(s, 10));
  take(t.duration, s.column<double>(11));
  int64_t sr = 0, bits = 0, ch = 0;
  take(sr, s.column<int64_t>(12));
  take(bits, s.column<int64_t>(13));
  take(ch, s.column<int64_t>(14));
  t.sample_rate = static_cast<uint32_t>(sr);
  t.bit_depth = static_cast<uint32_t>(bits);
  t.channels = static_cast<uint32_t>(ch);
  take(t.format_id, s.column<OptText>(15));
  take(t.genre, s.column<OptText>(16));
  take(t.composer, s.column<OptText>(17));
  take(t.rg_track_gain, s.column<std::optional<double>>(18));
  take(t.rg_track_peak, s.column<std::optional<double>>(19));
  take(t.rg_album_gain, s.column<std::optional<double>>(20));
  take(t.rg_album_peak, s.column<std::optional<double>>(21));
  // Both are NULL when the LEFT JOIN finds no picture for this track. The output is then left
  // untouched, so the caller must pass in an empty optional.
  std::optional<int64_t> offset, bytes;
  take(offset, s.column<std::optional<int64_t>>(22));
  take(bytes, s.column<std::optional<int64_t>>(23));
  if (status && offset && bytes) {
    picture = PictureRef{static_cast<uint64_t>(*offset), static_cast<uint64_t>(*bytes)};
  }
  return status;
}

// The folder SQLite puts its own temporary files in: a large scan's
// pictures go where its other work in progress goes.
std::vector<std::string> temporary_folders() {
  // Folders in order of preference; an unset or empty variable is skipped. Whether a folder exists
  // or can be written is not checked here, since PictureSpool::open simply tries each in turn. The
  // three fixed paths keep the list from ever being empty.
  std::vector<std::string> out;
  for (const char* name : {"SQLITE_TMPDIR", "TMPDIR"}) {
    if (const char* dir = std::getenv(name); dir != nullptr && *dir != '\0') out.emplace_back(dir);
  }
  for (const char* dir : {"/var/tmp", "/usr/tmp", "/tmp"}) out.emplace_back(dir);
  return out;
}

}  // namespace

Result<PictureSpool> PictureSpool::open() {
  int first_error = 0;
  for (const std::string& dir : temporary_folders()) {
    files::UniqueFd fd = files::create_unnamed_file(dir);
    if (fd) return PictureSpool(std::move(fd));
    // The error reported is that of the first folder tried, the preferred one, not of the last
    // fallback. errno is copied straight after the failed call, before another call can overwrite
    // it.
    if (first_error == 0) first_error = errno;
  }
  return err("cannot create a temporary file: " + files::errno_text(first_error));
}

Result<PictureRef> PictureSpool::add(std::span<const uint8_t> picture) {
  // The atomic add reserves the range before anything is written, so concurrent callers get ranges
  // that do not overlap: with the end at 1000, pictures of 300 and 200 bytes land at 1000 and
  // 1300, or at 1200 and 1000. A failed write leaves its range unused and returns no reference to
  // it.
  const PictureRef ref{end_.fetch_add(picture.size()), picture.size()};
  const std::span<const char> bytes(reinterpret_cast<const char*>(picture.data()), picture.size());
  if (auto s = files::write_at(fd_, ref.offset, bytes); !s) {
    return err("cannot keep a picture for the library: " + s.error());
  }
  return ref;
}

Status PictureSpool::read(const PictureRef& ref, std::vector<uint8_t>& out) const {
  out.resize(ref.size);
  size_t done = 0;
  // One read may return fewer bytes than asked for: if 200 of 300 arrive, the next pass asks for
  // 100 at offset + 200. A read of zero bytes means the file ended early and must be an error, or
  // the loop would never finish.
  while (done < out.size()) {
    std::span<char> rest(reinterpret_cast<char*>(out.data()) + done, out.size() - done);
    auto n = files::read_at(fd_, ref.offset + done, rest);
    if (!n) return err("cannot read back a picture for the library: " + n.error());
    if (*n == 0) return err("cannot read back a picture for the library: the file is shorter");
    done += *n;
  }
  return {};
}

Result<ScanStage> ScanStage::open() {
  // An empty name is SQLite's private temporary database file.
  auto conn = sqlite::Connection::open(
      "", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::move(conn).take_error();
  // The batch ends in BEGIN, so the stage is handed out with its transaction already open and
  // inserts do not each pay for their own. The negative cache size counts KiB, which makes it 4
  // MiB.
  if (auto s = conn->exec(kSchema); !s) return std::move(s).take_error();
  return ScanStage(std::move(conn).value());
}

Result<sqlite::Statement*> ScanStage::statement(size_t slot) {
  return conn_.prepare_cached(statements_[slot], kSql[slot]);
}

Status ScanStage::add_file(const scan::ScannedFile& file) {
  auto stmt = statement(AddFile);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(**stmt, files_ + 1, file.path, file.mtime, file.size,
                        static_cast<int64_t>(file.lossy_path ? 1 : 0));
      !s) {
    return s;
  }
  if (auto r = (*stmt)->execute(); !r) return std::move(r).take_error();
  // Counted only after the insert succeeded, so a failed add leaves no gap and the next file takes
  // the same number.
  ++files_;
  return {};
}

// Pages by key instead of by offset: the caller passes the last seq it received, or 0 to start.
// With five files and a limit of 2, calls after 0, 2 and 4 return files 1-2, 3-4 and 5, and a call
// after 5 returns none. On an error, out may already hold the rows read before it.
Status ScanStage::files_after(int64_t after_seq, size_t limit, std::vector<StagedFile>& out) {
  out.clear();
  auto stmt = statement(FilesAfter);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(**stmt, after_seq, static_cast<int64_t>(limit)); !s) return s;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    StagedFile f;
    auto seq = (*stmt)->column<int64_t>(0);
    auto path = (*stmt)->column<std::string>(1);
    auto mtime = (*stmt)->column<int64_t>(2);
    auto size = (*stmt)->column<int64_t>(3);
    auto lossy = (*stmt)->column<int64_t>(4);
    if (!seq) return std::move(seq).take_error();
    if (!path) return std::move(path).take_error();
    if (!mtime) return std::move(mtime).take_error();
    if (!size) return std::move(size).take_error();
    if (!lossy) return std::move(lossy).take_error();
    f.seq = *seq;
    f.file = scan::ScannedFile{std::move(path).value(), *mtime, *size, *lossy != 0};
    out.push_back(std::move(f));
  }
  // SQLite takes new bindings only on a statement that has been reset, so the next page depends on
  // this.
  return (*stmt)->reset();
}

// The values are bound in the column order of the tracks table. seq is its primary key, so staging
// the same file twice fails.
Status ScanStage::add_track(int64_t seq, int64_t mtime, int64_t size, const ExtractedTrack& t,
                            std::optional<PictureRef> picture) {
  auto stmt = statement(AddTrack);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = bind_all(**stmt, seq, mtime, size, t.path, t.title, t.artist, t.album,
                        t.album_artist, t.year, t.track_no, t.disc_no, t.duration, t.sample_rate,
                        t.bit_depth, t.channels, t.format_id, t.genre, t.composer, t.rg_track_gain,
                        t.rg_track_peak, t.rg_album_gain, t.rg_album_peak);
      !s) {
    return s;
  }
  if (auto r = (*stmt)->execute(); !r) return std::move(r).take_error();

  // The track row is already stored at this point; a missing or empty picture, or a track without
  // an album key, only means that no picture place is recorded.
  if (!picture || picture->size == 0) return {};
  const auto key = album_key_for(t);
  if (!key) return {};
  auto pic = statement(AddPicture);
  if (!pic) return std::move(pic).take_error();
  const std::vector<uint8_t> album = album_identity(*key);
  if (auto s = bind_all(**pic, album, seq, static_cast<int64_t>(picture->offset),
                        static_cast<int64_t>(picture->size));
      !s) {
    return s;
  }
  // For an album that already has a picture the insert is ignored and still succeeds. The winner
  // is the first to arrive here, which need not be the lowest seq; the loser's bytes stay in the
  // spool without a reference.
  if (auto r = (*pic)->execute(); !r) return std::move(r).take_error();
  return {};
}

// The visitor runs while the query is still open, and its first failure ends the walk and is
// returned as it is. The locals are made anew for each row, so one track's picture cannot carry
// over to the next.
Status ScanStage::for_each_track(const TrackVisitor& visit) {
  auto stmt = statement(ReadTracks);
  if (!stmt) return std::move(stmt).take_error();
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    ExtractedTrack t;
    int64_t mtime = 0, size = 0;
    std::optional<PictureRef> picture;
    if (auto s = read_track(**stmt, t, mtime, size, picture); !s) return s;
    if (auto s = visit(t, mtime, size, picture); !s) return s;
  }
  return (*stmt)->reset();
}

}  // namespace kavro::library
