// Round trips of a trivial command over the command bridge on loopback: a
// WebSocket client sends {id, cmd, args} and waits for the reply, as a page
// does for its 100 ms meter poll.
//
//   bench_bridge [round trips]     (default 20000 per command)
//
// Both paths a command can take are measured: a synchronous command (network
// thread -> main loop -> network thread) and an asynchronous one (through the
// task runtime). Times are wall-clock per round trip after 500 untimed ones.
//
// Goal: p99 <= 2 ms for the synchronous command.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/shell/bridge_secret.hpp"
#include "platform/shell/bridge_server.hpp"
#include "src/app/bridge_routing.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/runtime.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using kavro::app::CommandDef;
using kavro::app::CommandMode;

bool ping() { return true; }

const CommandDef kBenchCommands[] = {
    kavro::app::command<&ping>("bench_ping", CommandMode::Sync),
    kavro::app::command<&ping>("bench_ping_async", CommandMode::Async),
};

struct Percentiles {
  double p50, p99, max;
};

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(0.50), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;

  kavro::app::Runtime runtime;
  kavro::app::AppHandle app(runtime, [] {});
  auto dispatcher = std::make_shared<kavro::app::Dispatcher>(app);
  for (auto table : kavro::app::commands::all_command_tables()) {
    if (!dispatcher->add(table)) return 1;
  }
  if (!dispatcher->add(kBenchCommands)) return 1;
  std::thread main_loop([&] { runtime.run_main(); });

  kavro::shell::BridgeOptions options;
  options.port = 0;
  options.token = *kavro::shell::make_bridge_secret();
  auto server = kavro::shell::BridgeServer::start(
      options, kavro::app::make_bridge_handler(app, dispatcher, kavro::app::AppInfo{}));
  if (!server) {
    std::fprintf(stderr, "bridge: %s\n", server.error().c_str());
    return 1;
  }

  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), (*server)->port()));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string((*server)->port()), "/ipc?token=" + options.token);
  ws.text(true);

  std::printf("bridge round trips on loopback, %d per command\n", rounds);
  std::printf("%-18s %10s %10s %10s %14s\n", "command", "p50 ms", "p99 ms", "max ms",
              "goal, headroom");
  int64_t id = 0;
  int failures = 0;
  for (const char* cmd : {"bench_ping", "bench_ping_async"}) {
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(rounds));
    for (int i = -500; i < rounds; ++i) {
      const std::string request =
          "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"" + cmd + "\",\"args\":{}}";
      beast::flat_buffer reply;
      const auto t0 = std::chrono::steady_clock::now();
      ws.write(net::buffer(request));
      ws.read(reply);
      const auto t1 = std::chrono::steady_clock::now();
      if (i >= 0) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const Percentiles p = percentiles(ms);
    if (std::string(cmd) == "bench_ping") {
      const double goal = 2.0;
      std::printf("%-18s %10.3f %10.3f %10.3f %8.1f, %.1fx%s\n", cmd, p.p50, p.p99, p.max, goal,
                  goal / p.p99, p.p99 <= goal ? "" : "  OVER GOAL");
      if (p.p99 > goal) ++failures;
    } else {
      std::printf("%-18s %10.3f %10.3f %10.3f\n", cmd, p.p50, p.p99, p.max);
    }
  }

  ws.close(websocket::close_code::normal);
  (*server)->shutdown();
  runtime.stop_main();
  main_loop.join();
  return failures == 0 ? 0 : 1;
}
