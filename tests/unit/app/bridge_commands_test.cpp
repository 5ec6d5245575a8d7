// The command channel end to end: a WebSocket client against the bridge, the
// routing and the dispatcher with the program's own command tables.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/app/commands/commands.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

using kavro::test::WsTestClient;
using testing::ShellHarness;

// ---- test-only commands ----

std::atomic<int64_t> probe_value{0};
std::atomic<int> probe_calls{0};

void probe_set(int64_t value) {
  probe_calls.fetch_add(1);
  probe_value.store(value);
}

struct Gauge {
  int value = 0;
};
int probe_gauge(std::shared_ptr<Gauge> g) { return g->value; }

std::string probe_ping() { return "pong"; }

// A reply of about 3 MB, written as text as the whole-library reply is.
constexpr size_t kBigReplyBytes = size_t{3} << 20;
std::atomic<int> big_replies{0};
RawJson probe_big() {
  big_replies.fetch_add(1);
  return RawJson{"\"" + std::string(kBigReplyBytes, 'b') + "\"", nullptr};
}

// A long library job: it would take 5 s, unless the test lets it go sooner.
struct LongJob {
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  bool release = false;

  void run() {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= n; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
};
LongJob* long_job = nullptr;

std::string probe_long_job(AppHandle app) {
  app.runtime().run_blocking([] { long_job->run(); });
  return "done";
}

std::span<const CommandDef> probe_commands() {
  static const CommandDef table[] = {
      command<&probe_set>("probe_set", CommandMode::Sync, Arg<int64_t>{"value"}),
      command<&probe_gauge>("probe_gauge", CommandMode::Sync, State<Gauge>{"gauge"}),
      command<&probe_ping>("probe_ping", CommandMode::Sync),
      command<&probe_big>("probe_big", CommandMode::Sync),
      command<&probe_long_job>("probe_long_job", CommandMode::Async, kApp),
  };
  return table;
}

std::vector<std::span<const CommandDef>> tables() {
  auto t = commands::all_command_tables();
  t.push_back(probe_commands());
  return t;
}

TEST(BridgeCommands, BadInputIsRefusedAndChangesNothing) {
  ShellHarness shell(tables());
  probe_value.store(0);
  probe_calls.store(0);
  const std::string port = std::to_string(shell.port());
  const std::string good = "/ipc?token=" + shell.token();
  std::string wrong_token = shell.token();
  wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';

  // Refused before any frame is read.
  struct Refusal {
    const char* what;
    WsTestClient::Options options;
    unsigned status;
  };
  const Refusal refusals[] = {
      {"no token", {"/ipc", "", {}}, 403},
      {"empty token", {"/ipc?token=", "", {}}, 403},
      {"wrong token", {"/ipc?token=" + wrong_token, "", {}}, 403},
      {"token cut short", {"/ipc?token=" + shell.token().substr(1), "", {}}, 403},
      {"token under another name", {"/ipc?t=" + shell.token(), "", {}}, 403},
      {"foreign origin", {good, "", "http://evil.example"}, 403},
      {"origin by another name", {good, "", "http://localhost:" + port}, 403},
      {"host by name", {good, "localhost:" + port, {}}, 403},
      {"rebound host", {good, "attacker.example:" + port, {}}, 403},
      {"another path", {"/socket?token=" + shell.token(), "", {}}, 404},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    WsTestClient page = shell.page(r.options);
    EXPECT_FALSE(page.open());
    EXPECT_EQ(page.refused_status(), r.status);
  }

  // Answered with an error on an open channel.
  struct Frame {
    const char* what;
    std::string text;
    std::string reply;  // exact, or a prefix ending in "*"
  };
  const Frame frames[] = {
      {"not JSON", "{", R"({"id":null,"ok":false,"error":"malformed request: *)"},
      {"not an object", "[1,2]",
       R"({"id":null,"ok":false,"error":"malformed request: expected an object {id, cmd, args}"})"},
      {"nested too deeply",
       R"({"id":2,"cmd":"probe_set","args":{"value":1,"x":)" + std::string(100, '[') +
           std::string(100, ']') + "}}",
       R"({"id":null,"ok":false,"error":"malformed request: nested deeper than 64 levels"})"},
      {"brackets inside a text are no nesting",
       R"({"id":2,"cmd":"probe_sett","args":{"x":")" + std::string(100, '[') + R"("}})",
       R"({"id":2,"ok":false,"error":"Command probe_sett not found"})"},
      {"no id", R"({"cmd":"probe_set","args":{"value":1}})",
       R"({"id":null,"ok":false,"error":"malformed request: \"id\" must be an integer or a string"})"},
      {"no command", R"({"id":3,"args":{}})",
       R"({"id":3,"ok":false,"error":"malformed request: \"cmd\" must be a string"})"},
      {"unknown command", R"({"id":4,"cmd":"probe_sett","args":{"value":1}})",
       R"({"id":4,"ok":false,"error":"Command probe_sett not found"})"},
      {"other case", R"({"id":5,"cmd":"Probe_set","args":{"value":1}})",
       R"({"id":5,"ok":false,"error":"Command Probe_set not found"})"},
      {"missing argument", R"({"id":6,"cmd":"probe_set","args":{}})",
       R"({"id":6,"ok":false,"error":"command probe_set missing required key value"})"},
      {"arguments not an object", R"({"id":7,"cmd":"probe_set","args":[1]})",
       R"({"id":7,"ok":false,"error":"command probe_set missing required key value"})"},
      {"number as text", R"({"id":8,"cmd":"probe_set","args":{"value":"1"}})",
       R"({"id":8,"ok":false,"error":"invalid args `value` for command `probe_set`: invalid type: string \"1\", expected i64"})"},
      {"fraction for an integer", R"({"id":9,"cmd":"probe_set","args":{"value":1.5}})",
       R"({"id":9,"ok":false,"error":"invalid args `value` for command `probe_set`: invalid type: floating point `1.5`, expected i64"})"},
      {"unregistered state", R"({"id":10,"cmd":"probe_gauge","args":{}})",
       R"({"id":10,"ok":false,"error":"state not managed for field `gauge` on command `probe_gauge`. You must call `.manage()` before using this command"})"},
      {"now playing without its rate",
       R"({"id":11,"cmd":"nowplaying_update","args":{"duration":1,"elapsed":0}})",
       R"({"id":11,"ok":false,"error":"command nowplaying_update missing required key rate"})"},
      {"now playing with a number as title",
       R"({"id":12,"cmd":"nowplaying_update","args":{"title":5,"duration":1,"elapsed":0,"rate":1}})",
       R"({"id":12,"ok":false,"error":"invalid args `title` for command `nowplaying_update`: invalid type: integer `5`, expected a string"})"},
      {"now playing with a duration as text",
       R"({"id":13,"cmd":"nowplaying_update","args":{"duration":"215","elapsed":0,"rate":1}})",
       R"({"id":13,"ok":false,"error":"invalid args `duration` for command `nowplaying_update`: invalid type: string \"215\", expected f64"})"},
  };
  WsTestClient page = shell.page();
  ASSERT_TRUE(page.open());
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    ASSERT_TRUE(page.send_text(f.text));
    auto reply = page.read_text();
    ASSERT_TRUE(reply);
    if (f.reply.back() == '*') {
      EXPECT_EQ(reply->rfind(f.reply.substr(0, f.reply.size() - 1), 0), 0u) << *reply;
    } else {
      EXPECT_EQ(*reply, f.reply);
    }
  }

  // A binary frame ends the connection ("unsupported data").
  ASSERT_TRUE(page.send_binary(R"({"id":14,"cmd":"probe_set","args":{"value":1}})"));
  EXPECT_FALSE(page.read_text());
  EXPECT_EQ(page.close_reason().code, boost::beast::websocket::close_code::unknown_data);

  EXPECT_EQ(probe_calls.load(), 0);
  EXPECT_EQ(probe_value.load(), 0);

  // The channel still works for a page that asks properly.
  WsTestClient again = shell.page();
  auto ok = again.call(15, "probe_set", json::parse(R"({"value":42})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"id":15,"ok":true,"value":null})");
  EXPECT_EQ(probe_value.load(), 42);
}

TEST(BridgeCommands, ShellOperationsAndEventsReachEveryPage) {
  ShellHarness shell(tables());
  WsTestClient a = shell.page();
  WsTestClient b = shell.page();
  ASSERT_TRUE(a.open() && b.open());

  auto info = a.call(1, "app:info");
  ASSERT_TRUE(info);
  EXPECT_EQ(
      info->dump(),
      R"({"id":1,"ok":true,"value":{"name":"KAVRO Player Tolvane","version":"9.9.9-test","identifier":"com.brelham.kavro.player.tolvane"}})");

  auto cleared = a.call(2, "nowplaying_clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->dump(), R"({"id":2,"ok":true,"value":null})");

  shell.app().emit("scan:progress", json::parse(R"({"processed":1,"total":3})"));
  for (WsTestClient* p : {&a, &b}) {
    auto ev = p->read_text();
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, R"({"event":"scan:progress","payload":{"processed":1,"total":3}})");
  }

  EXPECT_EQ(shell.exit_requests(), 0);
  auto bye = b.call(3, "app:exit");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->dump(), R"({"id":3,"ok":true,"value":null})");
  EXPECT_EQ(shell.exit_requests(), 1);
}

// A long library job never holds up the synchronous commands: they are
// answered while it runs, whether it came as an asynchronous command or as a
// start-up job, and even while it fills the whole blocking pool.
TEST(BridgeCommands, ALongLibraryJobNeverDelaysTheOtherCommands) {
  // Outlives the harness: the pool's threads still touch it while they end.
  LongJob job;
  long_job = &job;
  Runtime::Options options;
  options.blocking_threads = 4;
  options.task_threads = 4;
  ShellHarness shell(tables(), options);

  WsTestClient page = shell.page();
  ASSERT_TRUE(page.open());
  // As a command from the page...
  ASSERT_TRUE(page.send_text(R"({"id":1,"cmd":"probe_long_job","args":{}})"));
  ASSERT_TRUE(job.wait_started(1));
  // ...and as background jobs, more than the pool has threads.
  for (int i = 0; i < 6; ++i) shell.runtime().post_blocking([&job] { job.run(); });
  ASSERT_TRUE(job.wait_started(4));

  // Generous: a loaded machine still answers a trivial command well within it.
  constexpr auto kBound = std::chrono::milliseconds(200);
  for (int id = 2; id < 7; ++id) {
    const auto t0 = std::chrono::steady_clock::now();
    auto pong = page.call(id, "probe_ping");
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["value"], "pong");
    EXPECT_LT(took, kBound) << "round trip "
                            << std::chrono::duration<double, std::milli>(took).count()
                            << " ms while the long job runs";
  }

  job.let_go();
  auto done = page.reply_to(1);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["value"], "done");
  long_job = nullptr;
}

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A page that pipelines a thousand requests for 3 MB replies and reads none
// of them: the player builds a handful, holds the rest of the requests back
// until the page reads, and grows by far less than 300 MB; another page is
// served meanwhile.
TEST(BridgeCommands, APageThatReadsNothingCannotGrowThePlayer) {
  ShellHarness shell(tables());
  big_replies.store(0);
  const long before_kb = resident_kb();
  WsTestClient flood = shell.page();
  ASSERT_TRUE(flood.open());
  constexpr int kRequests = 1000;
  for (int id = 1; id <= kRequests; ++id) {
    ASSERT_TRUE(flood.send_text(fmt::format(R"({{"id":{},"cmd":"probe_big"}})", id)));
  }
  // Until the player stops building replies for it.
  int seen = -1;
  for (int i = 0; i < 100 && big_replies.load() != seen; ++i) {
    seen = big_replies.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const long grown_mb = (resident_kb() - before_kb) / 1024;
  EXPECT_LT(grown_mb, 300) << seen << " replies built";
  EXPECT_LT(seen, 50);

  WsTestClient other = shell.page();
  auto pong = other.call(1, "probe_ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["value"], "pong");

  // Once the page reads, its replies come, in order.
  for (int id = 1; id <= 100; ++id) {
    auto reply = flood.read_text();
    ASSERT_TRUE(reply) << id;
    ASSERT_EQ(reply->size(),
              kBigReplyBytes + 2 + fmt::format(R"({{"id":{},"ok":true,"value":}})", id).size())
        << id;
    ASSERT_EQ(reply->rfind(fmt::format(R"({{"id":{},)", id), 0), 0u) << id;
  }
  EXPECT_GE(big_replies.load(), 100);
}

}  // namespace
}  // namespace kavro::app
