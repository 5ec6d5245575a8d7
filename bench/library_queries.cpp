// Library view queries on a large library: every track, every album, every
// artist, and one album's tracks, each with its rows built.
//
//   bench_library_queries [iterations]     (default 30 per query)
//
// The library (100,000 tracks in 8,000 albums by 800 artists, half of the
// albums with a picture) is written with plain SQL from a fixed seed into a
// fresh database under $KAVRO_BENCH_DIR (default /tmp/kavro-bench) and
// removed afterwards. Times are wall-clock per call; p50 and p95 over the
// iterations, after one untimed call that warms SQLite's cache; "cpu" is the
// calling thread's CPU time, which a busy machine disturbs less than wall time.
//
// Goals: all tracks <= 150 ms including row building, albums <= 50 ms.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/library/library_db.hpp"

namespace {

namespace fs = std::filesystem;
using kavro::library::LibraryDb;
using kavro::library::sqlite::Connection;

constexpr int kTracks = 100'000, kAlbums = 8'000, kArtists = 800;

fs::path bench_root() {
  const char* env = std::getenv("KAVRO_BENCH_DIR");
  return fs::path(env && *env ? env : "/tmp/kavro-bench");
}

bool check(const kavro::Status& s, const char* what) {
  if (!s) std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
  return s.ok();
}

bool seed(Connection& c) {
  std::mt19937_64 rng(20240611);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  static const char* kGenres[] = {"Rock", "Jazz", "Folk", "Classical", "Electronic", nullptr};
  static const char* kFormats[] = {"flac", "alac", "aac ", ".mp3", "ec-3", "opus"};

  if (!check(c.exec("BEGIN"), "begin")) return false;
  {
    auto album = c.prepare("INSERT INTO albums (id, title, artist, year) VALUES (?1, ?2, ?3, ?4)");
    auto art = c.prepare("INSERT INTO artwork (album_id, blob) VALUES (?1, ?2)");
    if (!album || !art) return false;
    const std::vector<uint8_t> picture(20'000, 0x5a);
    for (int a = 1; a <= kAlbums; ++a) {
      const int artist = (a - 1) % kArtists;
      if (!check(album->bind(1, a), "bind") ||
          !check(album->bind(2, "Album " + std::to_string(a)), "bind") ||
          !check(album->bind(3, "Artist " + std::to_string(artist)), "bind") ||
          !check(album->bind(4, 1960 + pick(60)), "bind") || !album->execute()) {
        return false;
      }
      if (a % 2 == 0) {
        if (!check(art->bind(1, a), "bind") || !check(art->bind_blob(2, picture), "bind") ||
            !art->execute()) {
          return false;
        }
      }
    }
  }
  {
    auto track = c.prepare(
        "INSERT INTO tracks (path, mtime, title, artist, album_id, track_no, duration, sr, bits, "
        "ch, size, added_at, format_id, genre, rg_track_gain, rg_track_peak, play_count, rating) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
    if (!track) return false;
    for (int t = 0; t < kTracks; ++t) {
      // 12 or 13 tracks per album, numbered from 1.
      const int album = t % kAlbums + 1;
      const int number = t / kAlbums + 1;
      const int artist = (album - 1) % kArtists;
      const std::string path = "/music/Artist " + std::to_string(artist) + "/Album " +
                               std::to_string(album) + "/" + std::to_string(number) + " Song " +
                               std::to_string(t) + ".flac";
      const char* genre = kGenres[pick(6)];
      const bool ok =
          track->bind(1, path).ok() && track->bind(2, 1'600'000'000 + pick(100'000'000)).ok() &&
          track->bind(3, "Song " + std::to_string(t)).ok() &&
          track->bind(4, "Artist " + std::to_string(artist)).ok() && track->bind(5, album).ok() &&
          track->bind(6, number).ok() && track->bind(7, 120.0 + pick(300)).ok() &&
          track->bind(8, pick(4) == 0 ? 96000 : 44100).ok() &&
          track->bind(9, 16 + 8 * pick(2)).ok() && track->bind(10, pick(20) == 0 ? 6 : 2).ok() &&
          track->bind(11, 5'000'000 + pick(50'000'000)).ok() &&
          track->bind(12, 1'600'000'000 + t).ok() && track->bind(13, kFormats[pick(6)]).ok() &&
          (genre ? track->bind(14, genre) : track->bind_null(14)).ok() &&
          track->bind(15, -12.0 + pick(100) / 10.0).ok() &&
          track->bind(16, 0.5 + pick(50) / 100.0).ok() && track->bind(17, pick(30)).ok() &&
          track->bind(18, pick(6)).ok();
      if (!ok || !track->execute()) return false;
    }
  }
  return check(c.exec("COMMIT"), "commit");
}

struct Percentiles {
  double p50, p95, cpu_p50;
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Percentiles measure(int iterations, const std::function<size_t()>& call, size_t* rows) {
  *rows = call();  // warms the cache, and says how much each call returns
  std::vector<double> wall, cpu;
  for (int i = 0; i < iterations; ++i) {
    const double c0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    (void)call();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(thread_cpu_ms() - c0);
  }
  const auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(wall, 0.50), at(wall, 0.95), at(cpu, 0.50)};
}

template <class R>
size_t count_or_die(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().c_str());
    std::exit(1);
  }
  return r->size();
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const fs::path dir = bench_root() / ("queries-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto opened = LibraryDb::open((dir / "library.db").string());
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    return 1;
  }
  LibraryDb& db = **opened;
  if (!db.with_conn(seed)) return 1;

  struct Query {
    const char* name;
    double goal_ms;  // 0: none
    std::function<size_t()> call;
  };
  const std::vector<Query> queries = {
      {"all tracks", 150, [&] { return count_or_die(db.all_tracks(), "all_tracks"); }},
      {"all tracks + JSON", 0,
       [&] {
         auto rows = db.all_tracks();
         const size_t n = count_or_die(rows, "all_tracks");
         return nlohmann::ordered_json(*rows).dump().empty() ? 0 : n;
       }},
      {"albums", 50, [&] { return count_or_die(db.albums(), "albums"); }},
      {"artists", 0, [&] { return count_or_die(db.artists(), "artists"); }},
      {"one album's tracks", 0,
       [&] { return count_or_die(db.tracks_for_album(kAlbums / 2), "tracks_for_album"); }},
  };

  std::printf("%d tracks, %d albums, %d artists; %d calls each\n\n", kTracks, kAlbums, kArtists,
              iterations);
  std::printf("%-20s %8s %10s %10s %10s %14s\n", "query", "rows", "p50 ms", "p95 ms", "cpu p50",
              "goal, headroom");
  for (const Query& q : queries) {
    size_t rows = 0;
    const Percentiles p = measure(iterations, q.call, &rows);
    if (q.goal_ms > 0) {
      std::printf("%-20s %8zu %10.2f %10.2f %10.2f %7.0f ms %5.2fx\n", q.name, rows, p.p50, p.p95,
                  p.cpu_p50, q.goal_ms, q.goal_ms / p.p95);
    } else {
      std::printf("%-20s %8zu %10.2f %10.2f %10.2f %14s\n", q.name, rows, p.p50, p.p95, p.cpu_p50,
                  "-");
    }
  }
  opened->reset();
  fs::remove_all(dir);
  return 0;
}
