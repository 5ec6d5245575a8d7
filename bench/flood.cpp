// A page that pipelines requests and never reads the replies, against the
// whole player: how large the process grows, and how long another page waits
// for a trivial command meanwhile.
//
//   bench_flood                        the cases below
//   bench_flood TRACKS REQUESTS        one case
//
// Runs <build>/kavro-player (next to <build>/bench/) with private data and
// runtime directories and a library of TRACKS rows written straight into
// its database, then sends REQUESTS "library_all_tracks" on one WebSocket
// without reading, and meanwhile times 100 "player_is_playing" round trips on
// a second one. Prints the size of one reply, the peak resident size and the
// round-trip percentiles.
//
// Cases: small replies (500 tracks, 2,000 requests) and replies of about
// 3 MB (5,000 tracks, 1,000 requests).
//
// Goals: RSS growth under 300 MB; the other page's p99 under 100 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/player_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  int tracks;
  int requests;
};

void run_case(const Case& c) {
  bench::PlayerWithLibrary p("flood", c.tracks);
  size_t reply_bytes = 0;
  {
    bench::Page probe(p.port(), p.token());
    probe.send(R"({"id":0,"cmd":"library_all_tracks"})");
    reply_bytes = probe.read_text().size();
  }
  const long rss_start = p.player->rss_kb();

  bench::Page flood(p.port(), p.token());
  bench::Page other(p.port(), p.token());
  std::atomic<bool> done{false};
  std::atomic<long> peak{rss_start};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), p.player->rss_kb());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The writes end when the player stops reading and the socket buffers are
  // full; they go on from their own thread meanwhile.
  std::thread sender([&] {
    try {
      for (int id = 1; id <= c.requests; ++id) {
        flood.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"library_all_tracks"})");
      }
    } catch (const std::exception&) {
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::vector<double> ms;
  for (int i = 1; i <= 100; ++i) {
    const auto t0 = Clock::now();
    other.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"player_is_playing"})");
    other.reply_to(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  done = true;
  sampler.join();
  std::sort(ms.begin(), ms.end());
  std::printf("library of %d tracks (one reply %.2f MB), %d unread library_all_tracks requests\n",
              c.tracks, static_cast<double>(reply_bytes) / (1 << 20), c.requests);
  std::printf("  RSS at start %.1f MB, peak %.1f MB, growth %.1f MB (goal < 300 MB)\n",
              rss_start / 1024.0, peak.load() / 1024.0, (peak.load() - rss_start) / 1024.0);
  std::printf(
      "  other page's player_is_playing: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal < 100 ms)\n",
      ms[ms.size() / 2], ms[ms.size() * 99 / 100 - 1], ms.back());
  p.player->stop();
  flood.ws.next_layer().close();
  sender.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    run_case({std::atoi(argv[1]), std::atoi(argv[2])});
    return 0;
  }
  for (const Case& c : {Case{500, 2000}, Case{5000, 1000}}) run_case(c);
  return 0;
}
