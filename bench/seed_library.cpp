// Writes a library database of generated tracks for whole-process
// benchmarks (web/bench/real-backend.mjs):
//
//   bench_seed_library <XDG_DATA_HOME> [tracks]     (default 100000)
//
// Ten tracks to an album, five albums to an artist, titles of two to four
// words, four formats (CD, hi-res, 5.1, lossy) and eight genres, all from a
// fixed seed, in one transaction, into
// <XDG_DATA_HOME>/<application id>/library.db (created when absent).
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/app/app_paths.hpp"
#include "src/library/library_db.hpp"

namespace {

namespace fs = std::filesystem;
using kavro::library::LibraryDb;

// words() picks an entry with a four-bit mask, so the table must keep exactly 16 entries: a
// missing one would be a null pointer, and a seventeenth could not be reached.
constexpr std::array<const char*, 16> kWords = {"blue",   "night", "river", "gold",    "echo",  "velvet",
                                                "storm",  "glass", "signal", "harbour", "paper", "ember",
                                                "north",  "quiet", "rush",  "silver"};
// Picked by album_id % 8, so the tracks of an album share one genre. "Folk; Acoustic" is stored as
// a single value, semicolon included.
constexpr std::array<const char*, 8> kGenres = {"Rock", "Jazz", "Pop", "Electronic", "Classical", "Folk; Acoustic",
                                                "Hip-Hop", "Ambient"};
// ext ends the track's path while id goes into format_id, and the two can differ: the ALAC entry
// has an m4a path. bits is 0 for the mp3 entry.
struct Format {
  int sr;
  int bits;
  int ch;
  const char* ext;
  const char* id;
};
// Picked by album_id % 4, so a whole album has one format: album 1 gets the 96000 Hz entry, album
// 3 the mp3 one and album 4 the first.
constexpr std::array<Format, 4> kFormats = {Format{44100, 16, 2, "flac", "flac"}, Format{96000, 24, 2, "flac", "flac"},
                                            Format{48000, 24, 6, "m4a", "alac"}, Format{44100, 0, 2, "mp3", ".mp3"}};

// Joins n words chosen by a 64-bit linear congruential generator; unsigned overflow wraps, so a
// seed gives the same text on every run. The index comes from bits 16 to 19 because the lowest
// bits of such a generator repeat after a few steps. Seed 1 starts x at 2654448106; shifted right
// by 16 that is 40503, whose low four bits are 7, so the first word is "glass".
std::string words(uint64_t seed, int n) {
  std::string out;
  uint64_t x = seed * 2654435761u + 12345u;
  for (int k = 0; k < n; ++k) {
    if (k) out += ' ';
    out += kWords[(x >> 16) & 15];
    x = x * 6364136223846793005u + 1442695040888963407u;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <XDG_DATA_HOME> [tracks]\n", argv[0]);
    return 2;
  }
  // atoi gives 0 for text that is not a number, which becomes one track here.
  const int tracks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  const fs::path dir = fs::path(argv[1]) / kavro::app::kAppIdentifier;
  fs::create_directories(dir);
  // Replaces the folder's mode, so group and others lose any access they had.
  fs::permissions(dir, fs::perms::owner_all);
  const fs::path db_path = dir / kavro::app::kLibraryDbName;

  auto db = LibraryDb::open(db_path.string());
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", db_path.c_str(), db.error().c_str());
    return 1;
  }
  // Each failed step returns its error before the commit at the end is reached; main then prints
  // it and exits with 1.
  auto seeded = (*db)->with_conn([&](kavro::library::sqlite::Connection& c) -> kavro::Status {
    auto tx = kavro::library::sqlite::Transaction::begin(c);
    if (!tx) return std::move(tx).take_error();
    auto album = c.prepare("INSERT INTO albums (id, title, artist, year) VALUES (?1, ?2, ?3, ?4)");
    if (!album) return std::move(album).take_error();
    auto track = c.prepare(
        "INSERT INTO tracks (path, mtime, title, artist, album_id, track_no, duration, sr, bits, ch, added_at, "
        "genre, size, format_id) VALUES (?1, 1700000000, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!track) return std::move(track).take_error();
    for (int i = 0; i < tracks; ++i) {
      // Album ids start at 1 while artists come from album_id / 5, so Artist 0 has only albums 1
      // to 4 and Artist 1 has albums 5 to 9.
      const int album_id = i / 10 + 1;
      const std::string artist = fmt::format("Artist {}", album_id / 5);
      const Format& f = kFormats[static_cast<size_t>(album_id % 4)];
      // The album row goes in just before the first of its tracks, which refer to it by album_id.
      // A count that is no multiple of ten leaves the last album short: 25 tracks make three
      // albums, the third with five.
      if (i % 10 == 0) {
        if (auto s = album->bind(1, album_id); !s) return s;
        if (auto s = album->bind(2, fmt::format("{} {}", words(album_id, 2), album_id)); !s) return s;
        if (auto s = album->bind(3, artist); !s) return s;
        if (auto s = album->bind(4, 1960 + album_id % 60); !s) return s;
        if (auto r = album->execute(); !r) return std::move(r).take_error();
      }
      const std::string title = words(static_cast<uint64_t>(i) + 7, 2 + i % 3);
      // Album id and track number together determine i, so no two paths of a run are equal even
      // when titles repeat.
      if (auto s = track->bind(1, fmt::format("/music/{}/Album {}/{:02} {}.{}", artist, album_id, i % 10 + 1, title,
                                              f.ext));
          !s)
        return s;
      if (auto s = track->bind(2, title); !s) return s;
      if (auto s = track->bind(3, artist); !s) return s;
      if (auto s = track->bind(4, album_id); !s) return s;
      if (auto s = track->bind(5, i % 10 + 1); !s) return s;
      // Lengths run from 120.5 to 419.5 seconds; track i = 1 gets 157.5.
      if (auto s = track->bind(6, 120.0 + (i * 37) % 300 + 0.5); !s) return s;
      if (auto s = track->bind(7, f.sr); !s) return s;
      if (auto s = track->bind(8, f.bits); !s) return s;
      if (auto s = track->bind(9, f.ch); !s) return s;
      // One second apart, so sorting by added_at has no ties and follows insertion order.
      if (auto s = track->bind(10, 1700000000 + i); !s) return s;
      if (auto s = track->bind(11, kGenres[static_cast<size_t>(album_id % 8)]); !s) return s;
      if (auto s = track->bind(12, 30000000 + i); !s) return s;
      if (auto s = track->bind(13, f.id); !s) return s;
      if (auto r = track->execute(); !r) return std::move(r).take_error();
    }
    return tx->commit();
  });
  if (!seeded) {
    std::fprintf(stderr, "seeding: %s\n", seeded.error().c_str());
    return 1;
  }
  std::printf("seeded %d tracks into %s\n", tracks, db_path.c_str());
  return 0;
}
