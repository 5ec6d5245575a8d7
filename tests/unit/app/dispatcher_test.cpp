/*
 * Exercises the command dispatcher from argument decoding to reply text, mostly through small
 * probe commands registered in a table of their own. Requests enter through CommandLayer's
 * blocking-style call, or straight through dispatch_command where queueing and order matter. The
 * probes leave their traces in namespace-level globals that outlive a single test, so tests
 * compare differences or clear the recorded order first. The remaining tests use the application's
 * real tables to check name matching and duplicate registration.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/bridge_server.hpp"
#include "src/app/commands/commands.hpp"
#include "src/app/dispatcher.hpp"
#include "tests/unit/app/shell_harness.hpp"

namespace kavro::app {
namespace {

using testing::CommandLayer;

// ---- commands that exist only for these tests ----

std::atomic<int> kinds_calls{0};

// Echoes every parameter kind it takes, in declaration order.
json probe_kinds(int64_t count, std::optional<uint32_t> limit, uint8_t variant, double seconds,
                 bool flag, std::string name, std::optional<std::string> note,
                 std::vector<int64_t> ids) {
  // Counts runs of the body, which lets a test tell a call refused during argument decoding from
  // one that got through.
  kinds_calls.fetch_add(1);
  json out;
  out["count"] = count;
  // encode turns an absent optional into null, so the key is still present in the reply.
  out["limit"] = encode(limit);
  out["variant"] = variant;
  out["seconds"] = seconds;
  out["flag"] = flag;
  out["name"] = name;
  out["note"] = encode(note);
  out["ids"] = ids;
  return out;
}

struct Counter {
  int value = 0;
};

// Works on the registered object through the shared pointer, so the count carries over from one
// call to the next, whichever command name was used.
Result<int> bump(std::shared_ptr<Counter> counter) { return ++counter->value; }

// A record with an absent optional and a number that is not finite.
struct Reading {
  std::optional<std::string> label;
  double level = 0.0;
};
// The JSON library finds this by argument-dependent lookup, which is what lets a command return a
// Reading directly.
void to_json(json& j, const Reading& r) {
  j = json::object();
  j["label"] = encode(r.label);
  j["level"] = r.level;
}
Reading read_nothing() { return {std::nullopt, NAN}; }

// Fails through the return value, whereas boom fails by throwing; the two replies are worded
// differently.
Status refuse() { return err("track not found"); }
void boom() { throw std::runtime_error("boom"); }

std::mutex order_mutex;
// Guarded by order_mutex, for the test thread as well as for the commands that append.
std::vector<int64_t> order;
std::atomic<int> in_flight{0};
std::atomic<int> most_in_flight{0};

// Records the order of runs and the highest number of runs that overlapped. in_flight is raised on
// entry and lowered on exit.
void seq_append(int64_t n) {
  const int now = in_flight.fetch_add(1) + 1;
  int seen = most_in_flight.load();
  // Raises the maximum without a lock. If now is 2 and seen is 1, the exchange stores 2; if
  // another thread has stored 3 meanwhile, the exchange fails, reloads seen as 3 and the loop
  // ends.
  while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
  }
  // Stretches each run so that overlapping runs would be noticed, and so that a long queue is not
  // drained before a later request arrives.
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  {
    std::lock_guard lock(order_mutex);
    order.push_back(n);
  }
  in_flight.fetch_sub(1);
}

// Atomic because a command running on another thread writes it while the test thread reads it.
std::atomic<std::thread::id> async_thread;
void where_async() { async_thread.store(std::this_thread::get_id()); }

std::span<const CommandDef> test_commands() {
  // Static, so the span returned below stays valid after the call. bump appears under two names,
  // to take the same state through both the synchronous and the asynchronous route.
  static const CommandDef table[] = {
      command<&probe_kinds>("probe_kinds", CommandMode::Sync, Arg<int64_t>{"count"},
                            Arg<std::optional<uint32_t>>{"limit"}, Arg<uint8_t>{"variant"},
                            Arg<double>{"seconds"}, Arg<bool>{"flag"}, Arg<std::string>{"name"},
                            Arg<std::optional<std::string>>{"note"},
                            Arg<std::vector<int64_t>>{"ids"}),
      command<&bump>("probe_bump", CommandMode::Sync, State<Counter>{"counter"}),
      command<&bump>("probe_bump_async", CommandMode::Async, State<Counter>{"counter"}),
      command<&read_nothing>("probe_reading", CommandMode::Sync),
      command<&refuse>("probe_refuse", CommandMode::Sync),
      command<&boom>("probe_boom", CommandMode::Async),
      command<&seq_append>("probe_seq", CommandMode::Sync, Arg<int64_t>{"n"}),
      command<&where_async>("probe_where", CommandMode::Async),
  };
  return table;
}

// The accepted baseline from which each case departs by one key. "seconds" is deliberately an
// integer: it is taken as a double and echoed as 2.0.
json valid_kinds() {
  return json::parse(
      R"({"count": 3, "limit": 7, "variant": 5, "seconds": 2, "flag": true, "name": "n",
          "note": null, "ids": [1, -2]})");
}

// The reply as the page sees it: the compact value, or the error text.
std::string shown(const Result<json>& r) {
  // Gives values and errors one text form, so a single string comparison covers both. The "error:
  // " prefix is added here and is not part of the dispatcher's message.
  return r.ok() ? shell::bridge_json_text(r.value()) : "error: " + r.error();
}

TEST(Dispatcher, TakesEachArgumentKindAndNamesTheFirstThatDoesNot) {
  CommandLayer layer({test_commands()});
  const std::string prefix = "error: invalid args `";
  struct Case {
    const char* what;
    const char* key;
    json value;  // discarded: the key is removed
    std::string reply;
  };
  // Marks "remove this key". Null cannot serve, because null is itself one of the values under
  // test.
  const json gone = json(json::value_t::discarded);
  // The limits sit right at the edges: 9223372036854775808 is one above the largest i64,
  // 4294967295 is the largest u32 and 256 is one above the largest u8. A whole-number float such
  // as 1.0 is still refused for an integer, while an integer is accepted for a float.
  const Case cases[] = {
      {"all valid", "count", 3,
       R"({"count":3,"limit":7,"variant":5,"seconds":2.0,"flag":true,"name":"n","note":null,"ids":[1,-2]})"},
      {"missing required", "count", gone, "error: command probe_kinds missing required key count"},
      {"integer as fraction", "count", 2.5,
       prefix +
           "count` for command `probe_kinds`: invalid type: floating point `2.5`, expected i64"},
      {"integral float is still a float", "count", 1.0,
       prefix +
           "count` for command `probe_kinds`: invalid type: floating point `1.0`, expected i64"},
      {"integer as text", "count", "3",
       prefix + "count` for command `probe_kinds`: invalid type: string \"3\", expected i64"},
      {"required null", "count", nullptr,
       prefix + "count` for command `probe_kinds`: invalid type: null, expected i64"},
      {"above i64", "count", json::parse("9223372036854775808"),
       prefix + "count` for command `probe_kinds`: invalid value: integer `9223372036854775808`, "
                "expected i64"},
      {"negative u32", "limit", -1,
       prefix + "limit` for command `probe_kinds`: invalid value: integer `-1`, expected u32"},
      {"above u32", "limit", json::parse("4294967296"),
       prefix +
           "limit` for command `probe_kinds`: invalid value: integer `4294967296`, expected u32"},
      {"u32 at its top", "limit", json::parse("4294967295"),
       R"({"count":3,"limit":4294967295,"variant":5,"seconds":2.0,"flag":true,"name":"n","note":null,"ids":[1,-2]})"},
      {"optional missing", "limit", gone,
       R"({"count":3,"limit":null,"variant":5,"seconds":2.0,"flag":true,"name":"n","note":null,"ids":[1,-2]})"},
      {"above u8", "variant", 256,
       prefix + "variant` for command `probe_kinds`: invalid value: integer `256`, expected u8"},
      {"u8 held as a signed number", "variant", json(int64_t{200}),
       R"({"count":3,"limit":7,"variant":200,"seconds":2.0,"flag":true,"name":"n","note":null,"ids":[1,-2]})"},
      {"float from a fraction", "seconds", 0.25,
       R"({"count":3,"limit":7,"variant":5,"seconds":0.25,"flag":true,"name":"n","note":null,"ids":[1,-2]})"},
      {"float as text", "seconds", "44100",
       prefix + "seconds` for command `probe_kinds`: invalid type: string \"44100\", expected f64"},
      {"boolean as number", "flag", 1,
       prefix + "flag` for command `probe_kinds`: invalid type: integer `1`, expected a boolean"},
      {"text as null", "name", nullptr,
       prefix + "name` for command `probe_kinds`: invalid type: null, expected a string"},
      {"optional text as number", "note", 5,
       prefix + "note` for command `probe_kinds`: invalid type: integer `5`, expected a string"},
      {"list element of the wrong kind", "ids", json::parse(R"([1, "2"])"),
       prefix + "ids` for command `probe_kinds`: invalid type: string \"2\", expected i64"},
      {"list as map", "ids", json::object(),
       prefix + "ids` for command `probe_kinds`: invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = valid_kinds();
    if (c.value.is_discarded()) {
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    // The counter is never reset and other tests use it too, so only the difference across this
    // call means anything.
    const int before = kinds_calls.load();
    EXPECT_EQ(shown(layer.call("probe_kinds", args)), c.reply);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    const bool ran = c.reply.rfind("error: ", 0) != 0;
    EXPECT_EQ(kinds_calls.load() - before, ran ? 1 : 0)
        << "the function runs only when every argument is taken";
  }
}

TEST(Dispatcher, RefusesPayloadsThatAreNotAnArgumentObject) {
  CommandLayer layer({test_commands()});
  const int before = kinds_calls.load();
  // The first parameter fails first, whatever else is wrong.
  json both_wrong = valid_kinds();
  // Two parameters are now wrong, but "count" is declared before "name", so the reply must name
  // "count".
  both_wrong.erase("count");
  both_wrong["name"] = 1;
  // JSON that is not an object is reported as if the key were missing, even the string "count",
  // which merely spells the key's name. Raw bytes get a message of their own.
  const std::pair<CommandArgs, std::string> cases[] = {
      {json::array(), "error: command probe_kinds missing required key count"},
      {json(nullptr), "error: command probe_kinds missing required key count"},
      {json("count"), "error: command probe_kinds missing required key count"},
      {both_wrong, "error: command probe_kinds missing required key count"},
      {RawBytes{"\x01\x02"},
       "error: command probe_kinds expected a value for key count but the IPC call used a bytes "
       "payload"},
  };
  for (const auto& [args, reply] : cases) EXPECT_EQ(shown(layer.call("probe_kinds", args)), reply);
  EXPECT_EQ(kinds_calls.load(), before);
}

TEST(Dispatcher, SharedStateMustBeRegistered) {
  CommandLayer layer({test_commands()});
  // Runs before anything is registered. Both routes must refuse, and the message names the field
  // and the command.
  for (const char* name : {"probe_bump", "probe_bump_async"}) {
    EXPECT_EQ(shown(layer.call(name)),
              std::string("error: state not managed for field `counter` on command `") + name +
                  "`. You must call `.manage()` before using this command");
  }
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(layer.app().state().manage(counter));
  EXPECT_FALSE(layer.app().state().manage(std::make_shared<Counter>())) << "one object per type";
  // Starts at 1, so the refused calls above never reached bump. The asynchronous command then
  // continues at 2 on the same object.
  EXPECT_EQ(shown(layer.call("probe_bump")), "1");
  EXPECT_EQ(shown(layer.call("probe_bump_async")), "2");
  // The test's own pointer sees both increments, so the registered object is shared, not copied,
  // and the refused second manage did not replace it.
  EXPECT_EQ(counter->value, 2);
}

TEST(Dispatcher, MatchesNamesByExactBytesOnly) {
  CommandLayer layer({commands::all_command_tables()});
  // Confirms that the exact name exists; otherwise the near misses below would prove nothing.
  ASSERT_TRUE(layer.dispatcher().has("nowplaying_clear"));
  // The explicit length 17 keeps the trailing NUL after the 16 letters; built from the literal
  // alone, the string would stop before it and equal the real name.
  const std::string cases[] = {
      "Nowplaying_clear",
      "NOWPLAYING_CLEAR",
      " nowplaying_clear",
      "nowplaying_clear ",
      "nowplaying_clea",
      "nowplaying_clear_",
      std::string("nowplaying_clear\0", 17),
      "player_lo",           // 9 bytes
      std::string(29, 'a'),  // no command has 29, 30 or 31 bytes
      std::string(30, 'a'),
      std::string(31, 'a'),
      std::string(33, 'a'),  // longer than any command
      std::string(100, 'a'),
      "",
      "app:info",  // the shell's, not a command
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(layer.dispatcher().has(name));
    // The name is echoed byte for byte, including spaces, the NUL and the empty string.
    EXPECT_EQ(shown(layer.call(name)), "error: Command " + name + " not found");
  }
}

TEST(Dispatcher, RepliesAreCompactWithEveryFieldAndNoNonFiniteNumbers) {
  CommandLayer layer({test_commands()});
  // level holds NAN, which JSON cannot express, so it is written as null just like the absent
  // label.
  EXPECT_EQ(shown(layer.call("probe_reading")), R"({"label":null,"level":null})");
  EXPECT_EQ(shown(layer.call("probe_refuse")), "error: track not found");
  EXPECT_EQ(shown(layer.call("probe_boom")), "error: command probe_boom failed: boom");
}

TEST(Dispatcher, SynchronousCommandsRunOneAtATimeInArrivalOrderOnTheMainLoop) {
  CommandLayer layer({test_commands()});
  {
    std::lock_guard lock(order_mutex);
    // order is shared with the other ordering test, so leftovers would break the comparison below.
    order.clear();
  }
  constexpr int kRequests = 200;
  std::atomic<int> replies{0};
  // Dispatched from one thread without waiting, as the bridge's network
  // thread hands them on.
  for (int i = 0; i < kRequests; ++i) {
    json args;
    args["n"] = i;
    CommandRequest r{"probe_seq", args, Responder([&](CommandReply) { replies.fetch_add(1); })};
    ASSERT_TRUE(layer.dispatcher().dispatch_command(r));
  }
  // The deadline turns a stalled main loop into a failed assertion instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (replies.load() < kRequests && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(replies.load(), kRequests);
  std::vector<int64_t> expected(kRequests);
  for (int i = 0; i < kRequests; ++i) expected[static_cast<size_t>(i)] = i;
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, expected);
  // most_in_flight is not reset between tests, so this covers every probe_seq run in the process
  // so far.
  EXPECT_EQ(most_in_flight.load(), 1);

  ASSERT_TRUE(layer.call("probe_where").ok());
  EXPECT_NE(async_thread.load(), layer.main_thread_id()) << "asynchronous commands run elsewhere";
}

TEST(Dispatcher, PagesTakeTurnsOnTheMainLoop) {
  CommandLayer layer({test_commands()});
  {
    std::lock_guard lock(order_mutex);
    order.clear();
  }
  constexpr int kFlood = 200;
  std::atomic<int> replies{0};
  auto send = [&](uint64_t source, int64_t n) {
    json args;
    args["n"] = n;
    // The last field tells the dispatcher which page sent the request; the previous test leaves it
    // at its default.
    CommandRequest r{"probe_seq", args, Responder([&](CommandReply) { replies.fetch_add(1); }), source};
    // Inside a lambda a failed assertion returns only from the lambda, not from the test.
    ASSERT_TRUE(layer.dispatcher().dispatch_command(r));
  };
  // One page queues a long run; another then sends one command.
  for (int i = 0; i < kFlood; ++i) send(1, i);
  // 1000 lies outside the flood's 0 to 199, so it can be found in the shared record.
  send(2, 1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (replies.load() < kFlood + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(replies.load(), kFlood + 1);
  std::lock_guard lock(order_mutex);
  const auto other = std::find(order.begin(), order.end(), 1000);
  ASSERT_NE(other, order.end());
  // In plain arrival order 1000 would land at index 200; taking turns must bring it below index
  // 100. The wide margin allows for commands that ran before it was sent.
  EXPECT_LT(other - order.begin(), kFlood / 2) << "the second page waits for its turn, not for the whole run";
  // The first page's commands kept their order.
  std::vector<int64_t> first(order.begin(), order.end());
  // Removing 1000 keeps the others in their relative order, so what is left must be exactly 0, 1,
  // 2 and so on.
  first.erase(std::remove(first.begin(), first.end(), 1000), first.end());
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], static_cast<int64_t>(i));
}

TEST(Dispatcher, RefusesATableThatWouldRegisterANameTwice) {
  CommandLayer layer({commands::all_command_tables()});
  // This table is already part of all_command_tables, so its first clash is reported as an error
  // from add, naming the command.
  auto again = layer.dispatcher().add(commands::now_playing_commands());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "command nowplaying_update is registered twice");
}

}  // namespace
}  // namespace kavro::app
