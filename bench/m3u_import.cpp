// A large M3U import against the whole player: how long the import of a
// list of ENTRIES paths takes, and how long another page waits for
// "player_pause" meanwhile.
//
//   bench_m3u_import [ENTRIES]        (default 20000)
//
// Runs <build>/kavro-player with a library of ENTRIES tracks written straight
// into its database and a list naming every one of them, sends
// "playlist_import_m3u" on one page and, until its reply comes, "player_pause"
// on another, one after the other with 5 ms between them. Prints the import's
// time and the pause round trips' percentiles and worst.
//
// Goal: no "player_pause" waits more than 100 ms behind the import.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/player_process.hpp"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  bench::PlayerWithLibrary p("m3u", entries);
  const auto list = p.home / "big.m3u";
  {
    std::ofstream out(list);
    out << "#EXTM3U\n";
    for (int i = 1; i <= entries; ++i) {
      out << "#EXTINF:241,Track number " << i << "\n" << bench::track_path(i) << "\n";
    }
  }

  bench::Page importer(p.port(), p.token());
  bench::Page other(p.port(), p.token());
  std::atomic<bool> imported{false};
  nlohmann::json reply;
  const auto t0 = Clock::now();
  double import_ms = 0;
  std::thread import([&] {
    importer.send(
        nlohmann::json(
            {{"id", 1}, {"cmd", "playlist_import_m3u"}, {"args", {{"path", list.string()}}}})
            .dump());
    reply = importer.reply_to(1);
    import_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    imported = true;
  });
  std::vector<double> ms;
  for (int id = 1; !imported.load(); ++id) {
    const auto sent = Clock::now();
    other.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"player_pause"})");
    other.reply_to(id);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  import.join();
  const bool ok = reply.value("ok", false);
  std::printf("import of %d entries: %.0f ms (%s, %s added)\n", entries, import_ms,
              ok ? "ok" : "failed", ok ? reply["value"]["added"].dump().c_str() : "none");
  if (!ok) std::printf("  %s\n", reply.dump().c_str());
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    std::printf(
        "player_pause meanwhile: %zu round trips, p50 %.2f ms, p99 %.2f ms, worst %.2f ms "
        "(goal < 100 ms)\n",
        ms.size(), ms[ms.size() / 2], ms[std::max<size_t>(ms.size() * 99 / 100, 1) - 1], ms.back());
  }
  return ok ? 0 : 1;
}
