// Smart playlists on a large library: the playlist listing with 50 smart
// playlists, and one rule of 8 conditions, each measured through the library
// as the commands call it.
//
//   bench_smart_playlists [iterations] [listing|tracks]   (default 20 iterations)
//
// With "listing" or "tracks" only that one call is timed (for profiling it
// alone).
//
// The library (100,000 tracks in 8,000 albums) is written with plain SQL
// from fixed formulas into a fresh database under $KAVRO_BENCH_DIR (default
// /tmp/kavro-bench) and removed afterwards. Times are wall clock per call,
// p50 and p95 after one untimed call, and the p50 of the calling thread's CPU
// time (less disturbed by other work on the machine). Beside the listing, the
// same counts taken one statement per smart playlist are timed as the
// reference, and the listing's two single-scan forms alone: rules evaluated
// in C++ (what the listing uses) and one SQL statement (its fallback).
//
// Goals: listing with 50 smart playlists <= 100 ms; 8 conditions <= 50 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/library/library_db.hpp"
#include "src/library/smart_counts.hpp"

namespace {

namespace fs = std::filesystem;
using kavro::library::LibraryDb;
using kavro::library::SmartRule;
using kavro::library::sqlite::Connection;

// Adjacent literals join into one JSON text, so the commas between nodes must stay inside the
// pieces. At the top level are seven conditions and one group; the group has matchAll false, so
// either of its two conditions is enough. Track 14 of the seeded library passes: "Song 14" by
// Artist 14, album 15 from 2005, rating 2, 44100 Hz, a .flac path, 302 seconds and 12 plays.
constexpr std::string_view kEightConditions =
    R"({"matchAll":true,"sort":"artist","nodes":[)"
    R"({"kind":"condition","field":"title","op":"contains","text":"Song 1"},)"
    R"({"kind":"condition","field":"artist","op":"notContains","text":"Artist 7"},)"
    R"({"kind":"condition","field":"year","op":"between","num":1965,"num2":2010},)"
    R"({"kind":"condition","field":"rating","op":"greaterThan","num":1},)"
    R"({"kind":"condition","field":"sampleRate","op":"is","num":44100},)"
    R"({"kind":"condition","field":"format","op":"is","text":"flac"},)"
    R"({"kind":"condition","field":"duration","op":"lessThan","num":400},)"
    R"({"kind":"group","matchAll":false,"conditions":[{"field":"favorite","op":"is","num":1},)"
    R"({"field":"playCount","op":"greaterThan","num":3}]}]})";

// Gives the rule for playlist i, cycling through six kinds so that a listing mixes cheap and
// costly conditions. Over 50 playlists the first two kinds come up nine times and the others
// eight. The doubled braces are fmt's escape for a literal brace; the single {} takes the
// argument.
std::string rule_for(int i) {
  switch (i % 6) {
    case 0:
      return fmt::format(
          R"({{"matchAll":true,"nodes":[{{"kind":"condition","field":"rating","op":"is","num":{}}}]}})",
          i % 6);
    case 1:
      // The only kind with a limit, which grows with i: 101 for i = 1, 107 for i = 7.
      return fmt::format(
          R"({{"matchAll":true,"limit":{},"nodes":[{{"kind":"condition","field":"genre","op":"is","text":"Jazz"}}]}})",
          100 + i);
    case 2:
      // matchAll is false, so either condition is enough: i = 8 takes artists containing "Artist
      // 8" or years after 1998.
      return fmt::format(
          R"({{"matchAll":false,"nodes":[{{"kind":"condition","field":"artist","op":"contains","text":"Artist {}"}},{{"kind":"condition","field":"year","op":"greaterThan","num":{}}}]}})",
          i, 1990 + i % 20);
    case 3:
      // The window is 7 + i days, so 10 days for i = 3 and 52 for i = 45.
      return fmt::format(
          R"({{"matchAll":true,"nodes":[{{"kind":"condition","field":"lastPlayedAt","op":"inLastDays","num":{}}}]}})",
          7 + i);
    case 4:
      // Returned without fmt, since the braces in this text are single and would be read as
      // placeholders.
      return std::string(kEightConditions);
    default:
      return fmt::format(
          R"({{"matchAll":true,"nodes":[{{"kind":"condition","field":"format","op":"isNot","text":"flac"}},{{"kind":"condition","field":"title","op":"contains","text":"{}"}}]}})",
          i);
  }
}

// Wall time, and the CPU time of this thread, which other processes on a
// busy machine disturb far less.
struct Stats {
  // All in milliseconds. Wall and CPU times are sorted separately, so p50 and cpu50 may come from
  // different iterations.
  double p50, p95, cpu50;
};

// Counts the calling thread only: work a measured call hands to another thread shows up in its
// wall time but not here.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The first call is left untimed so that caches are filled before the samples start. iterations
// must be at least 1, because the percentiles index into the samples; main clamps it.
Stats measure(int iterations, const std::function<void()>& f) {
  f();
  std::vector<double> ms, cpu;
  for (int i = 0; i < iterations; ++i) {
    // The CPU clock is read outside the wall clock's span, so the CPU figure also takes in the
    // clock reads and the push_back, a cost that is small beside calls lasting milliseconds.
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  // With the default 20 samples p50 is index 10, the upper of the two middle values, and p95 is
  // index 19, the slowest call; from 21 samples on p95 can leave the slowest out.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)],
          cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  // The mode is taken from argv[2] only, so a count has to come before "listing" or "tracks".
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const char* env = std::getenv("KAVRO_BENCH_DIR");
  const fs::path dir = fs::path(env && *env ? env : "/tmp/kavro-bench") / "smart-playlists";
  // Clears what an interrupted run may have left, so the fixed ids are inserted into an empty
  // database. Only this subfolder goes; other benchmark trees under the same base stay.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened = LibraryDb::open((dir / "library.db").string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  auto db = *opened;
  const auto seeded = db->with_conn([](Connection& c) {
    // Every column is a function of the row number i, so each run measures the same data. With
    // 100,000 tracks over 8,000 albums, an album has 12 or 13. Nulls are mixed in: artist for
    // every ninth track, last_played_at for every third and genre for every fourth. Since both
    // genre and sample rate depend on i % 4, the 25,000 Jazz tracks are exactly the 96000 Hz ones.
    // Changing a formula changes how many rows the rules match, and so the timings.
    return c.exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
        "INSERT INTO albums (id, title, artist, year) "
        "SELECT i, 'Album ' || i, 'Artist ' || (i % 800), 1960 + (i * 7) % 60 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO tracks (id, path, mtime, title, artist, album_id, duration, sr, bits, ch, "
        "rating, "
        "favorite, play_count, last_played_at, added_at, genre) "
        "SELECT i, '/music/Artist ' || (i % 800) || '/Song ' || i || CASE i % 5 WHEN 0 THEN '.mp3' "
        "WHEN 1 THEN '.FLAC' ELSE '.flac' END, 1600000000 + i, 'Song ' || i, "
        "CASE WHEN i % 9 = 0 THEN NULL ELSE 'Artist ' || (i % 800) END, i % 8000 + 1, 120 + (i * "
        "13) % 300, "
        "CASE WHEN i % 4 = 0 THEN 96000 ELSE 44100 END, 16, 2, (i * 7) % 6, i % 11 = 0, (i * 3) % "
        "30, "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE 1700000000 - (i * 37) % 5000000 END, 1600000000 + i, "
        "CASE i % 4 WHEN 0 THEN 'Jazz' WHEN 1 THEN 'Rock' WHEN 2 THEN NULL ELSE 'Folk' END FROM n;"
        "COMMIT;");
  });
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().c_str());
    return 1;
  }
  for (int i = 0; i < 50; ++i) {
    auto p = db->create_smart_playlist(fmt::format("Smart {}", i), rule_for(i));
    if (!p) {
      std::fprintf(stderr, "create: %s\n", p.error().c_str());
      return 1;
    }
  }
  // The 51st smart playlist, which is why the listing's label says 51. It is also the one whose
  // tracks are fetched below, while the parsed rule serves the count alone.
  auto eight = db->create_smart_playlist("Eight", std::string(kEightConditions));
  const auto rule = SmartRule::from_json(kEightConditions);

  // Filled by the last call of each measurement and printed with the times, so a run that matched
  // an unexpected number of rows can be noticed.
  size_t listed = 0, selected = 0;
  // Checked before the listing is timed, so a profile of this mode holds no listing work beyond
  // the setup.
  if (argc > 2 && std::string_view(argv[2]) == "tracks") {
    const Stats t = measure(iterations, [&] { selected = db->playlist_tracks(eight->id)->size(); });
    std::printf("8-condition rule, tracks  p50 %8.2f ms  cpu %8.2f ms (%zu)\n", t.p50, t.cpu50,
                selected);
    db.reset();
    fs::remove_all(dir);
    return 0;
  }
  const Stats listing = measure(iterations, [&] { listed = db->playlists()->size(); });
  if (argc > 2 && std::string_view(argv[2]) == "listing") {
    std::printf("playlist listing, 51 smart playlists   p50 %8.2f ms  p95 %8.2f ms  (%zu rows)\n",
                listing.p50, listing.p95, listed);
    db.reset();
    fs::remove_all(dir);
    return 0;
  }
  // Parsed once, outside the timed calls, so the two single-scan figures below hold counting but
  // no JSON parsing.
  std::vector<SmartRule> rules;
  for (int i = 0; i < 50; ++i) rules.push_back(*SmartRule::from_json(rule_for(i)));
  // 1'700'000'000 is the value the seed counts last_played_at down from, by less than 58 days, so
  // rules on recent plays have tracks to find whatever the date of the run.
  const Stats native = measure(iterations, [&] {
    db->with_conn([&](Connection& c) {
      (void)kavro::library::count_rules_natively(c, rules, 1'700'000'000);
    });
  });
  const Stats in_sql = measure(iterations, [&] {
    db->with_conn(
        [&](Connection& c) { (void)kavro::library::count_rules_in_sql(c, rules, 1'700'000'000); });
  });
  const Stats one_by_one = measure(iterations, [&] {
    db->with_conn([&](Connection& c) {
      // Unlike the two measurements above, this one parses each rule inside the timed call.
      for (int i = 0; i < 50; ++i) {
        (void)LibraryDb::smart_count(c, *SmartRule::from_json(rule_for(i)), 1'700'000'000);
      }
    });
  });
  const Stats tracks =
      measure(iterations, [&] { selected = db->playlist_tracks(eight->id)->size(); });
  // Same rule as the tracks measurement, but only counted; the gap between the two is roughly what
  // fetching and building the rows costs.
  const Stats count = measure(iterations, [&] {
    db->with_conn([&](Connection& c) { (void)LibraryDb::smart_count(c, *rule, 1'700'000'000); });
  });
  // A rule without nodes has nothing to filter by, which gives the floor to compare the other
  // counts with.
  const auto all = SmartRule::from_json(R"({"matchAll":true})");
  const Stats base = measure(iterations, [&] {
    db->with_conn([&](Connection& c) { (void)LibraryDb::smart_count(c, *all, 1'700'000'000); });
  });
  // Median count time for each of the six kinds, in the order of rule_for's cases; the printf
  // below relies on there being six.
  std::vector<double> per_kind;
  for (int k = 0; k < 6; ++k) {
    const auto r = SmartRule::from_json(rule_for(k == 0 ? 6 : k));
    per_kind.push_back(
        measure(iterations, [&] {
          db->with_conn([&](Connection& c) { (void)LibraryDb::smart_count(c, *r, 1'700'000'000); });
        }).p50);
  }
  std::printf("count without conditions               p50 %8.2f ms\n", base.p50);
  std::printf("count per rule kind (ms): %.2f %.2f %.2f %.2f %.2f %.2f\n", per_kind[0], per_kind[1],
              per_kind[2], per_kind[3], per_kind[4], per_kind[5]);
  std::printf(
      "playlist listing, 51 smart playlists   p50 %8.2f ms  p95 %8.2f ms  cpu %8.2f ms  (%zu "
      "rows)\n",
      listing.p50, listing.p95, listing.cpu50, listed);
  // A ratio below 1 means the whole listing is quicker than the separate counts: 20 ms against 80
  // ms prints 0.25.
  std::printf("  the same counts one by one (reference) p50 %8.2f ms  ratio %.2f\n", one_by_one.p50,
              listing.p50 / one_by_one.p50);
  std::printf("  50 rules counted in C++ in one scan    p50 %8.2f ms  cpu %8.2f ms\n", native.p50,
              native.cpu50);
  std::printf("  50 rules counted by one SQL statement  p50 %8.2f ms  cpu %8.2f ms\n", in_sql.p50,
              in_sql.cpu50);
  std::printf(
      "8-condition rule, tracks               p50 %8.2f ms  p95 %8.2f ms  cpu %8.2f ms  (%zu "
      "tracks)\n",
      tracks.p50, tracks.p95, tracks.cpu50, selected);
  std::printf("8-condition rule, count                p50 %8.2f ms  p95 %8.2f ms  cpu %8.2f ms\n",
              count.p50, count.p95, count.cpu50);
  db.reset();
  fs::remove_all(dir);
  return 0;
}
