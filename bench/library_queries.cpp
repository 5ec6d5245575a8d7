// Library views on a large library, each measured as the page gets it: the
// request goes through the command dispatcher (arguments read, the library
// called, the reply built as JSON) and the reply is written out as the
// bridge writes it.
//
//   bench_library_queries [iterations] [label]   (default 30 per query; only the views
//                                                 whose label holds `label`)
//
// The library (100,000 tracks in 8,000 albums by 800 artists, half of the
// albums with a picture, 300,000 plays over three years) is written with
// plain SQL from a fixed seed into a fresh database under $KAVRO_BENCH_DIR
// (default /tmp/kavro-bench) and removed afterwards. Times are wall-clock per
// call; p50 and p95 over the iterations, after one untimed call that warms
// SQLite's cache; "cpu" is the process's CPU time (the dispatcher runs the
// command on its main-loop thread), which a busy machine disturbs less than
// wall time; "bytes" is the size of the reply.
//
// The whole-library lists are served by the library commands' own table when
// it is linked in; otherwise a table of this file calls the same library
// function and encodes its rows the same way.
//
// Goals: all tracks <= 150 ms, recent tracks and recently played <= 20 ms, each dashboard
// <= 50 ms, a history page <= 5 ms; albums <= 50 ms.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/bridge_server.hpp"
#include "src/app/app_handle.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/runtime.hpp"
#include "src/app/track_rows_text.hpp"
#include "src/library/library_db.hpp"

namespace {

namespace fs = std::filesystem;
using kavro::library::LibraryDb;
using kavro::library::sqlite::Connection;

constexpr int kTracks = 100'000, kAlbums = 8'000, kArtists = 800, kPlays = 300'000;
constexpr int64_t kHistorySpan = 3 * 365 * 86'400;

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
  {
    // Plays spread evenly over three years (about 270 a day, 23,000 in the
    // statistics' 84 days), four in five of them in a favourite tenth of the
    // library; about one in three has its listened seconds.
    auto play = c.prepare(
        "INSERT INTO play_history (track_id, played_at, listened_seconds) VALUES (?1, ?2, ?3)");
    if (!play) return false;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int64_t now = kavro::library::unix_now_secs();
    // Recorded as they happen: in the order of their times.
    std::vector<int64_t> times(kPlays);
    for (auto& at : times) at = now - 3600 - static_cast<int64_t>(unit(rng) * kHistorySpan);
    std::sort(times.begin(), times.end());
    for (const int64_t at : times) {
      const int track = pick(5) == 0 ? 1 + pick(kTracks) : 1 + pick(kTracks / 10);
      const bool ok = play->bind(1, track).ok() && play->bind(2, at).ok() &&
                      (pick(3) == 0 ? play->bind(3, 30.0 + pick(300)) : play->bind_null(3)).ok();
      if (!ok || !play->execute()) return false;
    }
  }
  return check(c.exec("COMMIT"), "commit");
}

struct Percentiles {
  double p50, p95, cpu_p50;
};

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Percentiles measure(int iterations, const std::function<size_t()>& call, size_t* rows) {
  *rows = call();  // warms the cache, and says how much each call returns
  std::vector<double> wall, cpu;
  for (int i = 0; i < iterations; ++i) {
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    (void)call();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(process_cpu_ms() - c0);
  }
  const auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(wall, 0.50), at(wall, 0.95), at(cpu, 0.50)};
}

// The whole-library lists as their commands serve them.
kavro::Result<std::vector<kavro::library::TrackRow>> all_tracks(std::shared_ptr<LibraryDb> db) {
  return db->all_tracks();
}
kavro::Result<std::vector<kavro::library::AlbumRow>> albums(std::shared_ptr<LibraryDb> db) {
  return db->albums();
}
kavro::Result<std::vector<kavro::library::ArtistRow>> artists(std::shared_ptr<LibraryDb> db) {
  return db->artists();
}

std::span<const kavro::app::CommandDef> list_commands() {
  using kavro::app::command;
  using kavro::app::CommandMode;
  using kavro::app::State;
  static const kavro::app::CommandDef table[] = {
      command<&all_tracks>("library_all_tracks", CommandMode::Sync, State<LibraryDb>{"db"}),
      command<&albums>("library_albums", CommandMode::Sync, State<LibraryDb>{"db"}),
      command<&artists>("library_artists", CommandMode::Sync, State<LibraryDb>{"db"}),
  };
  return table;
}

// The dispatcher with its main loop on a thread of its own, as in the app.
class Commands {
 public:
  Commands() : runtime_(kavro::app::Runtime::Options{}), app_(runtime_, [] {}), dispatcher_(app_) {
    for (auto table : kavro::app::commands::all_command_tables()) (void)dispatcher_.add(table);
    std::vector<kavro::app::CommandDef> missing;
    for (const auto& def : list_commands()) {
      if (!dispatcher_.has(def.name)) missing.push_back(def);
    }
    if (!missing.empty()) {
      local_ = std::move(missing);
      (void)dispatcher_.add(local_);
    }
    thread_ = std::thread([this] { runtime_.run_main(); });
  }
  ~Commands() {
    runtime_.stop_main();
    thread_.join();
  }

  kavro::app::AppHandle& app() { return app_; }
  const std::vector<kavro::app::CommandDef>& local() const { return local_; }

  // The reply as the bridge writes it; exits on an error.
  std::string call(const std::string& name, const kavro::app::json& args) {
    std::promise<kavro::app::CommandReply> promise;
    auto reply = promise.get_future();
    kavro::app::CommandRequest request{name, args,
                                       kavro::app::Responder([&](kavro::app::CommandReply r) {
                                         promise.set_value(std::move(r));
                                       })};
    if (!dispatcher_.dispatch_command(request)) {
      std::fprintf(stderr, "%s is not registered\n", name.c_str());
      std::exit(1);
    }
    auto r = reply.get();
    if (!r) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.error().c_str());
      std::exit(1);
    }
    if (auto* text = std::get_if<kavro::app::RawJson>(&r.value())) return text->joined();
    return kavro::shell::bridge_json_text(std::get<kavro::app::json>(r.value()));
  }

  // The size of the reply; its memory goes back to the command once "sent",
  // as the bridge hands it back.
  size_t call_size(const std::string& name, const kavro::app::json& args) {
    std::promise<kavro::app::CommandReply> promise;
    auto reply = promise.get_future();
    kavro::app::CommandRequest request{name, args,
                                       kavro::app::Responder([&](kavro::app::CommandReply r) {
                                         promise.set_value(std::move(r));
                                       })};
    if (!dispatcher_.dispatch_command(request)) {
      std::fprintf(stderr, "%s is not registered\n", name.c_str());
      std::exit(1);
    }
    auto r = reply.get();
    if (!r) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.error().c_str());
      std::exit(1);
    }
    if (auto* text = std::get_if<kavro::app::RawJson>(&r.value())) {
      const size_t n = text->size();
      if (text->recycle) text->recycle(std::move(text->text));
      return n;
    }
    return kavro::shell::bridge_json_text(std::get<kavro::app::json>(r.value())).size();
  }

 private:
  kavro::app::Runtime runtime_;
  kavro::app::AppHandle app_;
  kavro::app::Dispatcher dispatcher_;
  std::vector<kavro::app::CommandDef> local_;
  std::thread thread_;
};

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

  Commands commands;
  (void)commands.app().state().manage(*opened);
  for (const auto& def : commands.local()) {
    std::printf(
        "%s: not registered in this build; measured through a stand-in command that "
        "calls the same library function\n",
        std::string(def.name).c_str());
  }

  // The history page of the front end's second page: a cursor into last week.
  const std::string first_page = commands.call("library_play_history", {{"limit", 60u}});
  const auto page = kavro::app::json::parse(first_page);
  const kavro::app::json next_page = {{"beforePlayedAt", page["nextBeforePlayedAt"]},
                                      {"beforeHistoryId", page["nextBeforeHistoryId"]},
                                      {"limit", 60u}};
  struct Query {
    const char* label;
    std::string command;
    kavro::app::json args;
    double goal_ms;
  };
  const std::vector<Query> queries = {
      {"all tracks", "library_all_tracks", kavro::app::json::object(), 150},
      {"albums", "library_albums", kavro::app::json::object(), 50},
      {"artists", "library_artists", kavro::app::json::object(), 0},
      {"recent tracks", "library_recent_tracks", kavro::app::json::object(), 20},
      {"recently played", "library_recently_played", kavro::app::json::object(), 20},
      {"home stats", "library_home_stats", {{"tzOffsetMinutes", 60}}, 50},
      {"stats overview", "library_stats_overview", {{"tzOffsetMinutes", 60}}, 50},
      {"history page", "library_play_history", {{"limit", 60u}}, 5},
      {"history next page", "library_play_history", next_page, 5},
  };

  std::printf("%d tracks, %d albums, %d artists, %d plays; %d calls each\n\n", kTracks, kAlbums,
              kArtists, kPlays, iterations);
  std::printf("%-18s %11s %10s %10s %10s %14s\n", "command", "bytes", "p50 ms", "p95 ms", "cpu p50",
              "goal, headroom");
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Query& q : queries) {
    if (std::string_view(q.label).find(only) == std::string_view::npos) continue;
    size_t bytes = 0;
    const Percentiles p = measure(
        iterations, [&] { return commands.call_size(q.command, q.args); }, &bytes);
    if (q.goal_ms > 0) {
      std::printf("%-18s %11zu %10.2f %10.2f %10.2f %7.0f ms %5.2fx\n", q.label, bytes, p.p50,
                  p.p95, p.cpu_p50, q.goal_ms, q.goal_ms / p.p95);
    } else {
      std::printf("%-18s %11zu %10.2f %10.2f %10.2f %14s\n", q.label, bytes, p.p50, p.p95,
                  p.cpu_p50, "-");
    }
  }
  // Where the whole-library reply's time goes: the library call and writing
  // the rows as text, as the command does; beside it the way by a JSON value
  // (building it, writing it as the bridge would, nlohmann's own dump).
  if (std::string_view("all tracks").find(only) != std::string_view::npos) {
    std::vector<double> rows_ms, rows_text_ms, json_ms, text_ms, dump_ms;
    for (int i = 0; i < iterations; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      const auto lap = [&] {
        const auto t1 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        t0 = t1;
        return ms;
      };
      auto rows = db.all_tracks();
      if (!rows) return 1;
      rows_ms.push_back(lap());
      // The rows written straight to text, as the command replies them.
      (void)kavro::app::track_rows_text(*rows).text.size();
      rows_text_ms.push_back(lap());
      const kavro::app::json reply = kavro::app::encode(*rows);
      json_ms.push_back(lap());
      (void)kavro::shell::bridge_json_text(reply).size();
      text_ms.push_back(lap());
      // nlohmann's own writer on the same value, which the bridge's writer
      // matches byte for byte, for comparison.
      (void)reply.dump(-1, ' ', false, kavro::app::json::error_handler_t::replace).size();
      dump_ms.push_back(lap());
    }
    const auto p50 = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf(
        "\nall tracks, p50 by step: library %.2f ms, rows written as text %.2f ms; "
        "by way of a JSON value: JSON value %.2f ms, "
        "written out %.2f ms (nlohmann's dump: %.2f ms)\n",
        p50(rows_ms), p50(rows_text_ms), p50(json_ms), p50(text_ms), p50(dump_ms));
  }
  opened->reset();
  fs::remove_all(dir);
  return 0;
}
