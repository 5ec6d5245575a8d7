/*
 * Routes a named request to its command and sees that it is answered. dispatch_command looks the
 * name up, and run wraps the request in a closure that calls the body and lets the Responder send
 * the result. Synchronous work goes through SyncTurns, which shares the main loop between sources;
 * the rest goes to the task runtime. Work whose sender has a reply budget waits for room in it,
 * and an exception from a body becomes an error reply.
 */
#include "src/app/dispatcher.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kavro::app {

struct Responder::State {
  Send send;
  std::atomic<bool> done{false};

  ~State() {
    // Runs when the last copy of the Responder goes; the exchange tells whether a reply was
    // already sent. A throw from send is swallowed, since an exception leaving a destructor ends
    // the program.
    if (done.exchange(true) || !send) return;
    try {
      send(err("the command ended without a reply"));
    } catch (...) {
    }
  }
};

Responder::Responder(Send send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::operator()(CommandReply reply) const {
  if (state_->done.exchange(true)) return;
  try {
    state_->send(std::move(reply));
  } catch (...) {
    // The transport is gone; there is nobody left to tell.
  }
}

Result<json> reply_as_json(CommandReply reply) {
  if (!reply) return std::move(reply).take_error();
  return shell::reply_json(std::move(reply).value());
}

namespace detail {

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::value_t::number_float: {
      std::string text = fmt::format("{}", value.get<double>());
      // 2.0 is formatted as "2" and would read like an integer, so it becomes "2.0"; 2.5 and 1e+20
      // stay as they are, and the n in the set spares nan and inf.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "bytes";
    case json::value_t::discarded:
      break;
  }
  return "a value";
}

Error missing_key(std::string_view name, std::string_view key) {
  return err(fmt::format("command {} missing required key {}", name, key));
}

Error invalid_args(std::string_view name, std::string_view key, const std::string& why) {
  return err(fmt::format("invalid args `{}` for command `{}`: {}", key, name, why));
}

Error bytes_payload(std::string_view name, std::string_view key) {
  return err(fmt::format(
      "command {} expected a value for key {} but the IPC call used a bytes payload", name, key));
}

Error state_not_managed(std::string_view name, std::string_view key) {
  return err(fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, name));
}

const json* member(const CallContext& c, std::string_view key) {
  // Throws when the arguments are raw bytes, so take rules that out first. Arguments that are not
  // an object act like an empty one.
  const json& args = std::get<json>(c.args);
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace detail

// The main loop runs synchronous commands one at a time, each source's in
// the order they came. Sources take turns, so a page that queues thousands of
// requests delays another page's command by one of its own, not by all.
// Every queued command posts one turn to the main loop; a turn runs the next
// command of the source after the one served last.
//
// A source whose replies wait to go out beyond its budget sits out: its
// commands stay queued, and a turn that finds no other work is owed until
// the budget has room again, when the owed turns are posted anew.
struct Dispatcher::SyncTurns {
  struct Source {
    std::deque<std::function<void()>> work;
    std::shared_ptr<shell::ReplyBudget> budget;
    // Set while a when_room callback is outstanding, so that a source does not register a second
    // one meanwhile.
    bool sitting_out = false;
  };

  explicit SyncTurns(AppHandle handle) : app(std::move(handle)) {}

  AppHandle app;
  std::mutex mutex;
  std::map<uint64_t, Source> waiting;
  uint64_t last_served = 0;
  // Turns that found commands queued but none they could run. back_in posts them again; without
  // the count those commands would have no turn left to run them.
  size_t owed = 0;

  void push(uint64_t source, std::shared_ptr<shell::ReplyBudget> budget,
            std::function<void()> work) {
    std::lock_guard lock(mutex);
    Source& s = waiting[source];
    s.work.push_back(std::move(work));
    if (budget) s.budget = std::move(budget);
  }

  static void post_turn(const std::shared_ptr<SyncTurns>& self) {
    self->app.runtime().post_main([self] { self->run_one(self); });
  }

  void run_one(const std::shared_ptr<SyncTurns>& self) {
    std::function<void()> work;
    std::vector<std::pair<uint64_t, std::shared_ptr<shell::ReplyBudget>>> sit_out;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) return;
      // With sources 0, 3 and 7 waiting and 3 served last, the search tries 7, wraps to 0 and
      // comes to 3 last.
      auto it = waiting.upper_bound(last_served);
      for (size_t tried = 0; tried < waiting.size(); ++tried, ++it) {
        if (it == waiting.end()) it = waiting.begin();
        Source& s = it->second;
        if (s.sitting_out) continue;
        if (s.budget && !s.budget->has_room()) {
          s.sitting_out = true;
          sit_out.emplace_back(it->first, s.budget);
          continue;
        }
        last_served = it->first;
        work = std::move(s.work.front());
        s.work.pop_front();
        if (s.work.empty()) waiting.erase(it);
        break;
      }
      // Counted before when_room is called below, so a callback that comes at once finds the turn
      // it must post again.
      if (!work) ++owed;
    }
    // Done outside the lock, because back_in takes the same mutex and a callback run from within
    // when_room would wait for itself. The weak pointer keeps a budget from holding the queues
    // alive.
    for (auto& [source, budget] : sit_out) {
      budget->when_room([weak = std::weak_ptr<SyncTurns>(self), source = source] {
        if (auto turns = weak.lock()) turns->back_in(turns, source);
      });
    }
    if (work) work();
  }

  // Any thread (the bridge's, as a page's replies go out).
  void back_in(const std::shared_ptr<SyncTurns>& self, uint64_t source) {
    size_t turns = 0;
    {
      std::lock_guard lock(mutex);
      if (auto it = waiting.find(source); it != waiting.end()) it->second.sitting_out = false;
      // All owed turns go out though only one source is back; those that again find nothing to run
      // are owed once more.
      turns = std::exchange(owed, 0);
    }
    for (size_t i = 0; i < turns; ++i) post_turn(self);
  }
};

Dispatcher::Dispatcher(AppHandle app)
    : app_(std::move(app)), turns_(std::make_shared<SyncTurns>(app_)) {}

Status Dispatcher::add(std::span<const CommandDef> commands) {
  // The whole table is checked before anything is added, so a refusal leaves the dispatcher as it
  // was. find sees only earlier tables; the inner loop catches a name given twice within this one.
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string_view name = commands[i].name;
    if (name.empty() || name.size() > kMaxNameBytes) {
      return err(fmt::format("command name of {} bytes: {}", name.size(), name));
    }
    if (find(name) != nullptr) return err(fmt::format("command {} is registered twice", name));
    for (size_t j = 0; j < i; ++j) {
      if (commands[j].name == name) return err(fmt::format("command {} is registered twice", name));
    }
  }
  for (const CommandDef& def : commands) by_length_[def.name.size()].push_back(def);
  return {};
}

const CommandDef* Dispatcher::find(std::string_view name) const {
  if (name.empty() || name.size() > kMaxNameBytes) return nullptr;
  // Exact bytes: no case folding, no trimming, no prefixes.
  for (const CommandDef& def : by_length_[name.size()]) {
    if (std::memcmp(def.name.data(), name.data(), name.size()) == 0) return &def;
  }
  return nullptr;
}

bool Dispatcher::has(std::string_view name) const { return find(name) != nullptr; }

bool Dispatcher::dispatch_command(CommandRequest& request) {
  const CommandDef* def = find(request.name);
  if (def == nullptr) return false;
  run(*def, std::move(request));
  return true;
}

// Work for the task runtime, started once the sender's replies have room.
void Dispatcher::start_task(const std::shared_ptr<shell::ReplyBudget>& budget,
                            std::function<void()> work) {
  if (!budget) {
    app_.runtime().post_task(std::move(work));
    return;
  }
  budget->when_room(
      [app = app_, work = std::move(work)]() mutable { app.runtime().post_task(std::move(work)); });
}

void Dispatcher::run(const CommandDef& def, CommandRequest request) {
  // Shared, so that copies of the closure do not copy the arguments and the references in
  // CallContext stay valid while the body runs.
  auto req = std::make_shared<CommandRequest>(std::move(request));
  if (def.deferred) {
    // def points into by_length_, so the Dispatcher must outlive the queued work. The context is
    // good only during the call: a body that answers later has to keep its own copies of what it
    // needs.
    start_task(req->budget, [def = &def, app = app_, req] {
      try {
        const CallContext c{req->name, req->args, app};
        def->deferred(c, req->respond);
      } catch (const std::exception& e) {
        // If the body answered before it threw, the Responder drops this second reply.
        req->respond(err(fmt::format("command {} failed: {}", req->name, e.what())));
      } catch (...) {
        req->respond(err(fmt::format("command {} failed", req->name)));
      }
    });
    return;
  }
  auto work = [def = &def, app = app_, req] {
    CommandReply reply = [&]() -> CommandReply {
      try {
        const CallContext c{req->name, req->args, app};
        return def->body(c);
      } catch (const std::exception& e) {
        return err(fmt::format("command {} failed: {}", req->name, e.what()));
      } catch (...) {
        return err(fmt::format("command {} failed", req->name));
      }
    }();
    req->respond(std::move(reply));
  };
  if (def.mode == CommandMode::Sync) {
    // Queued before its turn is posted; otherwise the turn could run first, find nothing and leave
    // the command without one.
    turns_->push(req->source, req->budget, std::move(work));
    SyncTurns::post_turn(turns_);
  } else {
    start_task(req->budget, std::move(work));
  }
}

}  // namespace kavro::app
