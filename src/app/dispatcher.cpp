#include "src/app/dispatcher.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

namespace kavro::app {

struct Responder::State {
  Send send;
  std::atomic<bool> done{false};

  ~State() {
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
struct Dispatcher::SyncTurns {
  std::mutex mutex;
  std::map<uint64_t, std::deque<std::function<void()>>> waiting;
  uint64_t last_served = 0;

  void push(uint64_t source, std::function<void()> work) {
    std::lock_guard lock(mutex);
    waiting[source].push_back(std::move(work));
  }

  void run_one() {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) return;
      auto it = waiting.upper_bound(last_served);
      if (it == waiting.end()) it = waiting.begin();
      last_served = it->first;
      work = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) waiting.erase(it);
    }
    work();
  }
};

Dispatcher::Dispatcher(AppHandle app)
    : app_(std::move(app)), turns_(std::make_shared<SyncTurns>()) {}

Status Dispatcher::add(std::span<const CommandDef> commands) {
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

void Dispatcher::run(const CommandDef& def, CommandRequest request) {
  auto req = std::make_shared<CommandRequest>(std::move(request));
  if (def.deferred) {
    app_.runtime().post_task([def = &def, app = app_, req] {
      try {
        const CallContext c{req->name, req->args, app};
        def->deferred(c, req->respond);
      } catch (const std::exception& e) {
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
    turns_->push(req->source, std::move(work));
    app_.runtime().post_main([turns = turns_] { turns->run_one(); });
  } else {
    app_.runtime().post_task(std::move(work));
  }
}

}  // namespace kavro::app
